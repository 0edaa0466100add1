// The launcher's tool list, its worker, launching and the preference commands, on real SQLite files, the
// account client of the fake makers' service, and fake windows, program starts and opener.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "desktop_programs/program_fixtures.h"
#include "desktop_programs/tool_state.h"
#include "navigation/catalogue_fixture.h"
#include "navigation/defaults.h"
#include "navigation/desktop_discovery.h"
#include "navigation/market.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_program_windows.h"
#include "platform/fake/fake_shell_services.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "tools/browsers.h"
#include "tools/commands.h"
#include "tools/desktop_checks.h"
#include "tools/launch.h"
#include "tools/preferences.h"
#include "tools/tool_catalog.h"
#include "tools/tool_icon_command.h"

namespace tavolet::tools {
namespace {

using platform::ProgramWindow;

// Puts the launcher's own store, checks and fake desktop on top of the catalogue fixture, which
// supplies the database file, the navigation store and the account. A test changes checks_ first
// and then builds its request, so that the request is made from the changed checks.
class LauncherTest : public navigation::testing::CatalogueTest {
 protected:
  // The base part runs first because the launcher store is opened on the database it sets up. A
  // failed assertion in here makes GoogleTest skip the test body, so the tests need not check
  // tools_ again.
  void SetUp() override {
    CatalogueTest::SetUp();
    auto tools = desktop_programs::open_launcher_store(database());
    ASSERT_TRUE(tools);
    tools_ = *tools;
    // Starts from the checks without detection, so what a test finds on the desktop is what its
    // own replacements answer.
    checks_ = no_desktop_detection();
    // Files that exist are valid programs, with their path as canonical form.
    checks_.validate_desktop_executable = [](const std::string& path) -> core::Result<std::string> {
      if (!std::filesystem::exists(path)) return core::fail("desktop_missing_executable");
      return path;
    };
    checks_.is_windows_executable = [](const std::string& path) { return std::filesystem::exists(path); };
    desktop_ = std::make_shared<LauncherDesktopState>(checks_, windows_, starter_, 100);
  }

  // Writes a small script beside the database and returns its path. The file is not marked
  // executable, which is enough for the checks of SetUp; tests with the real checks set the
  // permission themselves.
  std::string program(const std::string& name) {
    auto path = (std::filesystem::path(database()).parent_path() / name).string();
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }
  // Writes to the database file directly, past the launcher's functions, so that a test can store
  // rows those functions would refuse or would not produce.
  void exec(const std::string& sql) {
    auto db = file();
    db.exec(sql);
  }
  CatalogSources sources() { return {*tools_, *navigation_, checks_, account_->origin_text()}; }
  // Takes the checks from the desktop state and not from checks_. A test that replaced some of
  // them must copy them over before it resolves a target, as launch_request() does.
  LaunchSources launch_sources() { return {*tools_, *navigation_, desktop_->checks, account_->origin_text()}; }
  // Builds the list directly, without the worker and its limit on detection passes. A failed build
  // is reported and gives an empty list.
  std::vector<LauncherTool> list(bool detect = true) {
    auto built = build_tool_catalog(sources(), identity(), detect);
    EXPECT_TRUE(built) << built.error().text();
    return built.value_or(std::vector<LauncherTool>{});
  }
  // The result points into the given list and is valid as long as that list is. A temporary list
  // is fine within one expression; null means the id is not listed.
  static const LauncherTool* find(const std::vector<LauncherTool>& tools, std::string_view id) {
    for (const auto& t : tools)
      if (t.id == id) return &t;
    return nullptr;
  }
  // Copies the current checks_ into the desktop state, which got its own in SetUp, before the test
  // changed them. The callbacks keep the outcome of each ledger record and count how often the
  // workbench was asked to hide.
  LaunchRequest launch_request() {
    desktop_->checks = checks_;
    return LaunchRequest{launch_sources(), *account_, *desktop_, opener_, clock_,
                         [this](bool success, std::uint64_t) { events_.push_back(success); },
                         [this]() -> core::Status {
                           ++hidden_;
                           return core::ok();
                         }};
  }
  PreferenceRequest preference_request() {
    return PreferenceRequest{launch_sources(), *account_, [this](std::string_view event, const nlohmann::json& p)
                                                              -> core::Status {
                               // The event is recorded before the failure is answered, so a test
                               // can see that it was sent even when the emit fails.
                               emitted_.push_back(std::string(event) + " " + p.dump());
                               if (emit_fails_) return core::fail("emit_failed");
                               return core::ok();
                             }};
  }

