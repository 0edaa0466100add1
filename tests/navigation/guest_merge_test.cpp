/*
 * Exercises the move of a guest's local sites and tools into the catalogue of the user who signs
 * in. Guest rows are written straight into the SQLite file, a fake catalogue plays the account's
 * side, and the service keeps each request so that its path and body can be checked. A test
 * usually sets up the guest, signs a user in, reads the status for the pending question, runs the
 * merge and then compares requests, events and rows. The event sink can run a hook after a
 * progress event, which lets a test change the world between two blocks. Store, account and model
 * are shared by the whole fixture, so request counts add up over a test.
 */
#include "navigation/guest_merge.h"

#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "catalogue_fixture.h"
#include "core/uuid.h"
#include "navigation/operations.h"
#include "shell/event_sink.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;
using test_support::FakeNavigationCatalogue;
using test_support::FakeReply;

// Calling again with the first id repeats or resumes the same merge, while the second id stands
// for a different operation.
const std::string kMergeId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kInitialize = "/api/v1/client/navigation/initialize";
const std::string kMerge = "/api/v1/client/navigation/merge";

// Keeps every event and runs the test's hook after each progress event, as a block finishes.
class HookedSink final : public shell::EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    // The hook is copied under the lock and run after it is released. The mutex is not recursive,
    // so a hook that emitted an event or called named() while the lock was held would deadlock.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      events.emplace_back(std::string(event), payload);
      if (event == kMergeProgressEvent) hook = on_progress;
    }
    if (hook) hook();
  }
  void emit_to(std::string_view, std::string_view, const json&) override {}
  void send_channel(std::string_view, std::uint64_t, const json&) override {}
  // Returns copies in the order of emission, so the caller can read them without holding the lock.
  std::vector<json> named(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [name, payload] : events)
      if (name == event) out.push_back(payload);
    return out;
  }

  // Holds events of every name, so tests filter through named() instead of indexing this list.
  std::vector<std::pair<std::string, json>> events;
  // Tests set this directly, between merges and not during one. An empty function means that
  // nothing happens after a progress event.
  std::function<void()> on_progress;

 private:
  mutable std::mutex mutex_;
};

using testing::code_of;

class GuestMerge : public testing::CatalogueTest {
 protected:
  // The window name defaults to the one that may merge; the refusal test passes "pet" to be turned
  // away.
  EntryContext context(std::string_view window = "launcher") {
    return EntryContext{*navigation_, *account_, events_, window};
  }
  // Read at the time of each call. A merge that has started keeps the number it was given, which
  // is how a later sign-out can be noticed.
  std::uint64_t generation() { return account_->generation(); }

  // The guest's own catalogue, written as the store keeps it: `count` sites in stored order at `revision`.
  void guest(std::size_t count, std::int64_t revision, bool initialized = true) {
    auto db = file();
    SQLite::Transaction transaction(db);
    db.exec("DELETE FROM navigation_entries WHERE namespace='guest'");
    // An upsert, because the state row may already exist from the store's setup or from an earlier
    // call.
    SQLite::Statement state(db,
                            "INSERT INTO navigation_state(namespace,initialized,revision) VALUES('guest',?,?) "
                            "ON CONFLICT(namespace) DO UPDATE SET initialized=excluded.initialized,"
                            "revision=excluded.revision");
    state.bind(1, initialized ? 1 : 0);
    state.bind(2, revision);
    state.exec();
    for (std::size_t i = 0; i < count; ++i) {
      SQLite::Statement insert(db,
                               "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,position) "
                               "VALUES('guest',?,?,?,'','收藏',?)");
      // Version 5 ids depend only on the name, so site 0 gets the same id on each call and in each
      // case of a loop.
      insert.bind(1, core::uuid_v5(core::kUuidNamespaceUrl, "guest-site:" + std::to_string(i)));
      insert.bind(2, "站 " + std::to_string(i));
      // Each index has its own host, so no two guest sites count as duplicates and a merge of n
      // sites into an empty account must import n.
      insert.bind(3, "https://guest-" + std::to_string(i) + ".example.com");
      insert.bind(4, static_cast<std::int64_t>(i));
      insert.exec();
    }
    // Without the commit, the transaction's destructor would roll everything back.
    transaction.commit();
  }
  // Looks to the merge like an edit by the guest, without changing any site.
  void bump_guest_revision() { file().exec("UPDATE navigation_state SET revision=revision+1 WHERE namespace='guest'"); }

