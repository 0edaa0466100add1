// Failures are values: every operation answers a Result, whose error is the snake_case code exactly as the
// page receives it, optionally followed by ":" and a detail.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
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

namespace detail {
template <class T, class E>
void expected_base(const std::expected<T, E>&);
template <class E>
void unexpected_type(const std::unexpected<E>&);
template <class U>
concept is_expected_or_unexpected =
    requires(const U& u) { expected_base(u); } || requires(const U& u) { unexpected_type(u); };
}  // namespace detail

// A Result must be looked at: one dropped without a word is an error nobody hears of. An alias cannot carry
// [[nodiscard]], so Result is a thin class over std::expected with nothing of its own; every operation,
// conversion and comparison is std::expected's. A caller that deliberately goes on without the error says
// so with ignore_error().
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)

  // Comparisons are std::expected's, taken for the exact type: std::expected's own templates would otherwise
  // weigh a conversion of the other operand against the conversion of this one to its base and find them
  // ambiguous, or take another Result for a plain value. Templates, so that no operand converts here.
  template <std::same_as<Result> L, std::same_as<Result> R>
  friend bool operator==(const L& a, const R& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <std::same_as<Result> L, class E>
  friend bool operator==(const L& a, const std::unexpected<E>& e) {
    return static_cast<const Base&>(a) == e;
  }
  template <std::same_as<Result> L, class U>
    requires(!std::is_void_v<T> && !detail::is_expected_or_unexpected<U>)
  friend bool operator==(const L& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};
using Status = Result<void>;

// A Result or any other std::expected (IoResult, HttpResult, ...).
template <class R>
concept Expected = requires(const R& r) { detail::expected_base(r); };

// Why an error may be dropped: a non-empty text, checked while compiling.
class DiscardReason {
 public:
  consteval DiscardReason(const char* why) : why_(why) {  // NOLINT(google-explicit-constructor)
    if (why == nullptr || *why == '\0') throw "a deliberately dropped error says why";
  }
  constexpr const char* why() const { return why_; }

 private:
  const char* why_;
};

// The one way to drop an error on purpose: `ignore_error(forget_remembered_password(state), "the session is
// already gone");` The reason is for the reader; nothing is logged.
template <Expected R>
constexpr void ignore_error(const R&, DiscardReason) noexcept {}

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

// TRY_OR(expr, "code"): evaluates a Result (or another std::expected); on error returns fail("code") from
// the enclosing function, or yields its value. The caller's code replaces the error whole and carries no
// detail, so the page receives exactly "code": the same as the hand-written
//   auto x = f(); if (!x) return fail("code");
// Where the original error belongs in the answer, pass it on with TRY or write fail("code", ...) out.
#define TAVOLET_TRY_OR_NAME_(line) TAVOLET_TRY_CONCAT_(tavolet_try_or_result_, line)
#define TRY_OR(expr, code)                                                                          \
  __extension__({                                                                                   \
    auto&& TAVOLET_TRY_OR_NAME_(__LINE__) = (expr);                                                 \
    static_assert(                                                                                  \
        ::tavolet::core::Expected<::std::remove_cvref_t<decltype(TAVOLET_TRY_OR_NAME_(__LINE__))>>, \
        "TRY_OR maps the error of a Result");                                                       \
    if (!TAVOLET_TRY_OR_NAME_(__LINE__)) return ::tavolet::core::fail(code);                        \
    *::std::move(TAVOLET_TRY_OR_NAME_(__LINE__));                                                   \
  })
