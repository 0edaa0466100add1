// The real program shows the makers' notices in the workbench header: the dot, the panel with the notice's
// title and its image fetched from the service's image host and fitted, its https link handed to the
// desktop's opener and its plain-web link left as text. The account's part of it too: the group card,
// feedback, a deletion that forgets the account here, and a guest's tools carried into the account by 合并.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/png.h"
#include "platform_linux/accessibility_tree.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/x_harness.h"
#include "support/x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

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

// A solid 100 x 50 picture of one colour (magenta, cyan): nothing else in the workbench has those.
std::string solid_png(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  core::PngImage image{100, 50, 3, 8, {}};
  for (int i = 0; i < 100 * 50; ++i) image.samples.insert(image.samples.end(), {r, g, b});
  auto png = core::encode_png(image);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

std::size_t count_pixels(const Screenshot& shot, auto&& match) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
    if (match(shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2])) ++n;
  return n;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CommunityOnTheDesktop, NoticesShowWithTheirImageAndOnlyTheirHttpsLinkOpens) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  const auto port = std::to_string(service->server().port());
  const std::string image = "https://icons.test:" + port + "/notice/shot.png";
  service->add_image("/notice/shot.png", solid_png(255, 0, 255));
  service->set_announcements(nlohmann::json::array({nlohmann::json{
      {"id", 1},
      {"title", "新版本发布"},
      {"body", "新界面见下图。\n\n![新界面](" + image + ")\n\n[更新说明](https://example.com/notes) 与 [旧站](http://old.example/)"},
      {"severity", "info"},
      {"contentKind", "news"},
      {"updatedAt", "2026-12-01T00:00:00Z"}}}));

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()},
                                          {"tool_icon_test_hosts", "icons.test 127.0.0.1"},
                                          {"tool_icon_ca_file", service->ca_file().string()}}
                               .dump();
  // A recording opener first on PATH, in place of the desktop's browser.
  const auto bin = session->root() / "bin";
  const auto opened = session->root() / "opened.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();
  environment["PATH"] = bin.string() + ":" + environment["PATH"];

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
  auto workbench = [&]() -> std::optional<XWindowInfo> {
    auto wb = session->window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  };
  ASSERT_TRUE(poll_until(
      [&] {
        if (workbench() || !program->running()) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return workbench().has_value(); }, 3s);
      },
      kStartBound))
      << program->output();
  const auto wb = *workbench();
  // The header's actions stand right-aligned: the notices button is the eighth control from the right.
  const int bell_x = wb.x + wb.width - 228, bell_y = wb.y + 22;
  auto red_dot = [&] {
    auto shot = session->capture(bell_x - 16, bell_y - 16, 32, 32);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r > 170 && g < 80 && b < 80; }) >= 6;
  };
  ASSERT_TRUE(poll_until(red_dot, kBound)) << "no dot on the notices button\n" << program->output();

  ASSERT_TRUE(poll_until(
      [&] {
        if (!service->server().requests().empty() && !service->requests_to("/notice/shot.png").empty()) return true;
        input.click({bell_x, bell_y});
        return poll_until([&] { return !service->requests_to("/notice/shot.png").empty(); }, 5s);
      },
      kBound))
      << "the panel asked for no image\n" << program->output();
  auto shown = [&] {
    auto shot = session->capture(wb.x, wb.y, wb.width, wb.height);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r > 240 && g < 20 && b > 240; }) > 2000;
  };
  ASSERT_TRUE(poll_until(shown, kBound)) << "the fitted image does not show\n" << program->output();
  if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS")) {
    auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 5s);
    if (shot) shot->write_ppm(fs::path(shots) / "community-notices-desktop.ppm");
  }

  // The opened panel takes the focus; its close button and then the https link follow. The plain-web link
  // is text and takes no focus.
  ASSERT_TRUE(poll_until(
      [&] {
        if (read_text(opened).find("https://example.com/notes") != std::string::npos) return true;
        // Opened anew, the panel holds the focus.
        input.click({bell_x, bell_y});
        if (poll_until(shown, 1500ms)) {
          input.click({bell_x, bell_y});
          poll_until([&] { return !shown(); }, 3s);
        }
        if (!shown()) input.click({bell_x, bell_y});
        if (!poll_until(shown, 5s)) return false;
        input.chord({XK_Tab});
        input.chord({XK_Tab});
        input.chord({XK_Return});
        return poll_until([&] { return read_text(opened).find("https://example.com/notes") != std::string::npos; },
                          5s);
      },
      kBound))
      << "the https link did not reach the opener\n" << program->output() << [&] {
           if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
             if (auto shot = session->capture(wb.x, wb.y, wb.width, wb.height))
               shot->write_ppm(fs::path(shots) / "community-link-failed.ppm");
           return "";
         }();
  EXPECT_EQ(read_text(opened).find("old.example"), std::string::npos);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}


