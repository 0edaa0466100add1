// The tools page's icons in the real program under openbox, at desktop scales 1 and 2: a catalogue site on a
// loopback HTTPS icon site (its .test name mapped to 127.0.0.1 through the built-in settings) and a desktop
// application for mousepad. Filtered to each, the page leaves the icon in the cache folder (the site's
// favicon fitted into 48 x 48, mousepad's theme icon pixel for pixel) and shows it in the row in place of the
// glyph, at the icon's size in device pixels. A new guest, whose service's market holds none of the curated
// sites, sees the default sites under their heading, and the row of one served by the icon site shows its icon.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/png.h"
#include "navigation/defaults.h"
#include "navigation/entry_rules.h"
#include "navigation/records.h"
#include "support/accessibility_driver.h"
#include "support/desktop_program.h"
#include "support/fake_http_server.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "tools/tool_icon_cache.h"
#include "tools/tool_icon_sources.h"
#include "tools/tool_icons.h"
// After GoogleTest and our own headers: Xlib defines None.
#include <X11/keysym.h>

#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeMakersService;
using test_support::FakeNavigationCatalogue;
using test_support::FakeReply;
using test_support::TestPki;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::Screenshot;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;
constexpr const char* kMousepadIcon = "/usr/share/icons/hicolor/48x48/apps/org.xfce.mousepad.png";
constexpr int kRowIcon = 32;  // CSS pixels of a tool row's icon

using Rgb = std::array<int, 3>;
constexpr Rgb kLeft{214, 24, 150};   // the favicon's left half
constexpr Rgb kRight{18, 150, 120};  // and its right half

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool exec(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// A 16 x 16 ICO whose one entry is a PNG: the left half kLeft, the right half kRight, opaque.
std::string favicon_ico() {
  core::RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      const Rgb& c = x < 8 ? kLeft : kRight;
      auto* p = &image.pixels[(y * 16 + x) * 4];
      p[0] = static_cast<std::uint8_t>(c[0]), p[1] = static_cast<std::uint8_t>(c[1]);
      p[2] = static_cast<std::uint8_t>(c[2]), p[3] = 255;
    }
  const auto png = *core::encode_rgba_png(image);
  auto le16 = [](std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8);
  };
  auto le32 = [&](std::string& out, unsigned v) { le16(out, v & 0xFFFF), le16(out, v >> 16); };
  std::string ico;
  le16(ico, 0), le16(ico, 1), le16(ico, 1);                // the directory: icons, one entry
  ico += '\x10', ico += '\x10', ico += '\0', ico += '\0';  // 16 x 16, no palette
  le16(ico, 1), le16(ico, 32), le32(ico, static_cast<unsigned>(png.size())), le32(ico, 22);
  ico.append(png.begin(), png.end());
  return ico;
}

// The icon site on loopback HTTPS, named icons.test for the program only: its /favicon.ico is favicon_ico().
struct IconSite {
  test_support::TempDir pki_dir;
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<FakeHttpServer> site;
  std::string ico = favicon_ico();
  std::string url;

  bool start() {
    pki = TestPki::create(pki_dir.path());
    if (pki) site = FakeHttpServer::start_https(*pki);
    if (!site) return false;
    FakeReply favicon;
    favicon.content_type = "image/x-icon";
    favicon.body = ico;
    site->on("GET", "/favicon.ico", favicon);
    url = "https://icons.test:" + std::to_string(site->port());
    return true;
  }
};

// The program's environment on the session: the service and the icon site through the built-in settings, the
// desktop scale, and its data folder made.
std::map<std::string, std::string> program_environment(const XSession& session, const FakeMakersService& service,
                                                       const TestPki& pki, int scale) {
  const auto config = session.root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service.origin()},
                                          {"service_ca_file", service.ca_file().string()},
                                          {"tool_icon_test_hosts", "icons.test 127.0.0.1"},
                                          {"tool_icon_ca_file", pki.ca_file().string()}}
                               .dump();
  auto environment = session.environment();
  environment["TAVOLET_CONFIG"] = config.string();
  if (scale != 1) environment["GDK_SCALE"] = std::to_string(scale);
  fs::create_directories(fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet");
  return environment;
}

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

