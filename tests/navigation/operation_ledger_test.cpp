/*
 * Tests the ledger that makes changes to the cloud catalogue repeatable. An operation is recorded
 * under its namespace and id with a hash of its route and body, sent once, and its receipt is
 * stored, so a second send is answered from the ledger. When the service rejects an outdated
 * revision, the rejection is noted and the retry gets an id derived from the rejected one;
 * resolving follows that chain to the operation to send next. The early tests drive the ledger on
 * the database alone, the import tests split drafts into blocks, and the last ones send through a
 * fake service.
 */
#include "navigation/operations.h"

#include <nlohmann/json.hpp>

#include "catalogue_fixture.h"
#include "core/digest.h"
#include "core/json.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;
using test_support::FakeNavigationCatalogue;

constexpr const char* kOp = "0f8fad5b-d9cb-469f-a165-70867728950e";

class OperationLedger : public testing::CatalogueTest {
 protected:
  // The store is locked on the first call and stays locked until release or the end of the test.
  // The three stars go through the optional, the guard and the unique_ptr to the database.
  SQLite::Database& db() {
    if (!guard_) guard_.emplace(*navigation_->store.lock());
    return ***guard_;
  }
  void release() { guard_.reset(); }
  std::optional<core::Guarded<std::unique_ptr<SQLite::Database>>::Guard> guard_;
};

TEST(OperationText, CompactSortedAndUnescaped) {
  const json value = json::parse(R"({"b":1,"a":{"z":"写作 \"x\"","y":[true,null]},"B":2.5})");
  // Keys are sorted by byte value, so the capital B comes before a, and non-ASCII text stays as
  // UTF-8. Equal values must give one text, since the ledger hashes it.
  EXPECT_EQ(*navigation_json_text(value), R"({"B":2.5,"a":{"y":[true,null],"z":"写作 \"x\""},"b":1})");
  // The byte 0xff is not valid UTF-8; it has to come back as an error value, where nlohmann's own
  // dump would throw by default.
  EXPECT_EQ(navigation_json_text(json("\xff")).error().text(), "navigation_invalid_entry");
}

TEST(OperationIds, DerivedIdsAreFixed) {
  struct Case {
    const char* parent;
    const char* name;
    const char* id;
  };
  // Later tests walk a retry chain by deriving each id from the one before, so a derivation must
  // give the same id at any time. The third parent is kOp in braces and capitals, a form that is
  // accepted too.
  for (const auto& c : std::vector<Case>{
           {kOp, "navigation-revision-rejected", "5f741204-602a-5d03-8b10-bb4bf2cc9d4f"},
           {kOp, "navigation-revision-retry", "43b5e5a9-cd28-57f7-82ce-fa1f0e67ecad"},
           {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "navigation-merge:0", "1a6659b2-4294-5543-9f5d-ef4d312ed124"},
       }) {
    EXPECT_EQ(*derive_operation_id(c.parent, c.name), c.id) << c.name;
  }
  EXPECT_EQ(derive_operation_id("op-1", "x").error().text(), "navigation_invalid_operation");
}

TEST_F(OperationLedger, RecordsOnceAndRefusesAnotherBodyOrRoute) {
  const json body{{"body", {{"expectedRevision", 1}}}, {"route", "/api/v1/client/navigation/import"}};
  ASSERT_TRUE(record_navigation_operation(db(), "guest", kOp, body));
  ASSERT_TRUE(record_navigation_operation(db(), "guest", kOp, body));
  // Gives the lock back before the table is read by other means; the next db() takes it again.
  release();
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_operations"), "1");
  EXPECT_EQ(one("SELECT body_hash FROM navigation_operations"),
            core::sha256_hex(R"({"body":{"expectedRevision":1},"route":"/api/v1/client/navigation/import"})"));
  // The route is part of the hashed document, so the same body sent elsewhere counts as a
  // different change.
  auto other_body = body;
  other_body["body"]["expectedRevision"] = 2;
  auto other_route = body;
  other_route["route"] = "/api/v1/client/navigation/merge";
  for (const auto& changed : {other_body, other_route})
    EXPECT_EQ(record_navigation_operation(db(), "guest", kOp, changed).error().text(), "navigation_operation_reused");
  // The same id in another namespace is another operation.
  EXPECT_TRUE(record_navigation_operation(db(), "account:x:1", kOp, other_body));
  EXPECT_EQ(record_navigation_operation(db(), "guest", "not-a-uuid", body).error().text(),
            "navigation_invalid_operation");
}

