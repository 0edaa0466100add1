#include "core/json.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

namespace tavolet::core {
namespace {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Integers only when the text was an integer literal: nlohmann keeps "3.0" and "1e3" as floating point,
// and turns integer literals beyond 64 bits into floating point too, so those are refused here as well.
template <class T>
std::optional<T> read_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max())
        return std::nullopt;
    } else {
      if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
        return std::nullopt;
    }
    return static_cast<T>(number);
  }
  return std::nullopt;
}

template <class T>
std::optional<T> convert(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(value);
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return std::nullopt;
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto converted = convert<typename T::value_type>(element);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  } else {
    static_assert(!sizeof(T), "unsupported JSON value type");
  }
}

template <class Json>
Result<std::string> dump(const Json& value, std::string_view error_code, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail(std::string(error_code));
  }
}

// The parser callback's verdict on one event: an array or object that would open past the depth bound is
// dropped unbuilt (so nothing deeper is ever stored) and marks the text refused; the parser itself keeps its
// open containers on the heap, so reading on to the end of such text costs no stack.
bool keep_shallow(int depth, nlohmann::json::parse_event_t event, bool& too_deep) {
  using Event = nlohmann::json::parse_event_t;
  // The depth given at a container's start is the number of containers already open around it.
  if ((event == Event::object_start || event == Event::array_start) &&
      static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
    too_deep = true;
    return false;
  }
  return true;
}

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text, std::string_view error_code) {
  // nlohmann stops at a NUL byte as if the text ended there, so "{}\0junk" would pass; no JSON text holds
  // a raw NUL anywhere.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return fail(std::string(error_code));
  // One set of keys per open object; nlohmann itself would silently keep the last duplicate.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  bool duplicate = false;
  bool too_deep = false;
  const nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && parsed.is_string()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return keep_shallow(depth, event, too_deep);
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch_keys, false, false);
    if (value.is_discarded() || duplicate || too_deep) return fail(std::string(error_code));
    return value;
  } catch (const std::exception&) {
    return fail(std::string(error_code));
  }
}

Result<nlohmann::json> parse_json(std::string_view text, std::string_view error_code) {
  bool too_deep = false;
  const nlohmann::json::parser_callback_t watch_depth = [&](int depth, nlohmann::json::parse_event_t event,
                                                            nlohmann::json&) {
    return keep_shallow(depth, event, too_deep);
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch_depth, false, false);
    if (value.is_discarded() || too_deep) return fail(std::string(error_code));
    return value;
  } catch (const std::exception&) {
    return fail(std::string(error_code));
  }
}

Result<std::string> write_json(const nlohmann::ordered_json& value, std::string_view error_code, int indent) {
  return dump(value, error_code, indent);
}

Result<std::string> write_json(const nlohmann::json& value, std::string_view error_code, int indent) {
  return dump(value, error_code, indent);
}

template <class T>
Result<T> read_json_value(const nlohmann::json& value, std::string_view error_code) {
  auto converted = convert<T>(value);
  if (!converted) return fail(std::string(error_code));
  return std::move(*converted);
}

Result<JsonRecord> JsonRecord::open(const nlohmann::json& value, std::string error_code) {
  if (!value.is_object()) return fail(std::move(error_code));
  return JsonRecord(&value, std::move(error_code));
}

const nlohmann::json* JsonRecord::take(std::string_view key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
  const auto found = object_->find(key);
  return found == object_->end() ? nullptr : &*found;
}

template <class T>
Result<T> JsonRecord::get(std::string_view key) {
  const nlohmann::json* value = take(key);
  if (value == nullptr) return fail(code_);
  return read_json_value<T>(*value, code_);
}

template <class T>
Result<T> JsonRecord::get_or(std::string_view key, T fallback) {
  const nlohmann::json* value = take(key);
  if (value == nullptr) return fallback;
  return read_json_value<T>(*value, code_);
}

template <class T>
Result<std::optional<T>> JsonRecord::maybe(std::string_view key) {
  const nlohmann::json* value = take(key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  return std::optional<T>(TRY(read_json_value<T>(*value, code_)));
}

Result<JsonRecord> JsonRecord::record(std::string_view key) {
  const nlohmann::json* value = take(key);
  if (value == nullptr) return fail(code_);
  return open(*value, code_);
}

Result<std::optional<JsonRecord>> JsonRecord::maybe_record(std::string_view key) {
  const nlohmann::json* value = take(key);
  if (value == nullptr || value->is_null()) return std::optional<JsonRecord>();
  return std::optional<JsonRecord>(TRY(open(*value, code_)));
}

Result<std::vector<JsonRecord>> JsonRecord::records(std::string_view key) {
  const nlohmann::json* value = take(key);
  if (value == nullptr || !value->is_array()) return fail(code_);
  std::vector<JsonRecord> out;
  out.reserve(value->size());
  for (const auto& element : *value) out.push_back(TRY(open(element, code_)));
  return out;
}

bool JsonRecord::has(std::string_view key) const {
  return object_->contains(key);
}

Status JsonRecord::finish() const {
  for (const auto& [key, value] : object_->items()) {
    (void)value;
    if (std::find(known_.begin(), known_.end(), key) == known_.end()) return fail(code_);
  }
  return ok();
}

#define TAVOLET_JSON_VALUE_TYPE(T)                                                \
  template Result<T> read_json_value<T>(const nlohmann::json&, std::string_view); \
  template Result<T> JsonRecord::get<T>(std::string_view);                        \
  template Result<T> JsonRecord::get_or<T>(std::string_view, T);                  \
  template Result<std::optional<T>> JsonRecord::maybe<T>(std::string_view);
#define TAVOLET_JSON_SCALAR_TYPE(T) \
  TAVOLET_JSON_VALUE_TYPE(T)        \
  TAVOLET_JSON_VALUE_TYPE(std::vector<T>)

TAVOLET_JSON_SCALAR_TYPE(std::string)
TAVOLET_JSON_SCALAR_TYPE(bool)
TAVOLET_JSON_SCALAR_TYPE(std::uint8_t)
TAVOLET_JSON_SCALAR_TYPE(std::uint16_t)
TAVOLET_JSON_SCALAR_TYPE(std::uint32_t)
TAVOLET_JSON_SCALAR_TYPE(std::uint64_t)
TAVOLET_JSON_SCALAR_TYPE(std::int32_t)
TAVOLET_JSON_SCALAR_TYPE(std::int64_t)
TAVOLET_JSON_SCALAR_TYPE(double)
TAVOLET_JSON_VALUE_TYPE(nlohmann::json)

}  // namespace tavolet::core
