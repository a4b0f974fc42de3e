/*
 * Checks the text, UUID and address validators with tables of accepted and refused input. The rows
 * sit in pairs around each limit, and the malformed ones differ from a good value in one respect,
 * so a failure points at a single rule. The validators are called directly and share no state.
 */
#include "VXShared/Validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace vx;

namespace {

std::string repeat(std::string_view unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(ValidText, LimitsSeparatorAndInvisibleCharacters) {
  struct Row {
    std::string text;
    size_t limit;
    bool valid;
  };
  // The limit counts bytes, not characters. Some literals are split before "b" because a hex
  // escape would otherwise swallow it as another digit, and the embedded zero needs an explicit
  // length or the string would end at "a".
  const Row rows[] = {
      {"Studio Mac", 256, true},
      {std::string(256, 'a'), 256, true},
      {std::string(257, 'a'), 256, false},
      {repeat("\xE2\x82\xAC", 85), 256, true},   // 255 bytes
      {repeat("\xE2\x82\xAC", 86), 256, false},  // 258 bytes
      {"\xF0\x9F\x96\xA5\xEF\xB8\x8F Desk", 256, true},  // emoji with variation selector (Mn)
      {"", 256, false},
      {"a|b", 256, false},
      {"a\tb", 256, false},
      {std::string("a\0b", 3), 256, false},
      {"a\x7F", 256, false},
      {"a\xC2\x85", 256, false},          // U+0085, a C1 control
      {"a\xE2\x80\x8B" "b", 256, false},  // zero-width space
      {"a\xE2\x80\x8D" "b", 256, false},  // zero-width joiner
      {"a\xE2\x80\x8F", 256, false},      // right-to-left mark
      {"\xEF\xBB\xBF" "a", 256, false},   // byte-order mark
      {"a\xFF", 256, false},              // no UTF-8
      {"\xC0\xAF", 256, false},           // overlong
      {"\xED\xA0\x80", 256, false},       // surrogate
      {"\xE2\x82", 256, false},           // truncated
      {"abc", 3, true},
      {"abcd", 3, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(vxValidText(row.text, row.limit), row.valid);
  }
}

// The row with a trailing zero byte has 35 characters plus that byte, so it has the right length
// of 36 and must be refused for its content. The all-zero value shows that only the form is
// judged, not the version bits.
TEST(CanonicalUUID, OnlyTheLowerCaseHyphenatedForm) {
  const std::pair<std::string, bool> rows[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36), false},
      {"", false},
  };
  for (const auto& [text, valid] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isCanonicalUUID(text), valid);
  }
}

TEST(TailnetRange, SharedAddressSpaceOnly) {
  const std::pair<std::string, bool> rows[] = {
      {"100.64.0.0", true},    {"100.127.255.255", true}, {"100.101.102.103", true}, {"100.63.255.255", false},
      {"100.128.0.0", false},  {"10.64.0.1", false},      {"100.64.0", false},       {"100.064.0.1", false},
      {" 100.64.0.1", false},  {"100.64.0.1 ", false},    {"", false},               {"fd7a:115c:a1e0::1", false},
      {std::string("100.64.0.1\0", 11), false},
  };
  for (const auto& [text, inRange] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isTailnetAddress(text), inRange);
  }
  EXPECT_TRUE(inTailnetRange(Bytes{100, 64, 0, 1}));
  EXPECT_FALSE(inTailnetRange(Bytes{100, 64, 0}));
  EXPECT_FALSE(inTailnetRange(Bytes(16, 100)));
}

}  // namespace
