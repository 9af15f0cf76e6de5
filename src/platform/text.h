// Small text helpers shared by the facilities: ASCII classes and case, trimming, UTF-8 decoding
// and the quoted form of the error lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// ---- ASCII ----
// Only the 26 letters change case; every other byte, those of UTF-8 sequences included, is
// left as it is, whatever the locale.

constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// '7' => 7, 'b' => 11, 'B' => 11; `c` must be a hex digit.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// 'Q' => 'q', 'q' => 'q', '-' => '-'
constexpr char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// 'q' => 'Q', 'Q' => 'Q', '-' => '-'
constexpr char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// "Content-TYPE" => "content-type", "CAF\xc3\x89" => "caf\xc3\x89"
std::string ToLowerAscii(std::string_view s);

// ("Content-Type", "content-type") => true, ("Accept", "Accept2") => false, ("-", "\r") => false
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

// ---- Trimming ----

// The blanks of HTTP and most text formats: space and horizontal tab.
inline constexpr std::string_view kBlanks = " \t";

// The text without the given characters at either end:
//   Trim(" \ta b\t ")             => "a b"
//   Trim("a\r\n")                 => "a\r\n"
//   Trim(" a\r", " \t\r\f\v")    => "a"
std::string_view Trim(std::string_view s, std::string_view blanks = kBlanks);

// ---- UTF-8 ----

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code;     // the code point; kReplacementCharacter when `valid` is false
  std::size_t size;  // bytes read, at least 1; see DecodeUtf8
  bool valid;
};

// Decodes the character that starts at `s[i]` (i < s.size()). Overlong forms, surrogates
// (U+D800..U+DFFF), code points above U+10FFFF and truncated sequences are refused; then `size`
// is the length of the longest start of a well-formed sequence found there (1 for a byte that
// starts none), the piece that one U+FFFD stands for when bad bytes are replaced.
//   "\xc3\xa9"       => {U+00E9, 2, valid}
//   "\xe6\x97" + "x" => {U+FFFD, 2, not valid}   (a three-byte character cut short)
//   "\xff"           => {U+FFFD, 1, not valid}
Utf8Char DecodeUtf8(std::string_view s, std::size_t i);

// The length of the longest start of `s`, at most `limit` bytes, that ends on a character
// boundary: a well-formed character is never split ("a\xC3\xA9" (aé), 2 => 1); an ill-formed byte
// counts as one character.
std::size_t Utf8CutPoint(std::string_view s, std::size_t limit);

// True when `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// The order of the two bytes of each UTF-16 code unit.
enum class ByteOrder { little_endian, big_endian };

// UTF-16 held as bytes (no byte order mark) as UTF-8; nothing for an odd number of bytes or a
// surrogate without its pair.
//   "a\0\xE9\0", little_endian => "a\xC3\xA9" (aé)
//   "\xD8\x3D\xDE\x00", big_endian => "\xF0\x9F\x98\x80" (U+1F600)
std::optional<std::string> Utf16ToUtf8(std::string_view bytes, ByteOrder order);

// ---- Quoting ----

// True when `s` is well-formed UTF-8 whose every character prints, so that Quote would only
// escape its quotes and backslashes:
//   "Crash-1 (2)" => true, "C:\\x" => true, "a\nb" => false, "\x1b[2J" => false, "\xff" => false
bool Prints(std::string_view s);

// Double-quoted text with escapes, the %q form of the error lines:
//   a"b\c   => "a\"b\\c"
//   tab\t   => "tab\t"
//   bytes that are not UTF-8, and characters that do not print, as \x.., \u.... or \U........
std::string Quote(std::string_view s);

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 passed through, and
// each piece of bad UTF-8 replaced by U+FFFD, so that the result is always valid JSON:
//   a"b\c   => "a\"b\\c"
//   line\n  => "line\n"
//   "\x01"  => "\u0001"
//   "\xff"  => "\xEF\xBF\xBD" (U+FFFD)
std::string JsonString(std::string_view s);

}  // namespace platform