  // A signed-in user whose account catalogue the model holds.
  std::int64_t account_with(std::size_t entries, bool initialized, const std::string& name = "lin") {
    const auto user = sign_in(name);
    auto catalogue = FakeNavigationCatalogue::numbered(entries, "cloud");
    catalogue.initialized = initialized;
    catalogue.revision = initialized ? 7 : 0;
    model().set_account(user, catalogue);
    return user;
  }

  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The caller then gets a null json and goes on.
  json status() {
    auto answer = get_navigation_merge_status(context(), generation());
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : json();
  }
  // The generation is read here, once for each call, so tests that need a stale one call
  // run_guest_merge themselves.
  core::Result<json> merge(std::string_view decision, std::uint64_t guest_revision,
                           const std::string& id = kMergeId) {
    return run_guest_merge(context(), id, guest_revision, decision, generation());
  }
  // Counts from the start of the test, not from the last merge. Loops therefore compare with a
  // count taken beforehand.
  std::size_t sent(const std::string& path) { return service().requests_to(path).size(); }
  // at() throws when there were fewer requests than expected, so a missing block fails the test
  // instead of reading past the end.
  json body_of(const std::string& path, std::size_t index) {
    return json::parse(service().requests_to(path).at(index).body);
  }

  HookedSink events_;
};

TEST_F(GuestMerge, TheQuestionIsDueOnceForEachGuestRevision) {
  // A guest sees no question; nor does a user whose guest never began a catalogue.
  EXPECT_EQ(status(), (json{{"required", false}}));
  guest(0, 0, false);
  account_with(0, true);
  EXPECT_EQ(status()["required"], false);

  guest(2, 5);
  auto due = status();
  // The whole object is compared, so an added or renamed field fails here. targetInitialized is
  // false although the model's catalogue was set up as initialised, so the field does not simply
  // mirror the model.
  EXPECT_EQ(due, (json{{"required", true},
                       {"guestCount", 2},
                       {"guestPrograms", 0},
                       {"guestTools", 0},
                       {"guestInitialized", true},
                       {"guestRevision", 5},
                       {"targetInitialized", false},
                       {"operationId", nullptr},
                       {"decision", nullptr}}));
  // The answer is tied to revision 5. After the bump to 6 below, the question is due again and the
  // old decision is no longer reported.
  auto skipped = merge("skip", 5);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(status()["required"], false);
  EXPECT_EQ(status()["decision"], "skip");
  // The guest's sites stay its own.
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_entries WHERE namespace='guest'"), "2");
  bump_guest_revision();
  EXPECT_EQ(status()["required"], true);
  EXPECT_EQ(status()["decision"], nullptr);
}

TEST_F(GuestMerge, SkippingSeedsANewAccountAndLeavesAnInitialisedOneAlone) {
  guest(3, 5);
  account_with(2, true);
  auto skipped = merge("skip", 5);
  ASSERT_TRUE(skipped) << skipped.error().text();
  // Revision 7 is the account's own number from account_with, handed back unchanged because
  // nothing was written.
  EXPECT_EQ(*skipped, (json{{"imported", 0}, {"skipped", 0}, {"reasons", json::array()}, {"revision", 7}}));
  EXPECT_EQ(sent(kInitialize) + sent(kMerge), 0u);
  // Even a skip that sends nothing announces one finished block and one library change.
  EXPECT_EQ(events_.named(kMergeProgressEvent).size(), 1u);
  EXPECT_EQ(events_.named(kLibraryChangedEvent).size(), 1u);

  account_with(0, false, "mei");  // another user, whose catalogue is new
  // These four entries are what the fake service puts into a new catalogue when it is asked to
  // seed.
  model().set_initial(FakeNavigationCatalogue::numbered(4, "initial"));
  // The guest is still at revision 5, which the first user has already answered. A second user may
  // answer for the same revision, so the decision belongs to the user as well as to the revision.
  auto seeded = run_guest_merge(context(), kOtherId, 5, "skip", generation());
  ASSERT_TRUE(seeded) << seeded.error().text();
  ASSERT_EQ(sent(kInitialize), 1u);
  EXPECT_EQ(body_of(kInitialize, 0)["mode"], "seed");
  // The client sends no entries with a seed. The count of 4 checked below therefore comes from the
  // service's starting set, not from the guest's 3 sites.
  EXPECT_FALSE(body_of(kInitialize, 0).contains("entries"));
  EXPECT_EQ((*seeded)["imported"], 4);
}