  std::shared_ptr<desktop_programs::ToolState> tools_;
  DesktopToolChecks checks_;
  // The fake windows and starter are made with the fixture, since SetUp hands them to the desktop
  // state. Tests keep using the same objects to set up windows and to read what was started.
  std::shared_ptr<platform::fake::FakeProgramWindows> windows_ =
      std::make_shared<platform::fake::FakeProgramWindows>();
  std::shared_ptr<platform::fake::FakeProgramStarter> starter_ =
      std::make_shared<platform::fake::FakeProgramStarter>();
  std::shared_ptr<LauncherDesktopState> desktop_;
  platform::fake::FakeOpener opener_;
  core::FakeClock clock_;
  // One value for each ledger record, in order: true for a launch that succeeded, false for one
  // that failed.
  std::vector<bool> events_;
  int hidden_ = 0;
  std::vector<std::string> emitted_;
  // Read at the time of the emit through the fixture, so it also affects a request that was made
  // earlier.
  bool emit_fails_ = false;
};

// ---- The list ----

TEST_F(LauncherTest, BuiltInProgramStatusFollowsStoredPathAndDetection) {
  // The inputs are whether the build may detect, whether a path is stored, whether that path
  // matches the program, and whether detection finds one. The rest is the expected answer.
  struct Case {
    bool detect, stored, matches, detected;
    std::string status;
    std::optional<std::string> source;
  };
  // A stored path that matches comes first and is "linked"; otherwise a detected one is "system".
  // With neither, a stored path gives "missing_path" and none gives "not_installed". With
  // detection off the last two answers hold even where a match or a find would be possible, as the
  // sixth and seventh cases show.
  const Case cases[] = {
      {true, true, true, false, "installed", "linked"},       {true, false, false, true, "installed", "system"},
      {true, true, false, true, "installed", "system"},       {true, true, false, false, "missing_path", {}},
      {true, false, false, false, "not_installed", {}},       {false, true, true, true, "missing_path", {}},
      {false, false, false, true, "not_installed", {}},
  };
  for (const auto& c : cases) {
    // The row of the previous case must go, or a case without a stored path would still find one.
    exec("DELETE FROM desktop_tool_paths");
    if (c.stored) exec("INSERT INTO desktop_tool_paths VALUES('cursor','/opt/cursor/cursor',1)");
    // Both replacements refer to the loop's current case, so they are set anew on each turn and
    // must not be used after it.
    checks_.tool_executable_matches = [&](const std::string&, const desktop_programs::DesktopToolSpec&) {
      return c.matches;
    };
    checks_.detect_builtin_tool_path = [&](const desktop_programs::DesktopToolSpec&) {
      return c.detected ? std::optional<std::string>("/usr/bin/cursor") : std::nullopt;
    };
    const auto tools = list(c.detect);
    const auto* cursor = find(tools, "cursor");
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->status, c.status) << c.detect << c.stored << c.matches << c.detected;
    EXPECT_EQ(cursor->detection_source, c.source);
    EXPECT_EQ(cursor->available, c.status == "installed");
    EXPECT_TRUE(cursor->relinkable);
    EXPECT_EQ(cursor->kind, "app");
  }
}

TEST_F(LauncherTest, ListsFamiliesInOrderWithShadowingCollisionsAndNoWebBuiltIns) {
  const auto chromium = program("chromium");
  const auto firefox = program("firefox");
  // Stored with the later name first, so the expected order cannot come from the order of
  // insertion.
  exec("INSERT INTO detected_browser_apps VALUES('browser:b','firefox','" + firefox + "')");
  exec("INSERT INTO detected_browser_apps VALUES('browser:a','Chromium','" + chromium + "')");
  exec("INSERT INTO detected_browser_apps VALUES('browser:gone','Zeta','/no/such/zeta')");
  // The same program as the first browser, in other letter case: only the application is listed.
  exec("INSERT INTO navigation_desktop_apps VALUES('guest','app:1','编辑器','工具','" + firefox + "')");
  exec("INSERT INTO navigation_desktop_apps VALUES('guest','app:0','Alpha','工具','/no/such/alpha')");
  // Entries that collide with a built-in program or a listed browser are left out.
  exec("INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) VALUES"
       "('guest','cursor','X','https://x.example','', 'c',1),('guest','browser:a','Y','https://y.example','','c',1),"
       "('guest','e1','Site','http://site.example/a','ai\tchat  tool','写作',1)");
  const auto tools = list();
  // The order of the ids is what is tested, so they are taken from the list as it stands and not
  // sorted.
  std::vector<std::string> ids;
  for (const auto& t : tools) ids.push_back(t.id);
  // The built-in programs this platform can have, in table order, then browsers by name ignoring case,
  // then applications by name.
  std::vector<std::string> expected;
  // The expected ids come from the table itself, so a new program needs no change in this loop.
  // The web check stands first because a program's spec is read only for the others.
  for (const auto& b : desktop_programs::builtin_tools())
    if (!b.is_web() && !b.desktop_spec()->executable_names.empty()) expected.emplace_back(b.id);
#if !defined(_WIN32)
  EXPECT_EQ(expected.size(), 15u) << "the office programs and 360zip have no build here";
  for (const char* absent : {"word", "excel", "powerpoint", "360zip"}) EXPECT_FALSE(find(tools, absent)) << absent;
#endif
  for (auto id : {"browser:a", "app:0", "app:1", "e1"}) expected.emplace_back(id);
  // Without this check a list that is too short would make the range below run past its end.
  ASSERT_GE(ids.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + expected.size()), expected);
  for (const auto& b : desktop_programs::builtin_tools())
    if (b.is_web()) {
      EXPECT_FALSE(find(tools, b.id)) << b.id;
    }
  // The application app:1 has the same program path, so this browser gives way to it.
  EXPECT_FALSE(find(tools, "browser:b"));
  EXPECT_FALSE(find(tools, "browser:gone")) << "a browser whose file is gone is left out when detecting";
  const auto browsers = list(false);
  EXPECT_TRUE(find(browsers, "browser:gone")) << "the cached list does not look at files";
  // A missing file is handled differently by family: the browser above vanishes from a detecting
  // list, while an application the user added stays and is shown as missing.
  const auto* app = find(tools, "app:0");
  EXPECT_EQ(app->status, "missing_path");
  EXPECT_FALSE(app->available);
  EXPECT_TRUE(app->selected && app->custom);
  EXPECT_EQ(find(tools, "app:1")->status, "installed");
  const auto* entry = find(tools, "e1");
  // The note is split at a tab and at two spaces, and the double space gives no empty keyword.
  EXPECT_EQ(entry->keywords, (std::vector<std::string>{"ai", "chat", "tool"}));
  EXPECT_EQ(entry->status, "web");
  EXPECT_FALSE(entry->icon_host) << "http has no icon host";
  const auto* browser = find(tools, "browser:a");
  EXPECT_FALSE(browser->selected);
  EXPECT_EQ(browser->keywords, (std::vector<std::string>{"浏览器", "browser"}));
  // The default catalogue follows, all selected.
  EXPECT_GT(ids.size(), expected.size());
  // The last tool is enough to show that the default catalogue stands at the end, after the user's
  // own entry e1.
  EXPECT_TRUE(tools.back().id.starts_with("default:"));
  EXPECT_TRUE(tools.back().selected);
}

