/*
 * Checks how a remote catalogue is read page by page and copied into the local database, and how
 * error replies of the service become error texts. A fake service serves a catalogue from a model
 * that the tests fill, bend or change between pages. The fetch joins the pages into one, and the
 * refresh replaces the account's local rows with the result. A refused catalogue must leave those
 * rows as they were, and an identity captured before the account moved on is turned away. Counting
 * the pages served shows whether a failure was retried.
 */
#include "navigation/remote.h"

#include <nlohmann/json.hpp>

#include "catalogue_fixture.h"
#include "core/log.h"
#include "navigation/local.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;
using test_support::FakeNavigationCatalogue;
using test_support::FakeReply;
using Kind = FakeNavigationCatalogue::Kind;

class CataloguePaging : public testing::CatalogueTest {};

// Pages hold 100 records, so 100 entries take one request, 101 take two and 10000 take 100. An
// empty catalogue still costs one request. At 10001 the first page already tells a total over the
// limit, so reading stops there.
TEST_F(CataloguePaging, ReadsEveryPageOfCataloguesUpToTheLimit) {
  struct Case {
    std::size_t total;
    int requests;
    const char* code;  // nullptr: read whole
  };
  const auto user = sign_in();
  for (const auto& c : std::vector<Case>{{0, 1, nullptr},
                                         {100, 1, nullptr},
                                         {101, 2, nullptr},
                                         {10000, 100, nullptr},
                                         {10001, 1, "navigation_catalog_too_large"}}) {
    SCOPED_TRACE(c.total);
    model().set_account(user, Catalogue(FakeNavigationCatalogue::numbered(c.total, "cloud")));
    // The count of served pages is compared as growth from this point, so requests of earlier
    // cases do not matter.
    const int before = model().pages_served(Kind::account);
    auto page = fetch_navigation_pages(*account_, PageSource::account, identity());
    EXPECT_EQ(model().pages_served(Kind::account) - before, c.requests);
    if (c.code) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().text(), c.code);
      continue;
    }
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->records.size(), c.total);
    EXPECT_EQ(page->total, c.total);
    // Calling back on an empty vector is undefined, so the empty catalogue skips this. The last
    // name shows that the pages were joined through to the end.
    if (c.total > 0) {
      EXPECT_EQ(page->records.back().entry.name, "站点 " + std::to_string(c.total - 1));
    }
    EXPECT_EQ(page->source, "cloud");
  }
}

TEST_F(CataloguePaging, ARevisionChangeRestartsOnceThenConflicts) {
  // 150 entries make two pages, which leaves room for a change between them.
  model().set_initial(FakeNavigationCatalogue::numbered(150, "initial"));
  const auto guest = identity();
  {
    core::log::LogCapture logs;
    // With one change after page 1 the first attempt is dropped, and the second reads all 150
    // records at revision 2.
    model().change_revision_after(1, 1);
    auto page = fetch_navigation_pages(*account_, PageSource::initial, guest);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->records.size(), 150u);
    EXPECT_EQ(page->revision, 2u);
    EXPECT_TRUE(logs.contains(core::log::Level::debug, "tavolet_lib::navigation::remote",
                              "target:navigation;action:paginate;status:revision_changed;attempt:0"));
  }
  core::log::LogCapture logs;
  // Two changes spoil both attempts, numbered 0 and 1 in the log, and the fetch gives up with a
  // conflict.
  model().change_revision_after(1, 2);
  auto page = fetch_navigation_pages(*account_, PageSource::initial, guest);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "navigation_revision_conflict");
  for (const char* attempt : {"attempt:0", "attempt:1"})
    EXPECT_TRUE(logs.contains(core::log::Level::debug, "tavolet_lib::navigation::remote",
                              std::string("target:navigation;action:paginate;status:revision_changed;") + attempt));
}

