/*
 * Turns a username and password into a stored session, and ends that session again at sign-out.
 * Control runs from password_sign_in_command through sign_in_with_password to
 * authenticate_account, which posts the credentials, saves the token, refreshes the status and, if
 * asked, remembers the login. The generation number in the shared state ties the steps together: a
 * sign-in or sign-out advances it, and a sign-in that finds it changed stops with
 * client_account_cancelled. Locks are taken in one order, request before generation before store,
 * and new code has to keep to it.
 */
#include "account/sign_in.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/record_reader.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/credential.h"

namespace tavolet::account {

using core::fail;

namespace {

// ASCII is settled without a Unicode lookup. 0xAA is the first alphabetic code point beyond ASCII,
// so lower ones skip the lookup too.
bool is_alphabetic(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

// Wider than decimal digits: a Roman numeral sign or a fraction such as ½ also counts. The first
// such character beyond ASCII is ², at 0xB2.
bool is_numeric(UChar32 c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c < 0xB2) return false;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Works on the string inside the JSON by reference, since a copy would leave the original text in
// place. A missing key, a value that is not a string or a non-object is left alone.
void wipe_json_text(nlohmann::json& object, const char* key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string())
    settings::wipe_credential_buffer(std::move(it->get_ref<std::string&>()));
}

bool generation_moved(const ClientAccountState& state, std::uint64_t generation) {
  return state.generation() != generation;
}

// Runs only with a remembering wish; the generation lock is held across read, change and write.
core::Status remember_after_sign_in(ClientAccountState& state, const RememberRequest& wish,
                                    const ClientAccountStatus& status, std::uint64_t generation) {
  std::string name = !wish.username.empty() ? wish.username
                     : status.user          ? status.user->username
                                            : std::string();
  auto held = TRY_OR(state.generation_lock().lock(), "client_account_store_lock_failed");
  // This failure travels up through TRY and fails the whole sign-in, whereas a failed write
  // further down is merely logged.
  if (generation_moved(state, generation)) return fail("client_account_cancelled");
  if (name.empty()) return core::ok();
  auto stored = TRY(read_session_token(state));
  if (!stored) return core::ok();  // the refresh found the token refused and cleared the session
  stored.reset();

  RememberedLogin login;
  login.remember_account = wish.remember_account;
  // A password is not kept without its account: remember_account false with remember_password true
  // stores neither. The empty login is still written, so a declined wish reaches the store as
  // well.
  login.remember_password = wish.remember_account && wish.remember_password;
  login.username =
      SecretText(wish.remember_account ? std::string(core::trim_white_space(name)) : std::string());
  login.password = SecretText(login.remember_password ? wish.password.view() : std::string());
  settings::wipe_credential_buffer(std::move(name));
  // The sign-in has already succeeded, so a storage failure does not undo it. The remembered
  // password is dropped instead, and the function still returns ok.
  if (auto written = write_remembered_login(state, login); !written) {
    core::ignore_error(forget_remembered_password(state), "the failed write is what gets logged");
    core::log::warn("client_account")
        .kv("target", "client_account")
        .kv("action", "remember_login")
        .kv("status", "storage_failed");
  }
  return core::ok();
}

}  // namespace

std::optional<LoginResponse> AccountReply<LoginResponse>::read(std::string_view body) {
  auto value = detail::parse_reply_text(body);
  if (!value) return std::nullopt;
  LoginResponse out;
  {
    detail::ServiceObject in(*value);
    std::string token;
    in.required(token, "accessToken", "access_token");
    out.access_token = SecretText(std::move(token));
    // A missing or null user is accepted and leaves the field empty, but a user that is present
    // and unreadable rejects the whole reply.
    if (const auto* user = in.find("user"); user && !user->is_null()) {
      out.user = read_client_user(*user);
      if (!out.user) in.reject();
    }
    // Both spellings are wiped before the ok() check, so a rejected reply loses its token text
    // too.
    wipe_json_text(*value, "access_token");
    wipe_json_text(*value, "accessToken");
    if (!in.ok()) return std::nullopt;
  }
  return out;
}

bool is_valid_new_password(std::string_view password) {
  std::size_t count = 0;
  bool alphabetic = false;
  bool numeric = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i forward itself, which is why the loop has no increment. Characters are
    // counted, not bytes: "ééééééé1" is 15 bytes but 8 characters, and passes.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;  // not UTF-8
    ++count;
    alphabetic = alphabetic || is_alphabetic(c);
    numeric = numeric || is_numeric(c);
  }
  return count >= 8 && count <= 128 && alphabetic && numeric;
}

