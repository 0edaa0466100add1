#include "account/account_startup.h"
#include "account/commands.h"
#include "account/heartbeat.h"
#include "core/eventually.h"
#include "core/task_runtime.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "sign_in_fixture.h"

namespace tavolet::account {
namespace {

using testing::SignInTest;

class AccountRestartTest : public SignInTest {
 protected:
  // One run of the program's account part: set-up, then the page's command, then the end of the process.
  nlohmann::json run_once(const std::string& command, nlohmann::json args) {
    auto clock = std::make_shared<core::FakeClock>();
    auto runtime = std::make_shared<core::TaskRuntime>(clock);
    auto events = std::make_shared<shell::RecordingEventSink>();
    shell::AppServices services;
    services.events = events;
    services.runtime = runtime;
    auto app = std::make_unique<shell::AppContext>(services);
    shell::StartupHooks hooks;
    hooks.log = [](shell::LogLevel, std::string_view, std::string_view) {};
    hooks.resolve_roaming_folder = [this]() -> core::Result<std::filesystem::path> { return folder_.path(); };
    hooks.resolve_local_folder = [this]() -> core::Result<std::filesystem::path> {
      return folder_.path() / "local";
    };
    ClientAccountOptions opts = options(service().origin());
    add_account_startup_steps(hooks, opts);
    EXPECT_TRUE(register_account_commands(app->commands()));
    auto setup = shell::setup_application(*app, {}, hooks);
    EXPECT_TRUE(setup) << setup.error().text();

    shell::Invocation invocation;
    invocation.command = command;
    invocation.window_label = "launcher";
    invocation.body = std::move(args);
    const auto* handler = app->commands().find(command);
    EXPECT_TRUE(handler);
    auto answer = handler ? (*handler)(*app, invocation) : shell::Answer(std::unexpected("missing"));
    EXPECT_TRUE(answer) << answer.error();
    // The heartbeat started with the state: the next beat reports the session the command left.
    clock->advance(kHeartbeatPeriod);
    EXPECT_TRUE(core::testing::eventually([&] { return !events->named(kHeartbeatEvent).empty(); }));
    runtime->shutdown();
    app.reset();
    return answer ? *answer : nlohmann::json();
  }
};

TEST_F(AccountRestartTest, ASignedInUserIsStillSignedInAfterARestart) {
  state_.reset();  // the program's runs open their own
  const auto first = run_once("login_client_account", {{"username", kUser}, {"password", kPassword}});
  EXPECT_EQ(first["connectionStatus"], "online");
  const auto second = run_once("get_client_account_status", nlohmann::json::object());
  EXPECT_EQ(second["connectionStatus"], "online");
  EXPECT_EQ(second["user"]["username"], kUser);
  EXPECT_EQ(service().requests_to("/api/v1/client/login").size(), 1u);
}

}  // namespace
}  // namespace tavolet::account
