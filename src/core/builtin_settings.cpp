/*
 * Builds the table of peer addresses, keys and file paths the process runs with, and holds the
 * copy in force. Loading starts from the compiled-in values and, when the environment names a
 * file, overlays that file's keys on them; any error is returned before a result exists. Loading
 * installs nothing: the caller passes the result to the install function, which swaps a shared
 * pointer under a mutex. Readers get that pointer, so a snapshot they hold stays valid and
 * unchanged after a later install.
 */
#include "core/builtin_settings.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/json.h"

namespace tavolet::core {

namespace {

constexpr const char* kInvalid = "builtin_settings_invalid";

struct Field {
  std::string_view key;
  std::string BuiltinSettings::*member;
};

// Drives the file reader: a member without a row here cannot be set from a file. The size must
// equal the number of rows, since a surplus element would hold a null member pointer that the
// reader then dereferences.
constexpr std::array<Field, 16> kFields{{
    {"service_origin", &BuiltinSettings::service_origin},
    {"service_ca_file", &BuiltinSettings::service_ca_file},
    {"update_public_key", &BuiltinSettings::update_public_key},
    {"update_manifest_url", &BuiltinSettings::update_manifest_url},
    {"update_manifest_host", &BuiltinSettings::update_manifest_host},
    {"update_file_host", &BuiltinSettings::update_file_host},
    {"openai_endpoint", &BuiltinSettings::openai_endpoint},
    {"deepseek_endpoint", &BuiltinSettings::deepseek_endpoint},
    {"dashscope_host", &BuiltinSettings::dashscope_host},
    {"dashscope_intl_host", &BuiltinSettings::dashscope_intl_host},
    {"dashscope_domain_suffix", &BuiltinSettings::dashscope_domain_suffix},
    {"ocr_model_manifest_file", &BuiltinSettings::ocr_model_manifest_file},
    {"translation_model_manifest_file", &BuiltinSettings::translation_model_manifest_file},
    {"tool_icon_test_hosts", &BuiltinSettings::tool_icon_test_hosts},
    {"tool_icon_ca_file", &BuiltinSettings::tool_icon_ca_file},
    {"conversion_catalog_file", &BuiltinSettings::conversion_catalog_file},
}};

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared slot, so hold installed_mutex() for as long as the reference
// is used. The first call fills it with the release values, which is why reading before any
// install works.
std::shared_ptr<const BuiltinSettings>& installed() {
  static std::shared_ptr<const BuiltinSettings> settings =
      std::make_shared<const BuiltinSettings>(release_builtin_settings());
  return settings;
}

}  // namespace

BuiltinSettings release_builtin_settings() {
  BuiltinSettings s;
  // No makers' service and no update signing key ship with this build: both stay unconfigured, which the
  // account client and the updater handle as their own states.
  s.service_origin = "";
  s.service_ca_file = "";
  s.update_public_key = "";
  s.update_manifest_url = "";
  s.update_manifest_host = "gitee.com";
  s.update_file_host = "foruda.gitee.com";
  s.openai_endpoint = "https://api.openai.com/v1/responses";
  s.deepseek_endpoint = "https://api.deepseek.com/chat/completions";
  s.dashscope_host = "dashscope.aliyuncs.com";
  s.dashscope_intl_host = "dashscope-intl.aliyuncs.com";
  s.dashscope_domain_suffix = ".maas.aliyuncs.com";
  // Members not assigned above, such as conversion_catalog_file, stay empty strings.
  return s;
}

Result<BuiltinSettings> read_builtin_settings_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("builtin_settings_unreadable");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("builtin_settings_unreadable");

  auto value = TRY(parse_strict_json(text, kInvalid));
  auto record = TRY(JsonRecord::open(value, kInvalid));
  BuiltinSettings settings = release_builtin_settings();
  for (const auto& field : kFields) {
    auto& slot = settings.*field.member;
    // The slot's present value is the fallback: a file holding only "dashscope_host" changes that
    // member and leaves the other fifteen at their release values.
    slot = TRY(record.get_or<std::string>(field.key, slot));
  }
  // Runs after the loop, once every known key has been asked for, so that what is left over can be
  // refused as unknown.
  TRY(record.finish());
  return settings;
}

Result<BuiltinSettings> load_builtin_settings() {
  const char* path = std::getenv(kConfigEnvironmentVariable);
  if (path == nullptr || *path == '\0') return release_builtin_settings();
  return read_builtin_settings_file(path);
}

void install_builtin_settings(BuiltinSettings settings) {
  // Allocated before the lock is taken, so readers are not held up by it.
  auto next = std::make_shared<const BuiltinSettings>(std::move(settings));
  std::lock_guard lock(installed_mutex());
  installed() = std::move(next);
}

std::shared_ptr<const BuiltinSettings> builtin_settings() {
  std::lock_guard lock(installed_mutex());
  return installed();
}

}  // namespace tavolet::core