bool is_valid_registration_username(std::string_view username) {
  const auto trimmed = core::trim_white_space(username);
  if (trimmed.size() < 3 || trimmed.size() > 64) return false;
  for (const char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

core::Status save_session_token(ClientAccountState& state, std::string_view token) {
  auto generation = TRY(state.generation_lock().lock());
  if (!state.configured()) return fail("client_account_unconfigured");
  // Encryption comes before the store is locked and written, so a failure here leaves the earlier
  // session row as it was.
  auto blob = TRY(settings::protect_credential(
      state.credentials(), state.session_purpose(),
      std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())));
  auto store = TRY(state.store().lock());
  try {
    // The table's session lives in row 1, so a new token replaces the old one. Setting user_id to
    // NULL keeps the previous account's user from being tied to the new token.
    SQLite::Statement upsert(
        **store,
        "INSERT INTO client_account_session (id, origin, token_ciphertext, user_id) VALUES (1, "
        "?, ?, NULL) ON CONFLICT(id) DO UPDATE SET origin = excluded.origin, token_ciphertext "
        "= excluded.token_ciphertext, user_id = NULL");
    upsert.bind(1, state.origin_text());
    upsert.bind(2, blob.data(), static_cast<int>(blob.size()));
    upsert.exec();
  } catch (const std::exception&) {
    return fail("client_account_store_write_failed");
  }
  return core::ok();
}

core::Result<ClientAccountStatus> authenticate_account(ClientAccountState& state, std::string_view path,
                                                       const nlohmann::json& body,
                                                       std::optional<RememberRequest> remember) {
  // Advanced before waiting for the request lock, so a newer attempt can cancel one that is still
  // on the network. If this attempt holds 5 and another moves the number to 6, the next check here
  // fails.
  const auto generation = TRY(advance_account_generation(state));
  auto held = state.request_lock().lock();
  if (generation_moved(state, generation)) return fail("client_account_cancelled");
  if (!state.configured()) return fail("client_account_unconfigured");

  auto reply = call_account_api<LoginResponse>(state, core::HttpMethod::post, path, nullptr, &body);
  if (!reply) return fail(std::string(account_error_code_name(reply.error())));
  const std::string& token = reply->access_token.view();
  if (token.size() < kMinAccessTokenBytes || token.size() > kMaxAccessTokenBytes)
    return fail("client_account_response_invalid");
  if (generation_moved(state, generation)) return fail("client_account_cancelled");
  TRY(save_session_token(state, token));
  // The number can still move between the check above and the lock inside save_session_token,
  // hence this second look.
  if (generation_moved(state, generation)) {
    // A cancelled sign-in never leaves its token behind.
    TRY(clear_account_session(state));
    return fail("client_account_cancelled");
  }
  core::log::info("client_account")
      .kv("target", "client_account")
      .kv("action", "authenticate")
      .kv("status", "token_saved");

  auto status = run_account_refresh(state);
  if (generation_moved(state, generation)) return fail("client_account_cancelled");
  // An offline refresh could not confirm the user, so the one from the login reply is shown, or
  // none if the reply had none.
  if (status.connection_status == "offline") status.user = reply->user;
  if (remember) TRY(remember_after_sign_in(state, *remember, status, generation));
  return status;
}

core::Result<ClientAccountStatus> sign_in_with_password(ClientAccountState& state, std::string_view username,
                                                        std::string password,
                                                        std::optional<RememberPair> remember,
                                                        bool register_account) {
  SecretText secret(std::move(password));
  // Checked locally for registration alone; at login the service judges the name and password as
  // typed, apart from the trimmed name.
  if (register_account &&
      (!is_valid_registration_username(username) || !is_valid_new_password(secret.view())))
    return fail("client_account_input_invalid");
  nlohmann::json body{{"username", std::string(core::trim_white_space(username))},
                      {"password", secret.view()}};
  std::optional<RememberRequest> wish;
  if (remember)
    wish = RememberRequest{remember->remember_account, remember->remember_password, std::string(username),
                           SecretText(secret.view())};
  auto result = authenticate_account(
      state, register_account ? "/api/v1/client/register" : "/api/v1/client/login", body, std::move(wish));
  // The result is held in a variable so that the password is wiped from the body after success and
  // failure alike.
  wipe_json_text(body, "password");
  return result;
}

core::Result<nlohmann::json> password_sign_in_command(ClientAccountState& state, shell::EventSink& events,
                                                      std::string username, std::string password,
                                                      std::optional<bool> remember_account,
                                                      std::optional<bool> remember_password,
                                                      bool register_account) {
  SecretText secret(std::move(password));
  const auto before = current_account_identity(state);
  std::optional<RememberPair> pair;
  // Without rememberAccount there is no wish at all, whatever rememberPassword says. With it, a
  // missing rememberPassword counts as true.
  if (remember_account) pair = RememberPair{*remember_account, remember_password.value_or(true)};
  auto status = sign_in_with_password(state, username, secret.view(), pair, register_account);
  // Sent before the error check, because a failed attempt may already have changed the stored
  // session.
  emit_identity_changed(events, state, before);
  if (!status) return fail(status.error());
  return nlohmann::json(client_account_status_json(*status));
}

core::Result<nlohmann::json> logout_command(ClientAccountState& state, shell::EventSink& events) {
  const auto before = current_account_identity(state);
  // Each way out goes through here, so the identity event is handled on failures too.
  auto finish = [&](core::Status outcome, bool pending) -> core::Result<nlohmann::json> {
    emit_identity_changed(events, state, before);
    if (!outcome) return fail(outcome.error());
    auto status = signed_out_status(state);
    status.logout_revocation_pending = pending;
    return nlohmann::json(client_account_status_json(status));
  };

  if (auto advanced = advance_account_generation(state); !advanced)
    return finish(fail(advanced.error()), false);
  std::optional<SecretText> token;
  // Must be read before the session is cleared, or nothing is left to revoke. A failed read is
  // treated like no token: sign-out goes on and skips the service call.
  if (auto read = read_session_token(state); read && *read) token = std::move(**read);
  if (auto cleared = clear_account_session(state); !cleared) {
    core::log::error("client_account")
        .kv("target", "client_account")
        .kv("action", "logout_clear")
        .kv("status", "error")
        .kv("code", cleared.error());
    token.reset();
    return finish(cleared, false);
  }

  bool pending = false;
  {
    // Taken after the local session is gone, so a slow request in progress delays the revocation
    // but not the local clearing.
    auto held = state.request_lock().lock();
    if (token) {
      auto revoked = call_account_api<nlohmann::json>(state, core::HttpMethod::post, "/api/v1/client/logout",
                                                      &token->view(), nullptr);
      // Unauthorized means the service no longer accepts the token, so nothing is left to revoke.
      // Another error, such as a lost connection, gives true; having no token leaves it false.
      pending = !revoked && revoked.error() != AccountApiErrorKind::Unauthorized;
    }
    token.reset();
    core::log::info("client_account")
        .kv("target", "client_account")
        .kv("action", "logout")
        .kv("status", "local_cleared")
        .kv("revoke_pending", pending);
  }
  return finish(core::ok(), pending);
}

}  // namespace tavolet::account
