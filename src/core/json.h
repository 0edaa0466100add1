// Strict JSON: one reader for records whose every key is known, and writers that keep key order.
//
// parse_strict_json refuses duplicate keys at any depth, anything after the value but JSON white space, a
// leading byte-order mark and ill-formed UTF-8. JsonRecord reads one object: listed keys are required
// unless the caller gives a default, integers must be written as integers ("3.0", "1e3" and "3.5" are not)
// and fit their type, and finish() refuses every key that was not read. Every failure answers the
// caller's own error code, without detail, because callers hand it on to the page unchanged.
// Both readers refuse values nested deeper than kMaxJsonDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::core {

// Arrays and objects nested in one another, the outermost counting as one. nlohmann copies and writes values
// recursively, so a peer's deeply nested value would otherwise overflow the stack of whoever copies it; no
// record of ours comes near this depth.
inline constexpr std::size_t kMaxJsonDepth = 512;

Result<nlohmann::json> parse_strict_json(std::string_view text, std::string_view error_code);

// JSON as nlohmann reads it (the last of repeated keys counts), for peers whose text is no strict record,
// refused with the error code like ill-formed text when it is nested deeper than kMaxJsonDepth.
Result<nlohmann::json> parse_json(std::string_view text, std::string_view error_code);

// Compact (indent < 0) or indented text; ill-formed UTF-8 in a string answers the error code.
Result<std::string> write_json(const nlohmann::ordered_json& value, std::string_view error_code,
                               int indent = -1);
Result<std::string> write_json(const nlohmann::json& value, std::string_view error_code, int indent = -1);

// Converts one value strictly. T is one of: std::string, bool, std::uint8_t, std::uint16_t,
// std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, double (any number), nlohmann::json (any
// value, copied), or std::vector of one of the scalar types (a JSON array whose every element converts).
template <class T>
Result<T> read_json_value(const nlohmann::json& value, std::string_view error_code);

// A view of one JSON object; the value it was opened on must outlive it.
class JsonRecord {
 public:
  // Fails unless the value is an object.
  static Result<JsonRecord> open(const nlohmann::json& value, std::string error_code);

  // Required key; null is refused like any other wrong type.
  template <class T>
  Result<T> get(std::string_view key);
  // Missing key: the fallback. A present key must convert (null is refused).
  template <class T>
  Result<T> get_or(std::string_view key, T fallback);
  // Missing key or null: nothing. Otherwise the value must convert.
  template <class T>
  Result<std::optional<T>> maybe(std::string_view key);

  Result<JsonRecord> record(std::string_view key);
  Result<std::optional<JsonRecord>> maybe_record(std::string_view key);
  // An array whose every element is an object.
  Result<std::vector<JsonRecord>> records(std::string_view key);

  bool has(std::string_view key) const;
  // Refuses the record when it holds a key that no read asked for.
  Status finish() const;

  Error error() const { return Error(code_); }
  const std::string& error_code() const { return code_; }

 private:
  JsonRecord(const nlohmann::json* object, std::string code) : object_(object), code_(std::move(code)) {}
  // Marks the key as known and answers its value, or null when it is absent.
  const nlohmann::json* take(std::string_view key);

  const nlohmann::json* object_;
  std::string code_;
  std::vector<std::string> known_;
};

}  // namespace tavolet::core
