/*
 * Checks how an account becomes an AI provider, either from a signed-in session through
 * ServiceAccountAiRoute or from a guest session through resolve_guest_ai_provider. The fixture
 * supplies the service and the account state that both paths read, and a stored sign-in moves that
 * state from signed out to signed in. The first two tests assert a provider on one side of that
 * move and a refusal code on the other. The last test needs no fixture, since its states are null
 * or have no origin.
 */
#include "ai/account_ai_route.h"

#include <gtest/gtest.h>

#include "account/sign_in_fixture.h"

namespace tavolet::ai {
namespace {

class AccountAiRouteTest : public account::testing::SignInTest {};

TEST_F(AccountAiRouteTest, TheSignedInAccountIsAProviderOfKindAccountWithItsSessionToken) {
  ServiceAccountAiRoute route(state_);
  EXPECT_EQ(route.resolve_account_ai_endpoint().error().code(), "client_account_unauthorized");

  const auto token = sign_in_stored();
  // The same route object answered with an error before the sign-in, so it must read the state at
  // each call.
  auto provider = route.resolve_account_ai_endpoint();
  ASSERT_TRUE(provider) << provider.error().text();
  EXPECT_EQ(provider->kind, AiBackendKind::account);
  EXPECT_EQ(provider->endpoint, service().origin() + "/api/v1/client/ai/chat/completions");
  EXPECT_EQ(provider->model, "account");
  EXPECT_EQ(provider->api_key.view(), token);
}

TEST_F(AccountAiRouteTest, AGuestSessionCarriesItsLimitsAndIsRefusedOnceSomeoneSignsIn) {
  // Limit 5 and remainder 3 differ, so swapped fields would fail below.
  service().set_guest_quota(5, 3, true);
  auto guest = resolve_guest_ai_provider(state_.get());
  ASSERT_TRUE(guest) << guest.error().text();
  EXPECT_EQ(guest->provider.kind, AiBackendKind::account);
  EXPECT_EQ(guest->provider.endpoint, service().origin() + "/api/v1/client/guest/ai/chat/completions");
  EXPECT_FALSE(guest->provider.api_key.view().empty());
  EXPECT_EQ(guest->daily_limit, 5u);
  EXPECT_EQ(guest->remaining, 3u);

  sign_in_stored();
  EXPECT_EQ(resolve_guest_ai_provider(state_.get()).error().code(), "navigation_identity_changed");
}

TEST(AccountAiRouteWithoutAccount, EveryRouteAnswersUnconfigured) {
  ServiceAccountAiRoute route(nullptr);
  EXPECT_EQ(route.resolve_account_ai_endpoint().error().code(), "client_account_unconfigured");
  EXPECT_EQ(resolve_guest_ai_provider(nullptr).error().code(), "client_account_unconfigured");
  // A state without the makers' service origin, as a build without one has: no guest session either.
  account::ClientAccountState unconfigured(
      std::nullopt, nullptr,
      std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE),
      std::make_shared<platform::fake::FakeCredentialProtection>());
  EXPECT_EQ(resolve_guest_ai_provider(&unconfigured).error().code(), "client_account_unconfigured");
}

}  // namespace
}  // namespace tavolet::ai