TEST(LauncherIconHost, OnlyPlainHttpsAddressesHaveOne) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  // The host comes back in lower case without path or query. A user name or a port refuses the
  // address, except 443, which is the standard port of https and so the same as none.
  const Case cases[] = {{"https://Chat.Example.com/a?b", "chat.example.com"},
                        {"http://chat.example.com/", std::nullopt},
                        {"https://user@chat.example.com/", std::nullopt},
                        {"https://user:pw@chat.example.com/", std::nullopt},
                        {"https://chat.example.com:8443/", std::nullopt},
                        {"https://chat.example.com:443/", "chat.example.com"},
                        {"not a url", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(icon_host_for_url(c.url), c.host) << c.url;
}

TEST_F(LauncherTest, RanksByLatestLaunchThenIdAndMarksFavourites) {
  // By time the guest's rows are gone (95), cursor and dumate (both 90) and wps (50), so the ranks
  // are 1, 2, 3 and 4. The vscode row would come first with 99 but belongs to an account.
  exec("INSERT OR REPLACE INTO navigation_preferences(namespace,tool_id,favorite,last_launched_at,selected) VALUES"
       "('guest','wps',0,50,1),('guest','cursor',1,90,0),('guest','dumate',0,90,0),('guest','gone',0,95,0),"
       "('account:x:1','vscode',1,99,1)");
  const auto tools = list();
  EXPECT_EQ(find(tools, "gone"), nullptr);
  EXPECT_EQ(find(tools, "cursor")->recent_rank, 2u) << "an unlisted id still takes rank 1";
  EXPECT_EQ(find(tools, "dumate")->recent_rank, 3u) << "equal times rank by id";
  EXPECT_EQ(find(tools, "wps")->recent_rank, 4u);
  EXPECT_TRUE(find(tools, "wps")->selected);
  EXPECT_TRUE(find(tools, "cursor")->favorite);
  EXPECT_FALSE(find(tools, "vscode")->favorite) << "another namespace's row";
  EXPECT_EQ(find(tools, "vscode")->recent_rank, std::nullopt);
  // The keys are compared as a list, so their order counts too. It is not alphabetical, which
  // means the answer must be a JSON type that keeps the order of insertion; the plain one sorts
  // its keys.
  const auto json = launcher_tool_json(*find(tools, "cursor"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "aliases", "keywords", "category", "kind", "available",
                                             "favorite", "recentRank", "custom", "selected", "relinkable",
                                             "status", "detectionSource", "iconHost"}));
}

// ---- The worker ----

TEST_F(LauncherTest, DetectionRunsAtMostOnceAMinuteAndNeverForTheCachedList) {
  int passes = 0;
  // The pass is replaced before the request is built, because the request takes its sources at
  // that moment.
  checks_.detection_pass = [&](desktop_programs::ToolState&) -> core::Status {
    ++passes;
    return core::fail("browser_registry_unavailable");  // a failing pass still counts and the list is built
  };
  CatalogWorkerRequest request{sources(), *account_, clock_, true};
  ASSERT_TRUE(run_tool_catalog_worker(request));
  EXPECT_EQ(passes, 0);
  // The cached list must leave the time of the last detection unset. Otherwise the first real call
  // would find a recent time and skip its pass.
  EXPECT_FALSE(**navigation_->last_tool_detection.lock());
  request.cache_only = false;
  ASSERT_TRUE(run_tool_catalog_worker(request));
  EXPECT_EQ(passes, 1);
  // The minute counts from the last pass and not from the last call: the call at 59 seconds runs
  // none and must not move the time on, so one second later a pass is due.
  clock_.advance(std::chrono::seconds(59));
  ASSERT_TRUE(run_tool_catalog_worker(request));
  EXPECT_EQ(passes, 1);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_tool_catalog_worker(request));
  EXPECT_EQ(passes, 2);
}

TEST_F(LauncherTest, AConcurrentCallBuildsFromTheCacheWithoutWaiting) {
  // One promise tells the test that the pass has begun, the other holds the pass until the test
  // lets it go. Together they fix the order of the two threads without sleeping.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  checks_.detection_pass = [&](desktop_programs::ToolState&) -> core::Status {
    // A promise can be set once. A second pass would throw here instead of going unnoticed.
    entered.set_value();
    released.wait();
    return core::ok();
  };
  CatalogWorkerRequest request{sources(), *account_, clock_, false};
  auto first = std::async(std::launch::async, [&] { return run_tool_catalog_worker(request); });
  // Without this wait the second call could come before the first one's pass and would then run
  // the pass itself.
  entered.get_future().wait();
  auto second = run_tool_catalog_worker(request);
  // This must not be an ASSERT: returning here would skip the release, and the destructor of the
  // async future would wait for the first call forever.
  EXPECT_TRUE(second) << "answered while the pass still runs";
  release.set_value();
  EXPECT_TRUE(first.get());
}

TEST_F(LauncherTest, ASignInWhileTheWorkerRunsDropsTheList) {
  // Signing in from inside the pass places the change of identity after the worker has begun and
  // before it answers. The list was then asked for by the guest and must not be given to the
  // account.
  checks_.detection_pass = [&](desktop_programs::ToolState&) -> core::Status {
    sign_in();
    return core::ok();
  };
  CatalogWorkerRequest request{sources(), *account_, clock_, false};
  auto answer = run_tool_catalog_worker(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "navigation_identity_changed");
}

TEST_F(LauncherTest, AThrowingPassIsLoggedAndAThrowingBuildAnswersTheWorkerFailure) {
  checks_.detection_pass = [](desktop_programs::ToolState&) -> core::Status {
    throw std::runtime_error("walk");
  };
  CatalogWorkerRequest request{sources(), *account_, clock_, false};
  EXPECT_TRUE(run_tool_catalog_worker(request)) << "the list is built after a pass that threw";
  // This replacement throws while the list is being built, not in the pass before it. The worker
  // must turn the exception into an error code.
  checks_.load_desktop_tool_path = [](SQLite::Database&, std::string_view)
      -> core::Result<std::optional<std::string>> { throw std::runtime_error("read"); };
  // A new request, so that it is built from the replaced check. It asks for the cached list, which
  // runs no pass, so the failure can come only from the build.
  CatalogWorkerRequest again{sources(), *account_, clock_, true};
  auto answer = run_tool_catalog_worker(again);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "tool_catalog_worker_failed");
}

