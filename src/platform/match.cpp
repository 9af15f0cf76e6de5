// Name patterns: the pattern is first parsed whole (so a malformed one is reported whatever the
// name), then matched by a set-of-positions walk that needs no backtracking.
#include "platform/match.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/text.h"

namespace platform {
namespace {

using path::Style;

constexpr const char* kSyntaxError = "syntax error in pattern";

Error SyntaxError() { return Error{kSyntaxError}; }

Style Resolve(Style style) { return style == Style::native ? path::HostStyle() : style; }

// The character that starts at `pos` (pos < text.size()). A byte that does not start a valid
// UTF-8 sequence is one character of its own, read as U+FFFD.
Utf8Char CharAt(std::string_view text, std::size_t pos) {
  const Utf8Char ch = DecodeUtf8(text, pos);
  return ch.valid ? ch : Utf8Char{kReplacementCharacter, 1, false};
}

struct Range {
  char32_t lo;
  char32_t hi;
};

struct Token {
  enum class Kind { literal, any_char, star, char_class };
  Kind kind = Kind::literal;
  std::string text;           // literal
  bool negated = false;       // char_class
  std::vector<Range> ranges;  // char_class
};

Token MakeToken(Token::Kind kind) {
  Token token;
  token.kind = kind;
  return token;
}

class Parser {
 public:
  Parser(std::string_view pattern, Style style)
      : pattern_(pattern), escapes_(style == Style::posix) {}

  Result<std::vector<Token>> Parse() {
    std::vector<Token> tokens;
    while (pos_ < pattern_.size()) {
      const char c = pattern_[pos_];
      if (c == '*') {
        ++pos_;
        if (tokens.empty() || tokens.back().kind != Token::Kind::star) {
          tokens.push_back(MakeToken(Token::Kind::star));
        }
      } else if (c == '?') {
        ++pos_;
        tokens.push_back(MakeToken(Token::Kind::any_char));
      } else if (c == '[') {
        ++pos_;
        auto token = ParseClass();
        if (!token) return token.error();
        tokens.push_back(std::move(*token));
      } else {
        if (c == '\\' && escapes_) {
          ++pos_;
          if (pos_ == pattern_.size()) return SyntaxError();
        }
        const std::size_t length = CharAt(pattern_, pos_).size;
        if (tokens.empty() || tokens.back().kind != Token::Kind::literal) {
          tokens.push_back(MakeToken(Token::Kind::literal));
        }
        tokens.back().text.append(pattern_.substr(pos_, length));
        pos_ += length;
      }
    }
    return tokens;
  }

 private:
  // After "[": "^"? then one or more members "c" or "lo-hi", then "]". An unescaped "-" or "]"
  // where a character is expected is malformed, so "[]", "[^]" and "[a-]" are errors.
  Result<Token> ParseClass() {
    Token token = MakeToken(Token::Kind::char_class);
    if (pos_ < pattern_.size() && pattern_[pos_] == '^') {
      token.negated = true;
      ++pos_;
    }
    while (true) {
      if (pos_ >= pattern_.size()) return SyntaxError();
      if (pattern_[pos_] == ']' && !token.ranges.empty()) {
        ++pos_;
        return token;
      }
      auto lo = ClassChar();
      if (!lo) return lo.error();
      char32_t hi = *lo;
      if (pos_ < pattern_.size() && pattern_[pos_] == '-') {
        ++pos_;
        auto end = ClassChar();
        if (!end) return end.error();
        hi = *end;
      }
      token.ranges.push_back(Range{*lo, hi});
    }
  }

  Result<char32_t> ClassChar() {
    if (pos_ >= pattern_.size()) return SyntaxError();
    const char c = pattern_[pos_];
    if (c == '-' || c == ']') return SyntaxError();
    if (c == '\\' && escapes_) {
      ++pos_;
      if (pos_ >= pattern_.size()) return SyntaxError();
    }
    const Utf8Char ch = CharAt(pattern_, pos_);
    pos_ += ch.size;
    return ch.code;
  }

