// Fuzzes platform::Match in both styles against a reference matcher: a parser of the pattern
// syntax and a backtracking matcher over the parsed pattern, both written from the header's
// description. The first byte picks the style (its low bit: 0 posix, 1 windows); the rest is the
// pattern and the name, separated by the first NUL byte.
//
// The reference reads the name as UTF-8 from wherever it stands, a byte that does not start a
// well-formed character being one character U+FFFD of its own; '*', '?' and a class consume
// whole characters, never a separator; literal text compares byte for byte. A class is
// "[" "^"? member+ "]", a member being c or lo-hi, where an unescaped '-' or ']' cannot stand
// for c, lo or hi; in posix style '\' escapes the next character anywhere, and a pattern that
// ends in that '\' is malformed.
//
// Checked: Match gives the error "syntax error in pattern" exactly when the reference's parser
// refuses the pattern, and otherwise the reference's answer; a pattern without meta characters
// matches only itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/match.h"

namespace {

using platform::path::Style;

bool IsSep(char c, Style style) { return c == '/' || (c == '\\' && style == Style::windows); }

// One character of `s` at `i`: its code point and its length in bytes.
struct Char {
  char32_t code;
  std::size_t size;
};

Char CharAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return {lead, 1};
  // Try each length; the sequence is well formed when every follower is 10xxxxxx and the code
  // point needs that many bytes, is no surrogate and is at most U+10FFFF.
  for (std::size_t size = 2; size <= 4; ++size) {
    const unsigned lead_bits = size == 2 ? 0xC0u : size == 3 ? 0xE0u : 0xF0u;
    const unsigned lead_mask = size == 2 ? 0xE0u : size == 3 ? 0xF0u : 0xF8u;
    if ((lead & lead_mask) != lead_bits) continue;
    if (i + size > s.size()) break;
    char32_t code = lead & ~lead_mask & 0xFFu;
    bool ok = true;
    for (std::size_t k = 1; k < size; ++k) {
      ok = ok && (b(i + k) & 0xC0u) == 0x80u;
      code = (code << 6) | (b(i + k) & 0x3Fu);
    }
    const char32_t least = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
    if (ok && code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
      return {code, size};
    }
    break;
  }
  return {0xFFFD, 1};
}

struct Item {
  enum Kind { literal, any, star, set } kind;
  std::string bytes;                                  // literal: one character as written
  bool negated = false;                               // set
  std::vector<std::pair<char32_t, char32_t>> ranges;  // set
};

// The parsed pattern, or nothing for a malformed one.
std::optional<std::vector<Item>> Parse(std::string_view p, Style style) {
  const bool escapes = style == Style::posix;
  std::vector<Item> items;
  std::size_t i = 0;
  // One character as a class member at i, or nothing.
  const auto member_char = [&]() -> std::optional<char32_t> {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
    if (escapes && p[i] == '\\') {
      ++i;
      if (i >= p.size()) return std::nullopt;
    }
    const Char c = CharAt(p, i);
    i += c.size;
    return c.code;
  };
  while (i < p.size()) {
    if (p[i] == '*') {
      items.push_back({Item::star, {}, false, {}});
      ++i;
    } else if (p[i] == '?') {
      items.push_back({Item::any, {}, false, {}});
      ++i;
    } else if (p[i] == '[') {
      ++i;
      Item set{Item::set, {}, false, {}};
      if (i < p.size() && p[i] == '^') {
        set.negated = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size()) return std::nullopt;
        if (p[i] == ']' && !set.ranges.empty()) {
          ++i;
          break;
        }
        const auto lo = member_char();
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          const auto end = member_char();
          if (!end) return std::nullopt;
          hi = *end;
        }
        set.ranges.emplace_back(*lo, hi);
      }
      items.push_back(std::move(set));
    } else {
      if (escapes && p[i] == '\\') {
        ++i;
        if (i >= p.size()) return std::nullopt;
      }
      const Char c = CharAt(p, i);
      items.push_back({Item::literal, std::string(p.substr(i, c.size)), false, {}});
      i += c.size;
    }
  }
  return items;
}

// Backtracking over (item, position), remembering the pairs already known to fail so that many
// stars stay cheap.
struct Matcher {
  const std::vector<Item>& items;
  std::string_view name;
  Style style;
  std::vector<char> failed;  // [item * (name.size() + 1) + pos]

  bool At(std::size_t k, std::size_t pos) {
    if (k == items.size()) return pos == name.size();
    char& known_failure = failed[k * (name.size() + 1) + pos];
    if (known_failure) return false;
    const Item& item = items[k];
    bool ok = false;
    switch (item.kind) {
      case Item::literal:
        ok = name.substr(pos).starts_with(item.bytes) && At(k + 1, pos + item.bytes.size());
        break;
      case Item::any:
      case Item::set:
        if (pos < name.size() && !IsSep(name[pos], style)) {
          const Char c = CharAt(name, pos);
          bool in = item.kind == Item::any;
          if (item.kind == Item::set) {
            for (const auto& [lo, hi] : item.ranges) in = in || (lo <= c.code && c.code <= hi);
            in = in != item.negated;
          }
          ok = in && At(k + 1, pos + c.size);
        }
        break;
      case Item::star:
        // Zero characters, or one more character and the star again.
        ok = At(k + 1, pos);
        if (!ok && pos < name.size() && !IsSep(name[pos], style)) {
          ok = At(k, pos + CharAt(name, pos).size);
        }
        break;
    }
    if (!ok) known_failure = 1;
    return ok;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Style style = (data[0] & 1) != 0 ? Style::windows : Style::posix;
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view pattern = rest.substr(0, nul);
  const std::string_view name =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  const auto context = [&]() -> std::string {
    return std::string(style == Style::windows ? "windows" : "posix") +
           " pattern=" + fuzz::Show(pattern) + " name=" + fuzz::Show(name);
  };

  const platform::Result<bool> got = platform::Match(pattern, name, style);
  const auto items = Parse(pattern, style);
  if (!items) {
    FUZZ_CHECK(!got.ok() && got.error().text == "syntax error in pattern",
               context() + "\nMatch: " + (got.ok() ? (*got ? "true" : "false") : got.error().text) +
                   ", reference: syntax error");
    return 0;
  }
  FUZZ_CHECK(got.ok(), context() + "\nMatch: error " + fuzz::Show(got.error().text) +
                           ", reference: a valid pattern");
  Matcher matcher{*items, name, style, std::vector<char>(items->size() * (name.size() + 1), 0)};
  const bool want = matcher.At(0, 0);
  FUZZ_CHECK(*got == want, context() + "\nMatch: " + (*got ? "true" : "false") +
                               ", reference: " + (want ? "true" : "false"));
  if (!platform::HasMeta(pattern, style)) {
    FUZZ_CHECK(*got == (pattern == name),
               context() + "\nno meta characters, Match: " + (*got ? "true" : "false"));
  }
  return 0;
}