TEST_F(LauncherTest, AFailedBrowserWalkKeepsTheCacheWhileMenuEntriesStillBindBuiltInPrograms) {
  const auto code = program("code");
  // The real detection used below asks for an executable file, which program() alone does not
  // give.
  std::filesystem::permissions(code, std::filesystem::perms::owner_all);
  exec("INSERT INTO detected_browser_apps VALUES('browser:old','Old','/opt/old/browser')");
  DetectionSources where;
  where.browsers = []() -> core::Result<std::vector<DetectedBrowser>> {
    return core::fail("browser_registry_unavailable");
  };
  where.menu = [&]() -> core::Result<navigation::ShortcutScan> {
    navigation::ShortcutScan scan;
    // The candidate and its program are joined by the id c1. The menu name and the file name code
    // together stand for a normal entry of Visual Studio Code.
    scan.candidates.push_back({"c1", "Visual Studio Code", false});
    scan.executables["c1"] = code;
    return scan;
  };
  // Only the pass is taken from the real detection; the other checks stay those of the fixture.
  checks_.detection_pass = desktop_detection(where).detection_pass;
  CatalogWorkerRequest request{sources(), *account_, clock_, false};
  ASSERT_TRUE(run_tool_catalog_worker(request));
  // The old row stays although no file was written at its path, since a failed search gives no
  // ground to remove anything. The menu half of the same pass still has to save its result,
  // checked on the next line.
  EXPECT_EQ(rows("SELECT id FROM detected_browser_apps"), std::vector<std::string>{"browser:old"});
  EXPECT_EQ(one("SELECT executable_path FROM desktop_tool_paths WHERE tool_id='vscode'"), code);
}

TEST_F(LauncherTest, AFailedStoreEndsTheBuildWithItsCode) {
  // Poisoning makes the next lock of the store fail, as after an exception in a thread that held
  // it. The build must stop with that code and not give a list without the stored tools.
  tools_->connection.poison_for_test();
  auto answer = build_tool_catalog(sources(), identity(), true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "tool_store_lock_failed");
}

// ---- Launching ----

TEST_F(LauncherTest, ResolvesEveryIdForm) {
  const auto chromium = program("chromium");
  const auto editor = program("editor");
  exec("INSERT INTO detected_browser_apps VALUES('browser:a','Chromium','" + chromium + "')");
  exec("INSERT INTO detected_browser_apps VALUES('browser:gone','Old','/no/such/browser')");
  exec("INSERT INTO navigation_desktop_apps VALUES('guest','app:1','编辑器','工具','" + editor + "')");
  exec("INSERT INTO navigation_desktop_apps VALUES('guest','app:2','Gone','工具','/no/such/app')");
  exec("INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) VALUES"
       "('guest','e1','Site','HTTPS://Site.Example/a','','c',1)");
  const auto defaults = navigation::builtin_navigation_defaults();
  ASSERT_TRUE(defaults && !defaults->records.empty());
  const auto& first_default = defaults->records.front().entry;
  // Detection finds nothing, so cursor resolves to its download page even on a machine where it is
  // installed.
  checks_.detect_builtin_tool_path = [](const desktop_programs::DesktopToolSpec&) {
    return std::optional<std::string>();
  };
  // The expected result is either a target or the text of an error, told apart by the type held in
  // the variant.
  struct Case {
    std::string id;
    std::variant<LaunchTarget, std::string> want;
  };
  // An id that nothing is stored for gives tool_not_found in each family. A stored program whose
  // file is gone differs: a browser answers app_not_installed, an application passes on the error
  // of its check. For e1 the scheme and the host are lower-cased. The web tool chatgpt is in the
  // built-in table but cannot be launched by that id.
  const Case cases[] = {
      {first_default.id, LaunchTarget{WebAddress{first_default.url}}},
      {"default:0000", std::string("tool_not_found")},
      {"browser:a", LaunchTarget{Executable{chromium}}},
      {"browser:gone", std::string("app_not_installed")},
      {"browser:none", std::string("tool_not_found")},
      {"app:1", LaunchTarget{Executable{editor}}},
      {"app:2", std::string("desktop_missing_executable")},
      {"app:none", std::string("tool_not_found")},
      {"cursor",
       LaunchTarget{WebAddress{std::string(*desktop_programs::builtin_tool_download_page("cursor"))}}},
      {"e1", LaunchTarget{WebAddress{"https://site.example/a"}}},
      {"chatgpt", std::string("tool_not_found")},
  };
  // The targets are resolved without launch_request(), so the changed checks have to be copied
  // here.
  desktop_->checks = checks_;
  for (const auto& c : cases) {
    auto got = resolve_launch_target(launch_sources(), identity(), c.id);
    if (const auto* target = std::get_if<LaunchTarget>(&c.want)) {
      ASSERT_TRUE(got) << c.id << " " << got.error().text();
      EXPECT_EQ(*got, *target) << c.id;
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().text(), std::get<std::string>(c.want)) << c.id;
    }
  }
  // Signed in but without a user id: the account is not verified yet. Even a built-in default id
  // is refused then, because it is not known whose catalogue applies.
  auto pending = identity();
  pending.signed_in = true;
  pending.user_id.reset();
  EXPECT_EQ(resolve_launch_target(launch_sources(), pending, first_default.id).error().text(),
            "navigation_account_unverified");
  auto signed_in = identity();
  signed_in.signed_in = true;
  signed_in.user_id = 7;
  EXPECT_EQ(resolve_launch_target(launch_sources(), signed_in, "chatgpt").error().text(), "tool_not_found")
      << "a signed-in namespace's entries are UUIDs";
}

TEST_F(LauncherTest, AMissingBuiltInOpensItsDownloadPageAndCountsAsALaunch) {
  // No path is stored and the fixture's checks detect nothing, so the launch falls back to the web
  // page. It still has to record the success, hide the workbench and store the time.
  ASSERT_TRUE(launch_tool(launch_request(), "cursor", false));
  EXPECT_EQ(opener_.opened(),
            (std::vector<std::string>{"open_url " +
                                      std::string(*desktop_programs::builtin_tool_download_page("cursor"))}));
  EXPECT_EQ(events_, (std::vector<bool>{true}));
  EXPECT_EQ(hidden_, 1);
  // The clock is not advanced in this test, so the stored time must equal the clock's present one
  // exactly.
  EXPECT_EQ(one("SELECT last_launched_at FROM navigation_preferences WHERE namespace='guest' AND tool_id='cursor'"),
            std::to_string(clock_.now_unix_ms()));
}

