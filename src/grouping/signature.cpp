// Placeholder: replaced by the full signature implementation.
#include "grouping/signature.h"

#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace crashreport::grouping {

std::string_view FrameModule(std::string_view frame) {
  const std::size_t bang = frame.find('!');
  return bang == std::string_view::npos ? std::string_view{} : frame.substr(0, bang);
}

std::string CanonicalFrame(std::string_view frame) {
  std::string out;
  const std::size_t cut = frame.find(" [");
  frame = frame.substr(0, cut);
  int depth = 0;
  for (char c : frame) {
    if (c == '(' || c == '<')
      ++depth;
    else if ((c == ')' || c == '>') && depth > 0)
      --depth;
    else if (depth == 0)
      out += c;
  }
  const std::size_t plus = out.find("+0x");
  if (plus != std::string::npos) out.erase(plus);
  const std::size_t bang = out.find('!');
  if (bang != std::string::npos) {
    out = platform::ToLowerAscii(out.substr(0, bang)) + out.substr(bang);
  }
  if (out.starts_with("0x")) return "";
  return std::string(platform::Trim(out));
}

bool ModuleSkipped(std::string_view module, std::string_view skip) {
  const std::string lower = platform::ToLowerAscii(module);
  std::size_t at = 0;
  while (at <= skip.size()) {
    const std::size_t comma = std::min(skip.find(',', at), skip.size());
    std::string name = platform::ToLowerAscii(platform::Trim(skip.substr(at, comma - at)));
    at = comma + 1;
    if (name.empty()) continue;
    if (name.back() == '*') {
      name.pop_back();
      if (lower.starts_with(name)) return true;
    } else if (lower == name) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> CanonicalText(std::string_view webhook_url, std::string_view callstack,
                                         int frames, std::string_view skip) {
  std::string text = "v1\n" + std::string(webhook_url);
  int counted = 0;
  std::size_t at = 0;
  while (at < callstack.size() && counted < frames) {
    const std::size_t end = std::min(callstack.find('\n', at), callstack.size());
    const std::string_view line = callstack.substr(at, end - at);
    at = end + 1;
    if (ModuleSkipped(FrameModule(line), skip)) continue;
    const std::string frame = CanonicalFrame(line);
    if (frame.empty()) continue;
    text += "\n" + frame;
    ++counted;
  }
  if (counted == 0) return std::nullopt;
  return text;
}

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string Hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<std::string> Signature(std::string_view webhook_url, std::string_view callstack,
                                     int frames, std::string_view skip) {
  std::optional<std::string> text = CanonicalText(webhook_url, callstack, frames, skip);
  if (!text) return std::nullopt;
  return Hex16(Fnv1a64(*text));
}

std::string TopFrame(std::string_view callstack, std::string_view skip) {
  std::size_t at = 0;
  while (at < callstack.size()) {
    const std::size_t end = std::min(callstack.find('\n', at), callstack.size());
    const std::string_view line = callstack.substr(at, end - at);
    at = end + 1;
    if (ModuleSkipped(FrameModule(line), skip) || CanonicalFrame(line).empty()) continue;
    return std::string(line);
  }
  return "";
}

}  // namespace crashreport::grouping
