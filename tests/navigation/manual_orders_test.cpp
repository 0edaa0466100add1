/*
 * Exercises saving and reading a manual order of navigation ids, kept per namespace, kind and
 * category in a database table. The fixture has two ways in: save and read go through the public
 * calls with a window label and the account generation, while store_row writes the table directly,
 * to set up large or damaged contents without passing save's checks. A save names the revision it
 * was based on and gets back the next one. Several tests put a case at a limit beside one just
 * past it, and tell from the error code which check answered.
 */
#include "navigation/manual_orders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue_fixture.h"
#include "desktop_programs/builtin_tools.h"
#include "navigation/defaults.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

using testing::code_of;

ManualOrder app_order(std::vector<std::string> ids, std::uint64_t revision = 0,
                      std::string category = "开发") {
  return {ManualOrderKind::app, std::move(category), std::move(ids), revision};
}

// Distinct ids of 64 bytes that JSON escapes heavily, whose stored text is exactly `bytes` long: each quote
// costs two bytes stored, each other character one, each id two quotes and a comma after the first.
std::vector<std::string> ids_of_stored_size(std::size_t bytes) {
  std::vector<std::string> ids;
  std::size_t size = 2;  // the brackets
  // An id of 64 bytes stores at most 128 bytes between its quotes, so the loop runs while more
  // than that is left. With six-digit numbers an id has 58 quotes and takes 2 + 116 + 6 = 124
  // bytes, or 125 with a comma. At least 129 bytes are left before a round, so at least 4 remain
  // after it and the unsigned subtraction does not wrap.
  for (int i = 0; bytes - size - 3 > 128; ++i) {
    const std::string number = std::to_string(100000 + i);
    ids.push_back(std::string(64 - number.size(), '"') + number);
    size += (ids.size() > 1 ? 1 : 0) + 2 + 2 * (64 - number.size()) + number.size();
  }
  // The last id makes up the rest.
  const std::size_t rest = bytes - size - 1 - 2;  // its comma and its quotes
  // Trading a plain character for a quote adds a stored byte without lengthening the id. For
  // 800000 bytes the loop leaves 121, so 57 quotes and 7 letters make an id of 64 bytes that
  // stores 114 + 7 = 121.
  const std::size_t quotes = rest > 64 ? rest - 64 : 0;
  ids.push_back(std::string(quotes, '"') + std::string(rest - 2 * quotes, 'z'));
  return ids;
}

class ManualOrders : public testing::CatalogueTest {
 protected:
  OrdersContext context(std::string_view label = "launcher") { return {*navigation_, *account_, label}; }
  core::Result<ManualOrder> save(const ManualOrder& order) {
    return save_navigation_order(context(), account_->generation(), order);
  }
  core::Result<std::vector<ManualOrder>> read() {
    return get_navigation_orders(context(), account_->generation());
  }
  // Writes the row as given, in the guest namespace, so a test can store a kind, an id text or a
  // revision that the rules forbid.
  void store_row(const std::string& kind, const std::string& category, const std::string& ids,
                 std::int64_t revision) {
    auto db = file();
    SQLite::Statement insert(db, "INSERT INTO navigation_manual_orders VALUES('guest',?,?,?,?)");
    insert.bind(1, kind);
    insert.bind(2, category);
    insert.bind(3, ids);
    insert.bind(4, revision);
    insert.exec();
  }
};