TEST_F(LauncherTest, MarketLaunchesWriteNoRecencyAndFailuresAreLedgered) {
  {
    // The braces end the lock on the market entries before the launch, which has to look up m1
    // among them.
    auto entries = navigation_->market_entries.lock();
    auto entry = std::make_shared<navigation::MarketEntry>();
    entry->id = "m1";
    entry->url = "https://Market.Example/x";
    (**entries)["m1"] = entry;
  }
  ASSERT_TRUE(launch_tool(launch_request(), "m1", true));
  EXPECT_EQ(opener_.opened().back(), "open_url https://market.example/x");
  // A market entry is not one of the user's tools, so its launch must leave no preference row
  // behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_preferences WHERE tool_id='m1'"), "0");
  EXPECT_EQ(hidden_, 1) << "the workbench still hides";

  EXPECT_EQ(launch_tool(launch_request(), "m2", true).error().text(), "tool_not_found");
  opener_.failures().fail("open_url", "no handler");
  EXPECT_EQ(launch_tool(launch_request(), "m1", true).error().text(), "web_launch_failed:no handler");
  // The records are the good launch, the unknown m2 and the m1 that the opener refused. The
  // workbench was hidden for the first alone, so the count stays at 1 and the user still sees the
  // launcher after a failure.
  EXPECT_EQ(events_, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(hidden_, 1);

  // An identity that cannot be read is answered before any ledger record.
  account_->store().poison_for_test();
  EXPECT_EQ(launch_tool(launch_request(), "m1", true).error().text(), "client_account_store_lock_failed");
  EXPECT_EQ(events_.size(), 3u);
}

TEST(LauncherWindows, PicksTheForegroundOrVisibleMainWindowOfTheProgram) {
  // Makes a window that passes the filter unless the case says otherwise: it belongs to /bin/sh,
  // has pid 10 and is no tool window. Each case then differs in the one property it is about.
  auto w = [](std::uint64_t id, std::int32_t width, std::int32_t height, bool visible, bool foreground,
              bool tool = false, std::string exe = "/bin/sh", std::uint32_t pid = 10) {
    ProgramWindow out;
    out.id = id;
    out.pid = pid;
    out.executable = std::move(exe);
    out.restored_width = width;
    out.restored_height = height;
    out.visible = visible;
    out.foreground = foreground;
    out.tool_or_owned = tool;
    return out;
  };
  const auto key = *executable_match_key("/bin/sh");
  struct Case {
    std::string what;
    std::vector<ProgramWindow> windows;
    std::optional<std::uint64_t> chosen;
  };
  // The first five cases hold a single window that must be dropped. The next four rank those that
  // remain: foreground first, then visible, then the larger restored size, and on a tie the one
  // listed earlier. Pid 100 is the last argument of the call below and marks the launcher's own
  // windows.
  const std::vector<Case> cases = {
      {"too narrow", {w(1, 119, 500, true, true)}, std::nullopt},
      {"too low", {w(1, 500, 79, true, true)}, std::nullopt},
      {"tool window", {w(1, 800, 600, true, true, true)}, std::nullopt},
      {"our own", {w(1, 800, 600, true, true, false, "/bin/sh", 100)}, std::nullopt},
      {"another program", {w(1, 800, 600, true, true, false, "/bin/true")}, std::nullopt},
      {"visible beats larger hidden", {w(1, 2000, 2000, false, false), w(2, 300, 200, true, false)}, 2},
      {"foreground beats visible", {w(1, 900, 900, true, false), w(2, 300, 200, true, true)}, 2},
      {"minimised counts by restored size", {w(1, 300, 300, false, false), w(2, 400, 400, false, false)}, 2},
      {"first of equals stays", {w(1, 300, 300, true, false), w(2, 300, 300, true, false)}, 1},
  };
  for (const auto& c : cases) {
    auto best = best_app_window(c.windows, key, {}, 100);
    EXPECT_EQ(best ? std::optional(best->id) : std::nullopt, c.chosen) << c.what;
  }
  // A script runs as its interpreter: the windows of the session it was started in are its own.
  auto script = w(5, 800, 600, true, false, false, "/usr/bin/python3");
  // Its executable is the interpreter and so does not match the key. The session number alone ties
  // the window to the program: 4242 is found, 77 is not.
  script.session = 4242;
  EXPECT_EQ(best_app_window({script}, key, {4242}, 100)->id, 5u);
  EXPECT_FALSE(best_app_window({script}, key, {77}, 100));
}

TEST_F(LauncherTest, BringsARunningProgramForwardElseStartsIt) {
  const auto path = program("mousepad");
  // The window must have the path of the program, a pid other than the launcher's and a size above
  // the minimum, or it would be passed over and the program started again.
  ProgramWindow running;
  running.id = 9;
  running.pid = 55;
  running.executable = path;
  running.restored_width = running.restored_height = 400;
  windows_->windows = {running};
  // Bringing the window forward must not start a second copy, so the list of started programs
  // stays empty.
  ASSERT_TRUE(launch_desktop_app(*desktop_, path));
  EXPECT_EQ(windows_->activated, (std::vector<std::uint64_t>{9}));
  EXPECT_TRUE(starter_->started.empty());
  // Refused focus: the window asks for attention and the launch still succeeds.
  windows_->grant_activation = false;
  ASSERT_TRUE(launch_desktop_app(*desktop_, path));
  EXPECT_EQ(windows_->flagged, (std::vector<std::uint64_t>{9}));
  // With no window left, the same call has to start the program.
  windows_->windows.clear();
  ASSERT_TRUE(launch_desktop_app(*desktop_, path));
  EXPECT_EQ(starter_->started, (std::vector<std::string>{path}));
  // A removed file: no window search, and the start fails.
  std::filesystem::remove(path);
  // The matching window is back but the file is gone. The number of activations stays at the two
  // from above, which shows that the window was not tried before the start failed.
  windows_->windows = {running};
  starter_->succeed = false;
  EXPECT_EQ(launch_desktop_app(*desktop_, path).error().text(), "app_launch_failed");
  EXPECT_EQ(windows_->activated.size(), 2u);
}

// A program reached through links, checked, stored and started as the real checks answer: a link by the
// file's own name as that file, one by another name (how snap installs its programs) as itself.
TEST_F(LauncherTest, ALinkedProgramStartsByTheNameItWasLinkedBy) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(database()).parent_path();
  const auto real = program("snap");
  // The real checks are used in this test and ask for an executable file.
  fs::permissions(real, fs::perms::owner_all);
  fs::create_directories(folder / "snap-bin");
  fs::create_directories(folder / "bin");
  // Two links of different names lead to the same file. Resolving them would turn both into snap
  // and lose which program was meant, so they must be started by the link's own path.
  fs::create_symlink(real, folder / "snap-bin" / "editor");
  fs::create_symlink(real, folder / "snap-bin" / "viewer");
  fs::create_symlink(real, folder / "bin" / "snap");
  // Replaces the fixture's simple checks, which return a path unchanged, with the real ones, which
  // bring it into its stored form.
  checks_ = desktop_detection({});
  struct Case {
    std::string id;
    std::string stored;
    std::string started;
  };
  // The second path contains a "." folder that has to be removed without following the link. The
  // third link has the same name as its file, so there the real file is the expected result.
  const Case cases[] = {
      {"app:1", (folder / "snap-bin" / "editor").string(), (folder / "snap-bin" / "editor").string()},
      {"app:2", (folder / "snap-bin" / "." / "viewer").string(), (folder / "snap-bin" / "viewer").string()},
      {"app:3", (folder / "bin" / "snap").string(), real},
  };
  for (const auto& c : cases) {
    exec("INSERT INTO navigation_desktop_apps VALUES('guest','" + c.id + "','" + c.id + "','工具','" + c.stored +
         "')");
    auto target = resolve_launch_target(launch_sources(), identity(), c.id);
    ASSERT_TRUE(target) << c.id << " " << target.error().text();
    EXPECT_EQ(*target, LaunchTarget{Executable{c.started}}) << c.id;
    // The fake starter adds to its list, so it is emptied before each case is compared.
    starter_->started.clear();
    ASSERT_TRUE(launch_tool(launch_request(), c.id, false)) << c.id;
    EXPECT_EQ(starter_->started, std::vector<std::string>{c.started}) << c.id;
  }
}

