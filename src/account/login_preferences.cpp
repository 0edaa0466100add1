/*
 * Three commands over the stored login record: one shows it, one rewrites it from the page's
 * choices, and one signs in with the password it holds. The page never supplies that password; it
 * is moved from the old record to the new one or handed to the sign-in call.
 */
#include "account/login_preferences.h"

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/account_refresh.h"
#include "account/login_store.h"
#include "account/sign_in.h"
#include "core/text.h"

namespace tavolet::account {

using core::fail;

core::Result<nlohmann::json> get_login_preferences_command(ClientAccountState& state) {
  return nlohmann::json(TRY(login_preferences_view(state)));
}

core::Result<nlohmann::json> set_login_preferences_command(ClientAccountState& state,
                                                           const std::string& username, bool remember_account,
                                                           bool remember_password) {
  {
    // Held across read, change and write, so that a sign-in's remembering step cannot interleave.
    auto held = TRY(state.generation_lock().lock());
    // Counted before trimming: 63 letters with a space on each side make 65 and are refused.
    if (core::scalar_count(username) > 64) return fail("client_account_input_invalid");
    auto stored = TRY(read_remembered_login(state));
    const std::string trimmed(core::trim_white_space(username));
    RememberedLogin login;
    login.remember_account = remember_account;
    // A password is kept only together with its account: remember_account false and
    // remember_password true give false here.
    login.remember_password = remember_account && remember_password;
    if (remember_account) login.username = SecretText(trimmed);
    // The old password stays only while the trimmed name matches the stored one, so it cannot end
    // up beside another username. Otherwise the new record has an empty password.
    if (login.remember_password && trimmed == stored.username.view())
      login.password = std::move(stored.password);
    TRY(write_remembered_login(state, login));
  }
  return nlohmann::json(TRY(login_preferences_view(state)));
}

core::Result<nlohmann::json> remembered_sign_in_command(ClientAccountState& state, shell::EventSink& events,
                                                        const std::string& username) {
  const auto before = current_account_identity(state);
  // A lambda, so that its early failures still reach the identity event below.
  auto status = [&]() -> core::Result<ClientAccountStatus> {
    auto stored = TRY(read_remembered_login(state));
    if (!stored.remember_password || stored.password.view().empty() ||
        core::trim_white_space(username) != stored.username.view())
      return fail("client_login_memory_missing");
    auto result =
        sign_in_with_password(state, stored.username.view(), stored.password.view(), std::nullopt, false);
    // Other failures keep the password for a later try.
    if (!result && result.error().text() == "client_account_unauthorized")
      core::ignore_error(forget_remembered_password(state), "the refused sign-in is the answer");
    return result;
  }();
  emit_identity_changed(events, state, before);
  if (!status) return fail(status.error());
  return nlohmann::json(client_account_status_json(*status));
}

}  // namespace tavolet::account
