/*
 * Checks that base::Result holds either a value or an error, for copyable, move-only and void
 * values, and converts to true only on success.
 */
#include "base/result.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

base::Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return base::Unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

}  // namespace

TEST(Result, CarriesValueOrError) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, MovesOutMoveOnlyValues) {
  base::Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(3));
  // value() must be called on an rvalue here: a unique_ptr can only be moved out, not copied.
  auto p = std::move(r).value();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 3);
}

TEST(Result, VoidResultReportsFailure) {
  // A default-constructed void result means success.
  base::Result<void, std::string> ok;
  EXPECT_TRUE(ok);
  base::Result<void, std::string> bad = base::Unexpected(std::string("boom"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "boom");
}
