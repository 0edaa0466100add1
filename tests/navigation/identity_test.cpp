/*
 * Checks the guard that admits navigation requests: the caller's window, then the account
 * generation, then whether the session has a verified user. The first test walks one account state
 * from guest through pending to signed in and asks which error wins on the way, so the order of
 * its steps matters. The other tests compare identities as plain values and check the text that an
 * error carries.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/account_fixture.h"
#include "account/account_identity.h"
#include "navigation/identity.h"

namespace tavolet::navigation {
namespace {

using account::AccountIdentity;

constexpr const char* kOrigin = "https://pet.example.com";
constexpr const char* kToken = "a-session-token-0123456789abcdefghijkl";

class NavigationGuard : public account::testing::AccountTest {};

TEST_F(NavigationGuard, WindowGenerationAndPendingInThisOrder) {
  auto state = open(kOrigin);
  ASSERT_TRUE(state);
  // Guest, generation 0.
  auto guest = navigation_request_guard("launcher", *state, 0);
  ASSERT_TRUE(guest);
  EXPECT_EQ(*guest, (AccountIdentity{"guest", 0, false, std::nullopt}));

  // Pending: a token without a verified user, one generation later.
  ASSERT_TRUE(account::advance_account_generation(*state));
  store_session(*state, kToken);
  struct Case {
    const char* window;
    std::uint64_t generation;
    const char* code;
  };
  // Rows that break several rules at once show which check comes first. The account is pending at
  // generation 1, so "settings" would also fail as unverified, yet the window is reported.
  // "Launcher" shows that the label is compared by case.
  for (const auto& c : std::vector<Case>{
           {"settings", 1, "navigation_window_denied"},
           {"Launcher", 1, "navigation_window_denied"},
           {"launcher", 0, "navigation_identity_changed"},  // the stale generation before the pending state
           {"launcher", 1, "navigation_account_unverified"},
       }) {
    auto result = navigation_request_guard(c.window, *state, c.generation);
    ASSERT_FALSE(result) << c.window << " " << c.generation;
    EXPECT_EQ(result.error().text(), c.code) << c.window << " " << c.generation;
  }
  // The context skips the window check only.
  EXPECT_EQ(navigation_account_context(*state, 0).error().text(), "navigation_identity_changed");
  EXPECT_EQ(navigation_account_context(*state, 1).error().text(), "navigation_account_unverified");

  // A verified account passes.
  store_session(*state, kToken, 42);
  auto signed_in = navigation_account_context(*state, 1);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->namespace_name, std::string("account:") + kOrigin + ":42");
  EXPECT_EQ(signed_in->user_id, 42);

  // The account store's own failure comes through unchanged.
  state->store().poison_for_test();
  // Window and generation are right here, so neither of those checks can hide the store's error.
  EXPECT_EQ(navigation_request_guard("launcher", *state, 1).error().text(),
            "client_account_store_lock_failed");
}

TEST(NavigationIdentity, EqualityCoversEveryMember) {
  // Each entry below differs from this one in a single member, so a member left out of the
  // comparison would let its entry pass.
  const AccountIdentity base{"account:o:1", 3, true, 1};
  EXPECT_TRUE(ensure_navigation_identity(base, base));
  for (const auto& other : std::vector<AccountIdentity>{
           {"account:o:1", 4, true, 1},
           {"account:o:1", 3, false, 1},
           {"account:o:2", 3, true, 1},
           {"Account:o:1", 3, true, 1},
           {"account:o:1", 3, true, 2},
           {"account:o:1", 3, true, std::nullopt},  // absent against present
       }) {
    auto result = ensure_navigation_identity(base, other);
    ASSERT_FALSE(result) << other.namespace_name;
    EXPECT_EQ(result.error().text(), "navigation_identity_changed");
    EXPECT_FALSE(ensure_navigation_identity(other, base));
  }
  // Neither identity has a user id, so a missing id alone does not make one pending.
  EXPECT_TRUE(is_pending_identity({"pending:o", 0, true, std::nullopt}));
  EXPECT_FALSE(is_pending_identity({"guest", 0, false, std::nullopt}));
}

TEST(NavigationIdentity, ErrorValues) {
  EXPECT_EQ(navigation_code_error("client_account_unauthorized").text(), "client_account_unauthorized");
  const auto service =
      NavigationError::service("navigation_conflict", nlohmann::json{{"revision", 4}, {"a", "b"}});
  // nlohmann::json sorts object keys by default, so "a" comes out before "revision" although it
  // was given second.
  EXPECT_EQ(service.text(), R"({"code":"navigation_conflict","details":{"a":"b","revision":4}})");
  EXPECT_EQ(NavigationError::service("x", nullptr).text(), R"({"code":"x","details":null})");
  EXPECT_EQ(service.error().text(), service.text());
}

}  // namespace
}  // namespace tavolet::navigation