TEST_F(GuestMerge, AMergeGoesInBlocksWithProgressAndARepeatIsAnsweredFromItsReceipt) {
  // 1200 sites make blocks of 500, 500 and 200. The account is new, so the first block goes to the
  // initialize path and the other two to the merge path.
  guest(1200, 9);
  const auto user = account_with(0, false);
  auto merged = merge("merge", 9);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ((*merged)["imported"], 1200);
  EXPECT_EQ((*merged)["skipped"], 0);
  ASSERT_EQ(sent(kInitialize), 1u);
  ASSERT_EQ(sent(kMerge), 2u);
  EXPECT_EQ(body_of(kInitialize, 0)["mode"], "merge");
  EXPECT_EQ(body_of(kInitialize, 0)["entries"].size(), 500u);
  EXPECT_EQ(body_of(kMerge, 0)["entries"].size(), 500u);
  EXPECT_EQ(body_of(kMerge, 1)["entries"].size(), 200u);
  // Each block carries the revision the one before it produced.
  EXPECT_EQ(body_of(kMerge, 0)["expectedRevision"], 1);
  EXPECT_EQ(body_of(kMerge, 1)["expectedRevision"], 2);
  // Index 1 on the merge path is the third block overall, which begins after 2 x 500 sites, at
  // number 1000.
  EXPECT_EQ(body_of(kMerge, 1)["entries"][0]["name"], "站 1000");
  std::vector<json> blocks;
  for (const auto& payload : events_.named(kMergeProgressEvent)) blocks.push_back(payload["completedBlocks"]);
  // completedBlocks is a running count, not the size or index of a block.
  EXPECT_EQ(blocks, (std::vector<json>{1, 2, 3}));
  EXPECT_EQ(events_.named(kMergeProgressEvent).back()["imported"], 1200);
  EXPECT_EQ(model().account(user)->entries.size(), 1200u);
  EXPECT_EQ(status()["required"], false);

  auto again = merge("merge", 9);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *merged);
  // Still one initialize and two merge requests, so the repeat reached neither path again.
  EXPECT_EQ(sent(kInitialize) + sent(kMerge), 3u);
  // Once a revision is settled, neither another decision under the same id nor the same decision
  // under another id is accepted.
  EXPECT_EQ(code_of(merge("skip", 9)), "navigation_operation_reused");
  EXPECT_EQ(code_of(merge("merge", 9, kOtherId)), "navigation_operation_reused");
}

