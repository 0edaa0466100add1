/*
 * Turns what the account client hands out, for the account or for a guest, into the provider form
 * the gateway works with; both routes end in account_ai_provider, which marks the result as kind
 * account.
 */
#include "ai/account_ai_route.h"

#include "account/guest.h"

namespace tavolet::ai {

ResolvedAiProvider account_ai_provider(account::AccountAiEndpoint endpoint) {
  ResolvedAiProvider provider;
  provider.endpoint = std::move(endpoint.endpoint);
  provider.model = std::move(endpoint.model);
  provider.api_key = std::move(endpoint.token);
  provider.kind = AiBackendKind::account;
  return provider;
}

core::Result<ResolvedAiProvider> ServiceAccountAiRoute::resolve_account_ai_endpoint() {
  // The route can be built with a null client, so the pointer is checked before it is
  // dereferenced.
  if (!account_) return core::fail("client_account_unconfigured");
  return account_ai_provider(TRY(account::resolve_account_ai_endpoint(*account_)));
}

core::Result<GuestAiEndpoint> resolve_guest_ai_provider(account::ClientAccountState* account) {
  // A build without the makers' service: no guest session can ever be had, which is not an outage.
  if (!account || !account->configured()) return core::fail("client_account_unconfigured");
  auto guest = TRY(account::resolve_guest_ai_endpoint(*account));
  GuestAiEndpoint endpoint;
  endpoint.provider = account_ai_provider(std::move(guest.provider));
  endpoint.daily_limit = guest.limit;
  endpoint.remaining = guest.remaining;
  return endpoint;
}

}  // namespace tavolet::ai