// The middle of the first empty box of a text area's height (the feedback field) on column x: its top
// and bottom borders are grey lines with nothing but white between them.
std::optional<int> find_text_area(const Screenshot& shot, int x) {
  auto at = [&](int y) { return &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3]; };
  auto grey = [&](int y) {
    const auto* p = at(y);
    return p[0] == p[1] && p[1] == p[2] && p[0] >= 150 && p[0] <= 225;
  };
  auto white = [&](int y) {
    const auto* p = at(y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  for (int top = 0; top < shot.height; ++top) {
    if (!grey(top)) continue;
    int y = top + 1;
    while (y < shot.height && white(y)) ++y;
    if (y < shot.height && grey(y) && y - top >= 60 && y - top <= 140) return (top + y) / 2;
  }
  return std::nullopt;
}

// One start of the program: the workbench shown by its shortcut, on the settings page.
class SettingsProgram {
 public:
  SettingsProgram(XSession& session, std::map<std::string, std::string> environment, const std::string& log)
      : session_(session), input_(session.display()) {
    std::string error;
    process_ = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, session.root() / log, &error);
    EXPECT_TRUE(process_) << error;
  }
  ~SettingsProgram() {
    if (!process_) return;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait_for_exit(kBound), std::optional<int>(0)) << process_->output();
  }
  std::string output() const { return process_ ? process_->output() : std::string(); }
  XInput& input() { return input_; }
  std::optional<XWindowInfo> workbench() const {
    auto wb = session_.window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  }
  bool running() const { return process_ && process_->running(); }

  // The feedback field of the account section, scrolled into view, with the workbench's place.
  std::optional<std::pair<XWindowInfo, std::pair<int, int>>> feedback_field() {
    if (!process_ || !wait_for_window_or_exit(session_, "pet", *process_, kStartBound) || !process_->running())
      return std::nullopt;
    const bool shown = poll_until(
        [&] {
          if (workbench() || !process_->running()) return true;
          input_.chord({XK_Control_L, XK_Shift_L, XK_L});
          return poll_until([&] { return workbench().has_value(); }, 3s);
        },
        kStartBound);
    auto wb = workbench();
    if (!shown || !wb) return std::nullopt;
    const int column = wb->width * 17 / 20;  // inside the fields, right of any placeholder
    std::optional<Screenshot> last;
    std::optional<int> found;
    int clicks = 0;
    poll_until(
        [&] {
          // The settings tab: the fourth of the rail's eight columns, under the header.
          if (clicks++ % 10 == 0) input_.click({wb->x + wb->width * 7 / 16, wb->y + 68});
          auto shot = session_.capture(wb->x, wb->y, wb->width, wb->height);
          if (!shot || !process_->running()) return !process_->running();
          const bool still = last && last->rgb == shot->rgb;
          last = std::move(shot);
          if (!still) return false;
          if ((found = find_text_area(*last, column))) return true;
          input_.scroll_down({wb->x + column, wb->y + wb->height / 2}, 3);
          last.reset();
          return false;
        },
        kBound, 300ms);
    if (!found) return std::nullopt;
    return std::pair{*wb, std::pair{wb->x + column, wb->y + *found}};
  }

 private:
  XSession& session_;
  XInput input_;
  std::unique_ptr<ChildProcess> process_;
};

