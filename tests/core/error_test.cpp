/*
 * Tests the error type's text form and the TRY and TRY_OR macros through small functions that
 * chain on one another. On success the macros yield the value; on failure they return from the
 * enclosing function, passing the first error on or putting the caller's own code in its place.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace tavolet::core {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value_not_positive", std::to_string(v));
  return v;
}

Result<int> doubled(int v) {
  // For -1 this line leaves the function with parse_positive's error, so the doubling is not
  // reached; for 4 it yields 4 and the result is 8.
  const int x = TRY(parse_positive(v));
  return x * 2;
}

// The flag is set after the check, so it shows whether TRY really left the function.
Status check_then_continue(int v, bool& reached) {
  TRY(parse_positive(v));
  reached = true;
  return ok();
}

// The caller's own code in place of whatever went wrong below it.
Result<int> doubled_or_mapped(int v) {
  const int x = TRY_OR(parse_positive(v), "input_invalid");
  return x * 2;
}

Status mapped_status(int v) {
  bool reached = false;
  // Used as a statement: a Status carries no value to take.
  TRY_OR(check_then_continue(v, reached), "check_failed");
  return ok();
}

// An error type other than Error maps the same way.
Result<int> read_or_mapped(std::expected<int, std::error_code> read) {
  return TRY_OR(read, "file_read_failed") + 1;
}

TEST(ErrorTest, TextJoinsCodeAndDetailWithColon) {
  EXPECT_EQ(Error("update_busy").text(), "update_busy");
  EXPECT_EQ(Error("update_busy", "conversion").text(), "update_busy:conversion");
  // Only the first colon separates code from detail, so "502:bad" stays in one piece.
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

TEST(ErrorTest, TryOrAnswersTheCallersCodeWithoutTheOriginalDetail) {
  EXPECT_EQ(doubled_or_mapped(4).value(), 8);
  const auto mapped = doubled_or_mapped(-1);
  ASSERT_FALSE(mapped);
  // Compared with an Error that has no detail, so the "-1" from below must be gone.
  EXPECT_EQ(mapped.error(), Error("input_invalid"));
  EXPECT_EQ(mapped.error().text(), "input_invalid");

  EXPECT_TRUE(mapped_status(1));
  EXPECT_EQ(mapped_status(0).error().text(), "check_failed");

  EXPECT_EQ(read_or_mapped(41).value(), 42);
  EXPECT_EQ(read_or_mapped(std::unexpected(std::make_error_code(std::errc::io_error))).error().text(),
            "file_read_failed");
}

}  // namespace
}  // namespace tavolet::core
