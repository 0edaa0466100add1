/*
 * Runs the account commands through the registry, as a window would call them, to check which
 * window may use them. Each command is first called from the pet window with its arguments filled
 * in and must be refused with a window error. Afterwards the service has seen no request, no event
 * was sent and the stored session is still there. A last login from the launcher window shows that
 * the same route works when the window is admitted.
 */
#include "account/commands.h"
#include "shell/command_registry.h"
#include "sign_in_fixture.h"

namespace tavolet::account {
namespace {

using testing::SignInTest;

class SignInCommandsTest : public SignInTest {
 protected:
  // Looks the handler up by name and calls it with the window label and arguments. An unregistered
  // name gives an error text of its own, which differs from the window codes, so a command that
  // was never registered fails the test instead of passing as refused.
  shell::Answer invoke(shell::AppContext& app, const std::string& name, const std::string& window,
                       nlohmann::json args) {
    const auto* handler = app.commands().find(name);
    if (!handler) return std::unexpected("not registered: " + name);
    shell::Invocation invocation;
    invocation.command = name;
    invocation.window_label = window;
    invocation.body = std::move(args);
    return (*handler)(app, invocation);
  }
};

TEST_F(SignInCommandsTest, EveryCommandAdmitsOnlyTheWorkbenchAndSendsNothingElsewhere) {
  auto events = std::make_shared<shell::RecordingEventSink>();
  shell::AppServices services;
  services.events = events;
  shell::AppContext app(services);
  app.manage(state_);
  ASSERT_TRUE(register_account_commands(app.commands()));
  // Gives the refused commands something to lose: a logout that got past the window check would
  // remove the row counted below.
  sign_in_stored();

  const std::string id(32, 'c');
  const struct {
    const char* name;
    nlohmann::json args;
  } commands[] = {
      {"get_client_account_status", nlohmann::json::object()},
      {"refresh_client_account", nlohmann::json::object()},
      {"login_client_account", {{"username", kUser}, {"password", kPassword}}},
      {"register_client_account", {{"username", "abc"}, {"password", "abcdefg1"}}},
      {"logout_client_account", nlohmann::json::object()},
      {"request_client_phone_login_code", {{"phone", "13800000000"}}},
      {"login_client_account_phone", {{"challengeId", id}, {"code", "123456"}}},
      {"request_client_phone_code", {{"phone", "13800000000"}, {"password", kPassword}}},
      {"bind_client_phone", {{"challengeId", id}, {"code", "123456"}}},
      {"change_client_account_password", {{"oldPassword", kPassword}, {"newPassword", "abcdefg1"}}},
      {"request_client_initial_password_code", nlohmann::json::object()},
      {"verify_client_initial_password_code", {{"challengeId", id}, {"code", "123456"}}},
      {"set_client_initial_password", {{"newPassword", "abcdefg1"}}},
      {"recover_client_account_password",
       {{"challengeId", id},
        {"code", "123456"},
        {"newPassword", "abcdefg1"},
        {"rememberAccount", true},
        {"rememberPassword", true}}},
      {"update_client_account_profile", {{"displayName", "x"}}},
      {"get_client_registration_options", nlohmann::json::object()},
      {"get_client_login_preferences", nlohmann::json::object()},
      {"set_client_login_preferences",
       {{"username", "a"}, {"rememberAccount", true}, {"rememberPassword", true}}},
      {"login_client_account_remembered", {{"username", kUser}}},
  };
  for (const auto& c : commands) {
    const auto answer = invoke(app, c.name, "pet", c.args);
    // Has to stop the test here, because error() may not be called on an answer that holds a
    // value.
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), "settings_window_required") << c.name;
  }
  // Kept out of the table because this command refuses with a different code.
  const auto policy = invoke(app, "get_privacy_policy", "pet", {{"cacheOnly", false}});
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), "privacy_policy_window_denied");
  EXPECT_TRUE(service().requests().empty());
  EXPECT_TRUE(events->records().empty());
  EXPECT_EQ(session_rows(*state_), 1);

  // From the workbench the arguments reach the bodies under their page names.
  const auto status = invoke(app, "login_client_account", "launcher",
                             {{"username", kUser}, {"password", kPassword}, {"rememberAccount", true}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["connectionStatus"], "online");
  // The call left rememberPassword out, so asking to remember the account is enough for the
  // password to be saved too.
  EXPECT_EQ(preferences()["passwordSaved"], true);
  EXPECT_FALSE(events->named(kIdentityChangedEvent).empty());
}

}  // namespace
}  // namespace tavolet::account
