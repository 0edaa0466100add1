/*
 * Plays queued replies back in the order they were pushed, at most one per stream() call, passing
 * head and chunks through HttpBodyGate. The mutex guards the reply queue and the request log. It
 * is released before the gate runs, so a handler may push replies or read requests() without
 * deadlocking.
 */
#include "support/scripted_transport.h"

#include <utility>

#include "core/http_body_gate.h"

namespace tavolet::test_support {

using core::HttpBodyGate;
using core::HttpError;
using core::HttpErrorKind;
using core::HttpRequest;
using core::HttpResponseHead;
using core::HttpResult;
using core::HttpStreamHandler;

namespace {

std::unexpected<HttpError> scripted_fail(HttpErrorKind kind, std::string detail) {
  return std::unexpected(HttpError{kind, std::move(detail)});
}

}  // namespace

void ScriptedTransport::push(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void ScriptedTransport::push_json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.add("Content-Type", "application/json");
  // The size must be read before the body is moved into chunks.
  reply.headers.add("Content-Length", std::to_string(body.size()));
  reply.chunks.push_back(std::move(body));
  push(std::move(reply));
}

std::vector<HttpRequest> ScriptedTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

HttpResult<HttpResponseHead> ScriptedTransport::stream(const HttpRequest& request,
                                                       const HttpStreamHandler& handler,
                                                       std::stop_token stop) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is checked, so requests() also holds calls that found no reply or
    // were cancelled.
    requests_.push_back(request);
    if (replies_.empty()) return scripted_fail(HttpErrorKind::connect, "no scripted reply left");
    reply = std::move(replies_.front());
    replies_.pop_front();
  }
  // The reply has already left the queue, so a cancelled call still uses one up.
  if (stop.stop_requested()) return scripted_fail(HttpErrorKind::cancelled, "cancelled");
  if (reply.error) return std::unexpected(*reply.error);
  HttpBodyGate gate(request, handler);
  HttpResponseHead head;
  head.status = reply.status;
  head.headers = reply.headers;
  head.url = request.url;
  if (auto length = reply.headers.get("content-length"))
    head.content_length = core::parse_content_length(*length);
  // A gate that stops without an error is no failure: the caller gets the response head, and the
  // remaining chunks are skipped.
  if (!gate.head(head)) {
    if (gate.error()) return std::unexpected(*gate.error());
    return gate.response_head();
  }
  for (const auto& chunk : reply.chunks) {
    if (stop.stop_requested()) return scripted_fail(HttpErrorKind::cancelled, "cancelled");
    if (!gate.chunk(chunk)) {
      if (gate.error()) return std::unexpected(*gate.error());
      return gate.response_head();
    }
  }
  // Reached once every chunk was accepted; an earlier stop by the gate returns first and this
  // error is not reported.
  if (reply.error_after_body) return std::unexpected(*reply.error_after_body);
  return gate.response_head();
}

}  // namespace tavolet::test_support