Rgb pixel(const Screenshot& shot, int x, int y) {
  const auto* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
  return {p[0], p[1], p[2]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// The bounding boxes of the areas of one colour (connected through their edges), at least `least` pixels
// each.
std::vector<Box> areas_of(const Screenshot& shot, const Rgb& colour, std::size_t least) {
  std::vector<Box> found;
  std::vector<char> seen(static_cast<std::size_t>(shot.width) * shot.height, 0);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const auto start = static_cast<std::size_t>(y) * shot.width + x;
      if (seen[start] || !near(pixel(shot, x, y), colour, 6)) continue;
      Box box{x, y, x, y};
      std::size_t count = 0;
      std::vector<std::pair<int, int>> stack{{x, y}};
      seen[start] = 1;
      while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        ++count;
        box.left = std::min(box.left, cx), box.right = std::max(box.right, cx);
        box.top = std::min(box.top, cy), box.bottom = std::max(box.bottom, cy);
        for (auto [nx, ny] : {std::pair{cx + 1, cy}, {cx - 1, cy}, {cx, cy + 1}, {cx, cy - 1}}) {
          if (nx < 0 || ny < 0 || nx >= shot.width || ny >= shot.height) continue;
          const auto at = static_cast<std::size_t>(ny) * shot.width + nx;
          if (seen[at] || !near(pixel(shot, nx, ny), colour, 6)) continue;
          seen[at] = 1;
          stack.emplace_back(nx, ny);
        }
      }
      if (count >= least) found.push_back(box);
    }
  return found;
}

// The site's icon as a row shows it at `scale`: kLeft's half directly beside kRight's, together the row
// icon's size in device pixels. Answers the icon's square.
std::optional<Box> shown_site_icon(const Screenshot& shot, int scale) {
  const int side = kRowIcon * scale;
  const auto least = static_cast<std::size_t>(side * side / 4);
  for (const auto& left : areas_of(shot, kLeft, least)) {
    // Where the halves meet the picture blends them over a few pixels.
    if (std::abs(left.height() - side) > 2 || left.width() < side / 2 - 3 * scale ||
        left.width() > side / 2 + 1)
      continue;
    for (const auto& right : areas_of(shot, kRight, least)) {
      if (std::abs(right.height() - side) > 2 || right.width() < side / 2 - 3 * scale ||
          right.width() > side / 2 + 1)
        continue;
      const int gap = right.left - (left.right + 1);
      if (std::abs(right.top - left.top) > 1 || gap < 0 || gap > 3 * scale ||
          std::abs((right.right - left.left + 1) - side) > 2)
        continue;
      return Box{left.left, left.top, left.left + side - 1, left.top + side - 1};
    }
  }
  return std::nullopt;
}

