// A transport that answers from a script, for unit tests of the code that talks HTTP. It applies the body
// cap and the stream handler through the same gate as the libcurl client, and records every request.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/http.h"

namespace tavolet::test_support {

class ScriptedTransport final : public core::HttpTransport {
 public:
  struct Reply {
    int status = 200;
    core::HttpHeaders headers;
    std::vector<std::string> chunks;                  // the body, piece by piece
    std::optional<core::HttpError> error;             // fail before any reply
    std::optional<core::HttpError> error_after_body;  // fail after the chunks (a broken stream)
  };

  void push(Reply reply);
  void push_json(int status, std::string body);
  std::vector<core::HttpRequest> requests() const;

  core::HttpResult<core::HttpResponseHead> stream(const core::HttpRequest& request,
                                                  const core::HttpStreamHandler& handler,
                                                  std::stop_token stop = {}) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<core::HttpRequest> requests_;
};

}  // namespace tavolet::test_support