// Relinking a built-in program through the command as the workbench calls it, with the start-up's own
// dialog (the desktop's open dialog, here in memory) and checks: what the dialog is asked, what a cancel,
// a refused file and an accepted one leave in desktop_tool_paths.
TEST_F(LauncherTest, RelinkingAsksForTheProgramOverTheWorkbenchAndKeepsTheOldPathOnARefusal) {
  namespace fs = std::filesystem;
  platform::fake::FakePlatform desktop;
  // Work posted to the UI thread runs at once on this thread, since the test has no message loop
  // that would run it later and the command waits for the dialog's answer.
  desktop.ui->run_posts_at_once = true;
  shell::AppServices services;
  services.platform = desktop.platform();
  shell::AppContext app(std::move(services));
  // The command is given only the context and the invocation, so the stores it needs have to be
  // registered here first.
  app.manage(tools_);
  app.manage(navigation_);
  app.manage(account_);
  shell::StartupHooks hooks;
  add_launcher_startup_step(hooks, windows_, starter_);
  shell::StartupScope scope{.app = app, .arguments = {}};
  // The start-up step is called by hand, as no start-up runs in the test. It supplies the real
  // checks and the dialog, and must run before the command is called.
  ASSERT_TRUE(hooks.steps.at(shell::StartupStep::kRegisterToolState)(scope));
  shell::CommandRegistry registry;
  ASSERT_TRUE(register_tool_commands(registry));
  const auto* relink = registry.find("relink_desktop_tool");
  ASSERT_TRUE(relink);
  // Folds the two kinds of answer into one text: "true" or "false" for a result, the error code
  // for a failure.
  auto call = [&](const std::string& id) {
    shell::Invocation invocation;
    invocation.command = "relink_desktop_tool";
    invocation.window_label = "launcher";
    invocation.body = nlohmann::json{{"toolId", id}};
    auto answer = (*relink)(app, invocation);
    return answer ? answer->dump() : answer.error();
  };
  // Reads the stored path from the file, past the command, and gives "none" for a missing row so
  // that it can be told from a stored path.
  auto saved = [&] {
    auto db = file();
    SQLite::Statement query(db, "SELECT executable_path FROM desktop_tool_paths WHERE tool_id='vscode'");
    return query.executeStep() ? query.getColumn(0).getString() : std::string("none");
  };
  const fs::path folder = fs::path(database()).parent_path() / "picked";
  // The file name decides the match: code is accepted for vscode, while cursor is a valid program
  // but the wrong one.
  const auto code = desktop_programs::test::write_program(folder / "code").string();
  const auto other = desktop_programs::test::write_program(folder / "cursor").string();

  // Before any dialog: an unknown id, a web tool, a workbench that is not there.
  EXPECT_EQ(call("no-such-tool"), "tool_not_found");
  EXPECT_EQ(call("chatgpt"), "tool_not_relinkable");
  EXPECT_EQ(call("vscode"), "workbench_window_missing");
  // The three refusals must come before the user is asked anything, so no dialog has been opened
  // by now.
  EXPECT_TRUE(desktop.save_dialog->open_requests().empty());

  // The window has the label that the invocation names. From here on the same call gets as far as
  // the dialog.
  ASSERT_TRUE(desktop.windows->create_window({.label = "launcher", .title = "工具"}));
  // No answer has been set for the dialog, which counts as a cancel. That is a result of false and
  // not an error, and nothing is stored.
  EXPECT_EQ(call("vscode"), "false") << "cancelled";
  ASSERT_EQ(desktop.save_dialog->open_requests().size(), 1u);
  const auto asked = desktop.save_dialog->open_requests().front();
  EXPECT_EQ(asked.title, "选择 Visual Studio Code 可执行文件");
  EXPECT_EQ(asked.parent_label, "launcher");
  EXPECT_FALSE(asked.program_filter.empty());
  EXPECT_EQ(saved(), "none");

  desktop.save_dialog->answer_open_with(platform::OpenFileChoice{fs::path(code)});
  EXPECT_EQ(call("vscode"), "true");
  EXPECT_EQ(saved(), code);
  desktop.save_dialog->answer_open_with(platform::OpenFileChoice{fs::path(other)});
  EXPECT_EQ(call("vscode"), "app_path_mismatch");
  EXPECT_EQ(saved(), code) << "the old path stays";
  // A choice without a path is not a cancel: something was picked that has no file path. It has to
  // answer an error, and the accepted path must survive it.
  desktop.save_dialog->answer_open_with(platform::OpenFileChoice{std::nullopt});
  EXPECT_EQ(call("vscode"), "invalid_app_path");
  EXPECT_EQ(saved(), code);
}

