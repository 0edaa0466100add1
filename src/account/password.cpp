/*
 * Changes, first sets and recovers the account password, and keeps the local session in step. A
 * change ends the session, an initial password replaces its token, and a recovery goes through the
 * shared sign-in path. Commands that can alter the session take the identity beforehand and pass
 * it to emit_identity_changed afterwards, on failure too. Session work for a change or an initial
 * password runs under the request lock, and the generation counter shows whether the session
 * changed during a call.
 */
#include "account/password.h"

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/account_refresh.h"
#include "account/phone.h"
#include "account/record_reader.h"
#include "account/service_records.h"
#include "account/sign_in.h"
#include "core/log.h"
#include "settings/credential.h"

namespace tavolet::account {

using core::fail;
using Kind = AccountApiErrorKind;

namespace {

// Wipes one secret of a request body in place, without removing its key. A missing key or a value
// that is not a string is left alone.
void wipe_member(nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it != body.end() && it->is_string())
    settings::wipe_credential_buffer(std::move(it->get_ref<std::string&>()));
}

core::Result<nlohmann::json> status_answer(const core::Result<ClientAccountStatus>& status) {
  if (!status) return fail(status.error());
  return nlohmann::json(client_account_status_json(*status));
}

// The service has accepted the new password and expects a fresh sign-in: the local session ends here.
// Once the session is gone the change is reported as done; a remembered password that cannot be forgotten
// is only logged.
core::Status end_session_after_change(ClientAccountState& state) {
  // Advanced first, so that calls already under way with the old session find a different
  // generation when they compare.
  core::ignore_error(advance_account_generation(state), "a broken lock fails the clearing below as well");
  if (auto cleared = clear_account_session(state); !cleared) {
    core::log::error("client_account")
        .kv("target", "client_account")
        .kv("action", "password_change_clear")
        .kv("status", "error")
        .kv("code", cleared.error());
    // The service already has the new password here, but a session that could not be removed is
    // still reported as a failure.
    return fail("client_account_unavailable");
  }
  if (auto forgotten = forget_remembered_password(state); !forgotten)
    core::log::error("client_account")
        .kv("target", "client_account")
        .kv("action", "password_change_forget")
        .kv("status", "error")
        .kv("code", forgotten.error());
  core::log::info("client_account")
      .kv("target", "client_account")
      .kv("action", "password_change")
      .kv("status", "local_session_cleared");
  return core::ok();
}

core::Status change_password(ClientAccountState& state, const SecretText& old_password,
                             const SecretText& new_password) {
  // Judged before the lock and the network, so an unfit password costs no request.
  if (!is_valid_new_password(new_password.view())) return fail("client_account_input_invalid");
  auto held = state.request_lock().lock();
  if (!state.configured()) return fail("client_account_unconfigured");
  auto token = TRY_OR(read_session_token(state), "client_account_unavailable");
  if (!token) return fail("client_account_unauthorized");
  nlohmann::json body{{"old_password", old_password.view()}, {"new_password", new_password.view()}};
  auto reply = call_account_api<PasswordChanged>(state, core::HttpMethod::post, "/api/v1/client/password",
                                                 &token->view(), &body);
  // Wiped before the reply is judged, so each of the returns below leaves the body without the
  // passwords.
  wipe_member(body, "old_password");
  wipe_member(body, "new_password");
  if (!reply) return fail(std::string(account_error_code_name(reply.error())));
  // Both flags must be true. With ok alone the service has not asked for a new sign-in, and the
  // local session is left as it is.
  if (!reply->ok || !reply->relogin_required) return fail("client_account_response_invalid");
  return end_session_after_change(state);
}

core::Result<ClientAccountStatus> set_initial_password(ClientAccountState& state,
                                                       const SecretText& password) {
  if (!is_valid_new_password(password.view())) return fail("client_account_input_invalid");
  auto held = state.request_lock().lock();
  // The reference value for the three checks below; a difference means the session moved on while
  // this call was running.
  const auto generation = state.generation();
  auto token = TRY(read_session_token(state));
  if (!token) return fail("client_account_session_expired");
  nlohmann::json body{{"new_password", password.view()}};
  auto reply = call_account_api<LoginResponse>(state, core::HttpMethod::post,
                                               "/api/v1/client/password/initial", &token->view(), &body);
  wipe_member(body, "new_password");
  token.reset();
  // For outcomes after which the stored token can no longer be relied on: the session is cleared,
  // then the code is returned. If clearing fails, its error is returned instead.
  auto relogin = [&](std::string_view code) -> core::Result<ClientAccountStatus> {
    TRY(clear_account_session(state));
    return fail(std::string(code));
  };
  // Must come before relogin can run: the session stored now may belong to a newer sign-in and is
  // left alone.
  if (state.generation() != generation) return fail("client_account_cancelled");
  if (!reply) {
    const auto kind = reply.error();
    // In these cases the service may have set the password without a usable token arriving, so a
    // new sign-in is the way back to a known state. Other refusals keep the session, and the user
    // can try again.
    if (kind == Kind::Unauthorized || kind == Kind::Unavailable || kind == Kind::ResponseInvalid)
      return relogin("client_password_relogin_required");
    return fail(std::string(account_error_code_name(kind)));
  }
  const auto& fresh = reply->access_token.view();
  if (fresh.size() < kMinAccessTokenBytes || fresh.size() > kMaxAccessTokenBytes)
    return relogin("client_password_relogin_required");
  if (!save_session_token(state, fresh)) return relogin("client_password_relogin_required");
  // Saving may have crossed a session change, so the token just stored is removed again.
  if (state.generation() != generation) return relogin("client_account_cancelled");
  core::log::info("client_account")
      .kv("target", "client_account")
      .kv("action", "initial_password")
      .kv("status", "session_replaced");
  // The returned status comes from an account refresh, not from the login reply.
  auto status = run_account_refresh(state);
  if (state.generation() != generation) return fail("client_account_cancelled");
  return status;
}

}  // namespace

