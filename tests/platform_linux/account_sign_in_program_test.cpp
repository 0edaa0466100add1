// The real program signs in against a fake makers' service over HTTPS through its settings page, as a user
// does, and is still signed in after a restart.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <array>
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

#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMakersService;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::Screenshot;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;

// The middle of the first of two empty text fields of one height stacked a few pixels apart (the sign-in
// form's user name and password) on column x of a screenshot: a field's top and bottom borders are grey
// lines with nothing but white between them.
std::optional<int> find_field_pair(const Screenshot& shot, int x) {
  auto pixel = [&](int y) {
    const auto* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto grey = [&](int y) {
    auto [r, g, b] = pixel(y);
    return r == g && g == b && r >= 150 && r <= 225;
  };
  auto white = [&](int y) { return pixel(y) == std::array<int, 3>{255, 255, 255}; };
  std::vector<int> lines;
  for (int y = 0; y < shot.height; ++y)
    if (grey(y)) lines.push_back(y);
  auto boxed = [&](int top, int bottom) {
    if (bottom - top < 14 || bottom - top > 48) return false;
    for (int y = top + 1; y < bottom; ++y)
      if (!white(y)) return false;
    return true;
  };
  for (std::size_t i = 0; i + 3 < lines.size(); ++i) {
    const int a = lines[i], b = lines[i + 1], c = lines[i + 2], d = lines[i + 3];
    if (boxed(a, b) && boxed(c, d) && b - a == d - c && c - b >= 2 && c - b <= 16) return (a + b) / 2;
  }
  return std::nullopt;
}

// One start of the program on the session: it shows the workbench (its shortcut) and the settings page (its
// tab in the rail), polling until the settings page's account section has asked the service something.
class Program {
 public:
  Program(XSession& session, FakeMakersService& service, std::map<std::string, std::string> environment,
          const std::string& log)
      : session_(session), service_(service), input_(session.display()) {
    std::string error;
    process_ = ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session.root() / log, &error);
    EXPECT_TRUE(process_) << error;
  }
  ~Program() {
    if (!process_) return;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait_for_exit(kBound), std::optional<int>(0)) << process_->output();
  }
  bool started() const { return process_ && input_.ok(); }
  std::string output() const { return process_ ? process_->output() : std::string(); }
  XInput& input() { return input_; }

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
          input_.chord({XK_Control_L, XK_Shift_L, XK_L});
          return poll_until([&] { return workbench().has_value(); }, 3s);
        },
        kStartBound);
    auto wb = workbench();
    if (!shown || !wb) return std::nullopt;
    // The settings tab: the fourth of the rail's eight columns, under the header.
    const bool asked = poll_until(
        [&] {
          if (service_.requests_to(path).size() > seen || !process_->running()) return true;
          input_.click({wb->x + wb->width * 7 / 16, wb->y + kRailY});
          return poll_until([&] { return service_.requests_to(path).size() > seen; }, 3s);
        },
        kStartBound);
    if (!asked || !process_->running()) return std::nullopt;
    return wb;
  }

  // Where the account section's user name field stands on the screen once the page holds still, scrolling
  // the settings page down until it is in view.
  std::optional<std::pair<int, int>> user_name_field(const XWindowInfo& wb) {
    const int column = wb.width * 3 / 5;  // right of the fields' labels, inside the fields
    std::optional<Screenshot> last;
    std::optional<int> found;
    poll_until(
        [&] {
          auto shot = session_.capture(wb.x, wb.y, wb.width, wb.height);
          if (!shot || !process_->running()) return !process_->running();
          const bool still = last && last->rgb == shot->rgb;
          last = std::move(shot);
          if (!still) return false;
          if ((found = find_field_pair(*last, column))) return true;
          input_.scroll_down({wb.x + column, wb.y + wb.height / 2}, 3);
          last.reset();
          return false;
        },
        kBound, 200ms);
    if (!found) return std::nullopt;
    return std::pair{wb.x + column, wb.y + *found};
  }

  // The middle of the rail's labels, under the header.
  static constexpr int kRailY = 68;

 private:
  XSession& session_;
  FakeMakersService& service_;
  XInput input_;
  std::unique_ptr<ChildProcess> process_;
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
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();

  std::string token;
  {
    Program first(*session, *service, environment, "first.log");
    ASSERT_TRUE(first.started());
    // Signed out, the section asks which sign-in methods the service offers.
    auto wb = first.open_account_section("/api/v1/client/registration-options", 0);
    ASSERT_TRUE(wb) << first.output();
    auto& input = first.input();
    const auto field = first.user_name_field(*wb);
    ASSERT_TRUE(field) << "no sign-in form on the settings page\n" << first.output();
    // The user name, the password, then past the two remembering switches to the sign-in button. Typing
    // again after a click that came too early replaces what the fields hold.
    ASSERT_TRUE(poll_until(
        [&] {
          if (!service->requests_to("/api/v1/client/login").empty()) return true;
          input.click({field->first, field->second});
          input.chord({XK_Control_L, XK_a});
          input.type("mika");
          input.chord({XK_Tab});
          input.chord({XK_Control_L, XK_a});
          input.type("secret123");
          for (int i = 0; i < 3; ++i) input.chord({XK_Tab});
          input.chord({XK_space});
          return poll_until([&] { return !service->requests_to("/api/v1/client/login").empty(); }, 15s);
        },
        kBound))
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
