// An EventSink that keeps what was emitted, for tests of every subsystem. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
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
    push({std::nullopt, std::string(event), 0, payload});
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    push({std::string(label), std::string(event), 0, payload});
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

 private:
  void push(Record record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace tavolet::shell
