#include "platform/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One decoded character: `code` is the code point, or -1 when the bytes at the position do not
// start a well-formed UTF-8 sequence; `size` is the number of bytes used (1 for a bad byte, so
// that decoding resumes at the next byte).
struct Decoded {
  std::int32_t code;
  std::size_t size;
};

// Decodes the character at `s[i]`. Overlong forms, surrogates (U+D800..U+DFFF), code points
// above U+10FFFF and truncated sequences are all refused.
Decoded DecodeAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};

  std::size_t size = 0;
  std::int32_t code = 0;
  unsigned lo = 0x80;  // allowed range of the second byte
  unsigned hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong three-byte forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};
  }
  if (s.size() - i < size) return {-1, 1};
  for (std::size_t k = 1; k < size; ++k) {
    const unsigned b = byte(i + k);
    const unsigned min = k == 1 ? lo : 0x80u;
    const unsigned max = k == 1 ? hi : 0xBFu;
    if (b < min || b > max) return {-1, 1};
    code = (code << 6) | static_cast<std::int32_t>(b & 0x3F);
  }
  return {code, size};
}

// The printable code points, as sorted, disjoint ranges generated from the Unicode data.
struct CodeRange {
  std::int32_t first;
  std::int32_t last;
};
constexpr CodeRange kPrintable[] = {
#include "platform/printable_table.inc"
};

// Printable means a letter, mark, number, punctuation or symbol, or the ASCII space. Controls,
// format characters, other spaces, line and paragraph separators, surrogates, private-use and
// unassigned code points are not: they would be invisible or ambiguous in an error line.
bool IsPrintable(std::int32_t c) {
  const auto* after = std::upper_bound(
      std::begin(kPrintable), std::end(kPrintable), c,
      [](std::int32_t code, const CodeRange& range) { return code < range.first; });
  return after != std::begin(kPrintable) && c <= std::prev(after)->last;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    if (d.code < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += d.size;
      continue;
    }
    const std::int32_t c = d.code;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintable(c)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<std::uint32_t>(c), 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<std::uint32_t>(c), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<std::uint32_t>(c), 8);
          }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    if (d.code < 0) return false;
    i += d.size;
  }
  return true;
}

}  // namespace platform