TEST(CommunityOnTheDesktop, TheGroupCardAndItsQrCodeShowAlsoOfflineAfterARestartAndGuestsSendFeedback) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir, image_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  // The QR code lives on an image host of its own, which stays up while the service goes away.
  auto image_pki = test_support::TestPki::create(image_dir.path());
  ASSERT_TRUE(image_pki);
  auto image_host = test_support::FakeHttpServer::start_https(*image_pki);
  ASSERT_TRUE(image_host);
  test_support::FakeReply qr;
  qr.content_type = "image/png";
  qr.body = solid_png(0, 255, 255);
  image_host->on("GET", "/qr.png", [qr](const test_support::RecordedRequest&) { return qr; });
  service->set_contact(nlohmann::json{{"revision", 3},
                                      {"groupName", "Tavolet 用户群"},
                                      {"groupNumber", "123456789"},
                                      {"imageUrl", "https://icons.test:" + std::to_string(image_host->port()) + "/qr.png"},
                                      {"updatedAt", "2026-12-01"}});

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()},
                                          {"tool_icon_test_hosts", "icons.test 127.0.0.1"},
                                          {"tool_icon_ca_file", image_pki->ca_file().string()}}
                               .dump();
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();

  auto qr_shown = [&](const XWindowInfo& wb) {
    auto shot = session->capture(wb.x, wb.y, wb.width, wb.height);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r < 20 && g > 240 && b > 240; }) > 2000;
  };
  // From the feedback field one step back is the card's button; Space opens the card.
  auto open_card = [&](SettingsProgram& program, const XWindowInfo& wb, std::pair<int, int> field) {
    return poll_until(
        [&] {
          if (qr_shown(wb)) return true;
          program.input().click({field.first, field.second});
          std::this_thread::sleep_for(500ms);
          program.input().chord({XK_Shift_L, XK_Tab});
          program.input().chord({XK_space});
          return poll_until([&] { return qr_shown(wb); }, 5s);
        },
        kBound);
  };

  {
    SettingsProgram first(*session, environment, "first.log");
    auto place = first.feedback_field();
    ASSERT_TRUE(place) << "no feedback field on the settings page\n" << first.output();
    auto [wb, field] = *place;
    ASSERT_TRUE(open_card(first, wb, field)) << "no QR code\n" << first.output();
    EXPECT_FALSE(service->requests_to("/api/v1/client/contact").empty());
    if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
      if (auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 5s))
        shot->write_ppm(fs::path(shots) / "community-card-desktop.ppm");
    first.input().chord({XK_Escape});
    ASSERT_TRUE(poll_until([&] { return !qr_shown(wb); }, kBound));

    // Feedback as a guest: the text, past the contact field to the button.
    ASSERT_TRUE(poll_until(
        [&] {
          if (!service->requests_to("/api/v1/client/feedback").empty()) return true;
          first.input().click({field.first, field.second});
          std::this_thread::sleep_for(500ms);
          first.input().chord({XK_Control_L, XK_a});
          first.input().type("Tavolet is handy");
          first.input().chord({XK_Tab});
          first.input().chord({XK_Tab});
          first.input().chord({XK_space});
          return poll_until([&] { return !service->requests_to("/api/v1/client/feedback").empty(); }, 5s);
        },
        kBound))
        << first.output();
    const auto sent = service->requests_to("/api/v1/client/feedback");
    EXPECT_FALSE(sent[0].header("Authorization"));
    const auto body = nlohmann::json::parse(sent[0].body);
    // The card's Space presses may have landed in the field first; the typed text is what counts.
    EXPECT_NE(body["body"].get<std::string>().find("Tavolet is handy"), std::string::npos) << body.dump();
    EXPECT_EQ(body["operation_id"].get<std::string>().size(), 36u);
  }

  // The service is gone; the stored card and its QR code still show, marked as the last one kept.
  service.reset();
  {
    SettingsProgram second(*session, environment, "second.log");
    auto place = second.feedback_field();
    ASSERT_TRUE(place) << second.output();
    auto [wb, field] = *place;
    ASSERT_TRUE(open_card(second, wb, field)) << "no QR code offline\n" << second.output();
    second.input().chord({XK_Escape});
  }
}

