/*
 * Turns a catalogue endpoint into a route and sends one request on it. Each endpoint type has its
 * own route_of overload giving path, method and whether a token is needed; std::visit picks the
 * overload. Sending validates route and body first, then takes the request lock and holds it until
 * the reply is judged. The expected identity is checked before sending, and the session generation
 * and identity again after it, so a reply is not handed to a caller whose account has changed
 * meanwhile.
 */
#include "account/navigation_channel.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/version.h"

namespace tavolet::account {

using core::fail;
using core::HttpMethod;

namespace {

constexpr std::uint32_t kMaxPage = 10000;

// Pages count from 1, so 0 and 10001 are both refused.
bool page_ok(std::uint32_t page) {
  return page >= 1 && page <= kMaxPage;
}

// application/x-www-form-urlencoded as the URL standard serialises it.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works on bytes, not characters: é in UTF-8 is C3 A9 and comes out as %C3%A9. The unsigned type
  // keeps c >> 4 within 0..15 for bytes above 127; a negative value would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

core::Result<NavigationRoute> route_of(const nav::AccountPage& e) {
  if (!page_ok(e.page)) return fail("navigation_invalid_request");
  return NavigationRoute{"/api/v1/client/navigation?page=" + std::to_string(e.page) + "&pageSize=100",
                         HttpMethod::get, true};
}
core::Result<NavigationRoute> route_of(const nav::InitialPage& e) {
  if (!page_ok(e.page)) return fail("navigation_invalid_request");
  return NavigationRoute{"/api/v1/navigation/initial?page=" + std::to_string(e.page) + "&pageSize=100",
                         HttpMethod::get, false};
}
core::Result<NavigationRoute> route_of(const nav::Market& e) {
  // The lengths are counted before encoding, so a query of 200 é passes although it takes 1200
  // characters in the path.
  if (core::scalar_count(e.query) > 200 || core::scalar_count(e.cat) > 40 || !page_ok(e.page) ||
      e.page_size < 1 || e.page_size > 100)
    return fail("navigation_invalid_request");
  std::string path = "/api/v1/navigation/market?query=";
  // Both texts go through the encoder, so an & in the query cannot start a parameter of its own:
  // "a&b" becomes a%26b.
  append_form_encoded(path, e.query);
  path += "&cat=";
  append_form_encoded(path, e.cat);
  path += "&page=" + std::to_string(e.page) + "&pageSize=" + std::to_string(e.page_size);
  return NavigationRoute{std::move(path), HttpMethod::get, false};
}
core::Result<NavigationRoute> route_of(const nav::CheckUrls&) {
  return NavigationRoute{"/api/v1/navigation/check", HttpMethod::post, false};
}
core::Result<NavigationRoute> route_of(const nav::Initialize&) {
  return NavigationRoute{"/api/v1/client/navigation/initialize", HttpMethod::post, true};
}
core::Result<NavigationRoute> route_of(const nav::Import&) {
  return NavigationRoute{"/api/v1/client/navigation/import", HttpMethod::post, true};
}
core::Result<NavigationRoute> route_of(const nav::Merge&) {
  return NavigationRoute{"/api/v1/client/navigation/merge", HttpMethod::post, true};
}
core::Result<NavigationRoute> route_of(const nav::MarketAdd&) {
  return NavigationRoute{"/api/v1/client/navigation/market-add", HttpMethod::post, true};
}
core::Result<NavigationRoute> route_of(const nav::UpdateEntry& e) {
  // The id goes into the path unescaped, so it must be proved a UUID first; a slash or question
  // mark would otherwise change the route.
  if (!core::parse_uuid(e.id)) return fail("navigation_invalid_id");
  return NavigationRoute{"/api/v1/client/navigation/" + e.id, HttpMethod::patch, true};
}
core::Result<NavigationRoute> route_of(const nav::DeleteEntry& e) {
  if (!core::parse_uuid(e.id)) return fail("navigation_invalid_id");
  return NavigationRoute{"/api/v1/client/navigation/" + e.id, HttpMethod::del, true};
}
core::Result<NavigationRoute> route_of(const nav::AccountCategories&) {
  return NavigationRoute{"/api/v1/client/navigation/categories", HttpMethod::get, true};
}
core::Result<NavigationRoute> route_of(const nav::PublicCategories&) {
  return NavigationRoute{"/api/v1/navigation/categories", HttpMethod::get, false};
}
core::Result<NavigationRoute> route_of(const nav::CreateCategory&) {
  return NavigationRoute{"/api/v1/client/navigation/categories", HttpMethod::post, true};
}
core::Result<NavigationRoute> route_of(const nav::CleanupAck&) {
  return NavigationRoute{"/api/v1/client/navigation/cleanup-ack", HttpMethod::post, true};
}

// The identity as it stands, which must still be the given one.
core::Status same_identity(ClientAccountState& state, const AccountIdentity& expected) {
  auto now = TRY(current_account_identity(state));
  if (now != expected) return fail("navigation_identity_changed");
  return core::ok();
}

}  // namespace

core::Result<NavigationRoute> navigation_api_path(const NavigationEndpoint& endpoint) {
  return std::visit([](const auto& e) { return route_of(e); }, endpoint);
}

core::Result<nlohmann::json> send_navigation_request(
    ClientAccountState& state, const AccountIdentity& identity, const NavigationEndpoint& endpoint,
    const std::optional<nlohmann::json>& body, const NavigationErrorMapper& map_error, std::stop_token stop) {
  const auto route = TRY(navigation_api_path(endpoint));
  std::string body_text;
  if (body) {
    body_text = TRY(core::write_json(*body, "navigation_invalid_request"));
    // Measured before the lock, so an oversized body neither waits for nor delays other calls.
    if (body_text.size() > kMaxNavigationBodyBytes) return fail("navigation_payload_too_large");
  }

  auto held = state.request_lock().lock();
  TRY(same_identity(state, identity));
  // Remembered so that a session change during the call shows up later, even when the identity
  // looks equal.
  const std::uint64_t generation = state.generation();

  std::optional<SecretText> token;
  if (route.requires_token) {
    token = TRY(read_session_token(state));
    if (!token) return fail("client_account_unauthorized");
  }
  // This second snapshot, taken after the token read, is the one the reply is checked against.
  const AccountIdentity request_identity = TRY(current_account_identity(state));

  if (!state.configured()) return fail("client_account_unconfigured");
  auto url = TRY_OR(core::append_path(*state.service_origin(), route.path), "client_account_origin_invalid");

  core::HttpRequest request;
  request.method = route.method;
  request.url = url.href();
  request.headers.add("X-Pet-Version", std::string(core::kProductVersion));
  if (token) request.headers.add("Authorization", "Bearer " + token->view());
  if (body) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body_text);
  }

  // Last check before the network: token and identity were read in separate steps, and the request
  // must not go out for another account.
  TRY(same_identity(state, identity));

  bool too_large = false;
  std::string received;
  int status = 0;
  core::HttpStreamHandler handler;
  // The body is read whatever the status says, since an error reply's body goes to map_error.
  handler.on_head = [&](const core::HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so received never grows past the limit: with 1,048,000 bytes held,
    // a chunk of 600 stops the stream, while one of 576 just fits.
    if (received.size() + chunk.size() > kMaxNavigationReplyBytes) {
      too_large = true;
      return false;
    }
    received.append(chunk);
    return true;
  };
  auto head = state.http().stream(request, handler, std::move(stop));
  // Asked before head, so that a stream stopped by our own limit is reported as too large and not
  // as an unavailable service.
  if (too_large) return fail("navigation_response_too_large");
  if (!head) return fail("navigation_unavailable");

  // Comes before the reply is read or an error acted on, so a 401 for an old session does not
  // clear a newer one.
  if (state.generation() != generation) return fail("navigation_identity_changed");
  TRY(same_identity(state, request_identity));

  nlohmann::json reply = nullptr;
  // A NUL byte or a failed parse leaves reply null: an error under a 2xx status, and a null handed
  // to map_error otherwise.
  if (received.find('\0') == std::string::npos) {
    // The reply is handed on as a value, so a nesting deeper than any reply of ours is refused here.
    if (auto parsed = core::parse_json(received, "navigation_response_invalid")) reply = std::move(*parsed);
  }
  if (status >= 200 && status <= 299) {
    if (reply.is_null()) return fail("navigation_response_invalid");
    return reply;
  }
  std::string error = map_error ? map_error(status, reply) : std::string("navigation_unavailable");
  // Only a refused token ends the session; a 401 on a public route says nothing about it. The
  // error text is computed beforehand and returned even if clearing fails.
  if (status == 401 && route.requires_token)
    core::ignore_error(clear_account_session(state), "the service's refusal is the answer");
  core::log::warn("client_account")
      .kv("target", "navigation")
      .kv("action", "http")
      .kv("status", "error")
      .kv("http_status", status);
  return fail(std::move(error));
}

}  // namespace tavolet::account
