// The catalogue's paths against the fake makers' service over HTTPS and a real SQLite file, each beside its
// reference in the same run: the account path of get_navigation_snapshot on 10000 entries (100 pages,
// checked, stored in one transaction) beside the same 100 page requests through send_navigation_request
// alone; and a guest import of 500 entries (ledger, duplicate lookups, categories, receipt) beside 500 plain
// inserts in one transaction.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/client_account_state.h"
#include "account/navigation_channel.h"
#include "core/uuid.h"
#include "desktop_programs/tool_state.h"
#include "navigation/guest_mutations.h"
#include "navigation/remote.h"
#include "navigation/snapshot_command.h"
#include "navigation/store.h"
#include "platform/fake/fake_credential_protection.h"
#include "settings/credential.h"
#include "shell/recording_event_sink.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"

namespace {

using namespace tavolet;
using nlohmann::json;

// Times an account snapshot and a guest import, each next to a bare version that moves the same
// data without the surrounding work. All four benchmarks build their own Desk, which either
// becomes a signed-in account, by writing the session row directly, or stops early and stays a
// guest. A failed setup leaves a text in error and perhaps null pointers, so error is read first.
// The account pair talks to the fake service, while the guest pair holds the local store's lock
// throughout and calls clear_guest() before each timed round.
struct Desk {
  test_support::TempDir folder;
  std::unique_ptr<test_support::FakeMakersService> service;
  std::shared_ptr<account::ClientAccountState> account;
  std::shared_ptr<navigation::NavigationState> navigation;
  shell::RecordingEventSink events;
  std::string error;

