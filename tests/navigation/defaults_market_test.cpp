/*
 * Checks where the page of default sites comes from: the built-in list, a cached page in the
 * database or the market service. The first tests call the loading, reducing and storing functions
 * directly on one connection; the later ones go through the market command with scripted replies.
 * The page's source field tells which path was taken: local, cache or market. A fetched page is
 * reduced to the built-in sites and cached, and trouble with the cache or the service leads back
 * to what was there before. The command also keeps the entries of its last valid answer in memory.
 */
#include <nlohmann/json.hpp>

#include "catalogue_fixture.h"
#include "core/log.h"
#include "navigation/defaults.h"
#include "navigation/market.h"
#include "navigation/records.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;
using test_support::FakeNavigationCatalogue;
using test_support::FakeReply;
using Kind = FakeNavigationCatalogue::Kind;

// The module name under which the captured warnings are looked up.
constexpr const char* kRecentModule = "tavolet_lib::navigation::recent";
const std::vector<std::string> kBuiltinCategories{"最近使用", "AIGC-音频", "AIGC-设计", "AIGC-3D模型"};

// The category 别的 is deliberately not the one the reduction gives, so a record that kept its own
// would be noticed. Without a third argument the published flag is unset, which does not hide the
// record.
NavigationRecord record(std::string name, std::string url, std::optional<bool> published = std::nullopt) {
  return {{"m-" + name, name, std::move(url), "说明", "别的"}, 3, published, std::nullopt};
}
std::vector<std::string> names(const NavigationPage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.records) out.push_back(r.entry.name);
  return out;
}

class DefaultCatalogue : public testing::CatalogueTest {
 protected:
  // Opened on first use and kept, so all direct calls of one test share a connection.
  SQLite::Database& db() {
    if (!db_) db_.emplace(file());
    return *db_;
  }
  // Writes the payload past the store function's checks, which is the only way here to get a
  // broken row in. The key is derived from the account's origin exactly so that the loader finds
  // it.
  void cache(const std::string& payload) {
    SQLite::Statement put(db(), "INSERT OR REPLACE INTO navigation_defaults_cache(origin,payload) VALUES(?,?)");
    put.bind(1, navigation_defaults_cache_key(account_->origin_text()));
    put.bind(2, payload);
    put.exec();
  }
  std::string origin() { return account_->origin_text(); }
  std::optional<SQLite::Database> db_;
};

TEST_F(DefaultCatalogue, WithoutACacheTheBuiltInListIsThePage) {
  core::log::LogCapture logs;
  auto page = load_navigation_defaults(db(), origin());
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->records.size(), 20u);
  EXPECT_EQ(page->total, 20u);
  EXPECT_EQ(page->categories, kBuiltinCategories);
  EXPECT_EQ(page->revision, 0u);
  EXPECT_EQ(page->source, "local");
  EXPECT_EQ(page->records.front().entry.name, "豆包");
  EXPECT_EQ(page->records.front().entry.cat, "最近使用");
  EXPECT_EQ(page->records.back().entry.name, "Tripo3D");
  for (const auto& r : page->records) {
    // The id depends on the address alone: a prefix of eight characters and 64 more.
    EXPECT_EQ(r.entry.id, default_entry_id(r.entry.url));
    EXPECT_EQ(r.entry.id.size(), 8u + 64u);
  }
  // Having no cache row is normal and must not be logged like a broken one.
  EXPECT_FALSE(logs.contains(core::log::Level::warn, kRecentModule, "target:navigation_defaults"));
}

