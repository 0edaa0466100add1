// The real program signs in against a fake makers' service over HTTPS through its settings page, as a user
// does, and is still signed in after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMakersService;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::sign_in_with_password;
using test_support::x::XSession;

constexpr auto kBound = 60s;

// The settings page of a start of the program, once its account section has sent `path` to the service
// after `seen` earlier such requests.
::testing::AssertionResult open_account_section(DesktopProgram& program, FakeMakersService& service,
                                                const std::string& path, std::size_t seen) {
  return program.open_page("设置", [&] { return service.requests_to(path).size() > seen; });
}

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
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();

  std::string token;
  {
    DesktopProgram first(*session, {TAVOLET_PROGRAM_PATH}, environment, "first.log");
    ASSERT_TRUE(first.started()) << first.output();
    // Signed out, the section asks which sign-in methods the service offers.
    ASSERT_TRUE(open_account_section(first, *service, "/api/v1/client/registration-options", 0)) << first.output();
    ASSERT_TRUE(sign_in_with_password(first.driver(), "mika", "secret123")) << first.output();
    ASSERT_TRUE(poll_until([&] { return !service->requests_to("/api/v1/client/login").empty(); }, kBound))
        << first.output();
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
    DesktopProgram second(*session, {TAVOLET_PROGRAM_PATH}, environment, "second.log");
    ASSERT_TRUE(second.started()) << second.output();
    ASSERT_TRUE(open_account_section(second, *service, "/api/v1/client/me", seen)) << second.output();
    const auto me = service->requests_to("/api/v1/client/me");
    for (std::size_t i = seen; i < me.size(); ++i) EXPECT_EQ(bearer(me[i]), std::optional(token));
    EXPECT_EQ(service->requests_to("/api/v1/client/login").size(), 1u) << "no second sign-in was needed";
  }
}

}  // namespace
}  // namespace tavolet
