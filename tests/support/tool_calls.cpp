#include "tool_calls.h"

#include <sstream>

namespace testutil {

std::vector<ToolCall> ParseToolCalls(const std::string& log) {
  std::vector<ToolCall> calls;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "call") {
      calls.emplace_back();
    } else if (!calls.empty() && line.rfind("arg ", 0) == 0) {
      calls.back().args.push_back(line.substr(4));
    } else if (!calls.empty() && line.rfind("streams ", 0) == 0) {
      calls.back().streams = line.substr(8);
    } else if (!calls.empty() && line.rfind("cwd ", 0) == 0) {
      calls.back().cwd = line.substr(4);
    }
  }
  return calls;
}

}  // namespace testutil
