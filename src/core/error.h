// Failures are values: every operation answers a Result, whose error is the snake_case code exactly as the
// page receives it, optionally followed by ":" and a detail.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavolet::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string code, std::string detail = {}) : code_(std::move(code)), detail_(std::move(detail)) {}

  // Splits "code:detail" at the first colon; a text without one is a bare code.
  static Error parse(std::string_view text);

  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  bool has_detail() const { return !detail_.empty(); }
  // The text the page receives: "code" or "code:detail".
  std::string text() const { return detail_.empty() ? code_ : code_ + ":" + detail_; }

  bool operator==(const Error&) const = default;

 private:
  std::string code_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string code, std::string detail = {}) {
  return std::unexpected<Error>(Error(std::move(code), std::move(detail)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline Status ok() { return {}; }

}  // namespace tavolet::core

// TRY(expr): evaluates a Result; returns its error from the enclosing function, or yields its value.
#define TAVOLET_TRY_CONCAT_(a, b) a##b
#define TAVOLET_TRY_NAME_(line) TAVOLET_TRY_CONCAT_(tavolet_try_result_, line)
#define TRY(...)                                                         \
  __extension__({                                                        \
    auto&& TAVOLET_TRY_NAME_(__LINE__) = (__VA_ARGS__);                  \
    if (!TAVOLET_TRY_NAME_(__LINE__))                                    \
      return ::std::unexpected(::std::move(TAVOLET_TRY_NAME_(__LINE__)).error()); \
    *::std::move(TAVOLET_TRY_NAME_(__LINE__));                           \
  })
