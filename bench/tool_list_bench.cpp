// "list_tools" on a guest namespace with 1000 catalogue entries, 100 desktop applications and 128 detected
// browsers (every program a real file), once from the cache and once detecting: the built-in programs
// looked for on this desktop and every browser's file checked. The machine-wide pass (at most once a
// minute) would replace the 128 browsers with this desktop's own, so it is left out here; both beside the
// bare SELECTs of the same rows in the same run.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fstream>
#include <memory>

#include "account/client_account_state.h"
#include "core/clock.h"
#include "desktop_programs/tool_state.h"
#include "navigation/store.h"
#include "platform/fake/fake_credential_protection.h"
#include "support/temp_dir.h"
#include "tools/desktop_checks.h"
#include "tools/tool_catalog.h"

namespace {

using namespace tavolet;

// Holds the database, the program files and the open stores for the benchmarks. folder is declared
// first and so destroyed last, after the stores that use the database in it. A failed setup leaves
// a text in error and the store pointers null, so users must check error before touching them.
struct Desk {
  test_support::TempDir folder;
  std::shared_ptr<account::ClientAccountState> account;
  std::shared_ptr<desktop_programs::ToolState> tools;
  std::shared_ptr<navigation::NavigationState> navigation;
  tools::DesktopToolChecks checks = tools::desktop_detection();
  std::string error;

  Desk() {
    // Replaced by a pass that does nothing and reports success, which leaves the inserted browser
    // rows as they are.
    checks.detection_pass = [](desktop_programs::ToolState&) -> core::Status { return core::ok(); };
    const auto database = folder.path() / "launcher.sqlite3";
    account::ClientAccountOptions options;
    options.service_origin = std::string();  // unconfigured: the guest namespace
    options.credentials = std::make_shared<platform::fake::FakeCredentialProtection>();
    // The stores are opened before the direct inserts: the folder is new, and the connection below
    // neither creates the database file nor any table.
    auto state = account::init_client_account_state(database, options);
    auto launcher = desktop_programs::open_launcher_store(database);
    auto store = navigation::open_navigation_store(database);
    if (!state || !launcher || !store) {
      error = "the stores did not open";
      return;
    }
    account = *state;
    tools = *launcher;
    navigation = *store;
    const auto bin = folder.path() / "bin";
    std::filesystem::create_directories(bin);
    // Creates the file and makes it executable for its owner, so each stored path leads to a real
    // program file.
    auto program = [&](const std::string& name) {
      const auto path = bin / name;
      std::ofstream(path) << "#!/bin/sh\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      return path.string();
    };
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    // One transaction covers all 1428 inserts (1000 + 100 + 128 + 200); otherwise each would be
    // committed on its own, which is far slower. Leaving the scope without commit would roll
    // everything back.
    SQLite::Transaction transaction(db);
    SQLite::Statement entry(db,
                            "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) "
                            "VALUES('guest',?,?,?,?,?,1)");
    for (int i = 0; i < 1000; ++i) {
      entry.bind(1, "custom:" + std::to_string(i));
      entry.bind(2, "站点 " + std::to_string(i));
      entry.bind(3, "https://site" + std::to_string(i) + ".example.com/");
      entry.bind(4, std::string("写作 翻译 对话"));
      // Spreads the entries over 12 categories: entry 13 falls into number 1, as entry 1 does.
      entry.bind(5, "分类" + std::to_string(i % 12));
      entry.exec();
      // A statement that has been stepped must be reset before SQLite accepts new bindings. The
      // other loops follow the same pattern.
      entry.reset();
    }
    // No columns are named, so the values must follow the table's own column order and count:
    // namespace, id, name, category, path. A change to that table has to be matched here.
    SQLite::Statement app(db, "INSERT INTO navigation_desktop_apps VALUES('guest',?,?,'工具',?)");
    for (int i = 0; i < 100; ++i) {
      app.bind(1, "app:" + std::to_string(i));
      app.bind(2, "程序 " + std::to_string(i));
      app.bind(3, program("app" + std::to_string(i)));
      app.exec();
      app.reset();
    }
    SQLite::Statement browser(db, "INSERT INTO detected_browser_apps VALUES(?,?,?)");
    for (int i = 0; i < 128; ++i) {
      browser.bind(1, "browser:" + std::to_string(i));
      browser.bind(2, "Browser " + std::to_string(i));
      browser.bind(3, program("browser" + std::to_string(i)));
      browser.exec();
      browser.reset();
    }
    SQLite::Statement preference(db,
                                 "INSERT OR REPLACE INTO navigation_preferences(namespace,tool_id,favorite,"
                                 "last_launched_at,selected) VALUES('guest',?,?,?,1)");
    // Ids go in steps of five, from custom:0 to custom:995, so each preference belongs to an
    // existing entry. Every seventh one is a favourite, 29 in all, and the launch times differ by
    // one so that no two are equal.
    for (int i = 0; i < 200; ++i) {
      preference.bind(1, "custom:" + std::to_string(i * 5));
      preference.bind(2, i % 7 == 0 ? 1 : 0);
      preference.bind(3, static_cast<std::int64_t>(1'700'000'000'000 + i));
      preference.exec();
      preference.reset();
    }
    transaction.commit();
  }
};

// Built on first use and then shared, so the inserts happen once and outside the timed loops.
Desk& desk() {
  static Desk d;
  return d;
}

// Common body of the cached and the detecting benchmark, which differ only in cache_only. The desk
// is the same for both, so their times compare the same stored data.
void list_tools(benchmark::State& state, bool cache_only) {
  auto& d = desk();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  tools::CatalogWorkerRequest request{{*d.tools, *d.navigation, d.checks, d.account->origin_text()},
                                      *d.account,
                                      core::system_clock(),
                                      cache_only};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = tools::run_tool_catalog_worker(request);
    if (!list) {
      state.SkipWithError(list.error().text().c_str());
      return;
    }
    // Kept from the last iteration and reported as a counter, which shows how many tools the
    // measured list held.
    rows = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ListToolsCached(benchmark::State& state) { list_tools(state, true); }
void BM_ListToolsDetecting(benchmark::State& state) { list_tools(state, false); }

// The same rows read with plain statements and nothing built from them.
void BM_BareSelectsOfTheSameRows(benchmark::State& state) {
  auto& d = desk();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  // A separate read-only connection, opened before the loop so that opening is not timed and
  // nothing can be written through it.
  SQLite::Database db((d.folder.path() / "launcher.sqlite3").string(), SQLite::OPEN_READONLY);
  const char* statements[] = {
      "SELECT id,name,url,note,cat FROM navigation_entries WHERE namespace='guest'",
      "SELECT id,name,category,executable_path FROM navigation_desktop_apps WHERE namespace='guest'",
      "SELECT id,name,executable_path FROM detected_browser_apps",
      "SELECT tool_id,favorite,last_launched_at,selected FROM navigation_preferences WHERE namespace='guest'",
  };
  for (auto _ : state) {
    std::size_t rows = 0;
    for (const auto* sql : statements) {
      // Prepared inside the loop, so compiling the SQL is part of the time, as well as stepping
      // through the rows.
      SQLite::Statement query(db, sql);
      while (query.executeStep()) {
        benchmark::DoNotOptimize(query.getColumn(0).getText());
        ++rows;
      }
    }
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_ListToolsCached)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListToolsDetecting)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSelectsOfTheSameRows)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
