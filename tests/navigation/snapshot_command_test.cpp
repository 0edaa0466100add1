/*
 * Checks the command that answers a window with the navigation catalogue. A cache-only read uses
 * the local database; a full read settles who the user is, then fills the guest's catalogue or
 * refreshes the account's copy from the fake service, and falls back to local data where the
 * failure allows it. The tests follow that path through the snapshot returned, the requests the
 * service saw, the rows stored and the events recorded. Two of them read on other threads and rely
 * on page delays to make a sign-out or a local change land in the middle.
 */
#include "navigation/snapshot_command.h"

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "catalogue_fixture.h"
#include "core/log.h"
#include "core/uuid.h"
#include "navigation/entry_commands.h"
#include "navigation/guest_mutations.h"
#include "shell/recording_event_sink.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;
using test_support::FakeNavigationCatalogue;
using test_support::FakeReply;
using Kind = FakeNavigationCatalogue::Kind;
using namespace std::chrono_literals;

constexpr const char* kCommandsModule = "tavolet_lib::navigation::commands";

class SnapshotCommand : public testing::CatalogueTest {
 protected:
  // The reads of a test share the fixture's store, account and event sink, so a later read sees
  // what an earlier one left behind.
  core::Result<NavigationSnapshot> read(bool cache_only, const char* window = "launcher") {
    return get_navigation_snapshot(window, *navigation_, *account_, events_, cache_only);
  }
  std::vector<std::string> names(const NavigationSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& record : snapshot.page.records) out.push_back(record.entry.name);
    return out;
  }
  shell::RecordingEventSink events_;
};

TEST_F(SnapshotCommand, GuestFirstRunFillsFromTheInitialCatalogueOnce) {
  model().set_initial(FakeNavigationCatalogue::numbered(3, "initial"));
  // An unlisted window is denied even for a cache-only read, and no request goes out for it.
  EXPECT_EQ(read(true, "pet").error().text(), "navigation_window_denied");
  auto local = read(true);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_FALSE(local->page.initialized);
  EXPECT_EQ(service().requests().size(), 0u);

  auto first = read(false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->page.initialized);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"站点 0", "站点 1", "站点 2"}));
  EXPECT_EQ(first->page.categories, (std::vector<std::string>{"类别 0", "类别 1", "类别 2"}));
  EXPECT_EQ(first->namespace_name, "guest");
  EXPECT_EQ(first->page.source, "local");
  // The operation id is derived from the namespace and not drawn at random, which is why the test
  // can name it.
  EXPECT_EQ(one("SELECT operation_id FROM navigation_operations WHERE namespace='guest'"),
            "4e3db558-61d5-5db3-900b-059166985e0b");
  // The fill is announced once, so that the tools list read before it reads again.
  ASSERT_EQ(events_.named(kLibraryChangedEvent).size(), 1u);
  EXPECT_EQ(events_.named(kLibraryChangedEvent)[0].payload["namespace"], "guest");
  auto second = read(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(names(*second), names(*first));
  EXPECT_EQ(events_.named(kLibraryChangedEvent).size(), 1u);
  // The second full read finds the catalogue initialised, so it fetches no page and the revision
  // stays at 1.
  EXPECT_EQ(model().pages_served(Kind::initial), 1);
  EXPECT_EQ(one("SELECT revision FROM navigation_state WHERE namespace='guest'"), "1");
}

TEST_F(SnapshotCommand, AFailedFirstRunAnswersTheUninitialisedCopy) {
  // A 503 on the first run is no error for the caller. The answer is the empty local copy, still
  // uninitialised so that a later read can try again, and no change is announced.
  service().script("GET", "/api/v1/navigation/initial", FakeReply::json(503, "{}"));
  core::log::LogCapture logs;
  auto snapshot = read(false);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_FALSE(snapshot->page.initialized);
  EXPECT_TRUE(snapshot->page.records.empty());
  EXPECT_TRUE(events_.named(kLibraryChangedEvent).empty());
  EXPECT_TRUE(logs.contains(core::log::Level::debug, kCommandsModule,
                            "target:navigation;action:initial;status:retry_available"));
}

TEST_F(SnapshotCommand, APendingIdentityIsVerifiedBeforeTheAccountPath) {
  const auto user = service().add_account({0, "lin", "secret-pass", "lin", std::nullopt});
  model().set_account(user, FakeNavigationCatalogue::numbered(1, "cloud"));
  // The token is stored without signing in, so nothing yet says which user it belongs to. A
  // cache-only read refuses, while a full read asks the service and learns the user id.
  store_session(*account_, service().issue_token(user));
  // Local reads never guess whose catalogue a pending token has.
  EXPECT_EQ(read(true).error().text(), "navigation_account_unverified");
  auto full = read(false);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->user_id, user);
  EXPECT_EQ(names(*full), std::vector<std::string>{"站点 0"});
  // A token the service refuses ends the session: the guest's catalogue answers.
  store_session(*account_, "a-session-token-0123456789abcdefghijkl");
  auto refused = read(false);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->namespace_name, "guest");
}

