// Readable names for the rows of a parameterized test, as ctest and --gtest_filter show them.
#pragma once

#include <string>
#include <string_view>

namespace testutil {

// The row's description with its letters and digits kept and every other run of characters
// made one '_': "answers 429" => "answers_429", "a trailing blank" => "a_trailing_blank".
inline std::string ParamName(std::string_view description) {
  std::string name;
  for (const char c : description) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      name.push_back(c);
    } else if (!name.empty() && name.back() != '_') {
      name.push_back('_');
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over rows that have a `name` description.
struct RowName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return ParamName(info.param.name);
  }
};

}  // namespace testutil
