// The one way the native side reports to the pages: an event to every window or to one window by label, and
// the messages of a command's progress channel.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tavolet::shell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  virtual void send_channel(std::string_view label, std::uint64_t channel, const nlohmann::json& message) = 0;
  // The same for callers that undo a change when its announcement cannot be delivered; a sink that cannot
  // tell delivers and answers success.
  virtual core::Status emit_checked(std::string_view event, const nlohmann::json& payload) {
    emit(event, payload);
    return core::ok();
  }
  virtual core::Status emit_to_checked(std::string_view label, std::string_view event,
                                       const nlohmann::json& payload) {
    emit_to(label, event, payload);
    return core::ok();
  }
};

// Drops everything; stands in where no window can listen.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  void send_channel(std::string_view, std::uint64_t, const nlohmann::json&) override {}
};

}  // namespace tavolet::shell