TEST_F(SnapshotCommand, AccountFallsBackToItsCopyUnlessTheReplyWasInvalid) {
  const auto user = sign_in();
  model().set_account(user, FakeNavigationCatalogue::numbered(2, "cloud"));
  // This read stores the copy that the reads after the failures are compared with.
  auto mirrored = read(false);
  ASSERT_TRUE(mirrored) << mirrored.error().text();
  EXPECT_EQ(mirrored->page.source, "cloud");
  EXPECT_EQ(mirrored->user_id, user);

  core::log::LogCapture logs;
  // An unavailable service gives the stored copy, marked cache instead of cloud and carrying the
  // current generation.
  service().script("GET", "/api/v1/client/navigation", FakeReply::json(500, "<html></html>"));
  auto fallback = read(false);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(names(*fallback), names(*mirrored));
  EXPECT_EQ(fallback->page.source, "cache");
  EXPECT_EQ(fallback->generation, identity().generation);
  EXPECT_TRUE(logs.contains(core::log::Level::debug, kCommandsModule, "target:navigation;action:read;status:cache_fallback"));

  // A reply that arrives with status 200 but does not decode is reported and not hidden behind the
  // copy.
  service().script("GET", "/api/v1/client/navigation", FakeReply::json(200, R"({"records":"x"})"));
  EXPECT_EQ(read(false).error().text(), "navigation_response_invalid");
  // The local read is always there.
  EXPECT_EQ(names(*read(true)), names(*mirrored));
}

TEST_F(SnapshotCommand, SigningOutMidRefreshAnswersTheChangeAndAnnouncesTheGuest) {
  const auto user = sign_in();
  model().set_account(user, FakeNavigationCatalogue::numbered(2, "cloud"));
  // The page waits 600 ms and the sign-out comes after 200 ms, so it lands while the request is
  // open, with about 400 ms to spare.
  model().stall_pages(Kind::account, 600ms);
  auto pending = std::async(std::launch::async, [&] { return read(false); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(account::clear_account_session(*account_));
  // Waiting for the reading thread here makes the recorded events complete before they are looked
  // at.
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "navigation_identity_changed");
  const auto records = events_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label, std::nullopt);
  EXPECT_EQ(records[0].event, "navigation://identity-changed");
  EXPECT_EQ(records[0].payload["namespace"], "guest");
  EXPECT_EQ(records[0].payload["signedIn"], false);
  // The event carries the generation that holds after the sign-out.
  EXPECT_EQ(records[0].payload["generation"], identity().generation);
}

TEST_F(SnapshotCommand, ANewAccountIsSeededOnceUnderOneId) {
  model().set_initial(FakeNavigationCatalogue::numbered(2, "initial"));
  const auto user = sign_in();
  const auto ns = identity().namespace_name;
  auto seeded = read(false);
  ASSERT_TRUE(seeded) << seeded.error().text();
  EXPECT_TRUE(seeded->page.initialized);
  EXPECT_EQ(names(*seeded), (std::vector<std::string>{"站点 0", "站点 1"}));
  auto sent = service().requests_to("/api/v1/client/navigation/initialize");
  ASSERT_EQ(sent.size(), 1u);
  const auto id = navigation_initial_operation_id(ns);
  EXPECT_EQ(json::parse(sent[0].body), json({{"operationId", id}, {"mode", "seed"}}));
  // The id depends on the namespace alone, so a repeated seed would carry the same one. It is a
  // version 5 UUID over a fixed prefix and the namespace.
  EXPECT_EQ(id, core::uuid_v5(core::kUuidNamespaceUrl, "navigation-initial:" + ns));
  // The account is initialised by now, so another full read sends no second seed.
  ASSERT_TRUE(read(false));
  EXPECT_EQ(service().requests_to("/api/v1/client/navigation/initialize").size(), 1u);
  EXPECT_EQ(navigation_initial_operation_id("guest"), "4e3db558-61d5-5db3-900b-059166985e0b");
  (void)user;
}

TEST_F(SnapshotCommand, NoSeedingWhileTheGuestCatalogueIsInitialised) {
  {
    // The lock is released at the end of this block, before the read that needs the same store.
    auto guard = navigation_->store.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(apply_guest_navigation_mutation(***guard, "0f8fad5b-d9cb-469f-a165-70867728950e", "initialize",
                                                json::object()));
  }
  sign_in();
  auto snapshot = read(false);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  // The account has no catalogue yet, but the initialised guest catalogue holds the seed back, so
  // the answer stays uninitialised.
  EXPECT_FALSE(snapshot->page.initialized);
  EXPECT_TRUE(service().requests_to("/api/v1/client/navigation/initialize").empty());
}

TEST_F(SnapshotCommand, AStalledPageHoldsNoStoreLock) {
  model().set_initial(FakeNavigationCatalogue::numbered(1, "initial"));
  // The page waits 1500 ms and the other tasks start after 200 ms. If the read held the store lock
  // while waiting, they would be blocked for about 1300 ms and miss their limit of one second.
  model().stall_pages(Kind::initial, 1500ms);
  auto stalled = std::async(std::launch::async, [&] { return read(false); });
  std::this_thread::sleep_for(200ms);
  // A guest change and a local read on other tasks finish while the page waits.
  auto change = std::async(std::launch::async, [&] {
    auto guard = navigation_->store.lock();
    // The untouched guest copy is at revision 0, which the import has to name. An import without
    // entries still initialises it.
    return apply_guest_navigation_mutation(***guard, "5f741204-602a-5d03-8b10-bb4bf2cc9d4f", "import",
                                           {{"expectedRevision", 0}, {"entries", json::array()}});
  });
  auto local = std::async(std::launch::async, [&] { return read(true); });
  ASSERT_EQ(change.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(local.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(change.get());
  EXPECT_TRUE(local.get());
  // A wait of 0 ms only polls. The page must still be open, or the two tasks might have finished
  // only after it.
  EXPECT_NE(stalled.wait_for(0ms), std::future_status::ready);
  // The guest became initialised meanwhile, so the first run's initialise is a no-op on the existing copy.
  auto result = stalled.get();
  ASSERT_TRUE(result) << result.error().text();
  // The initial catalogue has one record, yet the answer has none, because the empty catalogue
  // imported meanwhile is kept.
  EXPECT_TRUE(result->page.records.empty());
}

}  // namespace
}  // namespace tavolet::navigation
