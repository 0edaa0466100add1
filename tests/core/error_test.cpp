#include "core/error.h"

#include <gtest/gtest.h>

namespace tavolet::core {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value_not_positive", std::to_string(v));
  return v;
}

Result<int> doubled(int v) {
  const int x = TRY(parse_positive(v));
  return x * 2;
}

Status check_then_continue(int v, bool& reached) {
  TRY(parse_positive(v));
  reached = true;
  return ok();
}

TEST(ErrorTest, TextJoinsCodeAndDetailWithColon) {
  EXPECT_EQ(Error("update_busy").text(), "update_busy");
  EXPECT_EQ(Error("update_busy", "conversion").text(), "update_busy:conversion");
  const Error parsed = Error::parse("http_status:502:bad");
  EXPECT_EQ(parsed.code(), "http_status");
  EXPECT_EQ(parsed.detail(), "502:bad");
}

TEST(ErrorTest, TryReturnsTheFirstErrorAndYieldsValuesOtherwise) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().text(), "value_not_positive:-1");
  bool reached = false;
  EXPECT_FALSE(check_then_continue(0, reached));
  EXPECT_FALSE(reached);
  EXPECT_TRUE(check_then_continue(3, reached));
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace tavolet::core