std::optional<PasswordChanged> AccountReply<PasswordChanged>::read(std::string_view body) {
  auto value = detail::parse_reply_text(body);
  if (!value) return std::nullopt;
  detail::ServiceObject in(*value);
  PasswordChanged out;
  in.required(out.ok, "ok");
  // Either spelling of the key is accepted.
  in.required(out.relogin_required, "reloginRequired", "relogin_required");
  // A missing or mistyped flag makes the whole reply invalid rather than counting as false.
  if (!in.ok()) return std::nullopt;
  return out;
}

core::Result<nlohmann::json> change_password_command(ClientAccountState& state, shell::EventSink& events,
                                                     std::string old_password, std::string new_password) {
  const SecretText old_secret(std::move(old_password));
  const SecretText new_secret(std::move(new_password));
  const auto before = current_account_identity(state);
  auto changed = change_password(state, old_secret, new_secret);
  emit_identity_changed(events, state, before);
  if (!changed) return fail(changed.error());
  // Built locally: after a successful change there is no session left to ask the service with.
  return nlohmann::json(client_account_status_json(signed_out_status(state)));
}

core::Result<nlohmann::json> request_initial_password_code_command(ClientAccountState& state) {
  const auto body = nlohmann::json::object();
  auto challenge = TRY(authorized_account_call<PhoneCodeChallenge>(state, core::HttpMethod::post,
                                                                   "/api/v1/client/password/code", &body));
  return nlohmann::json(phone_code_challenge_json(challenge));
}

core::Result<nlohmann::json> verify_initial_password_code_command(ClientAccountState& state,
                                                                  const std::string& challenge_id,
                                                                  std::string code) {
  const SecretText secret(std::move(code));
  // Checked on this side first, so a malformed id or code fails without a request.
  TRY(validate_phone_challenge(challenge_id, secret.view()));
  nlohmann::json body{{"challenge_id", challenge_id}, {"code", secret.view()}};
  auto user = authorized_account_call<ClientUser>(state, core::HttpMethod::post,
                                                  "/api/v1/client/password/verify", &body);
  // Comes before the error return so that a refused code is wiped as well.
  wipe_member(body, "code");
  if (!user) return fail(user.error());
  return nlohmann::json(client_user_json(*user));
}

core::Result<nlohmann::json> set_initial_password_command(ClientAccountState& state, shell::EventSink& events,
                                                          std::string new_password) {
  const SecretText secret(std::move(new_password));
  const auto before = current_account_identity(state);
  auto status = set_initial_password(state, secret);
  emit_identity_changed(events, state, before);
  return status_answer(status);
}

core::Result<nlohmann::json> recover_password_command(ClientAccountState& state, shell::EventSink& events,
                                                      const std::string& challenge_id, std::string code,
                                                      std::string new_password, bool remember_account,
                                                      bool remember_password) {
  const SecretText code_secret(std::move(code));
  SecretText password(std::move(new_password));
  const auto before = current_account_identity(state);
  // A lambda, so that the early returns inside still pass through the identity event below.
  auto status = [&]() -> core::Result<ClientAccountStatus> {
    TRY(validate_phone_challenge(challenge_id, code_secret.view()));
    if (!is_valid_new_password(password.view())) return fail("client_account_input_invalid");
    nlohmann::json body{
        {"challenge_id", challenge_id}, {"code", code_secret.view()}, {"new_password", password.view()}};
    // An empty username: the signed-in user's name is remembered.
    auto result = authenticate_account(
        state, "/api/v1/client/password/recovery", body,
        RememberRequest{remember_account, remember_password, std::string(), SecretText(password.view())});
    // Both secrets are wiped from the body whatever authenticate_account answered.
    wipe_member(body, "code");
    wipe_member(body, "new_password");
    return result;
  }();
  emit_identity_changed(events, state, before);
  return status_answer(status);
}

}  // namespace tavolet::account
