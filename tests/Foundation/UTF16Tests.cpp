#include "Foundation/UTF16.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vx;

namespace {

TEST(UTF16, EncodesEveryLengthAndPairsOnlyRealSurrogatePairs) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"a\u00e4\u20ac", "a\xc3\xa4\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      // A high surrogate before anything but a low one stands alone; the next unit is kept.
      {std::u16string{char16_t(0xD83D), u'x'}, "\xed\xa0\xbdx"},
      {std::u16string{char16_t(0xDE00)}, "\xed\xb8\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8FromUTF16(c.in), c.out);

  std::u16string round;
  for (char32_t c : {U'a', U'\u00e4', U'\U0001F600'}) appendUTF16(round, c);
  EXPECT_EQ(round, u"a\u00e4\U0001F600");
}

}  // namespace
