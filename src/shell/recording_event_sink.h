// An EventSink that keeps what was emitted, for tests of every subsystem; it can refuse an event, as a sink
// whose window is gone does. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/event_sink.h"

namespace tavolet::shell {

class RecordingEventSink final : public EventSink {
 public:
  struct Record {
    std::optional<std::string> label;  // nullopt: to every window
    std::string event;                 // the event name, or empty for a channel message
    std::uint64_t channel = 0;
    nlohmann::json payload;
    bool operator==(const Record&) const = default;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    core::ignore_error(emit_checked(event, payload), "emit() is the unchecked form");
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    core::ignore_error(emit_to_checked(label, event, payload), "emit_to() is the unchecked form");
  }
  core::Status emit_checked(std::string_view event, const nlohmann::json& payload) override {
    return deliver({std::nullopt, std::string(event), 0, payload});
  }
  core::Status emit_to_checked(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) override {
    return deliver({std::string(label), std::string(event), 0, payload});
  }
  void send_channel(std::string_view label, std::uint64_t channel, const nlohmann::json& message) override {
    push({std::string(label), {}, channel, message});
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records of one event name, in order.
  std::vector<Record> named(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_)
      if (r.event == event) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // Deliveries of the event fail with "emit_failed" from now on and are not kept; `on_refusal` runs at each.
  void refuse(std::string event, std::function<void()> on_refusal = {}) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(event));
    on_refusal_ = std::move(on_refusal);
  }

 private:
  void push(Record record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  core::Status deliver(Record record) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (!refused_.contains(record.event)) {
        records_.push_back(std::move(record));
        return core::ok();
      }
      hook = on_refusal_;
    }
    if (hook) hook();  // outside the lock: it may emit again
    return core::fail("emit_failed");
  }
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::set<std::string> refused_;
  std::function<void()> on_refusal_;
};

}  // namespace tavolet::shell
