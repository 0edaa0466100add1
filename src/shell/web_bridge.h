// Joins the shell to the web views: page requests become invocations (through the permission sets, the
// gate and the dispatcher) and the EventSink delivers through the web views, whose refusal (the window is
// gone, its view cannot take the message) the checked forms answer.
#pragma once

#include <memory>

#include "shell/event_sink.h"

namespace tavolet::platform {
class WebViewHost;
}

namespace tavolet::shell {

class AppContext;

class WebViewEventSink final : public EventSink {
 public:
  explicit WebViewEventSink(std::shared_ptr<platform::WebViewHost> host) : host_(std::move(host)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void send_channel(std::string_view label, std::uint64_t channel, const nlohmann::json& message) override;
  core::Status emit_checked(std::string_view event, const nlohmann::json& payload) override;
  core::Status emit_to_checked(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) override;

 private:
  std::shared_ptr<platform::WebViewHost> host_;
};

// Installs the invoke handler on the context's web view host. Every answer goes back as the JSON text of the
// value, or as the error text itself (the host hands it to the page as a JSON string, once). A JSON body
// that does not parse is refused with the invalid-args text, after the permission sets and the gate. The
// context must outlive the host's use of the handler.
void connect_web_views(AppContext& app);

}  // namespace tavolet::shell
