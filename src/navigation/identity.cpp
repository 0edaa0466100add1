/*
 * Decides whether a navigation command may go on for an account and builds the error texts it
 * answers with. navigation_request_guard checks the window and passes on to
 * navigation_account_context, which resolves the identity; a caller can later compare that
 * identity with a fresh one through ensure_navigation_identity.
 */
#include "navigation/identity.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "platform/window_labels.h"

namespace tavolet::navigation {

NavigationError NavigationError::service(std::string_view code, const nlohmann::json& details) {
  // nlohmann::json keeps object members sorted, so "code" comes before "details".
  nlohmann::json object = nlohmann::json::object();
  object["code"] = std::string(code);
  object["details"] = details;
  // With a revision of 7 in the details the text is
  // {"code":"navigation_revision_conflict","details":{"revision":7}}. If writing fails, the bare
  // code is used, so the error still names its cause.
  auto text = core::write_json(object, "navigation_response_invalid");
  return NavigationError(text ? *text : std::string(code));
}

NavigationError navigation_code_error(std::string code) {
  return NavigationError::code(std::move(code));
}

core::Status ensure_navigation_identity(const account::AccountIdentity& captured,
                                        const account::AccountIdentity& current) {
  if (captured.generation != current.generation || captured.signed_in != current.signed_in ||
      captured.namespace_name != current.namespace_name || captured.user_id != current.user_id)
    return core::fail(std::string(kNavigationIdentityChanged));
  return core::ok();
}

core::Result<account::AccountIdentity> navigation_account_context(account::ClientAccountState& state,
                                                                  std::uint64_t generation) {
  auto identity = TRY(account::current_account_identity(state));
  // The generation is compared first, so an outdated request is told that the identity changed
  // even if the present account is still pending.
  if (identity.generation != generation) return core::fail(std::string(kNavigationIdentityChanged));
  if (is_pending_identity(identity)) return core::fail(std::string(kNavigationAccountUnverified));
  return identity;
}

core::Result<account::AccountIdentity> navigation_request_guard(std::string_view window_label,
                                                                account::ClientAccountState& state,
                                                                std::uint64_t generation) {
  // Refused before the account state is touched.
  if (window_label != platform::kWorkbenchLabel) return core::fail(std::string(kNavigationWindowDenied));
  return navigation_account_context(state, generation);
}

}  // namespace tavolet::navigation
