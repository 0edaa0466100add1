/*
 * Sends the message and feedback requests and hands the service's JSON back unchanged. Listing
 * messages and marking one as read go through authorized_account_call. Feedback makes its own
 * call: it checks the input, takes the request lock, reads a token that may be missing, and
 * compares the state's generation before and after the request.
 */
#include "community/messages.h"

#include <nlohmann/json.hpp>

#include "account/account_api.h"
#include "account/account_identity.h"
#include "core/log.h"
#include "core/text.h"

namespace tavolet::community {

using core::fail;

core::Result<nlohmann::json> get_client_messages(account::ClientAccountState& state,
                                                 std::optional<std::uint64_t> before) {
  // A missing value and an explicit 0 send the same request, ending in "before=0".
  const auto path = "/api/v1/client/messages?before=" + std::to_string(before.value_or(0));
  const nlohmann::json body = nlohmann::json::object();
  return account::authorized_account_call<nlohmann::json>(state, core::HttpMethod::get, path, &body);
}

core::Result<nlohmann::json> read_client_message(account::ClientAccountState& state, std::uint64_t id,
                                                 std::uint64_t revision) {
  const auto path = "/api/v1/client/messages/" + std::to_string(id) + "/read";
  const nlohmann::json body{{"revision", revision}};
  return account::authorized_account_call<nlohmann::json>(state, core::HttpMethod::post, path, &body);
}

namespace {

core::Result<nlohmann::json> send_feedback(account::ClientAccountState& state, const std::string& operation_id,
                                           const std::string& body, const std::string& contact) {
  // The minimum is counted on the trimmed body, the maximum on the body as given: 3999 letters and
  // two trailing spaces make 4001 and are refused. Checked before the lock, so bad input does not
  // wait for a running request.
  if (operation_id.size() != 36 || core::scalar_count(core::trim_white_space(body)) < 2 ||
      core::scalar_count(body) > 4000 || core::scalar_count(contact) > 200)
    return fail("client_account_input_invalid");
  auto held = state.request_lock().lock();
  // Taken before the token is read, so that a change from here on shows in the comparison after
  // the call.
  const std::uint64_t generation = state.generation();
  auto token = TRY(account::read_session_token(state));
  const nlohmann::json request{{"operation_id", operation_id}, {"body", body}, {"contact", contact}};
  auto reply = account::call_account_api<nlohmann::json>(state, core::HttpMethod::post, "/api/v1/client/feedback",
                                                         token ? &token->view() : nullptr, &request);
  // Tested before the reply itself: a changed generation answers "client_account_cancelled" even
  // when the service accepted the feedback.
  if (state.generation() != generation) return fail("client_account_cancelled");
  // Feedback keeps the session on a 401: its table names the kind as it is.
  if (!reply) return fail(std::string(account::account_error_code_name(reply.error())));
  return std::move(*reply);
}

}  // namespace

// Wraps send_feedback so that refused input and cancelled calls are logged as well. The log line
// carries the outcome, not the body or the contact.
core::Result<nlohmann::json> submit_client_feedback(account::ClientAccountState& state,
                                                    const std::string& operation_id, const std::string& body,
                                                    const std::string& contact) {
  auto answer = send_feedback(state, operation_id, body, contact);
  core::log::info("client_account::community")
      .kv("target", "feedback")
      .kv("action", "submit")
      .kv("success", answer.has_value());
  return answer;
}

}  // namespace tavolet::community