  std::string_view pattern_;
  bool escapes_;
  std::size_t pos_ = 0;
};

bool InClass(const Token& token, char32_t code) {
  const bool found = std::any_of(token.ranges.begin(), token.ranges.end(),
                                 [&](const Range& r) { return r.lo <= code && code <= r.hi; });
  return found != token.negated;
}

// Walks the tokens over the set of name positions reachable so far. Wildcards never match a
// separator; literal text compares byte for byte.
bool MatchTokens(const std::vector<Token>& tokens, std::string_view name, Style style) {
  const std::size_t n = name.size();
  std::vector<char> reach(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reach[0] = 1;
  for (const Token& token : tokens) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (token.kind == Token::Kind::star) {
      // Zero or more characters, each read as '?' reads it: from a reachable position, one
      // decoded character at a time, up to the next separator. Decoding starts wherever the
      // walk stands, so '*' also goes on from inside a multi-byte character where a literal
      // of ill-formed UTF-8 stopped, just as '?' does.
      for (std::size_t p = 0; p <= n; ++p) {
        if (!reach[p] && !next[p]) continue;
        next[p] = 1;
        any = true;
        if (p < n && !path::IsSeparator(name[p], style)) next[p + CharAt(name, p).size] = 1;
      }
    } else {
      for (std::size_t p = 0; p < n + 1; ++p) {
        if (!reach[p]) continue;
        if (token.kind == Token::Kind::literal) {
          if (name.substr(p).starts_with(token.text)) {
            next[p + token.text.size()] = 1;
            any = true;
          }
          continue;
        }
        if (p == n || path::IsSeparator(name[p], style)) continue;
        const Utf8Char ch = CharAt(name, p);
        if (token.kind == Token::Kind::any_char || InClass(token, ch.code)) {
          next[p + ch.size] = 1;
          any = true;
        }
      }
    }
    if (!any) return false;
    std::swap(reach, next);
  }
  return reach[n] != 0;
}

// The folder part of a glob pattern as it is listed, and the length of its prefix that is never
// expanded (the root, or the volume and its root):
//   ""        => "."
//   "/", "C:\" => unchanged
//   "C:"      => "C:."
//   "a/b/"    => "a/b"
std::pair<std::string, std::size_t> GlobDir(std::string_view dir, Style style) {
  std::size_t volume_len = path::VolumeName(dir, style).size();
  if (dir.empty()) return {".", 0};
  if (volume_len + 1 == dir.size() && path::IsSeparator(dir.back(), style)) {
    return {std::string(dir), dir.size()};
  }
  if (style == Style::windows && volume_len == dir.size() && dir.size() == 2) {
    return {std::string(dir) + ".", volume_len};
  }
  if (volume_len >= dir.size()) volume_len = dir.size() - 1;
  return {std::string(dir.substr(0, dir.size() - 1)), volume_len};
}

// Appends to `out` the entries of `dir` whose names match `file`, in byte order of the names.
// A folder that cannot be listed adds nothing.
Result<void> ListMatches(const std::string& dir, std::string_view file, Style style,
                         std::vector<std::string>& out) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return {};
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const fs::DirEntry& entry : *entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto matched = Match(file, name, style);
    if (!matched) return matched.error();
    if (*matched) out.push_back(path::Join({dir, name}, style));
  }
  return {};
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name, path::Style style) {
  style = Resolve(style);
  auto tokens = Parser(pattern, style).Parse();
  if (!tokens) return tokens.error();
  return MatchTokens(*tokens, name, style);
}

bool HasMeta(std::string_view pattern, path::Style style) {
  style = Resolve(style);
  const std::string_view meta = style == Style::posix ? "*?[\\" : "*?[";
  return pattern.find_first_of(meta) != std::string_view::npos;
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  const Style style = path::HostStyle();
  std::vector<std::string> matches;
  if (!HasMeta(pattern, style)) {
    if (fs::Lstat(std::string(pattern))) matches.emplace_back(pattern);
    return matches;
  }
  const path::SplitPath split = path::Split(pattern, style);
  const auto [dir, prefix_len] = GlobDir(split.dir, style);
  if (!HasMeta(std::string_view(dir).substr(prefix_len), style)) {
    if (auto listed = ListMatches(dir, split.file, style, matches); !listed) return listed.error();
    return matches;
  }
  // The folder part is a pattern too: expand it, then list each result. It is always shorter
  // than the pattern, so this ends.
  if (dir.size() >= pattern.size()) return SyntaxError();
  auto dirs = Glob(dir);
  if (!dirs) return dirs.error();
  for (const std::string& d : *dirs) {
    if (auto listed = ListMatches(d, split.file, style, matches); !listed) return listed.error();
  }
  return matches;
}

}  // namespace platform