// Every id form the tool list gives, through the icon command's own resolver and the real stores: a tool's
// icon is that of what launching it would open or start, else of the market entry last delivered.
TEST_F(LauncherTest, AToolsIconIsThatOfWhatItsLaunchWouldOpenElseOfItsMarketEntry) {
  // The four programs are made as files, so a case without an executable icon fails for its stored
  // path and not for a missing test file.
  const auto chromium = program("chromium");
  const auto editor = program("editor");
  const auto code = program("code");
  const auto detected = program("cursor");
  exec("INSERT INTO detected_browser_apps VALUES('browser:a','Chromium','" + chromium + "')");
  exec("INSERT INTO detected_browser_apps VALUES('browser:gone','Old','/no/such/browser')");
  exec("INSERT INTO navigation_desktop_apps VALUES('guest','app:1','编辑器','工具','" + editor + "')");
  exec("INSERT INTO navigation_desktop_apps VALUES('guest','app:2','Gone','工具','/no/such/app')");
  exec("INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) VALUES"
       "('guest','e1','Site','HTTPS://WWW.Site.Example/a/','','c',1)");
  // A saved path that is not the tool's program is passed over, as a launch passes it over.
  exec("INSERT INTO desktop_tool_paths(tool_id,executable_path,updated_at) VALUES('vscode','" + code +
       "',1),('windsurf','" + editor + "',1)");
  // The market entry exists only in memory, as after a delivery of the market page, and its id is
  // in none of the other stores.
  ASSERT_TRUE(navigation::remember_market_entries(
      *navigation_, {{{"m1", "市场站", "HTTPS://WWW.Market.Example/x?q=1", "", "市场"}, 1, std::nullopt, std::nullopt}}));
  // The real rule is narrowed to the first file name of the spec. So code fits vscode, while the
  // path stored for windsurf ends in editor and does not.
  checks_.tool_executable_matches = [](const std::string& path,
                                       const desktop_programs::DesktopToolSpec& spec) {
    return std::filesystem::path(path).filename() == spec.executable_names.front();
  };
  // Detection finds cursor and nothing else, which leaves windsurf and trae without a program and
  // sends both to their download pages.
  checks_.detect_builtin_tool_path = [detected](const desktop_programs::DesktopToolSpec& spec) {
    return spec.executable_names.front() == std::string_view("cursor") ? std::optional<std::string>(detected)
                                                                       : std::nullopt;
  };
  desktop_->checks = checks_;
  shell::AppContext app;
  app.manage(tools_);
  app.manage(navigation_);
  app.manage(account_);
  // The resolver takes the checks from this state through the context, so they were copied into it
  // above.
  app.manage(desktop_);
  const auto defaults = navigation::builtin_navigation_defaults();
  ASSERT_TRUE(defaults && !defaults->records.empty());
  const auto& first_default = defaults->records.front().entry;
  const auto page = [](std::string_view id) {
    return std::string(*desktop_programs::builtin_tool_download_page(id));
  };

  using Want = std::optional<IconTarget>;
  struct Case {
    std::string id;
    Want want;
  };
  const Case cases[] = {
      {first_default.id, WebIconTarget{first_default.url}},
      {"default:" + std::string(64, '0'), std::nullopt},
      {"e1", WebIconTarget{"https://site.example/a"}},
      {"vscode", ExecutableIconTarget{code}},
      {"cursor", ExecutableIconTarget{detected}},
      {"windsurf", WebIconTarget{page("windsurf")}},
      {"trae", WebIconTarget{page("trae")}},
      {"browser:a", ExecutableIconTarget{chromium}},
      {"browser:gone", std::nullopt},
      {"app:1", ExecutableIconTarget{editor}},
      {"app:2", std::nullopt},
      {"m1", WebIconTarget{"https://market.example/x?q=1"}},
      {"chatgpt", std::nullopt},
      {"no-such-tool", std::nullopt},
  };
  // Turns target, null and error into different texts, so that one comparison covers them and a
  // failure prints readably. An error must not pass for null.
  auto shown = [](const core::Result<Want>& got) -> std::string {
    if (!got) return "error " + got.error().text();
    if (!*got) return "null";
    if (const auto* web = std::get_if<WebIconTarget>(&**got)) return "web " + web->address;
    return "program " + std::get<ExecutableIconTarget>(**got).executable.string();
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(resolve_icon_target(app, identity(), c.id)), shown(c.want)) << c.id;

  // An account not yet verified has no default catalogue to ask: its default ids answer null.
  auto pending = identity();
  pending.signed_in = true;
  pending.user_id.reset();
  EXPECT_EQ(shown(resolve_icon_target(app, pending, first_default.id)), "null");
}

// ---- Preferences ----

