/*
 * Carries messages both ways between the web views and the shell. Outgoing events go through the
 * sink to the host, where the plain forms drop the status that the checked forms return. Incoming
 * page requests get a body limit by command, then become an Invocation with its own responder,
 * which handle_invocation() takes over.
 */
#include "shell/web_bridge.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/command_gate.h"
#include "shell/command_table.h"

namespace tavolet::shell {

void WebViewEventSink::emit(std::string_view event, const nlohmann::json& payload) {
  core::ignore_error(emit_checked(event, payload), "emit() is the unchecked form");
}
void WebViewEventSink::emit_to(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) {
  core::ignore_error(emit_to_checked(label, event, payload), "emit_to() is the unchecked form");
}
core::Status WebViewEventSink::emit_checked(std::string_view event, const nlohmann::json& payload) {
  // The empty label names no particular web view; emit_to_checked() passes the one it was given.
  return host_->emit({}, event, payload);
}
core::Status WebViewEventSink::emit_to_checked(std::string_view label, std::string_view event,
                                               const nlohmann::json& payload) {
  return host_->emit(label, event, payload);
}
void WebViewEventSink::send_channel(std::string_view label, std::uint64_t channel,
                                    const nlohmann::json& message) {
  core::ignore_error(host_->send_channel(label, channel, message), "a channel message reports nothing");
}

void connect_web_views(AppContext& app) {
  AppContext* context = &app;
  app.platform().web_views->set_body_limit(
      [](std::string_view command) { return body_bound(command).max_bytes; });
  app.platform().web_views->set_invoke_handler(
      [context](platform::PageRequest request, platform::PageResponder respond) {
        // Binary answers go out as their bytes with the third field set, other values as JSON
        // text. The string value ok is therefore sent as "ok" with its quotes, while an error text
        // goes without them.
        Responder responder = [respond = std::move(respond)](Answer answer) {
          if (answer && answer->is_binary()) {
            const auto& bytes = answer->get_binary();
            respond({true, std::string(bytes.begin(), bytes.end()), true});
          } else if (answer)
            respond({true, answer->dump()});
          else
            respond({false, answer.error()});  // the host sends it to the page as a JSON string
        };
        InvokeBody body;
        std::optional<std::string> body_error;
        if (request.body_too_large) {
          // The body is left unread; the flag passed on below tells an oversized body from a truly
          // empty one.
          body = nlohmann::json::object();
        } else if (request.raw_body) {
          // Tested before the empty case, so a raw body of zero bytes still arrives as RawBytes
          // and not as an object.
          body = RawBytes(std::move(request.body));
        } else if (request.body.empty()) {
          // Empty text is no JSON value and would fail the parse, so a request without a body
          // counts as one without arguments.
          body = nlohmann::json::object();
        } else {
          // Read strictly, as the stores read their own texts: a key given twice would otherwise let the
          // last one win unseen, and a byte-order mark is no part of a JSON text. Bounded in depth too: the
          // parameters copy what the page sent, and a copy recurses.
          auto parsed = core::parse_strict_json(
              std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()),
              "invalid_body");
          if (!parsed) {
            body = nlohmann::json::object();
            // The request is not answered here: the error travels on beside an empty object.
            body_error = "not a JSON value";
          } else {
            body = std::move(*parsed);
          }
        }
        Headers headers(request.headers.begin(), request.headers.end());
        handle_invocation(*context, Invocation{std::move(request.command), std::move(request.label),
                                               std::move(body), std::move(headers), std::move(responder),
                                               std::move(body_error), request.body_too_large});
      });
}

}  // namespace tavolet::shell