TEST_F(OperationLedger, PayloadLimitAndCorruptReceipts) {
  // A JSON string of n characters is written as n + 2 bytes.
  EXPECT_TRUE(record_navigation_operation(db(), "guest", kOp, json(std::string(524286, 'x'))));
  // 524287 + 2 is 524289 bytes, one over the limit of 512 KiB that the first string exactly meets.
  EXPECT_EQ(record_navigation_operation(db(), "guest", "5f741204-602a-5d03-8b10-bb4bf2cc9d4f",
                                        json(std::string(524287, 'x')))
                .error()
                .text(),
            "navigation_payload_too_large");
  // A recorded operation without a receipt is not an error: the result holds an empty optional.
  EXPECT_EQ(*load_navigation_receipt(db(), "guest", kOp), std::nullopt);
  ASSERT_TRUE(store_navigation_receipt(db(), "guest", kOp, json{{"revision", 3}}));
  EXPECT_EQ(*load_navigation_receipt(db(), "guest", kOp), json({{"revision", 3}}));
  db().exec("UPDATE navigation_operations SET receipt='{'");
  EXPECT_EQ(load_navigation_receipt(db(), "guest", kOp).error().text(), "navigation_operation_corrupt");
  db().exec("UPDATE navigation_operations SET payload='{'");
  EXPECT_EQ(load_navigation_operation_payload(db(), "guest", kOp).error().text(), "navigation_operation_corrupt");
}

// Gives the text in which the service reports a stale revision, with the revision it holds now.
std::string conflict(std::uint64_t revision) {
  return json{{"code", "navigation_revision_conflict"}, {"details", {{"revision", revision}}}}.dump();
}

TEST_F(OperationLedger, RebasedRetriesNeverGoBelowTheBaseRevision) {
  ASSERT_TRUE(record_navigation_operation(db(), "guest", kOp, json{{"body", {{"expectedRevision", 5}}}}));
  // Not a revision conflict with a revision: no retry.
  for (const std::string& text : {std::string("navigation_unavailable"),
                                  json{{"code", "navigation_revision_conflict"}, {"details", json::object()}}.dump(),
                                  json{{"code", "navigation_own_duplicate"}, {"details", {{"revision", 3}}}}.dump()})
    EXPECT_FALSE(*rebase_rejected_operation(db(), "guest", kOp, text)) << text;

  // Three rejections, reporting 3, 9 and 2 against a base of 5.
  std::string current = kOp;
  // Each rejection is filed under the latest id, so the three build a chain in which the next id
  // is derived from the one just refused.
  for (std::uint64_t reported : {3u, 9u, 2u}) {
    EXPECT_TRUE(*rebase_rejected_operation(db(), "guest", current, conflict(reported)));
    current = *derive_operation_id(current, "navigation-revision-retry");
  }
  auto resolved = resolve_rebased_operation(db(), "guest", kOp, 5);
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->operation_id, current);
  // Taken from the last rejection, 2, and raised to the base of 5; the 9 in the middle no longer
  // counts.
  EXPECT_EQ(resolved->expected_revision, 5u);
  // A retry already sent is repeated with what it carried.
  ASSERT_TRUE(record_navigation_operation(db(), "guest", current, json{{"body", {{"expectedRevision", 11}}}}));
  // The recorded 11 wins over the computed 5, because a repeat under the same id with another body
  // would be refused as reused.
  EXPECT_EQ(resolve_rebased_operation(db(), "guest", kOp, 5)->expected_revision, 11u);
  // A rejected operation that holds a receipt is no rejected operation.
  ASSERT_TRUE(store_navigation_receipt(db(), "guest", current, json::object()));
  EXPECT_EQ(rebase_rejected_operation(db(), "guest", current, conflict(4)).error().text(),
            "navigation_operation_corrupt");
}

