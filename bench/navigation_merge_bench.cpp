// The guest merge against the fake makers' service over HTTPS and a real SQLite file, beside its reference in
// the same run: merge_guest_navigation of 10000 guest sites into a new account (20 blocks, each recorded,
// sent and followed by its saved-mode refresh of the account's copy) beside the same 20 block requests
// through send_navigation_request alone.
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
#include "navigation/entry_commands.h"
#include "navigation/guest_merge.h"
#include "navigation/operations.h"
#include "navigation/remote.h"
#include "navigation/store.h"
#include "platform/fake/fake_credential_protection.h"
#include "settings/credential.h"
#include "shell/event_sink.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"

namespace {

using namespace tavolet;
using nlohmann::json;

// Times a guest merge from the call to its result, and the bare exchange of the same blocks with
// the service. Each benchmark builds its own Desk, whose session row and guest sites are written
// straight into the tables instead of going through a sign-in and an import. Before each timed
// round fresh_round() empties the account on the service and forgets the last merge locally, while
// the guest sites stay. The gap between the two figures is what the merge adds around its
// requests.
constexpr std::size_t kGuestSites = 10000;
// Seeded as the guest catalogue's revision and handed to run_guest_merge, so both sides name the
// same state.
constexpr std::int64_t kGuestRevision = 3;

// The constructor does not throw for a failed setup step but fills error and returns early, with
// later pointers still null, so callers read error before anything else. The folder is declared
// first and so removed last, after the service and the stores that use files in it.
struct Desk {
  test_support::TempDir folder;
  std::unique_ptr<test_support::FakeMakersService> service;
  std::shared_ptr<account::ClientAccountState> account;
  std::shared_ptr<navigation::NavigationState> navigation;
  shell::NullEventSink events;
  std::int64_t user = 0;
  std::string error;

