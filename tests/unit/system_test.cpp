#include "platform/system.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform {
namespace {

TEST(SystemTest, RandomHexGivesLowerCaseHexOfTheLengthAsked) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{300}}) {
    SCOPED_TRACE(bytes);
    Result<std::string> hex = RandomHex(bytes);
    ASSERT_TRUE(hex.ok()) << hex.error().text;
    EXPECT_EQ(hex->size(), 2 * bytes);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
}

TEST(SystemTest, RandomHexDoesNotRepeat) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> hex = RandomHex(8);
    ASSERT_TRUE(hex.ok()) << hex.error().text;
    EXPECT_TRUE(seen.insert(*hex).second) << "repeated: " << *hex;
    digits.insert(hex->begin(), hex->end());
  }
  EXPECT_EQ(digits.size(), 16u);  // every digit turns up in 16000 of them
}

}  // namespace
}  // namespace platform
