// Fuzzes the settings file reader. The input is the text of crashreport.ini.
//
// Checked:
//   - ReadSettingsText never crashes;
//   - every problem starts with "<file name>:<n>: " where n is a line of the text (lines are
//     cut at line feeds; a byte order mark at the start is not part of line 1), and n only
//     grows from one problem to the next: at most one problem per line, in order;
//   - text in UTF-16 after its byte order mark reads as the same text in UTF-8 does, or, when it
//     is not valid UTF-16, gives one problem, on line 1;
//   - a problem never repeats the value of a *_webhook_url line (keys in any case). The text is
//     read a second time with the value of every line whose key (the blank-trimmed text before
//     its first '=') ends in "_webhook_url", and that is neither a comment nor a section line,
//     replaced by a marker that the input does not hold: no problem may hold the marker, the
//     same problems arise for the same lines, and the known webhook settings take the marker
//     when their last line set them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/text.h"
#include "settings.h"

namespace {

constexpr std::string_view kFileName = "C:\\Game\\crashreport.ini";
constexpr std::string_view kMarker = "xoxb-SECRET-7f3a9c";

std::string_view Trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\f\v") - first + 1);
}

// The line number that starts `problem`, or 0 when it does not start with the file name, a
// colon, a decimal number, a colon and a blank.
long LineOf(const std::string& problem) {
  const std::string head = std::string(kFileName) + ":";
  if (problem.rfind(head, 0) != 0) return 0;
  std::size_t i = head.size();
  long n = 0;
  const std::size_t digits_start = i;
  while (i < problem.size() && problem[i] >= '0' && problem[i] <= '9' && i - digits_start < 9) {
    n = n * 10 + (problem[i] - '0');
    ++i;
  }
  if (i == digits_start || problem.compare(i, 2, ": ") != 0) return 0;
  return n;
}

std::string ShowProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += "\n  " + fuzz::Show(p);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::AsText(data, size));
  const std::string file_name(kFileName);

  crashreport::Settings settings;
  std::vector<std::string> problems;
  crashreport::ReadSettingsText(text, file_name, settings, problems);

  if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0) {
    const auto order =
        text[0] == '\xFF' ? platform::ByteOrder::little_endian : platform::ByteOrder::big_endian;
    const std::optional<std::string> utf8 = platform::Utf16ToUtf8(text.substr(2), order);
    if (!utf8) {
      FUZZ_CHECK(problems.size() == 1 && LineOf(problems[0]) == 1,
                 "text=" + fuzz::Show(text) + "\nproblems:" + ShowProblems(problems));
      return 0;
    }
    crashreport::Settings as_utf8;
    std::vector<std::string> utf8_problems;
    // The same text in UTF-8, with its own byte order mark: one mark is taken off either way,
    // and a second one (U+FEFF at the start of the text) is text in both.
    crashreport::ReadSettingsText("\xEF\xBB\xBF" + *utf8, file_name, as_utf8, utf8_problems);
    FUZZ_CHECK(
        problems == utf8_problems && settings.default_webhook_url == as_utf8.default_webhook_url,
        "text=" + fuzz::Show(text) + "\nproblems:" + ShowProblems(problems));
    return 0;
  }

  // Lines: the text after a byte order mark, cut at line feeds; a final line feed ends the last
  // line rather than starting an empty one.
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::vector<std::string> lines = fuzz::SplitAt(body, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  long previous = 0;
  for (const std::string& problem : problems) {
    const long line = LineOf(problem);
    FUZZ_CHECK(line > previous && line <= static_cast<long>(lines.size()),
               "text=" + fuzz::Show(text) + "\nlines " + std::to_string(lines.size()) +
                   ", problems:" + ShowProblems(problems));
    previous = line;
  }

  // The same text with the marker for every webhook URL value.
  if (text.find(kMarker) != std::string::npos) return 0;
  std::string marked;
  if (body.size() != text.size()) marked = "\xEF\xBB\xBF";
  bool default_set = false;
  bool automation_set = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t eq = line.find('=');
    const std::string key = platform::ToLowerAscii(Trimmed(std::string_view(line).substr(0, eq)));
    const std::string_view trimmed = Trimmed(line);
    const bool comment = !trimmed.empty() && (trimmed.front() == '#' || trimmed.front() == ';');
    // A section line keeps its text: "[a_webhook_url=x]" is a section, not a setting.
    const bool section = !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
    if (eq != std::string::npos && !comment && !section && key.ends_with("_webhook_url")) {
      marked += line.substr(0, eq + 1) + " " + std::string(kMarker);
      default_set = default_set || key == "default_webhook_url";
      automation_set = automation_set || key == "automation_webhook_url";
    } else {
      marked += line;
    }
    if (i + 1 < lines.size()) marked += '\n';
  }

  crashreport::Settings marked_settings;
  std::vector<std::string> marked_problems;
  crashreport::ReadSettingsText(marked, file_name, marked_settings, marked_problems);
  const auto context = [&]() -> std::string {
    return "text=" + fuzz::Show(text) + "\nmarked=" + fuzz::Show(marked) +
           "\nproblems:" + ShowProblems(marked_problems);
  };
  FUZZ_CHECK(marked_problems.size() == problems.size(), context());
  for (std::size_t i = 0; i < problems.size(); ++i) {
    FUZZ_CHECK(LineOf(marked_problems[i]) == LineOf(problems[i]), context());
    FUZZ_CHECK(marked_problems[i].find(kMarker) == std::string::npos, context());
  }
  if (default_set) FUZZ_CHECK(marked_settings.default_webhook_url == kMarker, context());
  if (automation_set) FUZZ_CHECK(marked_settings.automation_webhook_url == kMarker, context());
  return 0;
}
