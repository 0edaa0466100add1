#include <gtest/gtest.h>

#include "account/account_api.h"
#include "account/commands.h"
#include "account_fixture.h"
#include "core/builtin_settings.h"
#include "shell/app_context.h"
#include "shell/startup.h"

namespace tavolet::account {
namespace {

using shell::StartupStep;
using testing::AccountTest;

class ClientAccountStartupTest : public AccountTest {
 protected:
  ~ClientAccountStartupTest() override { core::install_builtin_settings(core::release_builtin_settings()); }

  core::Status start(std::filesystem::path roaming) {
    shell::StartupHooks hooks;
    hooks.log = [](shell::LogLevel, std::string_view, std::string_view) {};
    hooks.resolve_roaming_folder = [roaming]() -> core::Result<std::filesystem::path> { return roaming; };
    hooks.resolve_local_folder = [this]() -> core::Result<std::filesystem::path> {
      return folder_.path() / "local";
    };
    hooks.steps[StartupStep::kClientAccount] = [this](shell::StartupScope& scope) {
      ClientAccountOptions opts;
      opts.credentials = credentials_;
      opts.ca_file = service().ca_file();
      return open_client_account_state(scope, std::move(opts));
    };
    hooks.steps[StartupStep::kRegisterClientAccount] = register_client_account_state;
    return shell::setup_application(app_, {}, hooks);
  }

  shell::AppContext app_;
};

TEST_F(ClientAccountStartupTest, BuiltInSettingsFilePointsTheManagedStateAtTheService) {
  auto settings = core::read_builtin_settings_file(service().write_config(folder_.path()));
  ASSERT_TRUE(settings) << settings.error().text();
  core::install_builtin_settings(*settings);

  ASSERT_TRUE(start(folder_.path() / "roaming"));
  auto state = app_.find<ClientAccountState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->origin_text(), service().origin());
  // The managed state reaches the fake service over HTTPS.
  auto notices = call_account_api<nlohmann::json>(*state, core::HttpMethod::get,
                                                  "/api/v1/client/announcements", nullptr, nullptr);
  ASSERT_TRUE(notices);
  EXPECT_EQ(*notices, nlohmann::json::parse(R"({"items":[]})"));
}

TEST_F(ClientAccountStartupTest, StoreThatCannotOpenAbortsStartUpWithItsCode) {
  // A folder where the database file should be.
  const auto roaming = folder_.path() / "roaming";
  std::filesystem::create_directories(roaming / "launcher.sqlite3");
  auto status = start(roaming);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "client_account_init_failed:client_account_store_open_failed");
  EXPECT_FALSE(app_.has<ClientAccountState>());
}

}  // namespace
}  // namespace tavolet::account