// How far, on average per sample, the screen's square differs from the icon drawn into it over the row's
// background (sampled just left of it): the icon scaled by bilinear sampling, alpha over that colour.
double difference_from_icon(const Screenshot& shot, const Box& box, const core::RgbaImage& icon) {
  const Rgb background = pixel(shot, std::max(0, box.left - 3), box.top + box.height() / 2);
  auto sample = [&](double sx, double sy, int channel) {
    sx = std::clamp(sx, 0.0, icon.width - 1.0), sy = std::clamp(sy, 0.0, icon.height - 1.0);
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    const int x1 = std::min<int>(x0 + 1, icon.width - 1), y1 = std::min<int>(y0 + 1, icon.height - 1);
    const double fx = sx - x0, fy = sy - y0;
    auto at = [&](int x, int y) {
      const auto* p = &icon.pixels[(static_cast<std::size_t>(y) * icon.width + x) * 4];
      // Premultiplied, as a compositor blends.
      return channel == 3 ? p[3] / 255.0 : p[channel] / 255.0 * (p[3] / 255.0);
    };
    return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
           (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
  };
  double total = 0;
  int samples = 0;
  // The rounded corners clip the icon: the inner square only.
  const int inset = box.width() / 8;
  for (int y = box.top + inset; y <= box.bottom - inset; ++y)
    for (int x = box.left + inset; x <= box.right - inset; ++x) {
      const double sx = (x - box.left + 0.5) * icon.width / box.width() - 0.5;
      const double sy = (y - box.top + 0.5) * icon.height / box.height() - 0.5;
      const double alpha = sample(sx, sy, 3);
      const Rgb got = pixel(shot, x, y);
      for (int c = 0; c < 3; ++c) {
        const double expected = sample(sx, sy, c) * 255.0 + (1 - alpha) * background[c];
        total += std::abs(expected - got[c]);
        ++samples;
      }
    }
  return samples ? total / samples : 1e9;
}

// Below kTheIcon the square shows the icon; above kNotTheIcon it shows something else (the glyph, another
// row).
constexpr double kTheIcon = 8, kNotTheIcon = 30;

struct Match {
  double difference = 1e9;
  int top = 0;
};

// The square of `like`'s size in its column that is nearest to the icon, whichever row it stands in.
Match best_in_column(const Screenshot& shot, const Box& like, const core::RgbaImage& icon) {
  Match best;
  for (int top = 0; top + like.height() <= shot.height; ++top) {
    const Box box{like.left, top, like.right, top + like.height() - 1};
    const double difference = difference_from_icon(shot, box, icon);
    if (difference < best.difference) best = {difference, top};
  }
  return best;
}

class ToolIconsOnTheDesktop : public ::testing::TestWithParam<int> {};

TEST_P(ToolIconsOnTheDesktop, TheSitesAndMousepadsIconsAreCachedAndShownInTheirRows) {
  const int scale = GetParam();
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  const std::string mousepad = TAVOLET_MOUSEPAD_PATH;
  if (mousepad.empty() || !fs::exists(mousepad) || !fs::exists(kMousepadIcon)) {
    if (test_support::x::running_in_ci()) FAIL() << "mousepad and its icon come from scripts/setup";
    GTEST_SKIP() << "mousepad is not installed";
  }

  IconSite icons;
  ASSERT_TRUE(icons.start());
  const std::string& ico = icons.ico;
  const std::string& site_url = icons.url;

  // The guest's catalogue, from the service's initial one, holds the site.
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  FakeNavigationCatalogue::Catalogue initial;
  initial.source = "initial";
  initial.initialized = true;
  initial.revision = 1;
  initial.categories = {"写作"};
  const std::string site_id = "00000000-0000-4000-8000-0000000000c1";
  initial.entries = {{site_id, "Icon Site", site_url, "", "写作", 1}};
  service->catalogue().set_initial(initial);
  // It comes after the tools list was first read, as on a slow network: the list must read again.
  service->catalogue().stall_pages(FakeNavigationCatalogue::Kind::initial, 4s);

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = program_environment(*session, *service, *icons.pki, scale);
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  // Mousepad as the guest's desktop application, as the catalogue stores it.
  ASSERT_TRUE(exec(
      data / "launcher.sqlite3",
      "CREATE TABLE navigation_desktop_apps(namespace TEXT NOT NULL,id TEXT NOT NULL,"
      "name TEXT NOT NULL,category TEXT NOT NULL,executable_path TEXT NOT NULL,PRIMARY KEY(namespace,id),"
      "UNIQUE(namespace,executable_path));"
      "INSERT INTO navigation_desktop_apps VALUES('guest','app:5d0c7a61-2f3e-4b8a-9c1d-7e6f5a4b3c21',"
      "'Mousepad','写作','" +
          mousepad + "');"));

  // Where the icons are cached, by the keys of the site's first candidate and of the executable.
  const fs::path cache = fs::path(environment.at("XDG_CACHE_HOME")) / "app.tavolet.pet" / "tool-icons";
  auto candidate = tools::first_icon_candidate(site_url);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(*candidate, site_url + "/favicon.ico");
  const auto site_file = tools::icon_cache_file(cache, tools::web_icon_key(*candidate));
  const auto mousepad_file = tools::icon_cache_file(cache, tools::executable_icon_key(mousepad));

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
  poll_until(
      [&] {
        if (workbench() || !program->running()) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return workbench().has_value(); }, 3s);
      },
      kStartBound);
  const auto wb = workbench();
  ASSERT_TRUE(wb) << program->output();
  // The pointer away from the rows, so that none shows its hover colour.
  input.move({wb->x + wb->width - 4, wb->y + wb->height - 4});
  // The search field's caret blinks: a picture that never stands still is taken as it is after a few seconds.
  const auto shot = [&] { return session->still_capture(wb->x, wb->y, wb->width, wb->height, 4s); };
  const auto mousepad_icon = core::decode_png_rgba(read_bytes(kMousepadIcon));
  ASSERT_TRUE(mousepad_icon);
  // Types into the search field (focused on show), then scrolls the page down a wheel step at a time until it
  // shows what `shown` looks for (the first-run choice of tools may stand above the list); a list read after
  // the first keys may have come too early, so each round types again.
  std::optional<Screenshot> last;
  const auto filter_until = [&](const std::string& text,
                                const std::function<bool(const Screenshot&)>& shown) {
    return poll_until(
        [&] {
          if (!program->running()) return false;
          input.chord({XK_Control_L, XK_a});
          input.type(text);
          for (int step = 0; step < 16; ++step) {
            last = shot();
            if (last && shown(*last)) return true;
            // In the page body's left margin, away from the rows.
            input.scroll_down({wb->x + 6, wb->y + wb->height - 24}, 1);
          }
          return false;
        },
        kBound * 2);
  };

  // Filtered to the site: its row shows the fitted favicon, and mousepad's row is gone.
  std::optional<Box> place;
  const bool site_shown = filter_until("Icon Site", [&](const Screenshot& screen) {
    place = shown_site_icon(screen, scale);
    return place && best_in_column(screen, *place, *mousepad_icon).difference > kNotTheIcon;
  });
  if (!site_shown && last)
    last->write_ppm(fs::path(::testing::TempDir()) / ("tool-icons-site-" + std::to_string(scale) + ".ppm"));
  ASSERT_TRUE(site_shown) << "the site's row shows its icon at " << kRowIcon * scale << " device pixels\n"
                          << program->output();
  ASSERT_TRUE(fs::exists(site_file));
  const auto expected_site = tools::fit_icon_png(core::as_bytes(ico));
  ASSERT_TRUE(expected_site);
  const auto stored_site = read_bytes(site_file);
  EXPECT_EQ(stored_site, *expected_site) << "the fitted favicon";
  auto fitted = core::decode_png_rgba(stored_site);
  ASSERT_TRUE(fitted);
  ASSERT_EQ(fitted->width, 48u);
  ASSERT_EQ(fitted->height, 48u);
  // Three times each side; the enlargement blends the two columns where the halves meet, column 23 by a
  // third.
  auto fitted_at = [&](std::uint32_t x) {
    const auto* p = &fitted->pixels[(47 * 48 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  for (std::uint32_t x : {0u, 21u, 24u, 47u}) {
    const Rgb& c = x < 24 ? kLeft : kRight;
    EXPECT_EQ(fitted_at(x), (std::array<int, 4>{c[0], c[1], c[2], 255})) << x;
  }
  auto third = [](int a, int b) { return static_cast<int>(std::lround((2.0 * a + b) / 3)); };
  EXPECT_EQ(fitted_at(23), (std::array<int, 4>{third(kLeft[0], kRight[0]), third(kLeft[1], kRight[1]),
                                               third(kLeft[2], kRight[2]), 255}));

  // Filtered to mousepad: its row, in the same column, shows the theme's icon, and the site's row is gone.
  Match found;
  const bool mousepad_shown = filter_until("Mousepad", [&](const Screenshot& screen) {
    found = best_in_column(screen, *place, *mousepad_icon);
    return found.difference < kTheIcon && !shown_site_icon(screen, scale);
  });
  if (!mousepad_shown && last)
    last->write_ppm(fs::path(::testing::TempDir()) /
                    ("tool-icons-mousepad-" + std::to_string(scale) + ".ppm"));
  EXPECT_TRUE(mousepad_shown) << "mousepad's row shows its icon; on average " << found.difference
                              << " from it";
  ASSERT_TRUE(fs::exists(mousepad_file));
  auto stored = core::decode_png_rgba(read_bytes(mousepad_file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->width, 48u);
  EXPECT_EQ(stored->height, 48u);
  EXPECT_EQ(stored->pixels, mousepad_icon->pixels) << "pixel-equal to the theme's 48 x 48 file";

  // One download for the site's rows in the list and in the catalogue and for every look after: the cache
  // answered the rest. (The list's other rows may cache icons of their own: a detected browser's.)
  std::vector<std::string> paths;
  for (const auto& request : icons.site->requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, std::vector<std::string>{"/favicon.ico"});

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

TEST_P(ToolIconsOnTheDesktop, ANewGuestSeesTheDefaultSitesUnderTheirHeadingWithTheSitesIcon) {
  const int scale = GetParam();
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  IconSite icons;
  ASSERT_TRUE(icons.start());
  const std::string& ico = icons.ico;
  const std::string& site_url = icons.url;
  const std::string site_name = "图标默认站";

  // The service's market holds only a site that is none of the curated ones: it gives no defaults, and must
  // not take the known ones away.
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  FakeNavigationCatalogue::Catalogue market;
  market.source = "market";
  market.initialized = true;
  market.revision = 5;
  market.categories = {"写作"};
  market.entries = {{"00000000-0000-4000-8000-0000000000d1", "市场站点", site_url + "/market", "", "写作", 1}};
  service->catalogue().set_market(market);

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = program_environment(*session, *service, *icons.pki, scale);
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  // The defaults this service gave before, as the program caches them for its origin: the built-in sites
  // and, first, one served by the loopback icon site.
  auto defaults = navigation::builtin_navigation_defaults();
  ASSERT_TRUE(defaults);
  const auto normalised = navigation::normalize_navigation_url(site_url);
  ASSERT_TRUE(normalised);
  defaults->records.insert(defaults->records.begin(),
                           {{navigation::default_entry_id(*normalised), site_name, site_url, "本机的图标站点。",
                             std::string(navigation::kRecentCategory)},
                            1,
                            true,
                            true});
  defaults->total = defaults->records.size();
  defaults->revision = 1;
  defaults->source = "market";
  const auto payload = navigation::navigation_page_to_json(*defaults);
  ASSERT_TRUE(payload);
  std::string quoted;
  for (char c : *payload) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  ASSERT_TRUE(exec(data / "launcher.sqlite3",
                   "CREATE TABLE navigation_defaults_cache(origin TEXT PRIMARY KEY,payload TEXT NOT NULL);"
                   "INSERT INTO navigation_defaults_cache VALUES('" +
                       navigation::navigation_defaults_cache_key(service->origin()) + "','" + quoted + "');"));
  const fs::path cache = fs::path(environment.at("XDG_CACHE_HOME")) / "app.tavolet.pet" / "tool-icons";
  auto candidate = tools::first_icon_candidate(site_url);
  ASSERT_TRUE(candidate);
  const auto site_file = tools::icon_cache_file(cache, tools::web_icon_key(*candidate));

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(program.open_page("工具")) << program.output();
  auto& driver = program.driver();
  // The default sites stand under their own heading: the served one and a built-in one.
  Control group;
  ASSERT_TRUE(driver.wait_for({"", "常用 AI 网站", "launcher"}, &group, kStartBound)) << program.output();
  for (const std::string& name : {site_name, std::string("DeepSeek")}) {
    Control row;
    ASSERT_TRUE(driver.wait_for(test_support::x::ControlQuery::containing("push button", name, "launcher"), &row))
        << name << "\n"
        << program.output();
    EXPECT_TRUE(row.extents.y >= group.extents.y && row.extents.y < group.extents.y + group.extents.height)
        << name << " is under 常用 AI 网站";
  }
  // Its row, scrolled into view, shows the site's favicon in place of the glyph.
  const auto row = test_support::x::ControlQuery::containing("push button", site_name, "launcher");
  program.input().move({0, 0});
  std::optional<Screenshot> last;
  std::optional<Box> place;
  Control shown_row;
  const bool shown = poll_until(
      [&] {
        if (!driver.scroll_into_view(row, &shown_row)) return false;
        const auto wb = program.workbench();
        if (!wb) return false;
        last = session->still_capture(wb->x, wb->y, wb->width, wb->height, 4s);
        if (!last) return false;
        place = shown_site_icon(*last, scale);
        if (!place) return false;
        // In the row's own line, not another one's.
        const int middle = wb->y + (place->top + place->bottom) / 2;
        return middle >= shown_row.extents.y && middle < shown_row.extents.y + shown_row.extents.height;
      },
      kBound * 2);
  if (!shown && last)
    last->write_ppm(fs::path(::testing::TempDir()) / ("default-site-icon-" + std::to_string(scale) + ".ppm"));
  ASSERT_TRUE(shown) << "the default site's row shows its icon at " << kRowIcon * scale << " device pixels\n"
                     << program.output();
  ASSERT_TRUE(fs::exists(site_file));
  const auto expected = tools::fit_icon_png(core::as_bytes(ico));
  ASSERT_TRUE(expected);
  EXPECT_EQ(read_bytes(site_file), *expected) << "the fitted favicon";
  // The market's own site is no default: it never shows on the page.
  EXPECT_FALSE(driver.find(test_support::x::ControlQuery::containing("push button", "市场站点", "launcher")));
}

INSTANTIATE_TEST_SUITE_P(AtEachScale, ToolIconsOnTheDesktop, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Scale" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tavolet