// The middle of the first of two empty text fields of one height stacked a few pixels apart (the sign-in
// form's user name and password) on column x: grey borders with nothing but white between them.
std::optional<int> find_field_pair(const Screenshot& shot, int x) {
  auto at = [&](int y) { return &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3]; };
  auto grey = [&](int y) {
    const auto* p = at(y);
    return p[0] == p[1] && p[1] == p[2] && p[0] >= 150 && p[0] <= 225;
  };
  auto white = [&](int y) {
    const auto* p = at(y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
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

// The middles of the empty one-line boxes on column x above row `below`, top to bottom.
std::vector<int> empty_boxes(const Screenshot& shot, int x, int below) {
  auto at = [&](int y) { return &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3]; };
  auto grey = [&](int y) {
    const auto* p = at(y);
    return p[0] == p[1] && p[1] == p[2] && p[0] >= 150 && p[0] <= 225;
  };
  auto white = [&](int y) {
    const auto* p = at(y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  std::vector<int> out;
  for (int top = 0; top < std::min(below, shot.height); ++top) {
    if (!grey(top)) continue;
    int y = top + 1;
    while (y < shot.height && white(y)) ++y;
    if (y < below && grey(y) && y - top >= 14 && y - top <= 48) {
      out.push_back((top + y) / 2);
      top = y;
    }
  }
  return out;
}

// Types text beyond Latin-1 (the confirmation phrase) as a keyboard with those characters would: a free
// key code is mapped to each character's Unicode keysym in turn and pressed.
void type_unicode(XInput& input, std::u32string_view text) {
  Display* d = input.display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  int spare = 0;
  for (int k = max; k >= min && spare == 0; --k) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(k - min) * per + i] == NoSymbol;
    if (empty) spare = k;
  }
  XFree(map);
  if (spare == 0) return;
  for (char32_t c : text) {
    KeySym syms[2] = {static_cast<KeySym>(0x1000000 + c), static_cast<KeySym>(0x1000000 + c)};
    XChangeKeyboardMapping(d, spare, 2, syms, 1);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
    XTestFakeKeyEvent(d, static_cast<unsigned>(spare), True, CurrentTime);
    XTestFakeKeyEvent(d, static_cast<unsigned>(spare), False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
  }
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d, spare, 2, none, 1);
  XSync(d, False);
}

bool exec_sql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db, 5000);
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The one number a count query answers, with `bound` as its parameter when given; -1 when it fails.
int count_of(const fs::path& database, const std::string& sql, const std::optional<std::string>& bound = {}) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  int count = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    if (bound) sqlite3_bind_text(statement, 1, bound->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

int count_rows(const fs::path& database, const std::string& ns) {
  return count_of(database, "SELECT count(*) FROM navigation_entries WHERE namespace=?", ns);
}

// The session's environment for the program, with a built-in settings file naming the fake service.
std::map<std::string, std::string> environment_for(XSession& session, FakeMakersService& service) {
  const auto config = session.root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service.origin()},
                                          {"service_ca_file", service.ca_file().string()}}
                               .dump();
  auto environment = session.environment();
  environment["TAVOLET_CONFIG"] = config.string();
  // Answering the test's accessibility queries leaves allocations of the web engine's accessibility code
  // for the life of the process; only a full stack shows the leak checker that they are the system
  // libraries' (tests/lsan.supp), not ours.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":fast_unwind_on_malloc=0";
  return environment;
}

// Signs in through the settings page's password form with its defaults, as a user does, in a start of the
// program of its own; true once the service confirmed the session.
bool sign_in_through_the_page(XSession& session, const std::map<std::string, std::string>& environment,
                              FakeMakersService& service, const std::string& name, const std::string& password) {
  {
    SettingsProgram first(session, environment, "first.log");
    auto place = first.feedback_field();
    if (!place) {
      ADD_FAILURE() << first.output();
      return false;
    }
    const auto& wb = place->first;
    const int column = wb.width * 3 / 5;
    std::optional<int> found;
    poll_until(
        [&] {
          auto shot = session.still_capture(wb.x, wb.y, wb.width, wb.height, 3s, 300ms);
          return shot && (found = find_field_pair(*shot, column)).has_value();
        },
        kBound);
    if (!found) {
      ADD_FAILURE() << "no sign-in form\n" << first.output();
      return false;
    }
    const bool sent = poll_until(
        [&] {
          if (!service.requests_to("/api/v1/client/login").empty()) return true;
          first.input().click({wb.x + column, wb.y + *found});
          first.input().chord({XK_Control_L, XK_a});
          first.input().type(name);
          first.input().chord({XK_Tab});
          first.input().chord({XK_Control_L, XK_a});
          first.input().type(password);
          for (int i = 0; i < 3; ++i) first.input().chord({XK_Tab});
          first.input().chord({XK_space});
          return poll_until([&] { return !service.requests_to("/api/v1/client/login").empty(); }, 15s);
        },
        kBound);
    if (!sent) {
      ADD_FAILURE() << first.output();
      return false;
    }
    return poll_until([&] { return !service.requests_to("/api/v1/client/me").empty(); }, kBound);
  }
}


// ---- The guest's tools after signing in ------------------------------------------------------------------

