#include "Foundation/SecretBytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace vx;

namespace {

// A moved-from holder keeps nothing, not even a short text that lives inside it.
TEST(SecretText, MovesLeaveNothingBehindAndCopiesAreEqual) {
  SecretText code(std::string("123456"));
  SecretText copy = code;
  EXPECT_EQ(copy, code);
  EXPECT_EQ(copy.str(), "123456");
  SecretText moved = std::move(code);
  EXPECT_EQ(moved.str(), "123456");
  EXPECT_TRUE(code.empty());  // NOLINT: looked at after the move on purpose
  SecretText assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT
  const std::string& read = assigned;
  EXPECT_EQ(read, "123456");
  EXPECT_EQ(assigned.size(), 6u);

  std::string temporary = "a password of some length, beyond the inline size";
  SecretText taken(std::move(temporary));
  EXPECT_EQ(taken.str(), "a password of some length, beyond the inline size");
  EXPECT_EQ(temporary.find_first_not_of('\0'), std::string::npos) << "the temporary was wiped";  // NOLINT
}

}  // namespace
