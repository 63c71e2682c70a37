#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace brunq::base {
namespace {

TEST(TrimWhiteSpace, StripsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\n a b \n", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                 // no-break space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},         // ideographic space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // zero-width space is not White_Space
      {"   ", ""},
      {" \xFF ", "\xFF"},                         // a byte that is not UTF-8 is text
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Utf8Prefix, CutsAtCharactersAndMendsIllFormedBytes) {
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");  // never half a character
  EXPECT_EQ(utf8_prefix("a\xFFz", 10), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_prefix("\xE2\x82!", 10), "\xEF\xBF\xBD!");  // a cut sequence is one character
  EXPECT_EQ(utf8_prefix(std::string(600, 'x'), 512), std::string(512, 'x'));
  EXPECT_EQ(utf8_prefix("", 5), "");
}

}  // namespace
}  // namespace brunq::base