TEST_F(CataloguePaging, PagesThatDisagreeAreRefusedWithoutRetry) {
  struct Case {
    const char* name;
    std::uint32_t page;
    std::function<void(json&)> bend;
    const char* code;
  };
  // A first page that does not decode, has the wrong number or holds too few records gives
  // navigation_response_invalid. A second page that does not fit the first gives
  // navigation_snapshot_incomplete. With 101 entries page 2 has a single record, at index 0, so
  // emptying it leaves 100 of 101.
  const std::vector<Case> cases{
      {"other categories on page 2", 2, [](json& p) { p["categories"] = json::array({"别的"}); },
       "navigation_snapshot_incomplete"},
      {"other source on page 2", 2, [](json& p) { p["source"] = "elsewhere"; }, "navigation_snapshot_incomplete"},
      {"an id of page 1 again", 2,
       [](json& p) { p["records"][0]["entry"]["id"] = "00000000-0000-4000-8000-000010000000"; },
       "navigation_snapshot_incomplete"},
      {"an empty id", 2, [](json& p) { p["records"][0]["entry"]["id"] = ""; }, "navigation_snapshot_incomplete"},
      {"a short second page", 2, [](json& p) { p["records"] = json::array(); }, "navigation_snapshot_incomplete"},
      {"first page numbered 2", 1, [](json& p) { p["page"] = 2; }, "navigation_response_invalid"},
      {"first page short", 1, [](json& p) { p["records"].erase(0); }, "navigation_response_invalid"},
      {"a page that does not decode", 1, [](json& p) { p["total"] = -1; }, "navigation_response_invalid"},
  };
  model().set_initial(FakeNavigationCatalogue::numbered(101, "initial"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model().bend_page(c.page, c.bend);
    const int before = model().pages_served(Kind::initial);
    auto page = fetch_navigation_pages(*account_, PageSource::initial, identity());
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), c.code);
    // Reading stops at the bad page: a fault on page 1 costs one request and a fault on page 2
    // costs two. A retry would raise the count.
    EXPECT_EQ(model().pages_served(Kind::initial) - before, static_cast<int>(c.page));
    // A bend that does nothing takes the place of this one, so that it cannot reach the next case.
    model().bend_page(c.page, [](json&) {});
  }
}

TEST_F(CataloguePaging, ACleanedNameLeavesTheLocalCopyUntouched) {
  const auto user = sign_in();
  model().set_account(user, FakeNavigationCatalogue::numbered(3, "cloud"));
  auto stored = refresh_cloud_navigation_cache(*navigation_, *account_, identity(), RefreshMode::ordinary);
  ASSERT_TRUE(stored) << stored.error().text();
  const std::string entries = "SELECT id,name,url,position FROM navigation_entries ORDER BY position";
  const auto before = rows(entries);
  ASSERT_EQ(before.size(), 3u);

  auto changed = FakeNavigationCatalogue::numbered(4, "cloud");
  // The doubled space is what cleaning would change, and one such name refuses the whole
  // catalogue.
  changed.entries[3].name = "两个  空格";
  model().set_account(user, changed);
  // Both modes refuse the same catalogue. Saved mode answers with a code of its own, which says
  // that the cloud has the change and the local copy does not.
  for (auto mode : {RefreshMode::ordinary, RefreshMode::saved}) {
    auto refused = refresh_cloud_navigation_cache(*navigation_, *account_, identity(), mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), mode == RefreshMode::ordinary ? "navigation_response_invalid"
                                                                    : "navigation_cloud_saved_cache_failed");
    // Ids, names, addresses and positions are compared, so a fourth row, an emptied table or a new
    // order would fail.
    EXPECT_EQ(rows(entries), before);
  }
}

TEST_F(CataloguePaging, ReplacementWritesEntriesCategoriesAndState) {
  const auto user = sign_in();
  auto cloud = FakeNavigationCatalogue::numbered(2, "cloud");
  cloud.revision = 9;
  cloud.cleanup_notice = true;
  model().set_account(user, cloud);
  auto stored = refresh_cloud_navigation_cache(*navigation_, *account_, identity(), RefreshMode::ordinary);
  ASSERT_TRUE(stored) << stored.error().text();
  const auto ns = identity().namespace_name;
  EXPECT_EQ(rows("SELECT name,position FROM navigation_categories WHERE namespace='" + ns + "' ORDER BY position"),
            (std::vector<std::string>{"类别 0|0", "类别 1|1"}));
  // The state row carries the cloud's revision 9 and its cleanup notice.
  EXPECT_EQ(one("SELECT initialized,revision,cleanup_notice FROM navigation_state WHERE namespace='" + ns + "'"),
            "1|9|1");
  // A guest namespace never gets an account copy written under another name.
  auto mismatch = *stored;
  mismatch.namespace_name = "guest";
  // The replacement works on the database directly, so the caller has to hold the lock for as long
  // as it runs.
  auto guard = navigation_->store.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(replace_navigation_namespace(***guard, ns, mismatch).error().text(), "navigation_snapshot_incomplete");
}