using Accessibility = test_support::AccessibilityTree;

std::vector<std::string> rows_of(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const auto* text = sqlite3_column_text(statement, i);
          row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(row);
      }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

TEST(CommunityOnTheDesktop, AGuestsProgramAndChosenToolsAreOnTheToolsPageAfterSigningInAndMerging) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  const std::string mousepad = TAVOLET_MOUSEPAD_PATH;
  if (mousepad.empty() || !fs::exists(mousepad)) {
    if (test_support::x::running_in_ci()) FAIL() << "mousepad comes from scripts/setup";
    GTEST_SKIP() << "mousepad is not installed";
  }
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  const auto user = service->add_account({0, "mika", "secret123", "Mika", std::nullopt});
  // The service's catalogue, which the merge reads before it sends the guest's sites.
  service->catalogue().set_initial(test_support::FakeNavigationCatalogue::numbered(2, "initial"));
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = environment_for(*session, *service);
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  const auto database = data / "launcher.sqlite3";
  // The guest's setup as the tools page stores it: Mousepad added, starred and launched; Word chosen and
  // starred and WPS chosen in the first-run choice.
  ASSERT_TRUE(exec_sql(database,
                       "CREATE TABLE navigation_desktop_apps(namespace TEXT NOT NULL,id TEXT NOT NULL,"
                       "name TEXT NOT NULL,category TEXT NOT NULL,executable_path TEXT NOT NULL,PRIMARY "
                       "KEY(namespace,id),UNIQUE(namespace,executable_path));"
                       "CREATE TABLE navigation_preferences(namespace TEXT NOT NULL,tool_id TEXT NOT NULL,"
                       "favorite INTEGER NOT NULL DEFAULT 0,last_launched_at INTEGER,selected INTEGER NOT NULL "
                       "DEFAULT 1,PRIMARY KEY(namespace,tool_id));"
                       "INSERT INTO navigation_desktop_apps VALUES('guest','app:guest-mousepad','Mousepad','写作','" +
                           mousepad +
                           "');"
                           "INSERT INTO navigation_preferences VALUES('guest','app:guest-mousepad',1,1700000000000,1),"
                           "('guest','word',1,NULL,1),('guest','wps',0,NULL,1);"));

  ASSERT_TRUE(sign_in_through_the_page(*session, environment, *service, "mika", "secret123"));
  const std::string mine = "account:" + service->origin() + ":" + std::to_string(user);
  const auto guest_rows = [&] {
    auto out = rows_of(database, "SELECT * FROM navigation_desktop_apps WHERE namespace='guest' ORDER BY id");
    for (auto& row : rows_of(database, "SELECT * FROM navigation_preferences WHERE namespace='guest' ORDER BY tool_id"))
      out.push_back(row);
    return out;
  };
  const auto guest_before = guest_rows();

  SettingsProgram second(*session, environment, "second.log");
  ASSERT_TRUE(second.feedback_field()) << second.output();
  Accessibility tree(*session, environment);
  auto wb = second.workbench();
  ASSERT_TRUE(wb);
  // The tools tab, first of the rail's eight columns; the merge card is under the tools.
  second.input().click({wb->x + wb->width / 16, wb->y + 68});
  ASSERT_TRUE(poll_until([&] { return tree.press("push button", "合并"); }, kBound)) << second.output();
  EXPECT_TRUE(poll_until(
      [&] {
        return !rows_of(database, "SELECT name FROM navigation_desktop_apps WHERE namespace='" + mine + "'").empty();
      },
      kBound))
      << second.output();
  EXPECT_EQ(rows_of(database, "SELECT tool_id,favorite,selected FROM navigation_preferences WHERE namespace='" +
                                  mine + "' AND tool_id IN ('word','wps') ORDER BY tool_id"),
            (std::vector<std::string>{"word|1|1", "wps|0|1"}));
  const auto apps = rows_of(database, "SELECT id,executable_path FROM navigation_desktop_apps WHERE namespace='" +
                                          mine + "'");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_NE(apps[0].substr(0, apps[0].find('|')), "app:guest-mousepad") << "a new id in the account";
  // The tool list of the account shows the program.
  EXPECT_TRUE(poll_until(
      [&] {
        for (const char* role : {"push button", "list item", "link", "heading", "static", "label", "section"})
          if (tree.contains(role, "Mousepad")) return true;
        return false;
      },
      kBound))
      << second.output();
  // The guest's own rows stay as they were.
  EXPECT_EQ(guest_rows(), guest_before);
}

