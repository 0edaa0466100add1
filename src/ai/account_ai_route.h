// The makers' service as a language-model provider: the signed-in account's gateway, or a guest session.
#pragma once

#include <memory>

#include "account/client_account_state.h"
#include "ai/llm_gateway.h"
#include "ai/quick_ai_request.h"

namespace tavolet::account {
struct AccountAiEndpoint;
}

namespace tavolet::ai {

// The service's endpoint, model label and session token as a provider of kind account.
ResolvedAiProvider account_ai_provider(account::AccountAiEndpoint endpoint);

// The account route of the gateway over the account client; "client_account_unconfigured" without one.
class ServiceAccountAiRoute final : public AccountAiRoute {
 public:
  explicit ServiceAccountAiRoute(std::shared_ptr<account::ClientAccountState> account)
      : account_(std::move(account)) {}
  core::Result<ResolvedAiProvider> resolve_account_ai_endpoint() override;

 private:
  std::shared_ptr<account::ClientAccountState> account_;
};

// A fresh guest session from the service, with its daily limit and what remains of it.
core::Result<GuestAiEndpoint> resolve_guest_ai_provider(account::ClientAccountState* account);

}  // namespace tavolet::ai
