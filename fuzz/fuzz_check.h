// What the fuzz targets share: a property check that stops the run with the failing values, and
// helpers to cut the fuzzer's bytes into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The text with every byte outside printable ASCII as \xNN, for the report of a failed check.
inline std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out + "\"";
}

// Stops the process (libFuzzer then keeps the input as a crash) when a property fails.
[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& details) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, details.c_str());
  std::abort();
}

// Splits `data` at every `separator` byte: n separators give n + 1 pieces.
inline std::vector<std::string> SplitAt(std::string_view data, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = data.find(separator, start);
    pieces.emplace_back(data.substr(start, at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

// FUZZ_CHECK(condition, details): `details` is only built when the condition fails.
#define FUZZ_CHECK(condition, details)                                         \
  do {                                                                         \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition, (details)); \
  } while (false)
