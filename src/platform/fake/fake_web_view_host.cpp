/*
 * Stands in for the native web view layer by keeping the native side's callbacks and recording
 * what it sends to pages. A test call copies the callback it needs under mutex_ and runs it after
 * the lock is released, because callbacks may call back into this host and the mutex is not
 * recursive. Page requests pass through deliver(), which applies the body limit before the invoke
 * handler sees them. Events, channel messages and answers pile up in order until a test reads
 * copies.
 */
#include "platform/fake/fake_web_view_host.h"

namespace tavolet::platform::fake {

void FakeWebViewHost::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  invoke_ = std::move(handler);
}
void FakeWebViewHost::set_body_limit(BodyLimit limit) {
  std::lock_guard lock(mutex_);
  body_limit_ = std::move(limit);
}
void FakeWebViewHost::set_navigation_hook(NavigationHook hook) {
  std::lock_guard lock(mutex_);
  navigation_ = std::move(hook);
}
void FakeWebViewHost::set_renderer_failure_handler(RendererFailureHandler handler) {
  std::lock_guard lock(mutex_);
  renderer_failure_ = std::move(handler);
}
void FakeWebViewHost::set_file_drop_handler(FileDropHandler handler) {
  std::lock_guard lock(mutex_);
  file_drop_ = std::move(handler);
}

core::Status FakeWebViewHost::emit(std::string_view label, std::string_view event,
                                   const nlohmann::json& payload) {
  // Asked before the lock and before the record, so a failure set for this call leaves sent_
  // unchanged.
  TRY(failures_.call("emit", event));
  std::lock_guard lock(mutex_);
  sent_.push_back({std::string(label), std::string(event), 0, payload});
  return core::ok();
}

core::Status FakeWebViewHost::send_channel(std::string_view label, std::uint64_t channel,
                                           const nlohmann::json& message) {
  TRY(failures_.call("send_channel", label));
  std::lock_guard lock(mutex_);
  // The empty event name is what marks this entry as a channel message; emit() fills the name and
  // leaves the channel 0.
  sent_.push_back({std::string(label), {}, channel, message});
  return core::ok();
}

void FakeWebViewHost::set_page_theme(std::string_view theme) {
  std::lock_guard lock(mutex_);
  page_theme_ = std::string(theme);
}

std::optional<std::string> FakeWebViewHost::page_theme() const {
  std::lock_guard lock(mutex_);
  return page_theme_;
}

void FakeWebViewHost::deliver(PageRequest request) {
  InvokeHandler handler;
  BodyLimit limit;
  {
    std::lock_guard lock(mutex_);
    handler = invoke_;
    limit = body_limit_;
  }
  // As the desktop host reads: a body past the command's limit arrives marked and empty.
  if (limit && request.body.size() > limit(request.command)) {
    request.body.clear();
    request.body_too_large = true;
  }
  // Takes the lock itself, so it must be called with mutex_ free, and it holds `this`, so the host
  // must outlive a handler that answers later.
  auto respond = [this](PageAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  };
  // Without a handler the request is still answered, so a test finds an entry in answers() rather
  // than silence.
  if (!handler) return respond({false, "no invoke handler"});
  handler(std::move(request), respond);
}

void FakeWebViewHost::invoke(std::string label, std::string command, const nlohmann::json& args,
                             std::map<std::string, std::string> headers) {
  // dump() throws on strings that are not valid UTF-8; such a body can only be sent through
  // invoke_text() or invoke_raw().
  auto text = args.dump();
  deliver({std::move(label), std::move(command), std::vector<std::uint8_t>(text.begin(), text.end()),
           std::move(headers), false});
}

void FakeWebViewHost::invoke_text(std::string label, std::string command, std::string text) {
  deliver(
      {std::move(label), std::move(command), std::vector<std::uint8_t>(text.begin(), text.end()), {}, false});
}

void FakeWebViewHost::invoke_raw(std::string label, std::string command, std::vector<std::uint8_t> body,
                                 std::map<std::string, std::string> headers) {
  // The last flag is true here alone; both JSON entry points pass false.
  deliver({std::move(label), std::move(command), std::move(body), std::move(headers), true});
}

bool FakeWebViewHost::navigate(std::string_view label, std::string_view url) {
  NavigationHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = navigation_;
  }
  return hook ? hook(label, url) : true;
}

void FakeWebViewHost::fail_renderer(std::string_view label, std::string_view reason) {
  RendererFailureHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = renderer_failure_;
  }
  if (handler) handler(label, reason);
}

void FakeWebViewHost::drop_files(std::string_view label, const std::vector<std::filesystem::path>& paths) {
  FileDropHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = file_drop_;
  }
  // A drop without paths never reaches the handler.
  if (handler && !paths.empty()) handler(label, paths);
}

std::vector<FakeWebViewHost::Sent> FakeWebViewHost::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<PageAnswer> FakeWebViewHost::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

}  // namespace tavolet::platform::fake
