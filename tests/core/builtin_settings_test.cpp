/*
 * Checks how settings are read from a JSON file laid over the release values, how an environment
 * variable picks that file, and how the result is installed for the whole process. File tests
 * write a small config.json into a temporary folder and compare the outcome with the release
 * values, changed only where the text says so. The environment and the installed settings are
 * shared by all tests in the process, so a test that alters them puts the old values back.
 */
#include "core/builtin_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/url.h"
#include "support/temp_dir.h"

namespace tavolet::core {
namespace {

class BuiltinSettingsFile : public testing::Test {
 protected:
  // Each call overwrites the same config.json. The stream is a temporary that closes at the end of
  // its statement, so the bytes are on file before the path is returned.
  std::filesystem::path write(const std::string& text) {
    auto path = dir_.path() / "config.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  test_support::TempDir dir_;
};

TEST_F(BuiltinSettingsFile, ReplacesOnlyTheValuesItNames) {
  // The text ends in a line break after the closing brace: white space there is accepted, whereas
  // other trailing text is refused in the next test.
  auto settings = read_builtin_settings_file(
      write(R"({"service_origin": "https://127.0.0.1:8443", "service_ca_file": "/tmp/service-ca.pem",)"
            R"( "openai_endpoint": "http://localhost:9/v1/responses"})"
            "\r\n"));
  ASSERT_TRUE(settings) << settings.error().text();
  // Starting from the release values makes the comparison cover the fields the file does not name
  // as well.
  auto expected = release_builtin_settings();
  expected.service_origin = "https://127.0.0.1:8443";
  expected.service_ca_file = "/tmp/service-ca.pem";
  expected.openai_endpoint = "http://localhost:9/v1/responses";
  EXPECT_EQ(*settings, expected);

  auto empty = read_builtin_settings_file(write("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, release_builtin_settings());
  // Without a file of its own the service is trusted through the system's CAs.
  EXPECT_EQ(empty->service_ca_file, "");
}

TEST_F(BuiltinSettingsFile, RefusesAnythingButAStrictRecordOfStrings) {
  // The cases cover empty input, a top level that is no object, values that are not strings, a
  // repeated key, an unknown key, text after the object and bytes that are not UTF-8. One bad
  // entry refuses the file as a whole.
  for (const char* text : {
           "",
           "[]",
           R"("https://a.example")",
           R"({"service_origin": 1})",
           R"({"service_origin": null})",
           R"({"service_ca_file": false})",
           R"({"service_origin": "https://a.example", "service_origin": "https://b.example"})",
           R"({"servce_origin": "https://a.example"})",
           R"({"service_origin": "https://a.example"} x)",
           "{\"service_origin\": \"\xFF\"}",
       }) {
    auto settings = read_builtin_settings_file(write(text));
    ASSERT_FALSE(settings) << text;
    EXPECT_EQ(settings.error().code(), "builtin_settings_invalid") << text;
  }
  auto missing = read_builtin_settings_file(dir_.path() / "absent.json");
  ASSERT_FALSE(missing);
  // A file that cannot be read has its own code, apart from one that was read but makes no sense.
  EXPECT_EQ(missing.error().code(), "builtin_settings_unreadable");
}

TEST_F(BuiltinSettingsFile, EnvironmentVariableNamesTheFile) {
  const char* before = ::getenv(kConfigEnvironmentVariable);
  // The pointer from getenv may go stale once the variable is changed, so the text is copied
  // first. An empty optional remembers that it was unset, which differs from being set to nothing.
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;

  ::unsetenv(kConfigEnvironmentVariable);
  EXPECT_EQ(load_builtin_settings(), release_builtin_settings());
  ::setenv(kConfigEnvironmentVariable, "", 1);
  // A variable set to empty text counts as unset and is not taken as a path.
  EXPECT_EQ(load_builtin_settings(), release_builtin_settings());

  ::setenv(kConfigEnvironmentVariable, write(R"({"update_public_key": "RWQ="})").c_str(), 1);
  auto loaded = load_builtin_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->update_public_key, "RWQ=");

  // A named file that is bad stops start-up rather than being ignored.
  ::setenv(kConfigEnvironmentVariable, (dir_.path() / "absent.json").c_str(), 1);
  EXPECT_FALSE(load_builtin_settings());

  if (saved)
    ::setenv(kConfigEnvironmentVariable, saved->c_str(), 1);
  else
    ::unsetenv(kConfigEnvironmentVariable);
}

TEST(BuiltinSettings, InstalledValuesAreWhatCallersRead) {
  // Both are copies, so installing new settings below cannot alter the values to be restored.
  auto original = *builtin_settings();
  auto changed = original;
  changed.service_origin = "https://service.test";
  install_builtin_settings(changed);
  EXPECT_EQ(builtin_settings()->service_origin, "https://service.test");
  install_builtin_settings(original);
  EXPECT_EQ(*builtin_settings(), original);
}

TEST(BuiltinSettings, ReleaseEndpointsUseTheProvidersPaths) {
  auto release = release_builtin_settings();
  auto openai = Url::parse(release.openai_endpoint);
  auto deepseek = Url::parse(release.deepseek_endpoint);
  ASSERT_TRUE(openai && deepseek);
  EXPECT_EQ(openai->scheme(), "https");
  EXPECT_EQ(openai->path(), "/v1/responses");
  EXPECT_EQ(deepseek->scheme(), "https");
  EXPECT_EQ(deepseek->path(), "/chat/completions");
  // The leading dot belongs to the suffix itself; an empty suffix would fail here too.
  EXPECT_TRUE(release.dashscope_domain_suffix.starts_with("."));
}

}  // namespace
}  // namespace tavolet::core
