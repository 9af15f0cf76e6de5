/*
 * Implements the ASCII, trimming, UTF-8 and quoting helpers. DecodeUtf8 is the shared core:
 * Prints, Quote, JsonString, Utf8CutPoint and IsValidUtf8 each walk the text by the size it
 * reports, so an ill-formed piece is stepped over as one unit. IsPrintable finds code points by
 * binary search in a generated table of sorted ranges. Utf16ToUtf8 does its own decoding and
 * encoding without the decoder.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace platform {
namespace {

// Indexed by a 4-bit value, giving lowercase digits.
constexpr char kHexDigits[] = "0123456789abcdef";

// The printable code points, as sorted, disjoint ranges generated from the Unicode data.
struct CodeRange {
  // first and last are both inclusive code points.
  std::int32_t first;
  std::int32_t last;
};
// The table must stay sorted by first and disjoint, or the upper_bound search in IsPrintable gives
// wrong answers.
constexpr CodeRange kPrintable[] = {
#include "platform/printable_table.inc"
};

// Printable means a letter, mark, number, punctuation or symbol, or the ASCII space. Controls,
// format characters, other spaces, line and paragraph separators, surrogates, private-use and
// unassigned code points are not: they would be invisible or ambiguous in an error line.
bool IsPrintable(std::int32_t c) {
  // upper_bound finds the first range that starts after c, so only the range before it can hold c.
  // With ranges {10,20} and {30,40}, c=35 gives prev {30,40} and is printable. c=25 gives prev
  // {10,20}, and 25 > 20 is not. c=5 leaves after at begin and is not printable.
  const auto* after = std::upper_bound(
      std::begin(kPrintable), std::end(kPrintable), c,
      [](std::int32_t code, const CodeRange& range) { return code < range.first; });
  return after != std::begin(kPrintable) && c <= std::prev(after)->last;
}

// Appends the lowest `digits` hex digits, most significant first: 0x1B with 4 digits gives "001b".
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  // Goes byte by byte, so bytes of UTF-8 sequences pass unchanged.
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here, because at least one byte outside `blanks` exists.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t size = 0;
  char32_t code = 0;
  // Only the second byte's range is narrowed by lead bytes E0, ED, F0 and F4; later bytes always
  // take 80..BF.
  unsigned lo = 0x80;  // allowed range of the second byte
  unsigned hi = 0xBF;
  // C0 and C1 would start overlong two-byte forms. They fall to the final else along with 80..BF
  // and F5..FF, which refuses them with size 1.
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
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t k = 1; k < size; ++k) {
    const unsigned min = k == 1 ? lo : 0x80u;
    const unsigned max = k == 1 ? hi : 0xBFu;
    // Stops at the first byte out of range or past the end, reporting k bytes read. For
    // "\xe6\x97x", k=1 accepts 0x97 and k=2 rejects 'x', which gives {U+FFFD, 2, not valid}.
    if (i + k >= s.size() || byte(i + k) < min || byte(i + k) > max) {
      return {kReplacementCharacter, k, false};
    }
    // Each continuation byte adds its low 6 bits.
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  return {code, size, true};
}

bool Prints(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char d = DecodeUtf8(s, i);
    // Empty text prints; the first ill-formed or non-printing character makes the answer false.
    if (!d.valid || !IsPrintable(static_cast<std::int32_t>(d.code))) return false;
    i += d.size;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char d = DecodeUtf8(s, i);
    // Only the current byte is escaped; decoding restarts at the next one. So "\xe6\x97" gives
    // \xe6 and then \x97, because a lone 0x97 is itself ill-formed.
    if (!d.valid) {
      // One escape for each bad byte.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const auto c = static_cast<std::int32_t>(d.code);
    // Quotes and backslashes print but are tested first because they must still be escaped.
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

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char d = DecodeUtf8(s, i);
    const char32_t c = d.code;
    if (!d.valid) {
      // One U+FFFD replaces the whole ill-formed piece, as long as DecodeUtf8 reports it.
      out += "\xEF\xBF\xBD";
    } else if (c >= 0x80) {
      // JSON allows raw UTF-8, so every well-formed non-ASCII character is copied as its own
      // bytes.
      out.append(s.substr(i, d.size));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u";
      AppendHex(out, static_cast<std::uint32_t>(c), 4);
    } else {
      out.push_back(static_cast<char>(c));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::size_t Utf8CutPoint(std::string_view s, std::size_t limit) {
  // Text that fits is returned whole. Otherwise, "a\xC3\xA9" with limit 2 takes 'a' to i=1, and
  // then 1+2 > 2 stops before the é, giving 1.
  if (s.size() <= limit) return s.size();
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII skips the decoder; other bytes advance by DecodeUtf8's size, so a broken piece moves
    // as one unit.
    const std::size_t size = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeUtf8(s, i).size;
    if (i + size > limit) break;
    i += size;
  }
  return i;
}

std::optional<std::string> Utf16ToUtf8(std::string_view bytes, ByteOrder order) {
  // An odd byte count cannot be whole code units, so nothing is returned.
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](std::size_t i) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    // In little-endian order the first byte is the low one: "\xE9\0" gives 0x00E9; big-endian
    // "\0\xE9" gives the same.
    return order == ByteOrder::little_endian ? static_cast<char32_t>(first | (second << 8))
                                             : static_cast<char32_t>((first << 8) | second);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t code = unit(i);
    if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate needs the two further bytes of its low partner; i+3 is the last of them.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D paired with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    // Encodes by length: below 0x80 one byte, then two, three or four; U+00E9 becomes C3 A9.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char d = DecodeUtf8(s, i);
    // Empty text is valid; the first ill-formed piece makes the answer false.
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

}  // namespace platform
