#include "core/json.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <vector>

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

// Builds the document as the parser reads it, and stops the parse at a container that would open past the
// depth bound (so nothing deeper is ever stored) or, when asked, at a key its object already has (nlohmann
// itself would silently keep the last duplicate). The parser keeps its open containers on the heap, so no
// text costs stack. nlohmann's callback parser, which did this before, walks every member of the enclosing
// container at each object's end: quadratic in an array of objects, seconds of CPU for the conversion
// catalogue's thousands of files in the sanitized build.
class DocumentBuilder {
 public:
  using json = nlohmann::json;
  explicit DocumentBuilder(bool refuse_duplicate_keys) : refuse_duplicate_keys_(refuse_duplicate_keys) {}

  json document;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
  bool string(json::string_t& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& name) {
    json& object = *open_.back();
    // Returning false stops the parse, which then answers false.
    if (refuse_duplicate_keys_ && object.contains(name)) return false;
    slot_ = &object[name];  // the object is a std::map: the member stays where it is while others are added
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  template <class Value>
  json* place(Value&& value) {
    if (open_.empty()) {
      document = json(std::forward<Value>(value));
      return &document;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      // Only the innermost open container grows, so the addresses of the open ones around it hold.
      container.emplace_back(std::forward<Value>(value));
      return &container.back();
    }
    *slot_ = json(std::forward<Value>(value));
    return slot_;
  }
  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool open(json::value_t kind) {
    if (open_.size() >= kMaxJsonDepth) return false;
    open_.push_back(place(json(kind)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool refuse_duplicate_keys_;
  std::vector<json*> open_;
  json* slot_ = nullptr;
};

// The text as the parser reads it. Being this file's own type, it gives the parser and its lexer an
// instantiation of their own here, which the build optimises (src/core/CMakeLists.txt) also in the sanitized
// build; with string_view's iterators the program would link whichever unoptimised copy another file made.
struct TextCursor {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;

  reference operator*() const { return *at; }
  TextCursor& operator++() {
    ++at;
    return *this;
  }
  TextCursor operator++(int) {
    TextCursor before = *this;
    ++at;
    return before;
  }
  bool operator==(const TextCursor&) const = default;
};

Result<nlohmann::json> build_document(std::string_view text, std::string_view error_code,
                                      bool refuse_duplicate_keys) {
  DocumentBuilder builder(refuse_duplicate_keys);
  try {
    if (!nlohmann::json::sax_parse(TextCursor{text.data()}, TextCursor{text.data() + text.size()}, &builder,
                                   nlohmann::json::input_format_t::json, true, false))
      return fail(std::string(error_code));
  } catch (const std::exception&) {
    return fail(std::string(error_code));
  }
  return std::move(builder.document);
}

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text, std::string_view error_code) {
  // nlohmann stops at a NUL byte as if the text ended there, so "{}\0junk" would pass; no JSON text holds
  // a raw NUL anywhere.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return fail(std::string(error_code));
  return build_document(text, error_code, true);
}

Result<nlohmann::json> parse_json(std::string_view text, std::string_view error_code) {
  return build_document(text, error_code, false);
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