  // A signed-in user and a guest catalogue of 10000 sites in stored order.
  Desk() {
    std::filesystem::create_directories(folder.path() / "pki");
    service = test_support::FakeMakersService::start(folder.path() / "pki");
    if (!service) {
      error = "the fake service did not start";
      return;
    }
    const auto database = folder.path() / "launcher.sqlite3";
    auto credentials = std::make_shared<platform::fake::FakeCredentialProtection>();
    account::ClientAccountOptions options;
    // The client is pointed at the fake's own origin and given its CA file, so the HTTPS
    // connection can be verified without touching the system's certificates.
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
    user = service->add_account({0, "lin", "secret-pass", "lin", std::nullopt});
    const auto token = service->issue_token(user);
    const auto origin = account->origin_text();
    // The token is protected under a purpose that ends in the origin, and the session row below
    // names the same origin. The two have to agree for the token to be opened again.
    auto blob = settings::protect_credential(
        *credentials, std::string(account::kSessionPurposePrefix) + origin,
        std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    auto held = account->store().lock();
    if (!blob || !held) {
      error = "no session";
      return;
    }
    // The stars unwrap the result of locking, then the guard, then the handle to the database.
    SQLite::Statement insert(***held,
                             "INSERT INTO client_account_session (id, origin, token_ciphertext, user_id) "
                             "VALUES (1, ?, ?, ?)");
    insert.bind(1, origin);
    // The ciphertext is bound with its length, since it may contain zero bytes that would cut a C
    // string short.
    insert.bind(2, blob->data(), static_cast<int>(blob->size()));
    insert.bind(3, user);
    insert.exec();

    auto guard = navigation->store.lock();
    auto& db = ***guard;
    // One transaction for all 10000 rows avoids a commit per row, and an exception on the way
    // rolls the whole seed back.
    SQLite::Transaction transaction(db);
    // Works whether or not opening the store has already made a guest row: either way it ends up
    // initialized at revision 3.
    db.exec("INSERT INTO navigation_state(namespace,initialized,revision) VALUES('guest',1," +
            std::to_string(kGuestRevision) + ") ON CONFLICT(namespace) DO UPDATE SET initialized=1,revision=" +
            std::to_string(kGuestRevision));
    SQLite::Statement site(db,
                           "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,position) "
                           "VALUES('guest',?,?,?,?,?,?)");
    // The ids derive from the index, so they are the same in each run. Site 8 gets position 8 and,
    // by 8 % 7, category 1.
    for (std::size_t i = 0; i < kGuestSites; ++i) {
      site.bind(1, core::uuid_v5(core::kUuidNamespaceUrl, "guest:" + std::to_string(i)));
      site.bind(2, "站点 " + std::to_string(i));
      site.bind(3, "https://g" + std::to_string(i) + ".example.com");
      site.bind(4, "第 " + std::to_string(i) + " 个");
      site.bind(5, "类别 " + std::to_string(i % 7));
      site.bind(6, static_cast<std::int64_t>(i));
      site.exec();
      // A stepped statement must be reset before new values can be bound to it.
      site.reset();
    }
    transaction.commit();
  }

  // The account's catalogue new again, and this computer's record of the last merge gone, so that every
  // round is the first merge of the same sites.
  void fresh_round() {
    service->catalogue().set_account(user, test_support::FakeNavigationCatalogue::Catalogue{});
    // Only the record of merging is deleted: the guest's sites and the guest's own operations
    // stay. The lock ends with this function, which leaves the store free for the merge that
    // follows.
    auto guard = navigation->store.lock();
    (**guard)->exec("DELETE FROM navigation_merge_choices");
    (**guard)->exec("DELETE FROM navigation_operations WHERE namespace<>'guest'");
  }
};

void BM_MergeOf10000GuestSites(benchmark::State& state) {
  Desk desk;
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  auto identity = account::current_account_identity(*desk.account);
  if (!identity) return state.SkipWithError("no identity");
  const navigation::EntryContext context{*desk.navigation, *desk.account, desk.events, "launcher"};
  for (auto _ : state) {
    // Clearing the last round and making the operation id stay out of the timed part.
    state.PauseTiming();
    desk.fresh_round();
    const auto id = core::uuid_v4();
    state.ResumeTiming();
    auto result = navigation::run_guest_merge(context, *id, kGuestRevision, "merge", identity->generation);
    // The count is compared with the full 10000, so a merge that left sites out ends the benchmark
    // instead of posing as a fast one.
    if (!result || (*result)["imported"] != kGuestSites)
      return state.SkipWithError(result ? "not every site was merged" : result.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kGuestSites);
}
// Wall time is used because much of a round is spent waiting for the service, which CPU time of
// this thread would not show.
BENCHMARK(BM_MergeOf10000GuestSites)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

// The reference: the same 20 blocks (an Initialize, then 19 Merge requests on the revision each answer
// gives), only sent and parsed.
void BM_Same20BlocksThroughTheChannelAlone(benchmark::State& state) {
  Desk desk;
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  auto identity = account::current_account_identity(*desk.account);
  if (!identity) return state.SkipWithError("no identity");
  // The division has to come out even, or the last sites would fall past the end of the vector.
  // With 500 sites to a block it gives 20, and site 9999 lands in block 19.
  std::vector<json> blocks(kGuestSites / navigation::kMaxImportBlockDrafts, json::array());
  for (std::size_t i = 0; i < kGuestSites; ++i)
    blocks[i / navigation::kMaxImportBlockDrafts].push_back({{"name", "站点 " + std::to_string(i)},
                                                             {"url", "https://g" + std::to_string(i) + ".example.com"},
                                                             {"note", "第 " + std::to_string(i) + " 个"},
                                                             {"cat", "类别 " + std::to_string(i % 7)}});
  for (auto _ : state) {
    state.PauseTiming();
    desk.fresh_round();
    state.ResumeTiming();
    std::uint64_t revision = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // The blocks are prepared outside the loop, but wrapping one in a body with a new operation
      // id is timed as part of sending it.
      json body{{"operationId", *core::uuid_v4()}, {"entries", blocks[i]}};
      account::NavigationEndpoint endpoint = account::nav::Merge{};
      // The first block opens the account's catalogue and names a mode but no revision. The others
      // state the revision they build on, so they cannot be reordered or sent side by side.
      if (i == 0) {
        body["mode"] = "merge";
        endpoint = account::nav::Initialize{};
      } else {
        body["expectedRevision"] = revision;
      }
      auto reply = account::send_navigation_request(*desk.account, *identity, endpoint, body,
                                                    navigation::map_navigation_service_error);
      if (!reply) return state.SkipWithError(reply.error().text().c_str());
      // Each answer carries the revision that the next block must name.
      revision = (*reply)["revision"].get<std::uint64_t>();
    }
  }
  // Counts sites rather than requests, as the merge benchmark does, so the two items-per-second
  // figures compare directly.
  state.SetItemsProcessed(state.iterations() * kGuestSites);
}
BENCHMARK(BM_Same20BlocksThroughTheChannelAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

}  // namespace

BENCHMARK_MAIN();
