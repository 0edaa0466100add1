// Reading the service's JSON records: camelCase keys that also accept their snake_case form (both forms at
// once count as a repeated key), unknown keys skipped, types never converted, null only where a field is
// optional. Internal to the account client.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace tavolet::account::detail {

class ServiceObject {
 public:
  explicit ServiceObject(const nlohmann::json& value) : value_(value), ok_(value.is_object()) {}

  bool ok() const { return ok_; }

  // The value under either key form, or null when neither is there; both forms reject the record.
  const nlohmann::json* find(std::string_view key, std::string_view alias = {}) {
    if (!ok_) return nullptr;
    const auto primary = value_.find(key);
    const auto other = alias.empty() ? value_.end() : value_.find(alias);
    if (primary != value_.end() && other != value_.end()) {
      ok_ = false;
      return nullptr;
    }
    if (primary != value_.end()) return &*primary;
    if (other != value_.end()) return &*other;
    return nullptr;
  }

  template <class T>
  void required(T& out, std::string_view key, std::string_view alias = {}) {
    const auto* found = find(key, alias);
    if (!found) {
      ok_ = false;
      return;
    }
    convert(*found, out);
  }

  template <class T>
  void defaulted(T& out, T fallback, std::string_view key, std::string_view alias = {}) {
    const auto* found = find(key, alias);
    if (!found) {
      if (ok_) out = fallback;
      return;
    }
    convert(*found, out);
  }

  template <class T>
  void optional(std::optional<T>& out, std::string_view key, std::string_view alias = {}) {
    const auto* found = find(key, alias);
    if (!found || found->is_null()) {
      out.reset();
      return;
    }
    T value{};
    convert(*found, value);
    if (ok_) out = std::move(value);
  }

  // A nested record read by reader (a function of a JSON value answering an optional record).
  template <class T, class Reader>
  void nested(T& out, Reader&& reader, std::string_view key, std::string_view alias = {}) {
    const auto* found = find(key, alias);
    if (!found) {
      ok_ = false;
      return;
    }
    auto record = reader(*found);
    if (!record) {
      ok_ = false;
      return;
    }
    out = std::move(*record);
  }

  void reject() { ok_ = false; }

 private:
  template <class T>
  void convert(const nlohmann::json& value, T& out) {
    if (!ok_) return;
    auto converted = core::read_json_value<T>(value, "record_invalid");
    if (!converted) {
      ok_ = false;
      return;
    }
    out = std::move(*converted);
  }

  const nlohmann::json& value_;
  bool ok_;
};

// The body as one JSON value: duplicate keys refused, only JSON white space after it.
inline std::optional<nlohmann::json> parse_reply_text(std::string_view body) {
  auto parsed = core::parse_strict_json(body, "record_invalid");
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tavolet::account::detail
