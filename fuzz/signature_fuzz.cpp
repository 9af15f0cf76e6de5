// Fuzzes a call stack's signature. The input is a call stack as the message carries it; its
// first byte, when there is one, chooses the frame count (1 to 20) and whether the default list of
// skipped modules applies.
//
// Checked:
//   - nothing crashes;
//   - a canonical frame is one line with no blank at either end;
//   - the canonical text is "v1", the webhook, then from 1 to `frames` lines, each the canonical
//     frame of a line of the call stack, with no line feed at its end;
//   - there is a signature exactly when there is a canonical text, and it is Hex16 of its hash:
//     16 lowercase hex digits;
//   - the top frame is empty exactly when there is no canonical text, and its canonical frame is
//     the first frame of the canonical text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "grouping/signature.h"

namespace {

namespace grouping = crashreport::grouping;

constexpr std::string_view kHook = "https://hooks.example.invalid/services/T0/B0/X";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool CanonicalFrameIsClean(const std::string& frame) {
  return frame.find('\n') == std::string::npos &&
         (frame.empty() || (!IsBlank(frame.front()) && !IsBlank(frame.back())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  int frames = 5;
  std::string_view skip = grouping::kDefaultSkipFrames;
  if (!input.empty()) {
    const auto choice = static_cast<unsigned char>(input.front());
    frames = 1 + choice % 20;
    if ((choice & 0x80) != 0) skip = "";
    input.remove_prefix(1);
  }
  const std::string callstack(input);
  const auto context = [&] { return "callstack=" + fuzz::Show(callstack); };

  std::vector<std::string> canonical_lines;
  for (const std::string& line : fuzz::SplitAt(callstack, '\n')) {
    const std::string canonical = grouping::CanonicalFrame(line);
    FUZZ_CHECK(CanonicalFrameIsClean(canonical), context() + "\nframe=" + fuzz::Show(canonical));
    canonical_lines.push_back(canonical);
  }

  const std::optional<std::string> text = grouping::CanonicalText(kHook, callstack, frames, skip);
  const std::optional<std::string> signature = grouping::Signature(kHook, callstack, frames, skip);
  const std::string top = grouping::TopFrame(callstack, skip);
  FUZZ_CHECK(text.has_value() == signature.has_value(), context());
  FUZZ_CHECK(text.has_value() == !top.empty(), context() + "\ntop=" + fuzz::Show(top));
  if (!text) return 0;

  FUZZ_CHECK(*signature == grouping::Hex16(grouping::Fnv1a64(*text)), context());
  FUZZ_CHECK(signature->size() == 16 &&
                 signature->find_first_not_of("0123456789abcdef") == std::string::npos,
             context());
  const std::string head = "v1\n" + std::string(kHook) + "\n";
  FUZZ_CHECK(text->rfind(head, 0) == 0 && !text->ends_with("\n"),
             context() + "\ntext=" + fuzz::Show(*text));
  const std::vector<std::string> lines =
      fuzz::SplitAt(std::string_view(*text).substr(head.size()), '\n');
  FUZZ_CHECK(!lines.empty() && lines.size() <= static_cast<std::size_t>(frames),
             context() + "\ntext=" + fuzz::Show(*text));
  for (const std::string& line : lines) {
    FUZZ_CHECK(!line.empty(), context() + "\ntext=" + fuzz::Show(*text));
    bool found = false;
    for (const std::string& canonical : canonical_lines) found = found || canonical == line;
    FUZZ_CHECK(found, context() + "\nline=" + fuzz::Show(line));
  }
  FUZZ_CHECK(grouping::CanonicalFrame(top) == lines.front(),
             context() + "\ntop=" + fuzz::Show(top));
  return 0;
}