TEST(CommunityOnTheDesktop, ADeletionThroughThePageRemovesTheAccountThereAndItsRowsHere) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  const auto user = service->add_account({0, "mika", "secret123", "Mika", std::nullopt});

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = environment_for(*session, *service);
  const auto database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  const std::string mine = "account:" + service->origin() + ":" + std::to_string(user);

  ASSERT_TRUE(sign_in_through_the_page(*session, environment, *service, "mika", "secret123"));
  // The catalogue holds rows of the account and of the guest.
  for (const auto& ns : {mine, std::string("guest")})
    ASSERT_TRUE(exec_sql(database, "INSERT INTO navigation_entries(namespace,id,name,url,note,cat) VALUES('" + ns +
                                       "','t1','T','https://t.example/','','c'),('" + ns +
                                       "','t2','T2','https://t2.example/','','c')"));
  ASSERT_EQ(count_rows(database, mine), 2);
  // The form's defaults remember the name and the password.
  ASSERT_EQ(count_of(database, "SELECT count(*) FROM client_login_preferences"), 1);

  {
    SettingsProgram second(*session, environment, "second.log");
    const auto me_before = service->requests_to("/api/v1/client/me").size();
    auto place = second.feedback_field();
    ASSERT_TRUE(place) << second.output();
    // The section lays itself out again once the stored session is confirmed: the fields are found after.
    ASSERT_TRUE(poll_until([&] { return service->requests_to("/api/v1/client/me").size() > me_before; }, kBound));
    place = second.feedback_field();
    ASSERT_TRUE(place) << second.output();
    auto [wb, field] = *place;
    // The deletion's two fields are the last empty one-line boxes above the feedback field: the password,
    // then the confirmation phrase.
    const int column = wb.width * 17 / 20;
    std::vector<int> boxes;
    if (auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 5s, 300ms))
      boxes = empty_boxes(*shot, column, field.second - wb.y);
    ASSERT_GE(boxes.size(), 2u) << second.output();
    const int password_y = wb.y + boxes[boxes.size() - 2], confirm_y = wb.y + boxes.back();
    ASSERT_TRUE(poll_until(
        [&] {
          if (!service->requests_to("/api/v1/client/account/delete").empty()) return true;
          // The web process moves the focus after a click on its own time: keys sent at once would still
          // go to the field before.
          second.input().click({wb.x + column, confirm_y});
          std::this_thread::sleep_for(500ms);
          second.input().chord({XK_Control_L, XK_a});
          type_unicode(second.input(), U"注销账号");
          second.input().click({wb.x + column, password_y});
          std::this_thread::sleep_for(500ms);
          second.input().chord({XK_Control_L, XK_a});
          second.input().type("secret123");
          second.input().chord({XK_Tab});
          second.input().chord({XK_Tab});
          second.input().chord({XK_space});
          return poll_until([&] { return !service->requests_to("/api/v1/client/account/delete").empty(); }, 10s);
        },
        kBound))
        << second.output() << [&] {
             if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
               if (auto shot = session->capture(wb.x, wb.y, wb.width, wb.height))
                 shot->write_ppm(fs::path(shots) / "community-delete-failed.ppm");
             return "";
           }();
    const auto sent = nlohmann::json::parse(service->requests_to("/api/v1/client/account/delete").at(0).body);
    EXPECT_EQ(sent["confirmation"], "注销账号");
    EXPECT_FALSE(service->account(user));
    EXPECT_TRUE(poll_until([&] { return count_rows(database, mine) == 0; }, kBound));
    EXPECT_EQ(count_rows(database, "guest"), 2);
    // The deleted account's remembered login goes with it: the form has no name or password to offer.
    EXPECT_TRUE(poll_until([&] { return count_of(database, "SELECT count(*) FROM client_login_preferences") == 0; }, kBound));
    Accessibility tree(*session, environment);
    EXPECT_TRUE(poll_until([&] { return tree.has("push button", "登录"); }, kBound)) << "the sign-in form";
    EXPECT_TRUE(poll_until([&] { return !tree.has("push button", "使用已保存的密码登录"); }, kBound));
    if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
      if (auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 5s))
        shot->write_ppm(fs::path(shots) / "community-deleted-desktop.ppm");
  }
}
}  // namespace
}  // namespace tavolet