TEST_F(GuestMerge, AConflictOnTheSecondBlockIsPartialAndTheRepeatRebasesIt) {
  guest(700, 4);
  const auto user = account_with(0, false);
  // Someone else changes the account's catalogue while the first block is being answered.
  bool moved = false;
  // The first block leaves the account at revision 1 and the hook moves it to 3, so the second
  // block, which still expects 1, meets a conflict.
  events_.on_progress = [&] {
    // exchange returns the old value, so the change is made after the first progress event only.
    // Without this, progress during the resumed merge would set the revision back to 3.
    if (std::exchange(moved, true)) return;
    // Works on a copy that already holds the 500 merged entries, so only the revision differs when
    // it is put back.
    auto catalogue = *model().account(user);
    catalogue.revision = 3;
    model().set_account(user, catalogue);
  };
  auto partial = merge("merge", 4);
  ASSERT_FALSE(partial);
  // The error text is itself JSON: it tells the caller how much was done before the stop, here one
  // block of 500.
  EXPECT_EQ(json::parse(partial.error().text()),
            (json{{"code", "navigation_merge_partial"},
                  {"details", {{"completedBlocks", 1}, {"imported", 500}, {"skipped", 0}}}}));
  // The status names the unfinished operation and keeps the question open, so a caller can resume
  // with the same id.
  EXPECT_EQ(status()["operationId"], kMergeId);
  EXPECT_EQ(status()["required"], true);

  auto resumed = merge("merge", 4);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ((*resumed)["imported"], 700);
  // Block 0 came from its receipt; block 1 went again under its retry id, with the reported revision.
  EXPECT_EQ(sent(kInitialize), 1u);
  ASSERT_EQ(sent(kMerge), 2u);
  EXPECT_EQ(body_of(kMerge, 0)["expectedRevision"], 1);
  const auto first = body_of(kMerge, 0);
  const auto retry = body_of(kMerge, 1);
  // Block ids are derived from the merge id and the block's index, which is why the test can
  // compute them and why a repeat finds the receipt of the block it already sent. The retry id is
  // derived once more from the block id, giving the rebased request an id of its own.
  const auto block = derive_operation_id(kMergeId, "navigation-merge:1");
  ASSERT_TRUE(block);
  EXPECT_EQ(first["operationId"], *block);
  EXPECT_EQ(retry["operationId"], *derive_operation_id(*block, kRevisionRetryName));
  EXPECT_EQ(retry["expectedRevision"], 3);
  // 500 + 200 with none doubled, although the second block was sent twice.
  EXPECT_EQ(model().account(user)->entries.size(), 700u);
  EXPECT_EQ(status()["required"], false);
}

TEST_F(GuestMerge, ABrokenMergeResumesFromTheFileAfterTheStoreIsReopened) {
  guest(1200, 2);
  const auto user = account_with(0, false);
  // The connection is lost on the second block: the service answers 503 once.
  auto& catalogue = model();
  // One failure is allowed for. The path is tested before the decrement, so the initialize request
  // does not use it up, and the counter then falls to 0 and below, letting later requests through.
  int failures = 1;
  service().on_navigation([&](const test_support::RecordedRequest& request) {
    if (request.path == kMerge && failures-- > 0) {
      FakeReply unavailable;
      unavailable.status = 503;
      unavailable.body = R"({"code":"unavailable"})";
      return unavailable;
    }
    return catalogue.handle(request);
  });
  auto partial = merge("merge", 2);
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().text().find(R"("completedBlocks":1)"), std::string::npos) << partial.error().text();

  // As after a restart: the state dropped, the store opened again from the same file.
  navigation_.reset();
  auto reopened = open_navigation_store(database());
  ASSERT_TRUE(reopened) << reopened.error().text();
  // context() dereferences navigation_, so it must point to the reopened store before status() is
  // called.
  navigation_ = *reopened;
  ASSERT_EQ(status()["operationId"], kMergeId);
  auto resumed = merge("merge", 2);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ((*resumed)["imported"], 1200);
  // The first block is not sent again after the reopening, because its receipt was kept in the
  // file.
  EXPECT_EQ(sent(kInitialize), 1u);
  EXPECT_EQ(sent(kMerge), 3u) << "the failed block once, then blocks 1 and 2";
  EXPECT_EQ(model().account(user)->entries.size(), 1200u);
}

