// A crash's signature: the canonical text of its call stack's first frames, hashed.
#include "grouping/signature.h"

#include <cstddef>

#include "platform/text.h"

namespace crashreport::grouping {
namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …, the end of a line cut short
constexpr std::string_view kLineBlanks = " \t\r\f\v";
constexpr std::string_view kOperator = "operator";
// The characters an operator's symbol is made of: "operator<=", "operator[]", "operator->".
constexpr std::string_view kOperatorSymbol = "<>=!+-*/%^&|~,[]";

bool IsIdentChar(char c) {
  return platform::IsAsciiAlpha(c) || platform::IsAsciiDigit(c) || c == '_';
}

// The frame as it is read: trimmed, without its " [file:line]" part and a "…" that ends it.
std::string_view FrameText(std::string_view frame) {
  frame = platform::Trim(frame, kLineBlanks);
  if (const std::size_t file = frame.find(" ["); file != std::string_view::npos) {
    frame = frame.substr(0, file);
  }
  if (frame.ends_with(kCutMark)) frame.remove_suffix(kCutMark.size());
  return platform::Trim(frame, kLineBlanks);
}

// The length of the module name at the start of `text` (before its '!'), 0 when it has none.
std::size_t ModuleLength(std::string_view text) {
  const std::size_t bang = text.find('!');
  if (bang == 0 || bang == std::string_view::npos) return 0;
  const std::string_view name = text.substr(0, bang);
  if (name.find_first_of(" \t:()<>[]") != std::string_view::npos) return 0;
  return name == kOperator ? 0 : bang;
}

// The length of the operator's symbol that starts `rest` (what follows the word "operator"):
// "()" itself, else its run of symbol characters; 0 when none.
std::size_t OperatorSymbolLength(std::string_view rest) {
  if (rest.starts_with("()")) return 2;
  const std::size_t end = rest.find_first_not_of(kOperatorSymbol);
  return end == std::string_view::npos ? rest.size() : end;
}

// `function` without its balanced "(...)" and "<...>" groups (an unclosed one runs to the end),
// an operator's symbol kept as written.
std::string WithoutGroups(std::string_view function) {
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < function.size();) {
    const char c = function[i];
    if (depth == 0 && function.substr(i).starts_with(kOperator) &&
        (i == 0 || !IsIdentChar(function[i - 1]))) {
      const std::size_t word_end = i + kOperator.size();
      const std::size_t symbol = OperatorSymbolLength(function.substr(word_end));
      // "operatorX" is a name of its own, not the operator.
      if (symbol > 0 || word_end == function.size() || !IsIdentChar(function[word_end])) {
        out.append(function.substr(i, kOperator.size() + symbol));
        i = word_end + symbol;
        continue;
      }
    }
    if (c == '(' || c == '<') {
      ++depth;
    } else if ((c == ')' || c == '>') && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

// `text` without its offsets ("+0x1f") and addresses ("0x7ff6a1b2").
std::string WithoutAddresses(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const bool starts = text.substr(i).starts_with("0x") && (i == 0 || !IsIdentChar(text[i - 1])) &&
                        i + 2 < text.size() && platform::IsHexDigit(text[i + 2]);
    if (!starts) {
      out.push_back(text[i++]);
      continue;
    }
    i += 2;
    while (i < text.size() && platform::IsHexDigit(text[i])) ++i;
    if (!out.empty() && out.back() == '+') out.pop_back();
  }
  return out;
}

// One '*'-pattern against a name, ASCII letters in any case.
bool MatchesIgnoringCase(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;  // the last '*' seen, and where it began to match
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               platform::ToLowerAscii(pattern[p]) == platform::ToLowerAscii(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Calls `take` with each frame of `callstack` that counts, as written (trimmed) and as the
// canonical text gives it, until it returns false.
template <typename Take>
void EachCountedFrame(std::string_view callstack, std::string_view skip, Take take) {
  while (!callstack.empty()) {
    const std::size_t end = callstack.find('\n');
    const std::string_view line = callstack.substr(0, end);
    callstack = end == std::string_view::npos ? std::string_view{} : callstack.substr(end + 1);
    const std::string_view module = FrameModule(line);
    if (!module.empty() && ModuleSkipped(module, skip)) continue;
    const std::string canonical = CanonicalFrame(line);
    if (canonical.empty()) continue;
    if (!take(platform::Trim(line, kLineBlanks), canonical)) return;
  }
}

}  // namespace

std::string_view FrameModule(std::string_view frame) {
  const std::string_view text = FrameText(frame);
  return text.substr(0, ModuleLength(text));
}

std::string CanonicalFrame(std::string_view frame) {
  const std::string_view text = FrameText(frame);
  const std::size_t module_length = ModuleLength(text);
  const std::string_view function = module_length == 0 ? text : text.substr(module_length + 1);
  const std::string cleaned = WithoutAddresses(WithoutGroups(function));
  const std::string_view name = platform::Trim(cleaned, kLineBlanks);
  if (name.empty()) return "";
  if (module_length == 0) return std::string(name);
  return platform::ToLowerAscii(text.substr(0, module_length)) + "!" + std::string(name);
}

bool ModuleSkipped(std::string_view module, std::string_view skip) {
  while (!skip.empty()) {
    const std::size_t comma = skip.find(',');
    const std::string_view name = platform::Trim(skip.substr(0, comma), kLineBlanks);
    skip = comma == std::string_view::npos ? std::string_view{} : skip.substr(comma + 1);
    if (!name.empty() && MatchesIgnoringCase(name, module)) return true;
  }
  return false;
}

std::optional<std::string> CanonicalText(std::string_view webhook_url, std::string_view callstack,
                                         int frames, std::string_view skip) {
  if (frames < 1) return std::nullopt;
  std::string text = "v1\n" + std::string(webhook_url);
  int counted = 0;
  EachCountedFrame(callstack, skip, [&](std::string_view, const std::string& canonical) {
    text += "\n" + canonical;
    return ++counted < frames;
  });
  if (counted == 0) return std::nullopt;
  return text;
}

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string Hex16(std::uint64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 16; i-- > 0; value >>= 4) out[i] = kDigits[value & 0xf];
  return out;
}

std::optional<std::string> Signature(std::string_view webhook_url, std::string_view callstack,
                                     int frames, std::string_view skip) {
  const std::optional<std::string> text = CanonicalText(webhook_url, callstack, frames, skip);
  if (!text) return std::nullopt;
  return Hex16(Fnv1a64(*text));
}

std::string TopFrame(std::string_view callstack, std::string_view skip) {
  std::string top;
  EachCountedFrame(callstack, skip, [&](std::string_view written, const std::string&) {
    top = std::string(written);
    return false;
  });
  return top;
}

}  // namespace crashreport::grouping
