// Web views in memory: the test plays a page (invoke, navigate, renderer failure) and reads what the native
// side sent back (events, channel messages, answers).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_failures.h"
#include "platform/web_view_host.h"

namespace tavolet::platform::fake {

class FakeWebViewHost final : public WebViewHost {
 public:
  struct Sent {
    std::string label;  // empty: every window
    std::string event;  // empty for a channel message
    std::uint64_t channel = 0;
    nlohmann::json payload;
  };

  void set_invoke_handler(InvokeHandler handler) override;
  void set_body_limit(BodyLimit limit) override;
  void set_navigation_hook(NavigationHook hook) override;
  void set_renderer_failure_handler(RendererFailureHandler handler) override;
  void set_file_drop_handler(FileDropHandler handler) override;
  core::Status emit(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  core::Status send_channel(std::string_view label, std::uint64_t channel,
                            const nlohmann::json& message) override;
  void set_page_theme(std::string_view theme) override;
  // The theme last handed to the pages; nullopt before any.
  std::optional<std::string> page_theme() const;

  // A page of the window `label` invokes a command with JSON arguments; answers are collected in order.
  void invoke(std::string label, std::string command, const nlohmann::json& args,
              std::map<std::string, std::string> headers = {});
  // The same with the JSON text as the page sent it, well-formed or not.
  void invoke_text(std::string label, std::string command, std::string text);
  // The same with raw bytes as the body.
  void invoke_raw(std::string label, std::string command, std::vector<std::uint8_t> body,
                  std::map<std::string, std::string> headers = {});
  // Whether the navigation hook lets the web view go to the address (true when there is no hook).
  bool navigate(std::string_view label, std::string_view url);
  void fail_renderer(std::string_view label, std::string_view reason);
  // Files dropped on the window's view, as the desktop hands them over.
  void drop_files(std::string_view label, const std::vector<std::filesystem::path>& paths);

  std::vector<Sent> sent() const;
  std::vector<PageAnswer> answers() const;
  FakeFailures& failures() { return failures_; }

 private:
  void deliver(PageRequest request);

  mutable std::mutex mutex_;
  InvokeHandler invoke_;
  BodyLimit body_limit_;
  NavigationHook navigation_;
  RendererFailureHandler renderer_failure_;
  FileDropHandler file_drop_;
  std::vector<Sent> sent_;
  std::vector<PageAnswer> answers_;
  std::optional<std::string> page_theme_;
  FakeFailures failures_;
};

}  // namespace tavolet::platform::fake
