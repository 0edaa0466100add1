// The real program signs in against a fake makers' service over HTTPS through its settings page, as a user
// does, and is still signed in after a restart.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/accessibility_driver.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMakersService;
using test_support::x::AccessibilityDriver;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;

// One start of the program on the session: it shows the workbench (its shortcut) and the settings page (its
// tab), polling until the settings page's account section has asked the service something; its controls are
// found by their accessible names.
class Program {
 public:
  Program(XSession& session, FakeMakersService& service, std::map<std::string, std::string> environment,
          const std::string& log)
      : session_(session), service_(service) {
    std::string error;
    process_ = ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session.root() / log, &error);
    EXPECT_TRUE(process_) << error;
    if (process_) driver_ = AccessibilityDriver::start(session, process_->pid(), &error);
    EXPECT_TRUE(driver_) << error;
  }
  ~Program() {
    if (!process_) return;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait_for_exit(kBound), std::optional<int>(0)) << process_->output();
  }
  bool started() const { return process_ && driver_; }
  std::string output() const { return process_ ? process_->output() : std::string(); }
  AccessibilityDriver& driver() { return *driver_; }

  std::optional<XWindowInfo> workbench() const {
    auto wb = session_.window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  }

  // Answers the workbench's place once the account section has sent `path` (after `seen` earlier ones).
  std::optional<XWindowInfo> open_account_section(const std::string& path, std::size_t seen) {
    bool shown = wait_for_window_or_exit(session_, "pet", *process_, kStartBound);
    if (!shown || !process_->running()) return std::nullopt;
    shown = poll_until(
        [&] {
          if (workbench() || !process_->running()) return true;
          driver_->input().chord({XK_Control_L, XK_Shift_L, XK_L});
          return poll_until([&] { return workbench().has_value(); }, 3s);
        },
        kStartBound);
    auto wb = workbench();
    if (!shown || !wb) return std::nullopt;
    const bool asked = poll_until(
        [&] {
          if (service_.requests_to(path).size() > seen || !process_->running()) return true;
          if (!driver_->click({"page tab", "设置", "launcher"})) return false;
          return poll_until([&] { return service_.requests_to(path).size() > seen; }, 3s);
        },
        kStartBound);
    if (!asked || !process_->running()) return std::nullopt;
    return wb;
  }

 private:
  XSession& session_;
  FakeMakersService& service_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<AccessibilityDriver> driver_;
};

std::optional<std::string> bearer(const test_support::RecordedRequest& request) {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  return header->substr(7);
}

TEST(AccountOnTheDesktop, SignsInThroughTheSettingsPageAndStaysSignedInAfterARestart) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  service->add_account({0, "mika", "secret123", "Mika", std::nullopt});

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  // The service's origin and the CA its certificate chains to, as a staging build would name them.
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()}}
                               .dump();
  auto environment = AccessibilityDriver::program_environment(*session);
  environment["TAVOLET_CONFIG"] = config.string();

  std::string token;
  {
    Program first(*session, *service, environment, "first.log");
    ASSERT_TRUE(first.started());
    // Signed out, the section asks which sign-in methods the service offers.
    auto wb = first.open_account_section("/api/v1/client/registration-options", 0);
    ASSERT_TRUE(wb) << first.output();
    auto& driver = first.driver();
    // The user name, the password, then the sign-in button. Typing again after a click that came too early
    // replaces what the fields hold.
    ASSERT_TRUE(poll_until(
        [&] {
          if (!service->requests_to("/api/v1/client/login").empty()) return true;
          if (!driver.type_into({"entry", "用户名", "launcher"}, "mika") ||
              !driver.type_into({"password text", "密码", "launcher"}, "secret123") ||
              !driver.click({"push button", "登录", "launcher"}))
            return false;
          return poll_until([&] { return !service->requests_to("/api/v1/client/login").empty(); }, 15s);
        },
        kBound))
        << "no sign-in form on the settings page: " << driver.wait_for({"entry", "用户名", "launcher"}, nullptr, 1s)
        << "\n" << first.output();
    const auto logins = service->requests_to("/api/v1/client/login");
    ASSERT_EQ(logins.size(), 1u);
    const auto sent = nlohmann::json::parse(logins[0].body);
    EXPECT_EQ(sent, (nlohmann::json{{"username", "mika"}, {"password", "secret123"}}));

    // The sign-in verifies its new token with the service before it answers the page.
    ASSERT_TRUE(poll_until([&] { return !service->requests_to("/api/v1/client/me").empty(); }, kBound))
        << first.output();
    auto me = service->requests_to("/api/v1/client/me");
    auto first_token = bearer(me[0]);
    ASSERT_TRUE(first_token);
    token = *first_token;
  }

  // A new process with the same data folder: the stored session is read back and used as it stands.
  const auto seen = service->requests_to("/api/v1/client/me").size();
  {
    Program second(*session, *service, environment, "second.log");
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.open_account_section("/api/v1/client/me", seen)) << second.output();
    const auto me = service->requests_to("/api/v1/client/me");
    for (std::size_t i = seen; i < me.size(); ++i) EXPECT_EQ(bearer(me[i]), std::optional(token));
    EXPECT_EQ(service->requests_to("/api/v1/client/login").size(), 1u) << "no second sign-in was needed";
  }
}

}  // namespace
}  // namespace tavolet
