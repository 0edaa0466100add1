// Reader of server-sent event streams (text/event-stream), fed with the body as it arrives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::core {

// A line (without its line ending) and an event's data (its data lines joined) hold at most this many bytes.
// A peer that never ends a line would otherwise grow the reader without bound; this is several times the
// largest event a model sends (a full answer, escaped).
inline constexpr std::size_t kMaxSseEventBytes = 1 << 20;

struct SseEvent {
  std::string type = "message";  // the "event:" field, "message" when the event names none
  std::string data;              // the "data:" lines joined with a line feed
  std::string id;                // the last "id:" field seen so far in the stream
};

class SseReader {
 public:
  // Consumes the next bytes of the stream (any split, even inside a line ending) and appends the events
  // completed by them to `events`, in order. Lines may end in CR, LF or CRLF; comment lines (":...") are
  // skipped; an event ends at a blank line, and one without data lines is not dispatched. A line that is not
  // UTF-8 is "sse_invalid_utf8"; a line or an event's data longer than kMaxSseEventBytes is
  // "sse_event_too_large", as soon as the byte that passes the bound arrives. Events completed before the
  // failing line are appended all the same, so what a caller receives does not depend on how the stream
  // was split; the reader then stays failed with that code.
  Status feed(std::string_view bytes, std::vector<SseEvent>& events);

  // True when bytes of an unfinished event are pending (the stream ended mid-event when that holds at EOF).
  bool has_partial_event() const { return !line_.empty() || !data_.empty() || data_seen_; }

 private:
  Status take_line(std::vector<SseEvent>& out);
  Status stop(std::string code);

  std::string line_;
  std::string data_;
  std::string type_;
  std::string id_;
  bool data_seen_ = false;
  bool skip_lf_ = false;
  bool started_ = false;
  std::string failure_;  // the code the reader failed with, empty while it reads
};

}  // namespace tavolet::core
