// Test support: what the stand-in diagnostics tool (tests/tools) recorded of each start.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// One start of the stand-in tool.
struct ToolCall {
  std::vector<std::string> args;
  std::string streams;  // "null null null" when all three were the null device
  std::string cwd;
};

// The starts recorded in `log`, the text of the tool's STANDIN_LOG file, in order.
std::vector<ToolCall> ParseToolCalls(const std::string& log);

}  // namespace testutil