TEST_F(DefaultCatalogue, ABrokenCacheIsLoggedAndTheBuiltInPageAnswered) {
  auto builtin = builtin_navigation_defaults();
  ASSERT_TRUE(builtin);
  // A valid page with one wrong field: it parses, but its page size is not the one expected.
  auto bent = json::parse(*navigation_page_to_json(*builtin));
  bent["pageSize"] = 50;
  struct Case {
    std::string payload;
    std::string code;
  };
  // An object without the fields, a page with a wrong size and a payload of 524,289 bytes, one
  // over the limit. The code tells a refused page from a payload that is no usable cache at all.
  const std::vector<Case> cases{
      {"{}", "navigation_defaults_invalid"},
      {bent.dump(), "navigation_response_invalid"},
      {std::string(524'289, ' '), "navigation_defaults_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    cache(c.payload);
    // A fresh capture for each case, so a warning from the case before cannot satisfy the check.
    core::log::LogCapture logs;
    auto page = load_navigation_defaults(db(), origin());
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->source, "local");
    EXPECT_EQ(page->records.size(), 20u);
    EXPECT_TRUE(logs.contains(core::log::Level::warn, kRecentModule,
                              "target:navigation_defaults;action:cache;status:invalid;code:" + c.code));
  }
}

TEST_F(DefaultCatalogue, ReductionKeepsTheBuiltInSitesInTheRecordsOrder) {
  // One record for each outcome: a known site, an unknown one, a known one that is unpublished,
  // and another address of a known site. Only the first and the last remain, in the order given
  // here.
  const std::vector<NavigationRecord> records{
      record("清言", "https://chatglm.cn"),
      record("未知", "https://unknown.example.com"),
      record("藏起的豆包", "https://www.doubao.com", false),
      record("豆包聊天", "https://www.doubao.com/chat"),
  };
  auto page = build_navigation_defaults_page(records, 9, "market");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(names(*page), (std::vector<std::string>{"清言", "豆包聊天"}));
  EXPECT_EQ(page->records[1].entry.url, "https://doubao.com/chat");  // the alias keeps its own address
  for (const auto& r : page->records) EXPECT_EQ(r.entry.cat, "最近使用");
  EXPECT_EQ(page->categories, std::vector<std::string>{"最近使用"});
  EXPECT_EQ(page->revision, 9u);
}

TEST_F(DefaultCatalogue, AnOlderCatalogueNeverReplacesANewerOne) {
  auto page = *builtin_navigation_defaults();
  page.revision = 7;
  ASSERT_TRUE(store_navigation_defaults(db(), origin(), page));
  auto older = page;
  older.revision = 5;
  // One record less makes the two pages distinguishable: 20 records after the refusal, 19 once the
  // second page has been accepted.
  older.records.pop_back();
  older.total = older.records.size();
  EXPECT_EQ(store_navigation_defaults(db(), origin(), older).error().text(), "navigation_revision_conflict");
  EXPECT_EQ(load_navigation_defaults(db(), origin())->records.size(), 20u);
  // An equal revision is accepted; only a lower one is a conflict.
  older.revision = 7;
  ASSERT_TRUE(store_navigation_defaults(db(), origin(), older));
  auto cached = load_navigation_defaults(db(), origin());
  EXPECT_EQ(cached->records.size(), 19u);
  EXPECT_EQ(cached->source, "cache");
}

// A page of 100 long records whose text is exactly `bytes` long: full notes (3000 bytes each) until less than
// one more fits, then the last record's note of three-byte and one-byte characters makes up the rest.
NavigationPage page_of_bytes(std::size_t bytes) {
  // 80 characters of three bytes each, so 240 bytes of name.
  std::string name;
  for (int k = 0; k < 80; ++k) name += "名";
  std::string full_note;
  for (int k = 0; k < 1000; ++k) full_note += "注";
  NavigationPage page;
  page.categories = {"最近使用"};
  for (int i = 0; i < 100; ++i) {
    // The number in the host keeps the 100 addresses distinct.
    std::string url = "https://s" + std::to_string(i) + ".example.com/" + std::string(2010, 'p');
    page.records.push_back({{"", name, url, "", "最近使用"}, 1, true, true});
  }
  page.total = 100;
  auto valid = validate_navigation_defaults_page(page);
  EXPECT_TRUE(valid) << valid.error().text();
  // The size is taken from the validated page, since the records above have empty ids and the
  // limit test measures the page after validation too. If validation failed, size equals bytes, so
  // the subtraction below gives 0 and cannot wrap around.
  std::size_t size = valid ? navigation_page_to_json(*valid)->size() : bytes;
  // The last record is left out of the loop because its note has to take the remainder. Each full
  // note adds exactly 3000 bytes to the text.
  for (std::size_t i = 0; i + 1 < page.records.size() && size + 3000 <= bytes; ++i, size += 3000)
    page.records[i].entry.note = full_note;
  const std::size_t rest = bytes - size;
  std::string note;
  for (std::size_t k = 0; k < rest / 3; ++k) note += "注";
  // A remainder of 2000 bytes, for example, becomes 666 three-byte characters and two letters,
  // which hits the size to the byte.
  page.records.back().entry.note = note + std::string(rest % 3, 'a');
  return page;
}

TEST_F(DefaultCatalogue, APageOverTheSizeLimitIsNotWritten) {
  auto over = page_of_bytes(524'289);
  ASSERT_EQ(navigation_page_to_json(*validate_navigation_defaults_page(over))->size(), 524'289u);
  EXPECT_EQ(store_navigation_defaults(db(), origin(), over).error().text(), "navigation_defaults_invalid");
  // The refusal happens before anything is written, and the page one byte smaller is then
  // accepted: 524,288 is still within the limit.
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_defaults_cache"), "0");
  EXPECT_TRUE(store_navigation_defaults(db(), origin(), page_of_bytes(524'288)));
}

class MarketCommand : public testing::CatalogueTest {
 protected:
  // Asks for the defaults with the one category they are requested under, leaving only the cache
  // and refresh flags to the test.
  core::Result<NavigationPage> defaults(bool cache_only, bool refresh) {
    MarketRequest request{"", "最近使用", 1, 100, account_->generation(), true, cache_only, refresh, false};
    return get_navigation_market("launcher", *navigation_, *account_, request);
  }
  // Overwrites the generation, so the zero in the tests' requests is never sent on.
  core::Result<NavigationPage> market(MarketRequest request) {
    request.generation = account_->generation();
    return get_navigation_market("launcher", *navigation_, *account_, request);
  }
  // One site that the built-in list knows, here under another name, and one it does not know. The
  // reduction should leave only the first.
  void serve_builtin_sites() {
    FakeNavigationCatalogue::Catalogue market;
    market.entries = {{"a", "DeepSeek 官方", "https://www.deepseek.com", "n", "对话", 1},
                      {"b", "别处", "https://elsewhere.example.com", "n", "对话", 1}};
    market.categories = {"对话"};
    market.revision = 4;
    market.source = "market";
    model().set_market(market);
  }
  // The number of entries the command remembers, read under the lock.
  std::size_t remembered() { return (*navigation_->market_entries.lock())->size(); }
};

TEST_F(MarketCommand, DefaultsAreRefreshedOnceThenAnsweredFromTheCache) {
  serve_builtin_sites();
  // A request for the defaults without their category is refused.
  EXPECT_EQ(market({"", "", 1, 100, 0, true}).error().text(), "navigation_invalid_request");
  auto local = defaults(true, false);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->source, "local");
  // Reading from the cache only must not contact the service, even when there is no cache row yet.
  EXPECT_EQ(service().requests().size(), 0u);

  auto fresh = defaults(false, false);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->source, "market");
  EXPECT_EQ(names(*fresh), std::vector<std::string>{"DeepSeek 官方"});
  EXPECT_EQ(fresh->categories, (std::vector<std::string>{"对话", "最近使用"}));
  // The count is taken after the first fetch; an unchanged count after the second read proves that
  // the cache answered.
  const int served = model().pages_served(Kind::market);
  auto cached = defaults(false, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->source, "cache");
  EXPECT_EQ(model().pages_served(Kind::market), served);
}

TEST_F(MarketCommand, AnUnreachableServiceFallsBackUnlessARefreshWasAsked) {
  service().script("GET", "/api/v1/navigation/market", FakeReply::json(503, "{}"));
  core::log::LogCapture logs;
  auto page = defaults(false, false);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->source, "local");
  // The log line carries the service error's whole JSON text as its code.
  EXPECT_TRUE(logs.contains(core::log::Level::warn, kRecentModule,
                            R"(target:navigation_defaults;action:read;status:fallback;code:{"code":"navigation_unavailable","details":{}})"));
  // An explicit refresh reports the failure, because a silent fallback would look like a
  // successful refresh.
  EXPECT_EQ(defaults(false, true).error().text(), R"({"code":"navigation_unavailable","details":{}})");
}

TEST_F(MarketCommand, AMarketWithoutAnyBuiltInSiteLeavesTheDefaultsAsTheyWere) {
  // A new user: the built-in sites, and no cache row that would hide them later.
  model().set_market(FakeNavigationCatalogue::numbered(3, "market"));
  for (bool refresh : {false, true}) {
    auto page = defaults(false, refresh);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->source, "local") << refresh;
    EXPECT_EQ(page->total, 20u) << refresh;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_defaults_cache"), "0");

  // A cached catalogue is kept when the market later loses the sites.
  serve_builtin_sites();
  ASSERT_TRUE(defaults(false, false));
  FakeNavigationCatalogue::Catalogue other = FakeNavigationCatalogue::numbered(3, "market");
  // The higher revision rules out a revision conflict as the reason why the cached page is kept.
  other.revision = 9;
  model().set_market(other);
  auto kept = defaults(false, true);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->source, "cache");
  EXPECT_EQ(names(*kept), std::vector<std::string>{"DeepSeek 官方"});
}

TEST_F(MarketCommand, ASignOutDuringTheReadLeavesTheCacheAlone) {
  serve_builtin_sites();
  for (bool refresh : {false, true}) {
    // The handler moves the account to a new generation while the command is waiting for the
    // reply. The reply itself is well formed, so the refusal comes from the changed identity. Each
    // pass reads the generation anew and therefore starts out valid.
    service().script("GET", "/api/v1/navigation/market", [this](const test_support::RecordedRequest&) {
      (void)account::advance_account_generation(*account_);
      return FakeReply::json(200, R"({"records":[],"categories":["最近使用"],"total":0,"page":1,"pageSize":100,
        "revision":1,"initialized":true,"cleanupNotice":false,"source":"market"})");
    });
    EXPECT_EQ(defaults(false, refresh).error().text(), "navigation_identity_changed");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_defaults_cache"), "0");
}

TEST_F(MarketCommand, OnlyAValidAnswerReplacesTheRememberedEntries) {
  model().set_market(FakeNavigationCatalogue::numbered(3, "market"));
  // Fills the memory with three entries, the state that the refused answers below must leave
  // alone.
  auto whole = market({"", "", 1, 100, 0, false, false, false, true});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->records.size(), 3u);
  EXPECT_EQ(remembered(), 3u);
  // The same request with a search text is refused.
  EXPECT_EQ(market({"x", "", 1, 100, 0, false, false, false, true}).error().text(), "navigation_invalid_request");

  // A page with one record more than its page size of 100, though its total of 101 agrees with the
  // records.
  json big = json::object({{"records", json::array()}, {"categories", json::array()}, {"total", 101}, {"page", 1},
                           {"pageSize", 100}, {"revision", 1}, {"initialized", true}, {"cleanupNotice", false},
                           {"source", "market"}});
  for (int i = 0; i < 101; ++i)
    big["records"].push_back({{"entry", {{"id", std::to_string(i)}, {"name", "n"}, {"url", "https://a" +
                               std::to_string(i) + ".example.com"}, {"note", ""}, {"cat", "c"}}}, {"revision", 1}});
  json repeated = big;
  // The same record twice with a matching total, so only the repetition is wrong.
  repeated["records"] = json::array({big["records"][0], big["records"][0]});
  repeated["total"] = 2;
  json empty = big;
  empty["records"] = json::array();
  empty["total"] = 0;
  struct Case {
    const char* name;
    json reply;
    std::string code;
    std::size_t kept;
  };
  // The order matters: the empty answer is valid and clears the memory, so it has to come after
  // the two cases that expect three entries to survive.
  const std::vector<Case> cases{{"101 records", big, "navigation_response_invalid", 3},
                                {"a repeated id", repeated, "navigation_response_invalid", 3},
                                {"no records", empty, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().script("GET", "/api/v1/navigation/market", FakeReply::json(200, c.reply.dump()));
    auto page = market({"", "", 1, 100});
    if (c.code.empty()) EXPECT_TRUE(page) << page.error().text();
    else EXPECT_EQ(page.error().text(), c.code);
    EXPECT_EQ(remembered(), c.kept);
  }
}

}  // namespace
}  // namespace tavolet::navigation