TEST_F(ManualOrders, RevisionsCountSavesAndAStaleOneConflicts) {
  auto none = read();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto first = save(app_order({"vscode", "cursor"}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->revision, 1u);
  auto second = save(app_order({"cursor", "vscode"}, 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(code_of(save(app_order({"cursor"}, 1))), "navigation_order_conflict");
  // No order is stored for this category, which counts as revision 0, so 5 conflicts as well.
  EXPECT_EQ(code_of(save(app_order({"cursor"}, 5, "其他"))), "navigation_order_conflict");
  auto orders = read();
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ((*orders)[0], app_order({"cursor", "vscode"}, 2));
  EXPECT_EQ(one("SELECT ids FROM navigation_manual_orders"), R"(["cursor","vscode"])");
  EXPECT_EQ(manual_order_json((*orders)[0]).dump(),
            R"({"kind":"app","category":"开发","ids":["cursor","vscode"],"revision":2})");
}

TEST_F(ManualOrders, OrdersThatBreakTheRulesAreRefused) {
  std::vector<std::string> many;
  for (int i = 0; i < 10001; ++i) many.push_back("id" + std::to_string(i));
  const std::string upper_default = "default:" + std::string(64, 'A');
  struct Case {
    const char* name;
    ManualOrder order;
  };
  // The revision in the last case is the largest signed 64-bit number, so adding one for the save
  // would overflow the type that rows are bound with.
  const Case cases[] = {
      {"no ids", app_order({})},
      {"10001 ids", app_order(many)},
      {"a repeated id", app_order({"cursor", "cursor"})},
      {"an id of 65 bytes", app_order({std::string(65, 'a')})},
      {"a default id in capitals", app_order({upper_default})},
      {"a category of 61 characters", app_order({"cursor"}, 0, std::string(61, 'c'))},
      {"a category with a trailing space", app_order({"cursor"}, 0, "开发 ")},
      {"an empty category", app_order({"cursor"}, 0, "")},
      {"a tab in an id", app_order({"cur\tsor"})},
      {"the revision bound", app_order({"cursor"}, 9223372036854775807ULL)},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(save(c.order)), "navigation_order_invalid") << c.name;
  EXPECT_EQ(one("SELECT count(*) FROM navigation_manual_orders"), "0");
  EXPECT_EQ(code_of(save(app_order({"cursor"}, 0, std::string(60, 'c')))), "");
  EXPECT_EQ(code_of(manual_order_from_json(
                json::parse(R"({"kind":"App","category":"a","ids":["x"],"revision":0})"))),
            "navigation_order_invalid");
  EXPECT_EQ(code_of(manual_order_from_json(json::parse(R"({"kind":"web","category":"a","ids":["x"]})"))),
            "navigation_order_invalid");
}

TEST_F(ManualOrders, OnlyKnownIdsOfTheKindMayBeOrdered) {
  const auto defaults = [&] {
    auto db = file();
    return load_navigation_defaults(db, account_->origin_text());
  }();
  ASSERT_TRUE(defaults) << defaults.error().text();
  ASSERT_FALSE(defaults->records.empty());
  const auto default_id = defaults->records.front().entry.id;
  {
    auto db = file();
    db.exec(
        "INSERT INTO navigation_entries(namespace,id,name,url,note,cat) "
        "VALUES('guest','e1','n','https://a.com','','c')");
    db.exec("INSERT INTO navigation_desktop_apps VALUES('guest','app:1','n','c','/p')");
  }
  auto web = [](std::vector<std::string> ids) {
    return ManualOrder{ManualOrderKind::web, "c", std::move(ids), 0};
  };
  EXPECT_EQ(code_of(save(web({"e1", default_id}))), "");
  // The save above left this order at revision 1 while this one still says 0, so the id check
  // answers before the revision check.
  EXPECT_EQ(code_of(save(web({"chatgpt"}))), "navigation_order_changed") << "a built-in web tool";
  EXPECT_EQ(code_of(save(app_order({"app:1", "mubu"}))), "");
  // e1 is a stored web entry, so being known is not enough: an id has to be known for the order's
  // kind.
  EXPECT_EQ(code_of(save(app_order({"e1"}, 1))), "navigation_order_changed");
  EXPECT_EQ(code_of(save(app_order({"chatgpt"}, 1))), "navigation_order_changed");
}

TEST_F(ManualOrders, TheNamespaceLimitsHoldOnSave) {
  for (int i = 0; i < 1000; ++i) store_row("app", "c" + std::to_string(i), R"(["cursor"])", 1);
  // The category is new, so this would be order 1001; the next save replaces c7 and keeps the
  // count at 1000.
  EXPECT_EQ(code_of(save(app_order({"cursor"}))), "navigation_order_invalid");
  EXPECT_EQ(code_of(save(app_order({"vscode"}, 1, "c7"))), "");
  auto orders = read();
  ASSERT_TRUE(orders) << orders.error().text();
  EXPECT_EQ(orders->size(), 1000u);
  store_row("app", "zz", R"(["cursor"])", 1);
  EXPECT_EQ(code_of(read()), "navigation_order_corrupt") << "a 1001st order";
}

TEST_F(ManualOrders, TheIdTotalOfTheNamespaceIsBounded) {
  // 99990 ids in ten other orders.
  for (int order = 0; order < 10; ++order) {
    json ids = json::array();
    // Nine orders of 10000 ids and one of 9990 leave room for ten more up to a total of 100000.
    // The invented ids do no harm, since a save checks the catalogue for the order it is given and
    // not for the stored ones.
    for (int i = 0; i < (order == 9 ? 9990 : 10000); ++i) ids.push_back("x" + std::to_string(i));
    store_row("web", "w" + std::to_string(order), ids.dump(), 1);
  }
  std::vector<std::string> eleven, ten;
  for (const auto& tool : desktop_programs::builtin_tools())
    if (tool.desktop_spec() && eleven.size() < 11) eleven.push_back(std::string(tool.id));
  ten.assign(eleven.begin(), eleven.begin() + 10);
  EXPECT_EQ(code_of(save(app_order(eleven))), "navigation_order_invalid");
  EXPECT_EQ(code_of(save(app_order(ten))), "");
  // Replacing an order counts only its new ids.
  EXPECT_EQ(code_of(save(app_order(eleven, 1))), "navigation_order_invalid");
  // The single id brings the total down to 99991; putting the ten back reaches 100000 again.
  EXPECT_EQ(code_of(save(app_order({"cursor"}, 1))), "");
  EXPECT_EQ(code_of(save(app_order(ten, 2))), "");
}

TEST_F(ManualOrders, ADamagedRowFailsEveryReadAndSave) {
  struct Case {
    const char* name;
    std::string kind, ids;
    std::int64_t revision;
  };
  const Case cases[] = {
      {"a kind in capitals", "APP", R"(["cursor"])", 1},
      {"ids ending in a comma", "app", R"(["cursor",])", 1},
      {"something after the array", "app", R"(["cursor"] [])", 1},
      {"revision 0", "app", R"(["cursor"])", 0},
      {"an id the rules refuse", "app", R"([""])", 1},
  };
  for (const auto& c : cases) {
    file().exec("DELETE FROM navigation_manual_orders");
    store_row(c.kind, "c", c.ids, c.revision);
    EXPECT_EQ(code_of(read()), "navigation_order_corrupt") << c.name;
    // This save is for another category and still fails, because a save reads the namespace's
    // other rows as well.
    EXPECT_EQ(code_of(save(app_order({"cursor"}, 0, "other"))), "navigation_order_corrupt") << c.name;
  }
  file().exec("DELETE FROM navigation_manual_orders");
  // Whitespace after the array is still valid JSON, unlike the second array refused above.
  store_row("app", "c", "[\"cursor\"] \t\r\n", 1);
  EXPECT_EQ(code_of(read()), "");
}

TEST_F(ManualOrders, ASaveThatWouldStorePastTheReadBoundIsRefused) {
  // Both lists hold 6400 ids of at most 64 bytes, well within the id count, so the stored size
  // alone separates them.
  const auto at_bound = ids_of_stored_size(800000);
  const auto past_bound = ids_of_stored_size(800001);
  ASSERT_EQ(manual_order_ids_text(at_bound).size(), 800000u);
  ASSERT_EQ(manual_order_ids_text(past_bound).size(), 800001u);
  // At the bound the order passes the rules and meets the catalogue; one byte more never gets there.
  EXPECT_EQ(code_of(save(app_order(at_bound))), "navigation_order_changed");
  EXPECT_EQ(code_of(save(app_order(past_bound))), "navigation_order_invalid");
}

TEST_F(ManualOrders, TheCallerAndItsGenerationAreChecked) {
  EXPECT_EQ(code_of(get_navigation_orders(context("pet"), account_->generation())),
            "navigation_window_denied");
  EXPECT_EQ(code_of(save_navigation_order(context(), account_->generation() + 1, app_order({"cursor"}))),
            "navigation_identity_changed");
  EXPECT_EQ(one("SELECT count(*) FROM navigation_manual_orders"), "0");
  // Another namespace sees none of the guest's orders.
  ASSERT_TRUE(save(app_order({"cursor"})));
  // Signing in moves the account to another namespace, and read picks up the current generation by
  // itself.
  sign_in();
  auto orders = read();
  ASSERT_TRUE(orders) << orders.error().text();
  EXPECT_TRUE(orders->empty());
}

}  // namespace
}  // namespace tavolet::navigation