TEST_F(OperationLedger, TheSixtyFourthRebaseIsAConflict) {
  std::string current = kOp;
  for (int i = 0; i < 63; ++i) {
    // kOp is not recorded in this test, so a rejection can be filed without a recorded operation.
    ASSERT_TRUE(*rebase_rejected_operation(db(), "guest", current, conflict(1)));
    current = *derive_operation_id(current, "navigation-revision-retry");
  }
  EXPECT_EQ(resolve_rebased_operation(db(), "guest", kOp, 0)->operation_id, current);
  // Filing the 64th rejection still succeeds; it is resolving the chain that gives up, so callers
  // meet the conflict there.
  ASSERT_TRUE(*rebase_rejected_operation(db(), "guest", current, conflict(1)));
  EXPECT_EQ(resolve_rebased_operation(db(), "guest", kOp, 0).error().text(), "navigation_revision_conflict");
}

NavigationDraft draft(std::size_t i, std::size_t url_padding = 0) {
  return {"站点" + std::to_string(i), "https://s" + std::to_string(i) + ".example.com/" + std::string(url_padding, 'p'),
          "", "写作"};
}

TEST(ImportBlocks, BlocksHoldFiveHundredDraftsWithinTheEstimate) {
  const auto sizes = [](const std::vector<NavigationDraft>& drafts) {
    std::vector<std::size_t> out;
    auto blocks = split_navigation_import_batches(drafts);
    EXPECT_TRUE(blocks) << blocks.error().text();
    for (const auto& block : *blocks) out.push_back(block.size());
    return out;
  };
  // No drafts give one empty block, not an empty list of blocks.
  EXPECT_EQ(sizes({}), std::vector<std::size_t>{0});
  std::vector<NavigationDraft> small;
  for (std::size_t i = 0; i < 500; ++i) small.push_back(draft(i));
  EXPECT_EQ(sizes(small), std::vector<std::size_t>{500});
  small.push_back(draft(500));
  EXPECT_EQ(sizes(small), (std::vector<std::size_t>{500, 1}));

  // Drafts of one text length L (numbers 1000..1999 keep their width): a block holds n with 2 + n(L+1) <= 491519.
  std::vector<NavigationDraft> large;
  // The padding makes L more than 1900, so fit is at most 491517 / 1902 = 258. The size limit
  // therefore ends the block well before 500 drafts, and the numbers stay at four digits.
  const std::size_t length = navigation_json_text(navigation_draft_to_json(draft(1000, 1900)))->size();
  // The 2 is for the brackets, and L + 1 adds a comma to each draft, the first included. That is
  // one byte more than the joined text, so the estimate errs on the large side.
  const std::size_t fit = (491519 - 2) / (length + 1);
  for (std::size_t i = 0; i < fit; ++i) large.push_back(draft(1000 + i, 1900));
  EXPECT_EQ(sizes(large), std::vector<std::size_t>{fit});
  large.push_back(draft(1000 + fit, 1900));
  EXPECT_EQ(sizes(large), (std::vector<std::size_t>{fit, 1}));
}

TEST(ImportBlocks, TooManyDraftsAreRefusedBeforeAnyIsValidated) {
  // The URL is invalid, so the error tells how far the call got: 10000 drafts reach validation,
  // one more stops at the count.
  std::vector<NavigationDraft> drafts(10000, NavigationDraft{"名", "ftp://bad", "", ""});
  EXPECT_EQ(split_navigation_import_batches(drafts).error().text(), "navigation_invalid_url");
  drafts.push_back(drafts.back());
  EXPECT_EQ(split_navigation_import_batches(drafts).error().text(), "navigation_catalog_too_large");
}

TEST_F(OperationLedger, SendsOnceAndReplaysTheReceipt) {
  const auto user = sign_in();
  model().set_account(user, FakeNavigationCatalogue::numbered(1, "cloud"));
  const json body{{"operationId", kOp},
                  {"expectedRevision", 1},
                  {"entries", json::array({{{"name", "新站"}, {"url", "https://new.example.com"}, {"note", ""},
                                            {"cat", "写作"}}})}};
  auto first = send_navigation_operation(*navigation_, *account_, identity(), account::nav::Import{}, kOp, body);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["imported"], 1);
  // The stored receipt answers this call; the counts below show that the service saw a single
  // request.
  auto again = send_navigation_operation(*navigation_, *account_, identity(), account::nav::Import{}, kOp, body);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(model().changes_received(), 1);
  EXPECT_EQ(service().requests_to("/api/v1/client/navigation/import").size(), 1u);
  // The local copy followed both times.
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_entries WHERE namespace='" + identity().namespace_name + "'"), "2");
  // The same id to another route is another change.
  auto reused = send_navigation_operation(*navigation_, *account_, identity(), account::nav::Merge{}, kOp, body);
  EXPECT_EQ(reused.error().text(), "navigation_operation_reused");
}

