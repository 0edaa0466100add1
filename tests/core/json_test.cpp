/*
 * Pins down how JSON text is parsed, read into C++ types and written, and that a refusal carries
 * the error code the caller passed in. The strict and lenient parsers share one signature and one
 * depth bound, and part ways on repeated keys. Typed reads are checked on parsed values first,
 * then through records, where a reader opens a document, takes the keys it knows, reads nested
 * records the same way and ends each one with finish(). The writer is tested last, for key order,
 * indentation and text that is not UTF-8.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/deep_json.h"

namespace tavolet::core {
namespace {

constexpr std::string_view kCode = "update_manifest_invalid";

// Gives tests a plain value to work on. A macro of the ASSERT kind cannot stand in a function that
// returns a value, so a failed parse is recorded with EXPECT and a null value returned, which
// keeps the caller from dereferencing an empty result.
nlohmann::json parsed(std::string_view text) {
  auto value = parse_strict_json(text, kCode);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nlohmann::json());
}

TEST(StrictJsonTest, AcceptsOneValueWithSurroundingWhiteSpace) {
  // The four characters around the value are the only white space JSON allows. Comparing parsed
  // values rather than text leaves the spacing inside the object out of the check.
  EXPECT_EQ(parsed(" \t\r\n{\"a\": [1, {\"b\": null}]} \n"),
            nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
  // The C++ compiler resolves this escape, so the parser sees the character's own bytes between
  // the quotes and not a JSON escape sequence.
  EXPECT_EQ(parsed("\"\u4F60\""), nlohmann::json("\u4F60"));
  // The same key in sibling or nested objects is not a duplicate.
  EXPECT_TRUE(parse_strict_json(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", kCode).has_value());
}

TEST(StrictJsonTest, RefusesWithTheCallersCode) {
  // The two NUL cases pass an explicit length, because a string built from the bare literal would
  // end at the first NUL and leave just {}, which is valid. In the ill-formed case \xC3 announces
  // a two-byte character, but a quote follows where the second byte belongs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"a":2})", "duplicate key"},
      {R"({"x":{"b":1,"c":2,"b":3}})", "duplicate key in a nested object"},
      {R"([{"k":1},{"k":1,"k":1}])", "duplicate key in an array element"},
      {R"({"a":1} x)", "text after the value"},
      {R"({"a":1}{})", "a second value"},
      {"1 2", "two numbers"},
      {std::string("{}\0", 3), "NUL after the value"},
      {std::string("{}\0{\"a\"", 7), "text hidden behind a NUL"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"", "empty text"},
      {"  ", "white space only"},
      {R"({"a":1,})", "trailing comma"},
      {"{\"a\":\"\xC3\"}", "ill-formed UTF-8"},
      {R"("\ud800")", "lone surrogate escape"},
      {"// c\n{}", "comment"},
      {"NaN", "not a JSON literal"},
  };
  for (const auto& [text, why] : cases) {
    const auto result = parse_strict_json(text, kCode);
    // The error may be read only once the result is known to hold one, so this check has to end
    // the test when it fails.
    ASSERT_FALSE(result.has_value()) << why;
    EXPECT_EQ(result.error(), Error(std::string(kCode))) << why;
  }
}

// Both readers: nested values up to the bound are read and can be copied and written again; one level more,
// or the hundred thousand levels that overflowed the stack of whoever copied them, are refused.
TEST(StrictJsonTest, RefusesNestingDeeperThanTheBound) {
  using test_support::nested_json;
  const std::size_t max = kMaxJsonDepth;
  // Pins the number itself, so that changing the bound also means coming back to this test.
  ASSERT_EQ(max, 512u);
  using Reader = Result<nlohmann::json> (*)(std::string_view, std::string_view);
  for (Reader read : {&parse_strict_json, &parse_json}) {
    for (char open : {'[', '{'}) {
      SCOPED_TRACE(std::string(1, open) + (read == &parse_json ? " lenient" : " strict"));
      // This text also serves as the expected output below, so it has to be in the compact form
      // write_json produces.
      const std::string at_bound = nested_json(max, open);
      auto value = read(at_bound, kCode);
      ASSERT_TRUE(value.has_value());
      // Wrapping the value under "v" makes it 513 levels deep, one past the bound. That is
      // accepted here because the wrapper is built in memory and never goes through a parser.
      auto copied =
          JsonRecord::open(nlohmann::json{{"v", *value}}, std::string(kCode))->get<nlohmann::json>("v");
      ASSERT_TRUE(copied.has_value());
      EXPECT_EQ(write_json(*copied, kCode), at_bound);
      // The outermost container counts, wherever the deep value sits.
      EXPECT_TRUE(read("{\"v\":" + nested_json(max - 1, open) + "}", kCode).has_value());

      // The first three texts are each 513 levels deep, counted differently: 513 alike, 1 + 512
      // inside an object, and 1 + 1 + 511 inside an array and an object. The check above stays at
      // 1 + 511 = 512 and passes.
      for (const std::string& text :
           {nested_json(max + 1, open), "{\"v\":" + nested_json(max, open) + "}",
            "[1,{\"v\":" + nested_json(max - 1, open) + "}]", nested_json(100'000, open)}) {
        const auto refused = read(text, kCode);
        // Prints the length, since the longest text has at least a hundred thousand characters.
        ASSERT_FALSE(refused.has_value()) << text.size();
        EXPECT_EQ(refused.error(), Error(std::string(kCode)));
      }
    }
  }
}

TEST(LenientJsonTest, KeepsTheLastOfRepeatedKeys) {
  auto value = parse_json(R"({"a":1,"a":2})", kCode);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json({{"a", 2}}));
  // Lenient about repeated keys does not mean lenient about syntax: malformed text is still
  // refused with the caller's code.
  EXPECT_EQ(parse_json("{x", kCode), std::unexpected(Error(std::string(kCode))));
}

// Each integer literal against every integer type: nullopt where the type must refuse it.
struct IntegerCase {
  std::string literal;
  // Expectations are kept in the widest type of each signedness, so one struct serves all six
  // reads. The rows below fill them in this order: u8, u16, u32, u64, then i32, i64.
  std::optional<std::uint64_t> as_u8, as_u16, as_u32, as_u64;
  std::optional<std::int64_t> as_i32, as_i64;
};

TEST(StrictJsonTest, IntegersAreExactAndInRange) {
  const auto n = std::nullopt;
  // Most rows sit on a limit or one step past it. For example, 4294967295 fits u32, u64 and i64
  // but not i32, and 4294967296 loses u32 as well. Literals beyond both 64-bit types are kept by
  // nlohmann as doubles, so they must be refused like 3.0 and 1e3, which are whole numbers but not
  // written as integers.
  const std::vector<IntegerCase> cases = {
      {"0", 0, 0, 0, 0, 0, 0},
      {"-0", 0, 0, 0, 0, 0, 0},
      {"255", 255, 255, 255, 255, 255, 255},
      {"256", n, 256, 256, 256, 256, 256},
      {"65536", n, n, 65536, 65536, 65536, 65536},
      {"4294967295", n, n, 4294967295u, 4294967295u, n, 4294967295},
      {"4294967296", n, n, n, 4294967296u, n, 4294967296},
      {"9223372036854775807", n, n, n, 9223372036854775807u, n, 9223372036854775807},
      {"9223372036854775808", n, n, n, 9223372036854775808u, n, n},
      {"18446744073709551615", n, n, n, 18446744073709551615u, n, n},
      {"18446744073709551616", n, n, n, n, n, n},
      {"-1", n, n, n, n, -1, -1},
      {"-2147483649", n, n, n, n, n, -2147483649},
      {"-9223372036854775808", n, n, n, n, n, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", n, n, n, n, n, n},
      {"3.0", n, n, n, n, n, n},
      {"1e3", n, n, n, n, n, n},
      {"3.5", n, n, n, n, n, n},
      {"\"3\"", n, n, n, n, n, n},
      {"true", n, n, n, n, n, n},
      {"null", n, n, n, n, n, n},
  };
  // Only the type of type_tag matters; its value is never read. A failing ASSERT in here leaves
  // just this lambda, so the remaining types of the same literal are still checked.
  const auto check = [](const IntegerCase& c, auto type_tag, auto expected, const char* type) {
    using T = decltype(type_tag);
    const auto result = read_json_value<T>(parsed(c.literal), kCode);
    if (expected) {
      ASSERT_TRUE(result.has_value()) << c.literal << " as " << type;
      // Casting to the type of the expectation compares numbers of equal signedness and prints a
      // u8 as a number instead of a character.
      EXPECT_EQ(static_cast<typename decltype(expected)::value_type>(*result), *expected)
          << c.literal << " as " << type;
    } else {
      ASSERT_FALSE(result.has_value()) << c.literal << " as " << type;
      EXPECT_EQ(result.error().code(), kCode);
    }
  };
  for (const auto& c : cases) {
    check(c, std::uint8_t{}, c.as_u8, "u8");
    check(c, std::uint16_t{}, c.as_u16, "u16");
    check(c, std::uint32_t{}, c.as_u32, "u32");
    check(c, std::uint64_t{}, c.as_u64, "u64");
    check(c, std::int32_t{}, c.as_i32, "i32");
    check(c, std::int64_t{}, c.as_i64, "i64");
  }
}

TEST(StrictJsonTest, ScalarTypesAreNotCoerced) {
  // On a const value nlohmann's operator[] requires the key to exist, so each key used below must
  // be present in this text.
  const auto value = parsed(R"({"s":"1","b":true,"n":1,"f":1.5,"z":null,"a":["x","y"],"m":["x",1]})");
  EXPECT_FALSE(read_json_value<std::string>(value["n"], kCode));
  EXPECT_FALSE(read_json_value<bool>(value["n"], kCode));
  EXPECT_FALSE(read_json_value<bool>(value["s"], kCode));
  EXPECT_FALSE(read_json_value<std::string>(value["z"], kCode));
  EXPECT_FALSE(read_json_value<double>(value["s"], kCode));
  // The one widening that is accepted: an integer literal may be read as a double.
  EXPECT_EQ(read_json_value<double>(value["n"], kCode).value(), 1.0);
  EXPECT_EQ(read_json_value<double>(value["f"], kCode).value(), 1.5);
  EXPECT_EQ(read_json_value<std::vector<std::string>>(value["a"], kCode).value(),
            (std::vector<std::string>{"x", "y"}));
  // A single element of the wrong type refuses the whole array; the good "x" before it is not
  // returned.
  EXPECT_FALSE(read_json_value<std::vector<std::string>>(value["m"], kCode));
  EXPECT_FALSE(read_json_value<std::vector<std::string>>(value["s"], kCode));
}

// A record the way callers read one: required, defaulted, optional and nested keys, then finish().
struct Layer {
  std::string id;
  std::uint32_t size = 0;
};
struct Manifest {
  std::string version;
  bool mandatory = false;
  std::optional<std::string> notes;
  std::uint16_t port = 0;
  std::vector<Layer> layers;
};

// Each TRY hands an error straight back to the caller, so a manifest is returned only if every
// step succeeded.
Result<Manifest> read_manifest(std::string_view text) {
  const nlohmann::json document = TRY(parse_strict_json(text, kCode));
  JsonRecord record = TRY(JsonRecord::open(document, std::string(kCode)));
  Manifest manifest;
  manifest.version = TRY(record.get<std::string>("version"));
  // The default stands in for an absent key only; an explicit null is refused. maybe() below takes
  // both as no value.
  manifest.mandatory = TRY(record.get_or<bool>("mandatory", false));
  manifest.notes = TRY(record.maybe<std::string>("notes"));
  JsonRecord server = TRY(record.record("server"));
  manifest.port = TRY(server.get<std::uint16_t>("port"));
  // Reading the port succeeds whatever else the object holds, so finish() is what catches a key
  // nobody asked for, such as "host". It must come after the last read of its record.
  TRY(server.finish());
  // An empty array is valid and leaves the list empty, while the first bad element ends the whole
  // read.
  for (JsonRecord& layer : TRY(record.records("layers"))) {
    Layer entry;
    entry.id = TRY(layer.get<std::string>("id"));
    entry.size = TRY(layer.get<std::uint32_t>("size"));
    TRY(layer.finish());
    manifest.layers.push_back(entry);
  }
  TRY(record.finish());
  return manifest;
}

TEST(JsonRecordTest, ReadsRequiredDefaultedOptionalAndNestedKeys) {
  const auto full = read_manifest(
      R"({"version":"0.2.18","mandatory":true,"notes":"n","server":{"port":443},"layers":[{"id":"a","size":7}]})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->version, "0.2.18");
  EXPECT_TRUE(full->mandatory);
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->port, 443);
  ASSERT_EQ(full->layers.size(), 1u);
  EXPECT_EQ(full->layers[0].id, "a");
  EXPECT_EQ(full->layers[0].size, 7u);

  // Leaves out "mandatory" but writes "notes" as null, covering both ways in which a value can be
  // missing.
  const auto minimal = read_manifest(R"({"version":"1","notes":null,"server":{"port":1},"layers":[]})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
  EXPECT_FALSE(minimal->mandatory);
  EXPECT_FALSE(minimal->notes.has_value());
  EXPECT_TRUE(minimal->layers.empty());
}

TEST(JsonRecordTest, RefusesWhatAStrictRecordMustNotHold) {
  // Apart from the last, each text is a valid manifest with a single fault, so a refusal can be
  // traced to that fault. Port 65536 is one more than a 16-bit unsigned integer can hold. The
  // repeated "version" is already stopped by the strict parser, before any record is opened.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"server":{"port":1},"layers":[]})", "missing required key"},
      {R"({"version":null,"server":{"port":1},"layers":[]})", "null for a required key"},
      {R"({"version":"1","mandatory":null,"server":{"port":1},"layers":[]})", "null for a defaulted key"},
      {R"({"version":"1","mandatory":"yes","server":{"port":1},"layers":[]})", "wrong type for a default"},
      {R"({"version":"1","notes":5,"server":{"port":1},"layers":[]})", "wrong type for an optional key"},
      {R"({"version":"1","server":{"port":1},"layers":[],"extra":0})", "unknown top-level key"},
      {R"({"version":"1","server":{"port":1,"host":"h"},"layers":[]})", "unknown nested key"},
      {R"({"version":"1","server":{"port":1},"layers":[{"id":"a","size":1,"x":1}]})",
       "unknown key in an element"},
      {R"({"version":"1","server":{"port":65536},"layers":[]})", "integer out of range"},
      {R"({"version":"1","server":{"port":80.0},"layers":[]})", "integer written as a fraction"},
      {R"({"version":"1","server":[],"layers":[]})", "array where a record belongs"},
      {R"({"version":"1","server":{"port":1},"layers":{}})", "object where an array belongs"},
      {R"({"version":"1","server":{"port":1},"layers":[3]})", "non-record array element"},
      {R"({"version":"1","version":"2","server":{"port":1},"layers":[]})", "duplicate key"},
      {R"(["version"])", "not an object"},
  };
  for (const auto& [text, why] : cases) {
    const auto result = read_manifest(text);
    ASSERT_FALSE(result.has_value()) << why;
    EXPECT_EQ(result.error(), Error(std::string(kCode))) << why;
  }
}

TEST(JsonWriteTest, KeepsInsertionOrderAndRefusesIllFormedText) {
  // Plain nlohmann::json sorts its keys and would write "a" first; the ordered type keeps them as
  // inserted, and the keys here are deliberately not in alphabetical order.
  nlohmann::ordered_json value;
  value["target"] = "x";
  value["action"] = "y";
  value["b"] = 1;
  value["a"] = nlohmann::ordered_json::array({true, nullptr});
  EXPECT_EQ(write_json(value, kCode).value(), R"({"target":"x","action":"y","b":1,"a":[true,null]})");
  EXPECT_EQ(write_json(nlohmann::ordered_json{{"k", 1}}, kCode, 2).value(), "{\n  \"k\": 1\n}");

  // Values built in memory have not passed a parser, so the writer must detect bad UTF-8 itself.
  // nlohmann's own dump() throws on it by default; write_json has to return an error instead.
  const auto bad = write_json(nlohmann::ordered_json("\xC3"), kCode);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), kCode);
  EXPECT_FALSE(write_json(nlohmann::json{{"k", "\xFF"}}, kCode).has_value());
}

}  // namespace
}  // namespace tavolet::core