  // signed_in: a verified account whose catalogue holds `entries`; else a guest.
  Desk(bool signed_in, std::size_t entries) {
    std::filesystem::create_directories(folder.path() / "pki");
    service = test_support::FakeMakersService::start(folder.path() / "pki");
    if (!service) {
      error = "the fake service did not start";
      return;
    }
    const auto database = folder.path() / "launcher.sqlite3";
    auto credentials = std::make_shared<platform::fake::FakeCredentialProtection>();
    account::ClientAccountOptions options;
    options.service_origin = service->origin();
    options.credentials = credentials;
    options.ca_file = service->ca_file();
    auto state = account::init_client_account_state(database, options);
    auto tools = desktop_programs::open_launcher_store(database);
    auto store = navigation::open_navigation_store(database);
    if (!state || !tools || !store) {
      error = "the stores did not open";
      return;
    }
    account = *state;
    navigation = *store;
    // A guest needs only the opened stores, so no user, catalogue or session is created and error
    // stays empty.
    if (!signed_in) return;
    const auto user = service->add_account({0, "lin", "secret-pass", "lin", std::nullopt});
    // The catalogue is placed in the service directly, so no upload is needed before the first
    // snapshot.
    service->catalogue().set_account(user, test_support::FakeNavigationCatalogue::numbered(entries, "cloud"));
    const auto token = service->issue_token(user);
    const auto origin = account->origin_text();
    // The origin goes into the purpose the token is protected under and into the row below. A
    // different text in either place would keep the stored token from being opened.
    auto blob = settings::protect_credential(
        *credentials, std::string(account::kSessionPurposePrefix) + origin,
        std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    // Held until the constructor returns, so the store is free again by the time a benchmark asks
    // for the snapshot.
    auto held = account->store().lock();
    if (!blob || !held) {
      error = "no session";
      return;
    }
    SQLite::Statement insert(***held,
                             "INSERT INTO client_account_session (id, origin, token_ciphertext, user_id) "
                             "VALUES (1, ?, ?, ?)");
    insert.bind(1, origin);
    // The length is passed because the ciphertext is raw bytes and may contain zeros.
    insert.bind(2, blob->data(), static_cast<int>(blob->size()));
    insert.bind(3, user);
    insert.exec();
  }
};

void BM_AccountSnapshotOf10000Entries(benchmark::State& state) {
  Desk desk(true, 10000);
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  for (auto _ : state) {
    auto snapshot = navigation::get_navigation_snapshot("launcher", *desk.navigation, *desk.account, desk.events, false);
    // A snapshot with fewer than 10000 records ends the benchmark, so a partial answer cannot
    // lower the figure.
    if (!snapshot || snapshot->page.records.size() != 10000) return state.SkipWithError("the snapshot failed");
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
// Real time counts the waiting for the service's answers, which is a large part of this path and
// absent from the thread's CPU time.
BENCHMARK(BM_AccountSnapshotOf10000Entries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The reference: the same 100 page requests, each only sent and parsed.
void BM_Same100PagesThroughTheChannelAlone(benchmark::State& state) {
  Desk desk(true, 10000);
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  auto identity = account::current_account_identity(*desk.account);
  if (!identity) return state.SkipWithError("no identity");
  for (auto _ : state) {
    // Pages are numbered from 1 and hold 100 entries each, so page 100 ends with entry 10000. They
    // are fetched one after another.
    for (std::uint32_t page = 1; page <= 100; ++page) {
      // A page request has no body, hence the nullopt. The parsed reply is dropped at once, with
      // nothing kept or stored.
      auto reply = account::send_navigation_request(*desk.account, *identity, account::nav::AccountPage{page},
                                                    std::nullopt, navigation::map_navigation_service_error);
      if (!reply) return state.SkipWithError("a page failed");
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Same100PagesThroughTheChannelAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The round is part of each address, so entry 499 of round 3 is r3-499.example.com and no address
// repeats within a round or between rounds. The category is i % 7, which puts 72 entries in the
// first three categories and 71 in the other four.
json five_hundred_entries(int round) {
  json entries = json::array();
  for (int i = 0; i < 500; ++i)
    entries.push_back({{"name", "站点 " + std::to_string(i)},
                       {"url", "https://r" + std::to_string(round) + "-" + std::to_string(i) + ".example.com"},
                       {"note", "第 " + std::to_string(i) + " 个"},
                       {"cat", "类别 " + std::to_string(i % 7)}});
  return entries;
}

// Brings the guest back to an empty catalogue. The revision must return to 0 because each import
// states 0 as the one it expects, and the operations go too, so the ledger does not grow from
// round to round.
void clear_guest(SQLite::Database& db) {
  db.exec("DELETE FROM navigation_entries WHERE namespace='guest'");
  db.exec("DELETE FROM navigation_categories WHERE namespace='guest'");
  db.exec("DELETE FROM navigation_operations WHERE namespace='guest'");
  db.exec("UPDATE navigation_state SET revision=0 WHERE namespace='guest'");
}

void BM_GuestImportOf500Entries(benchmark::State& state) {
  Desk desk(false, 0);
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  // The lock is kept for the whole benchmark, as db refers to the database behind it. The mutation
  // takes that open database directly, so it does not need the lock itself.
  auto held = desk.navigation->store.lock();
  auto& db = ***held;
  int round = 0;
  for (auto _ : state) {
    // Clearing the tables and building the JSON are not part of an import, so both happen while
    // the clock is stopped.
    state.PauseTiming();
    clear_guest(db);
    const json body{{"expectedRevision", 0}, {"entries", five_hundred_entries(++round)}};
    const auto id = core::uuid_v4();
    state.ResumeTiming();
    auto result = navigation::apply_guest_navigation_mutation(db, *id, "import", body);
    // All 500 must count as imported. An entry passed over as a duplicate would mean less work
    // than the reference does.
    if (!result || (*result)["imported"] != 500) return state.SkipWithError("the import failed");
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
// Without UseRealTime the CPU time of this thread sets the number of rounds, which suits work done
// locally on the calling thread.
BENCHMARK(BM_GuestImportOf500Entries)->Unit(benchmark::kMillisecond);

// The reference: the same 500 rows inserted in one transaction, nothing checked.
void BM_Plain500InsertsInOneTransaction(benchmark::State& state) {
  Desk desk(false, 0);
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  auto held = desk.navigation->store.lock();
  auto& db = ***held;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_guest(db);
    const json entries = five_hundred_entries(++round);
    state.ResumeTiming();
    // Opened after the clearing, so the timed part covers just the inserts and their single
    // commit.
    SQLite::Transaction transaction(db);
    // Prepared anew in each round, so its compilation is part of the timed work, as are the random
    // ids and the reading of strings from the JSON below.
    SQLite::Statement insert(db,
                             "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,position) "
                             "VALUES('guest',?,?,?,?,?,?)");
    int position = 0;
    for (const auto& entry : entries) {
      insert.bind(1, *core::uuid_v4());
      insert.bind(2, entry["name"].get<std::string>());
      insert.bind(3, entry["url"].get<std::string>());
      insert.bind(4, entry["note"].get<std::string>());
      insert.bind(5, entry["cat"].get<std::string>());
      // Positions run from 0 to 499 in the order of the array.
      insert.bind(6, position++);
      insert.exec();
      // Needed before the next entry's values can be bound.
      insert.reset();
    }
    // Without the commit the transaction's destructor would roll the rows back, and the cost of
    // writing them to the file would be missing from the figure.
    transaction.commit();
  }
  // Counted per entry like the import, so the two rates can be set side by side.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_Plain500InsertsInOneTransaction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