TEST_F(OperationLedger, PatchAndDeleteBodiesReachTheServiceAsSent) {
  const auto user = sign_in();
  auto cloud = FakeNavigationCatalogue::numbered(2, "cloud");
  model().set_account(user, cloud);
  const std::string first_id = cloud.entries[0].id;
  const json update{{"operationId", "43b5e5a9-cd28-57f7-82ce-fa1f0e67ecad"},
                    {"expectedRevision", 1},
                    {"draft", {{"name", "改名 \"引号\""}, {"url", "https://site-0.example.com"}, {"note", "注"},
                               {"cat", "类别 0"}}}};
  ASSERT_TRUE(send_navigation_operation(*navigation_, *account_, identity(), account::nav::UpdateEntry{first_id},
                                        update["operationId"].get<std::string>(), update));
  // The update moved the catalogue from revision 1 to 2, so the deletion has to expect 2.
  const json remove{{"operationId", "5f741204-602a-5d03-8b10-bb4bf2cc9d4f"}, {"expectedRevision", 2}};
  ASSERT_TRUE(send_navigation_operation(*navigation_, *account_, identity(),
                                        account::nav::DeleteEntry{cloud.entries[1].id},
                                        remove["operationId"].get<std::string>(), remove));
  auto patched = service().requests_to("/api/v1/client/navigation/" + first_id);
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(patched[0].method, "PATCH");
  // Parsed values are compared, so key order does not matter while the quotes in the name must
  // survive escaping.
  EXPECT_EQ(json::parse(patched[0].body), update);
  auto deleted = service().requests_to("/api/v1/client/navigation/" + cloud.entries[1].id);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].method, "DELETE");
  EXPECT_EQ(json::parse(deleted[0].body), remove);
  EXPECT_EQ(rows("SELECT name FROM navigation_entries WHERE namespace='" + identity().namespace_name + "'"),
            std::vector<std::string>{"改名 \"引号\""});
}

TEST_F(OperationLedger, ServiceRefusalsComeBackAsServiceErrorTexts) {
  const auto user = sign_in();
  model().set_account(user, FakeNavigationCatalogue::numbered(1, "cloud"));
  auto market = FakeNavigationCatalogue::numbered(2, "market");
  model().set_market(market);
  // A stale revision: the rejection leaves a retry, which is sent under the derived id.
  const json stale{{"operationId", kOp}, {"expectedRevision", 0}, {"entries", json::array()}};
  auto refused = send_navigation_operation(*navigation_, *account_, identity(), account::nav::Import{}, kOp, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"({"code":"navigation_revision_conflict","details":{"revision":1}})");
  {
    // The guard lives inside the lambda, so the store is unlocked again before the retry is sent.
    auto rebased = [&] {
      auto guard = navigation_->store.lock();
      EXPECT_TRUE(*rebase_rejected_operation(***guard, identity().namespace_name, kOp, refused.error().text()));
      return *resolve_rebased_operation(***guard, identity().namespace_name, kOp, 0);
    }();
    // The rejection reported revision 1, above the base of 0, so the retry expects 1.
    EXPECT_EQ(rebased, (RebasedOperation{*derive_operation_id(kOp, "navigation-revision-retry"), 1}));
    auto retry = stale;
    retry["operationId"] = rebased.operation_id;
    retry["expectedRevision"] = rebased.expected_revision;
    EXPECT_TRUE(send_navigation_operation(*navigation_, *account_, identity(), account::nav::Import{},
                                          rebased.operation_id, retry));
  }
  // Market addresses need their confirmation.
  const std::string add_id = "1a6659b2-4294-5543-9f5d-ef4d312ed124";
  // Nothing in this body confirms the address, so the service refuses and names the one it wants
  // confirmed.
  const json add{{"operationId", add_id}, {"expectedRevision", 1}, {"ids", json::array({market.entries[1].id})}};
  auto unconfirmed = send_navigation_operation(*navigation_, *account_, identity(), account::nav::MarketAdd{}, add_id, add);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().text(),
            R"({"code":"navigation_system_confirmation_required","details":{"urls":["https://site-1.example.com"]}})");
}

}  // namespace
}  // namespace tavolet::navigation
