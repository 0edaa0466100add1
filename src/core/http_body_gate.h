// How a transport applies a request's body cap and the caller's stream handler to a reply. The libcurl
// client uses it, and so does any other transport (the scripted one of the tests), so that every transport
// refuses, stops and answers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/http.h"

namespace tavolet::core {

// A Content-Length value: decimal digits, blanks around them allowed; nullopt for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// One exchange's gate; it refers to the request and the handler, which must outlive it.
class HttpBodyGate {
 public:
  HttpBodyGate(const HttpRequest& request, const HttpStreamHandler& handler)
      : request_(request), handler_(handler) {}

  // Answers false when the exchange must end now (caller's stop or an error recorded in error()).
  bool head(const HttpResponseHead& head);
  bool chunk(std::string_view data);

  bool head_seen() const { return head_seen_; }
  bool stopped() const { return stopped_; }
  const std::optional<HttpError>& error() const { return error_; }
  const HttpResponseHead& response_head() const { return head_; }

 private:
  const HttpRequest& request_;
  const HttpStreamHandler& handler_;
  HttpResponseHead head_;
  bool head_seen_ = false;
  bool stopped_ = false;
  std::uint64_t received_ = 0;
  std::optional<HttpError> error_;
};

}  // namespace tavolet::core
