/*
 * Works out which AI or speech endpoint a request may use and the token that goes with it. A
 * signed-in user gets there through a fresh configuration, fetched under the request lock with the
 * stored token and dropped if the generation moved. A guest gets there through a session opened
 * with an installation id kept protected in the store, and is refused when an account is signed
 * in. Both paths compare the account before and after the network call, so that a token obtained
 * for one identity is not returned under another.
 */
#include "account/guest.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/record_reader.h"
#include "core/text.h"
#include "core/uuid.h"
#include "settings/credential.h"

namespace tavolet::account {

using core::fail;

namespace {

core::Result<core::Url> service_url(ClientAccountState& state, std::string_view path) {
  if (!state.configured()) return fail("client_account_not_configured");
  return TRY_OR(core::append_path(*state.service_origin(), path), "client_account_origin_invalid");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The installation id, created and stored on first use.
core::Result<SecretText> installation_id(ClientAccountState& state) {
  // Held to the end, so two first uses at once cannot both find the table empty: the second waits
  // and reads the id the first one stored.
  auto store = TRY(state.store().lock());
  std::optional<std::vector<std::uint8_t>> stored;
  try {
    SQLite::Statement read(**store, "SELECT ciphertext FROM guest_installation WHERE id=1");
    if (read.executeStep()) {
      const auto column = read.getColumn(0);
      const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
      stored.emplace(bytes, bytes + column.getBytes());
    }
  } catch (const std::exception&) {
    return fail("client_account_store_read_failed");
  }
  if (!stored) {
    SecretText id(TRY(core::uuid_v4()));
    auto blob = TRY(
        settings::protect_credential(state.credentials(), kGuestInstallationPurpose, bytes_of(id.view())));
    TRY(insert_guest_installation(**store, blob));
    return id;
  }
  auto plain = TRY(settings::unprotect_credential(state.credentials(), kGuestInstallationPurpose, *stored));
  SecretText id(std::string(plain.begin(), plain.end()));
  settings::wipe_credential_buffer(std::move(plain));
  if (!core::is_valid_utf8(id.view())) return fail("guest_ai_device_invalid");
  return id;
}

}  // namespace

std::optional<GuestSessionResponse> AccountReply<GuestSessionResponse>::read(std::string_view body) {
  auto value = detail::parse_reply_text(body);
  if (!value) return std::nullopt;
  detail::ServiceObject in(*value);
  GuestSessionResponse out;
  std::string token;
  in.required(token, "access_token");
  // Wrapped before the ok() check, so the token is wiped when another field makes the reply
  // invalid.
  out.access_token = SecretText(std::move(token));
  in.required(out.limit, "limit");
  in.required(out.remaining, "remaining");
  in.required(out.vision, "vision");
  if (!in.ok()) return std::nullopt;
  return out;
}

// Takes the open database because installation_id already holds the store lock. A plain INSERT
// with the fixed id 1 fails when a row exists, so a stored id is not overwritten.
core::Status insert_guest_installation(SQLite::Database& db, const std::vector<std::uint8_t>& protected_id) {
  try {
    SQLite::Statement insert(db, "INSERT INTO guest_installation(id,ciphertext) VALUES(1,?)");
    insert.bind(1, protected_id.data(), static_cast<int>(protected_id.size()));
    insert.exec();
  } catch (const std::exception&) {
    return fail("client_account_store_write_failed");
  }
  return core::ok();
}

core::Result<std::pair<ClientConfig, SecretText>> fetch_client_config(ClientAccountState& state) {
  auto held = state.request_lock().lock();
  if (!state.configured()) return fail("client_account_unconfigured");
  // Taken before the token is read, so a change between the two counts as moved.
  const auto generation = state.generation();
  auto token = TRY(read_session_token(state));
  if (!token) return fail("client_account_unauthorized");
  auto config = call_account_api<ClientConfig>(state, core::HttpMethod::get, "/api/v1/client/config",
                                               &token->view(), nullptr);
  const bool moved = state.generation() != generation;
  if (!config) {
    if (config.error() == AccountApiErrorKind::Unauthorized) {
      // After a move the stored session may belong to another sign-in, so this 401 must not delete
      // it.
      if (!moved) TRY(clear_account_session(state));
      return fail("client_account_unauthorized");
    }
    return fail(std::string(account_error_code_name(config.error())));
  }
  if (moved) return fail("client_account_unauthorized");
  // The token goes back with the configuration it fetched, so callers need not read the store
  // again.
  return std::pair<ClientConfig, SecretText>(std::move(*config), std::move(*token));
}

core::Result<AccountAiEndpoint> resolve_account_ai_endpoint(ClientAccountState& state) {
  auto [config, token] = TRY(fetch_client_config(state));
  if (!config.ai.ready) return fail("ai_account_service_unavailable");
  const auto url = TRY(service_url(state, "/api/v1/client/ai/chat/completions"));
  return AccountAiEndpoint{url.href(), config.ai.vision ? "vision" : "account", std::move(token)};
}

core::Result<AccountAsrEndpoint> resolve_account_asr_endpoint(ClientAccountState& state) {
  auto [config, token] = TRY(fetch_client_config(state));
  if (!config.recording.ready) return fail("voice_account_service_unavailable");
  auto url = TRY(service_url(state, "/api/v1/client/asr"));
  return AccountAsrEndpoint{std::move(url), config.recording.model, std::move(token)};
}

core::Result<GuestAiEndpoint> resolve_guest_ai_endpoint(ClientAccountState& state) {
  const auto before = TRY(current_account_identity(state));
  if (before.signed_in) return fail("navigation_identity_changed");
  const auto id = TRY(installation_id(state));
  nlohmann::json body{{"device_id", id.view()}};
  auto reply = call_account_api<GuestSessionResponse>(state, core::HttpMethod::post,
                                                      "/api/v1/client/guest/session", nullptr, &body);
  // The JSON body holds its own copy of the installation id, which SecretText does not cover;
  // wiping it before the checks below means that none of their returns skips it.
  settings::wipe_credential_buffer(std::move(body["device_id"].get_ref<std::string&>()));
  auto after = current_account_identity(state);
  // Checked before the reply's own error, so a change of identity during the call is reported as
  // such even when the call failed too.
  if (!after || *after != before) return fail("navigation_identity_changed");
  if (!reply) return fail(std::string(account_error_code_name(reply.error())));
  // With a limit of 10, a remaining of 11 is refused as inconsistent, while 0 is valid and reaches
  // the daily limit error below. A token of exactly 256 bytes still passes.
  if (reply->limit < 1 || reply->limit > 20 || reply->remaining > reply->limit ||
      reply->access_token.view().size() > 256)
    return fail("client_account_response_invalid");
  if (reply->remaining == 0) return fail("guest_ai_daily_limit");
  const auto url = TRY(service_url(state, "/api/v1/client/guest/ai/chat/completions"));
  return GuestAiEndpoint{
      AccountAiEndpoint{url.href(), reply->vision ? "vision" : "account", std::move(reply->access_token)},
      reply->remaining, reply->limit};
}

}  // namespace tavolet::account
