// An account client, the catalogue store on the same database file and, on first use, the fake makers'
// service with its catalogue model; helpers that sign a user in and read rows through a connection of
// the test's own.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/account_fixture.h"
#include "account/account_identity.h"
#include "desktop_programs/tool_state.h"
#include "navigation/store.h"

namespace tavolet::navigation::testing {

// The error text of a failed result, empty for a success.
template <class R>
std::string code_of(const R& result) {
  return result ? std::string() : result.error().text();
}

class CatalogueTest : public account::testing::AccountTest {
 protected:
  using Catalogue = test_support::FakeNavigationCatalogue::Catalogue;

  // Account state for the fake service and the catalogue store, both on the one database file.
  void SetUp() override {
    account_ = connect();
    ASSERT_TRUE(account_);
    auto tools = desktop_programs::open_launcher_store(database());
    ASSERT_TRUE(tools) << tools.error().text();
    auto navigation = open_navigation_store(database());
    ASSERT_TRUE(navigation) << navigation.error().text();
    navigation_ = *navigation;
  }

  test_support::FakeNavigationCatalogue& model() { return service().catalogue(); }

  // A verified account with a session; answers its user id.
  std::int64_t sign_in(const std::string& name = "lin") {
    const auto user = service().add_account({0, name, "secret-pass", name, std::nullopt});
    store_session(*account_, service().issue_token(user), user);
    EXPECT_TRUE(account::advance_account_generation(*account_));
    return user;
  }

  account::AccountIdentity identity() {
    auto identity = account::current_account_identity(*account_);
    EXPECT_TRUE(identity) << identity.error().text();
    return identity ? *identity : account::AccountIdentity{};
  }

  SQLite::Database file() const {
    return SQLite::Database(database().string(), SQLite::OPEN_READWRITE);
  }
  std::vector<std::string> rows(const std::string& sql) const {
    auto db = file();
    SQLite::Statement query(db, sql);
    std::vector<std::string> out;
    while (query.executeStep()) {
      std::string row;
      for (int i = 0; i < query.getColumnCount(); ++i) {
        if (i > 0) row += '|';
        row += query.getColumn(i).isNull() ? "NULL" : query.getColumn(i).getString();
      }
      out.push_back(row);
    }
    return out;
  }
  std::string one(const std::string& sql) const {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }

  std::shared_ptr<account::ClientAccountState> account_;
  std::shared_ptr<NavigationState> navigation_;
};

}  // namespace tavolet::navigation::testing