TEST_F(CataloguePaging, SavedModeTellsThatOnlyTheLocalCopyIsBehind) {
  const auto user = sign_in();
  model().set_account(user, FakeNavigationCatalogue::numbered(1, "cloud"));
  FakeReply html;
  html.status = 500;
  html.content_type = "text/html";
  html.body = "<html>down</html>";
  // This reply answers both refreshes below, so their different codes come from the mode alone.
  service().script("GET", "/api/v1/client/navigation", html);
  auto ordinary = refresh_cloud_navigation_cache(*navigation_, *account_, identity(), RefreshMode::ordinary);
  EXPECT_EQ(ordinary.error().text(), R"({"code":"navigation_unavailable","details":{}})");
  auto saved = refresh_cloud_navigation_cache(*navigation_, *account_, identity(), RefreshMode::saved);
  EXPECT_EQ(saved.error().text(), "navigation_cloud_saved_sync_failed");
  // An identity that moved stays what it is.
  const auto captured = identity();
  // Advancing the generation makes the identity captured just before stale. Saved mode passes the
  // resulting code through instead of turning it into its own sync failure.
  ASSERT_TRUE(account::advance_account_generation(*account_));
  auto moved = refresh_cloud_navigation_cache(*navigation_, *account_, captured, RefreshMode::saved);
  EXPECT_EQ(moved.error().text(), "navigation_identity_changed");
}

TEST(CatalogueErrorMapping, ErrorRepliesBecomeServiceErrorTexts) {
  // 499 https addresses and one http address make exactly 500; the second list adds one more https
  // address for 501.
  json urls_500 = json::array();
  for (int i = 0; i < 499; ++i) urls_500.push_back("https://ok-" + std::to_string(i) + ".example.com");
  urls_500.push_back("http://plain.example.com");
  json urls_501 = urls_500;
  urls_501.push_back("https://one-more.example.com");
  struct Case {
    const char* name;
    int status;
    json body;
    std::string text;
  };
  // A known code in a 409 body is kept, an unknown one becomes navigation_unavailable, and the
  // other statuses here choose the code by their number. Details are filtered one by one: revision
  // -1 is dropped while the name beside it is trimmed and kept, and a name of 81 characters is
  // dropped.
  const std::vector<Case> cases{
      {"kept code with revision 7", 409,
       json{{"code", "navigation_revision_conflict"}, {"details", {{"revision", 7}}}},
       R"({"code":"navigation_revision_conflict","details":{"revision":7}})"},
      {"unknown code", 409, json{{"code", "navigation_weird"}}, R"({"code":"navigation_unavailable","details":{}})"},
      {"500 with HTML", 500, nullptr, R"({"code":"navigation_unavailable","details":{}})"},
      {"401", 401, json{{"detail", "x"}}, R"({"code":"client_account_unauthorized","details":{}})"},
      {"404", 404, nullptr, R"({"code":"navigation_not_found","details":{}})"},
      {"413", 413, nullptr, R"({"code":"navigation_payload_too_large","details":{}})"},
      {"422", 422, nullptr, R"({"code":"navigation_invalid_request","details":{}})"},
      {"426", 426, nullptr, R"({"code":"client_account_update_required","details":{}})"},
      {"429", 429, nullptr, R"({"code":"navigation_rate_limited","details":{}})"},
      {"negative revision and a cleaned name", 409,
       json{{"code", "navigation_own_duplicate"}, {"details", {{"revision", -1}, {"existingName", "  文档 "}}}},
       R"({"code":"navigation_own_duplicate","details":{"existingName":"文档"}})"},
      {"a name over 80 characters", 409,
       json{{"code", "navigation_own_duplicate"}, {"details", {{"existingName", std::string(81, 'a')}}}},
       R"({"code":"navigation_own_duplicate","details":{}})"},
      {"501 urls dropped", 409, json{{"code", "navigation_system_confirmation_required"}, {"details", {{"urls", urls_501}}}},
       R"({"code":"navigation_system_confirmation_required","details":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_navigation_service_error(c.status, c.body), c.text);
  }
  // A list of 500 is accepted and only its http address is left out, so 499 remain. The list of
  // 501 above loses all its addresses.
  auto kept = json::parse(map_navigation_service_error(
      409, json{{"code", "navigation_system_confirmation_required"}, {"details", {{"urls", urls_500}}}}));
  ASSERT_EQ(kept["details"]["urls"].size(), 499u);
  EXPECT_EQ(kept["details"]["urls"][0], "https://ok-0.example.com");
}

}  // namespace
}  // namespace tavolet::navigation