TEST_F(GuestMerge, AGuestEditOrASignOutStopsTheMergeBeforeTheNextBlock) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string code;
  };
  // Each case runs one change from the progress hook, between the first block of 500 and the
  // second of 100. The guest edit moves the revision from 3 to 4 while the merge was started for
  // 3.
  const std::vector<Case> cases{
      {"guest edit", [this] { bump_guest_revision(); }, "navigation_guest_changed"},
      {"sign-out",
       [this] {
         // A failed ASSERT inside the lambda leaves only the lambda, not the test. Advancing the
         // generation makes the number given to the running merge stale.
         ASSERT_TRUE(account::clear_account_session(*account_));
         ASSERT_TRUE(account::advance_account_generation(*account_));
       },
       "navigation_identity_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the guest's revision back to 3 after the previous case has raised it.
    guest(600, 3);
    // The second case signs in another user, so it does not meet the unfinished merge that the
    // first case left behind.
    account_with(0, false, c.name == cases[0].name ? "lin" : "mei");
    events_.on_progress = c.meanwhile;
    const auto before = sent(kMerge);
    EXPECT_EQ(code_of(merge("merge", 3)), c.code);
    // Removed before the next case so that its change cannot act on a later merge.
    events_.on_progress = nullptr;
    EXPECT_EQ(sent(kMerge), before) << "the second block is never sent";
  }
}

// What the guest set up on the tools page: a program it added (starred and launched), two chosen tools, one
// starred, a first-run choice kept only in the launcher's own table (chromium), and one chosen at first run
// and hidden since (excel).
void write_guest_tools(SQLite::Database& db) {
  // Clears first because the cases in the loop share one file. tool_preferences has no namespace
  // column, so the whole table is emptied.
  db.exec("DELETE FROM navigation_desktop_apps WHERE namespace='guest';"
          "DELETE FROM navigation_preferences WHERE namespace='guest';"
          "DELETE FROM tool_preferences;"
          "INSERT INTO navigation_desktop_apps(namespace,id,name,category,executable_path) VALUES"
          "('guest','app:guest-mousepad','Mousepad','办公','/usr/bin/mousepad');"
          "INSERT INTO navigation_preferences(namespace,tool_id,favorite,last_launched_at,selected) VALUES"
          "('guest','app:guest-mousepad',1,2000,1),('guest','wps',0,NULL,1),('guest','word',1,1000,1),"
          "('guest','excel',0,NULL,0);"
          "INSERT INTO tool_preferences(tool_id,selected) VALUES('chromium',1),('excel',1)");
}

