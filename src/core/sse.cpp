/*
 * Splits a byte stream into lines and folds the lines into events. feed gathers bytes in line_ and
 * hands each ended line to take_line, which adds its field to data_, type_ or id_ and, on a blank
 * line, appends the finished event to the caller's vector. That state outlives a call, so the
 * stream may be cut at any byte. The first error is kept in failure_, and later feeds return it
 * without reading.
 */
#include "core/sse.h"

#include <cstdint>

namespace tavolet::core {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the last byte the sequence needs: E2 82 at the end of a line gives 0 + 2 >= 2 and
    // is refused.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // C0 80 decodes to 0, below the 0x80 a two-byte form must reach, so it is refused as overlong.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

Status SseReader::take_line(std::vector<SseEvent>& out) {
  std::string line = std::move(line_);
  line_.clear();
  if (!started_) {
    started_ = true;
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  }
  if (!valid_utf8(line)) return stop("sse_invalid_utf8");
  if (line.empty()) {
    if (data_seen_) {
      SseEvent event;
      if (!type_.empty()) event.type = type_;
      event.data = std::move(data_);
      if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
      // Copied, not moved: the id carries over to later events, while data and type start afresh.
      event.id = id_;
      out.push_back(std::move(event));
    }
    data_.clear();
    type_.clear();
    data_seen_ = false;
    return ok();
  }
  if (line.front() == ':') return ok();
  std::string_view view(line);
  std::string_view field = view, value;
  if (auto colon = view.find(':'); colon != std::string_view::npos) {
    field = view.substr(0, colon);
    value = view.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // What is held already joins the earlier lines with a line feed each, the last included.
    if (data_.size() + value.size() > kMaxSseEventBytes) return stop("sse_event_too_large");
    data_ += value;
    data_ += '\n';
    data_seen_ = true;
  } else if (field == "event") {
    type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = value;
  }
  // "retry" and unknown fields carry nothing a caller uses.
  return ok();
}

Status SseReader::stop(std::string code) {
  failure_ = code;
  return fail(std::move(code));
}

Status SseReader::feed(std::string_view bytes, std::vector<SseEvent>& events) {
  if (!failure_.empty()) return fail(failure_);
  for (char c : bytes) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      // A CR ends the line at once, so an LF right after it, even in the next call, must not count
      // as a blank line.
      skip_lf_ = c == '\r';
      TRY(take_line(events));
    } else {
      if (line_.size() == kMaxSseEventBytes) return stop("sse_event_too_large");
      line_ += c;
    }
  }
  return ok();
}

}  // namespace tavolet::core
