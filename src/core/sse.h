// Reader of server-sent event streams (text/event-stream), fed with the body as it arrives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::core {

struct SseEvent {
  std::string type = "message";  // the "event:" field, "message" when the event names none
  std::string data;              // the "data:" lines joined with a line feed
  std::string id;                // the last "id:" field seen so far in the stream
};

class SseReader {
 public:
  // Consumes the next bytes of the stream (any split, even inside a line ending) and answers the events
  // completed by them, in order. Lines may end in CR, LF or CRLF; comment lines (":...") are skipped; an
  // event ends at a blank line, and one without data lines is not dispatched. A line that is not UTF-8 is
  // "sse_invalid_utf8"; the reader then stays failed.
  Result<std::vector<SseEvent>> feed(std::string_view bytes);

  // True when bytes of an unfinished event are pending (the stream ended mid-event when that holds at EOF).
  bool has_partial_event() const { return !line_.empty() || !data_.empty() || data_seen_; }

 private:
  Status take_line(std::vector<SseEvent>& out);

  std::string line_;
  std::string data_;
  std::string type_;
  std::string id_;
  bool data_seen_ = false;
  bool skip_lf_ = false;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace tavolet::core