TEST_F(LauncherTest, AFirstFavouriteIsUnselectedAndKeepsLaterSelection) {
  auto request = preference_request();
  // Without a generation the call is not tied to an earlier identity. Below, the current
  // generation is accepted and one higher is refused as a changed identity.
  ASSERT_TRUE(set_tool_favorite(request, "chatgpt", true, std::nullopt)) << "a web built-in is accepted";
  EXPECT_EQ(one("SELECT favorite,selected,last_launched_at FROM navigation_preferences WHERE tool_id='chatgpt'"),
            "1|0|NULL");
  ASSERT_TRUE(set_tool_selected(request, "chatgpt", true));
  // Taking the favourite away must keep the row, because it now holds a selection too: the flags
  // end as 0 and 1.
  ASSERT_TRUE(set_tool_favorite(request, "chatgpt", false, identity().generation));
  EXPECT_EQ(one("SELECT favorite,selected FROM navigation_preferences WHERE tool_id='chatgpt'"), "0|1");
  EXPECT_EQ(set_tool_favorite(request, "chatgpt", true, identity().generation + 1).error().text(),
            "navigation_identity_changed");
  EXPECT_EQ(set_tool_favorite(request, "nothing", true, std::nullopt).error().text(), "tool_not_found");
  // Only tools that can be chosen for the workbench may be selected. An entry's id is refused with
  // a code of its own, not as an unknown tool.
  EXPECT_EQ(set_tool_selected(request, "e-entry", true).error().text(), "tool_selection_not_allowed");
}

TEST_F(LauncherTest, SelectionIsAnnouncedToTheWorkbenchAndAFailedEmitStillSucceeds) {
  // The choice is stored before it is announced, so a failing emit must not turn the call into an
  // error.
  emit_fails_ = true;
  ASSERT_TRUE(set_tool_selected(preference_request(), "cursor", true));
  ASSERT_EQ(emitted_.size(), 1u);
  // Both sides are the JSON type that sorts its keys, so the texts can be compared whatever order
  // the payload is written in.
  const nlohmann::json payload{
      {"toolId", "cursor"}, {"selected", true}, {"namespace", "guest"}, {"generation", identity().generation}};
  EXPECT_EQ(emitted_[0], "launcher-tools-selection-changed " + payload.dump());
  EXPECT_TRUE(find(list(), "cursor")->selected);
}

TEST_F(LauncherTest, GuestOnboardingNeedsThreeToolsAndShowsInTheList) {
  auto request = preference_request();
  // Repeats count once: three times cursor is one tool. The later list of four ids with word twice
  // holds three and is accepted.
  EXPECT_EQ(complete_launcher_onboarding(request, {"cursor", "cursor", "cursor"}).error().text(),
            "at_least_three_tools_required");
  // One unknown id refuses the whole choice, and the state read next shows that onboarding is
  // still open.
  EXPECT_EQ(complete_launcher_onboarding(request, {"cursor", "word", "nope"}).error().text(), "tool_not_found");
  EXPECT_FALSE(get_launcher_onboarding_state(request)->completed);
  ASSERT_TRUE(complete_launcher_onboarding(request, {"cursor", "word", "excel", "word"}));
  const auto state = *get_launcher_onboarding_state(request);
  EXPECT_TRUE(state.completed);
  // The ids come back sorted and without the repeat, not in the order they were given.
  EXPECT_EQ(state.selected_tool_ids, (std::vector<std::string>{"cursor", "excel", "word"}));
  const auto tools = list();
  EXPECT_TRUE(find(tools, "cursor")->selected) << "the list sees the guest's choice";
  EXPECT_FALSE(find(tools, "vscode")->selected);
}

TEST_F(LauncherTest, AFailingRowLeavesTheEarlierChoiceWhole) {
  struct Case {
    bool signed_in;
    std::string code;
  };
  // The guest comes first, since the sign-in stays in force for the rest of the test. The two
  // kinds of identity answer different error codes for the same failure.
  for (const auto& c : {Case{false, "storage_error"}, Case{true, "navigation_storage_failed"}}) {
    if (c.signed_in) sign_in();
    // Read after the sign-in, so that the rows checked below are those of the current identity.
    const auto ns = identity().namespace_name;
    auto request = preference_request();
    // The trigger of the guest's turn would still be there in the second turn and could refuse the
    // first choice, which has to succeed.
    exec("DROP TRIGGER IF EXISTS refuse");
    ASSERT_TRUE(complete_launcher_onboarding(request, {"cursor", "word", "excel"}));
    // The second onboarding id in the walk's order fails.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON navigation_preferences WHEN NEW.tool_id='claude' "
         "BEGIN SELECT RAISE(ABORT,'no'); END");
    EXPECT_EQ(complete_launcher_onboarding(request, {"vscode", "claude", "kimi"}).error().text(), c.code);
    // A row before the failing one was already changed. That the old three tools are still the
    // selected ones shows that the change was taken back as a whole and not cut off midway.
    EXPECT_EQ(rows("SELECT tool_id FROM navigation_preferences WHERE namespace='" + ns +
                   "' AND selected=1 ORDER BY tool_id"),
              (std::vector<std::string>{"cursor", "excel", "word"}))
        << c.signed_in;
    if (!c.signed_in) {
      // A guest's choice is also kept in a second table, which must be rolled back together with
      // the first.
      EXPECT_EQ(rows("SELECT tool_id FROM tool_preferences ORDER BY tool_id"),
                (std::vector<std::string>{"cursor", "excel", "word"}));
    }
  }
}

TEST_F(LauncherTest, ASignedInUserMayChooseNoTools) {
  sign_in();
  auto request = preference_request();
  // For an account onboarding counts as completed from the start, so the minimum of three tools
  // that binds a guest does not apply to the empty choice below.
  EXPECT_TRUE(get_launcher_onboarding_state(request)->completed);
  ASSERT_TRUE(complete_launcher_onboarding(request, {}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_preferences WHERE namespace LIKE 'account:%' AND selected=1"), "0");
  // A tool not chosen is stored with selected at 0 and not left out, so 27 rows exist although
  // none is selected.
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_preferences WHERE namespace LIKE 'account:%'"), "27");
}

}  // namespace
}  // namespace tavolet::tools