// Runs sites, tools and both through the same steps, and compares the account's rows after
// replacing generated ids with fixed words. Each case gets a fresh user and a guest revision of
// its own, so no earlier answer settles it.
TEST_F(GuestMerge, AMergeCopiesTheGuestsToolsIntoTheAccountHereAndLeavesTheGuestAlone) {
  struct Case {
    const char* name;
    std::size_t sites;
    bool tools;
    bool path_taken;  // the account already has the guest's program
    const char* decision;
    bool broken;  // the first block fails once, then the merge is resumed
    std::vector<std::string> apps;
    std::vector<std::string> preferences;  // sorted; NEW is the copied program, SITE the account's first site
  };
  // Rows read id|favorite|last launch|selected. Excel stays hidden in the account: the guest's own
  // row with selected 0 wins over the 1 in the launcher's table. Chromium, found only in that
  // table, arrives as a plain chosen tool.
  const std::vector<std::string> tools{"NEW|1|2000|1", "chromium|0|NULL|1", "excel|0|NULL|0", "word|1|1000|1",
                                       "wps|0|NULL|1"};
  // Sorted again because SITE has to fall between NEW and the lowercase ids in byte order.
  auto with_site = [](std::vector<std::string> rows) {
    rows.push_back("SITE|1|1500|1");
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  // In "path taken" the two paths differ only in case and count as one program, so no second
  // program is added and the account keeps its own name and category. The preferences are joined:
  // the guest's star is taken over, and the later launch is kept, 3000 rather than 2000.
  const std::vector<Case> cases{
      {"sites only", 2, false, false, "merge", false, {}, {"SITE|1|1500|1"}},
      {"tools only", 0, true, false, "merge", false, {"NEW|Mousepad|办公|/usr/bin/mousepad"}, tools},
      {"both", 3, true, false, "merge", false, {"NEW|Mousepad|办公|/usr/bin/mousepad"}, with_site(tools)},
      {"path taken",
       1,
       true,
       true,
       "merge",
       false,
       {"app:mine|Mine|工具|/USR/BIN/MOUSEPAD"},
       with_site({"app:mine|1|3000|1", "chromium|0|NULL|1", "excel|0|NULL|0", "word|1|1000|1", "wps|0|NULL|1"})},
      {"resumed", 2, true, false, "merge", true, {"NEW|Mousepad|办公|/usr/bin/mousepad"}, with_site(tools)},
      {"skip", 2, true, false, "skip", false, {}, {}},
      {"tools only, skip", 0, true, false, "skip", false, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n is raised later, at the sign-in, so the first case uses revision 10 with user0 and the
    // second uses 11 with user1. A case without sites leaves the guest uninitialised.
    guest(c.sites, 10 + n, c.sites != 0);
    {
      // The braces end this direct connection before the code under test goes on with the store.
      auto db = file();
      write_guest_tools(db);
      // Must come before the site's preference is inserted below, since clearing the guest's
      // preferences would remove that row as well.
      if (!c.tools)
        db.exec("DELETE FROM navigation_desktop_apps WHERE namespace='guest';"
                "DELETE FROM navigation_preferences WHERE namespace='guest';DELETE FROM tool_preferences");
      // The guest starred and opened its first site: the account's copy of that site keeps both.
      if (c.sites != 0)
        db.exec("INSERT INTO navigation_preferences(namespace,tool_id,favorite,last_launched_at,selected) "
                "SELECT 'guest',id,1,1500,1 FROM navigation_entries WHERE namespace='guest' AND "
                "url='https://guest-0.example.com'");
    }
    account_with(0, false, "user" + std::to_string(n++));
    // Available only after the sign-in, since it names the rows of the user who has just been
    // signed in.
    const std::string ns = identity().namespace_name;
    if (c.path_taken)
      file().exec("INSERT INTO navigation_desktop_apps(namespace,id,name,category,executable_path) VALUES('" + ns +
                  "','app:mine','Mine','工具','/USR/BIN/MOUSEPAD');"
                  "INSERT INTO navigation_preferences(namespace,tool_id,favorite,last_launched_at,selected) "
                  "VALUES('" + ns + "','app:mine',0,3000,1)");
    // Snapshots programs, preferences and the launcher's own table, so the later comparison shows
    // any change a merge makes to the guest's tools.
    const auto guest_rows = [&] {
      auto out = rows("SELECT * FROM navigation_desktop_apps WHERE namespace='guest' ORDER BY id");
      for (auto& row : rows("SELECT * FROM navigation_preferences WHERE namespace='guest' ORDER BY tool_id"))
        out.push_back(row);
      for (auto& row : rows("SELECT * FROM tool_preferences ORDER BY tool_id")) out.push_back(row);
      return out;
    };
    const auto guest_before = guest_rows();

    const auto due = status();
    EXPECT_EQ(due["required"], true);
    EXPECT_EQ(due["guestCount"], c.sites);
    EXPECT_EQ(due["guestPrograms"], c.tools ? 1 : 0);
    EXPECT_EQ(due["guestTools"], c.tools ? 3 : 0);  // wps, word and the first-run chromium

    auto& catalogue = model();
    int failures = c.broken ? 1 : 0;
    service().on_navigation([&](const test_support::RecordedRequest& request) {
      // Unlike the earlier broken merge, this counter takes the very first request whatever its
      // path, so the initialize block is the one that fails.
      if (failures-- > 0) {
        FakeReply unavailable;
        unavailable.status = 503;
        unavailable.body = R"({"code":"unavailable"})";
        return unavailable;
      }
      return catalogue.handle(request);
    });
    // Taken from the status instead of 10 + n, as the revision to answer for is the one the status
    // reports.
    const auto revision = due["guestRevision"].get<std::uint64_t>();
    const auto requests_before = sent(kInitialize) + sent(kMerge);
    if (c.broken) {
      EXPECT_FALSE(merge(c.decision, revision, kMergeId));
      // No program may appear in the account while the blocks of sites are unfinished. The
      // successful repeat below is what brings it.
      EXPECT_TRUE(rows("SELECT id FROM navigation_desktop_apps WHERE namespace='" + ns + "'").empty());
    }
    auto answer = merge(c.decision, revision, kMergeId);
    ASSERT_TRUE(answer) << answer.error().text();
    // Answered again from its receipt: nothing is copied twice.
    ASSERT_TRUE(merge(c.decision, revision, kMergeId));

    auto apps = rows("SELECT id,name,category,executable_path FROM navigation_desktop_apps WHERE namespace='" + ns +
                     "' ORDER BY id");
    std::string new_id;
    for (auto& row : apps)
      if (row.starts_with("app:") && !row.starts_with("app:mine") && !row.starts_with("app:guest")) {
        new_id = row.substr(0, row.find('|'));
        row.replace(0, new_id.size(), "NEW");
      }
    EXPECT_EQ(apps, c.apps);
    // Found by its address, because the test does not know the id under which the account holds
    // the site.
    const auto site = rows("SELECT id FROM navigation_entries WHERE namespace='" + ns +
                           "' AND url='https://guest-0.example.com'");
    EXPECT_EQ(site.size(), c.sites != 0 && std::string_view(c.decision) == "merge" ? 1u : 0u);
    auto preferences = rows("SELECT tool_id,favorite,last_launched_at,selected FROM navigation_preferences WHERE "
                            "namespace='" + ns + "'");
    for (auto& row : preferences) {
      // The bar is part of the match so that an id cannot match a longer one that merely begins
      // with it.
      if (!new_id.empty() && row.starts_with(new_id + "|")) row.replace(0, new_id.size(), "NEW");
      if (!site.empty() && row.starts_with(site[0] + "|")) row.replace(0, site[0].size(), "SITE");
    }
    // Sorting has to follow the replacement, since the real ids would sort differently from NEW
    // and SITE.
    std::sort(preferences.begin(), preferences.end());
    EXPECT_EQ(preferences, c.preferences);
    // A guest who never began a catalogue of sites is asked about its tools alone: the account's catalogue
    // is not touched for them, whichever way the guest answers.
    if (c.sites == 0) {
      // Compared with the count from before, as earlier cases in this loop have already sent
      // requests on both paths.
      EXPECT_EQ(sent(kInitialize) + sent(kMerge), requests_before);
    }
    // Holds for every case, merges included: the tools are copied, not moved.
    EXPECT_EQ(guest_rows(), guest_before);
    EXPECT_EQ(status()["required"], false);
  }
}

TEST_F(GuestMerge, RequestsThatAreNotAMergeAreRefusedBeforeAnythingIsSent) {
  guest(2, 1);
  EXPECT_EQ(code_of(merge("merge", 1)), "navigation_invalid_request") << "a guest has no account to merge into";
  account_with(0, false);
  struct Case {
    std::string window;
    std::string id;
    std::uint64_t revision;
    std::string decision;
    std::string code;
  };
  // The guest is at revision 1, so each row has one thing wrong and its code shows which check
  // refused it. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so it
  // is refused as a bad request before any comparison of revisions.
  const Case cases[] = {
      {"pet", kMergeId, 1, "merge", "navigation_window_denied"},
      {"launcher", kMergeId, 1, "later", "navigation_invalid_request"},
      {"launcher", "merge-1", 1, "merge", "navigation_invalid_operation"},
      {"launcher", kMergeId, 9223372036854775808ull, "merge", "navigation_invalid_request"},
      {"launcher", kMergeId, 2, "merge", "navigation_guest_changed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(run_guest_merge(context(c.window), c.id, c.revision, c.decision, generation())), c.code)
        << c.window << " " << c.id << " " << c.revision << " " << c.decision;
  // One ahead of the current generation is as wrong as one behind: the number must match.
  EXPECT_EQ(code_of(run_guest_merge(context(), kMergeId, 1, "merge", generation() + 1)),
            "navigation_identity_changed");
  EXPECT_EQ(code_of(get_navigation_merge_status(context("pet"), generation())), "navigation_window_denied");
  EXPECT_EQ(sent(kInitialize) + sent(kMerge), 0u);
  // None of the refusals may leave a decision behind, or a later valid merge at this revision
  // could be taken as already answered.
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_merge_choices"), "0");
}

}  // namespace
}  // namespace tavolet::navigation
