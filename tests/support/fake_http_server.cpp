/*
 * Runs an httplib server on its own thread and lets tests decide each answer. Every request goes
 * to Impl, which records it, picks a handler by method and path, and sends the reply whole or
 * piece by piece. Routes, records and the released flag are shared between the test and httplib's
 * worker threads under one mutex. release() cuts short all waiting replies, and the destructor
 * depends on that to end the thread.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/test_pki.h"

namespace tavolet::test_support {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter because std::tolower is undefined for negative values, which a plain char
  // above 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  // HTTP header names ignore case. When a header was sent more than once, the first recorded value
  // is returned.
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::sse(std::vector<std::string> chunks, std::chrono::milliseconds pause) {
  FakeReply reply;
  reply.content_type = "text/event-stream";
  // Chunks, not body, carry the events. With an empty list and no stall, the reply goes out as an
  // ordinary empty body.
  reply.chunks = std::move(chunks);
  reply.pause = pause;
  return reply;
}

// Requests may be handled on several threads at once. The mutex guards released, routes, fallback
// and requests; port is set before the listening thread starts.
struct FakeHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool https = false;

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> requests;

  // Waits for `duration`, or less when the server is released; false when released.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for() returns the predicate's value, so a full wait gives true. After a release every
    // pause gives false at once.
    return !cv.wait_for(lock, duration, [this] { return released; });
  }
  void wait_released() {
    // There is no time limit here: only release() ends this wait.
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return released; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.body = req.body;
    for (const auto& [name, file] : req.files)
      record.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, file.content});
    handle(req, std::move(record), res);
  }

  // A POST read through httplib's content reader, so that form parts are recorded in the order sent (its
  // own form map orders them by name).
  void handle_post(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    RecordedRequest record;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& file) {
            // The first callback opens a part with empty content and the second may bring that
            // content in several pieces, so it appends to the last part. The body of such a
            // request stays empty in the record.
            record.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t size) {
            if (!record.parts.empty()) record.parts.back().content.append(data, size);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t size) {
        record.body.append(data, size);
        return true;
      });
    }
    handle(req, std::move(record), res);
  }

  void handle(const httplib::Request& req, RecordedRequest record, httplib::Response& res) {
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before a handler is chosen, so requests that end in a 404, a delay or a stall are
      // seen by requests() too. It is a copy, because the handler gets the record as well.
      requests.push_back(record);
      // httplib passes HEAD to the GET handlers, so HEAD uses the GET route here, while the record
      // keeps the real method.
      auto route = routes.find({req.method == "HEAD" ? "GET" : req.method, req.path});
      if (route != routes.end())
        handler = route->second;
      else
        handler = fallback;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("{}", "application/json");
      return;
    }
    // The handler was copied under the lock and is called outside it, so it may itself call on()
    // or requests() without a deadlock. The reply is shared because the content providers below
    // run after this function has returned.
    auto reply = std::make_shared<FakeReply>(handler(record));
    // This wait comes before any header is sent, so a release can still be answered with a 503.
    if (reply->delay.count() > 0 && !pause(reply->delay)) {
      res.status = 503;
      return;
    }
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    // httplib leaves the body of a GET unread on the connection, where it would spoil the next request:
    // such a connection is not kept.
    if (req.method == "GET" && req.get_header_value("Content-Length") != "" &&
        req.get_header_value("Content-Length") != "0")
      res.set_header("Connection", "close");
    // Only this branch sends the body field. A reply with a declared length or a stall is streamed
    // and sends its chunks alone.
    if (reply->chunks.empty() && !reply->declared_length && !reply->stall_after_chunks) {
      res.set_content(reply->body, reply->content_type);
      return;
    }
    auto send_all = [this, reply](httplib::DataSink& sink) {
      std::uint64_t sent = 0;
      for (const auto& chunk : reply->chunks) {
        // The pause precedes each chunk: a delay of 50 ms, a pause of 20 ms and three chunks put
        // the last one at about 110 ms. Returning false makes httplib drop the connection.
        if (reply->pause.count() > 0 && !pause(reply->pause)) return false;
        if (!sink.write(chunk.data(), chunk.size())) return false;
        sent += chunk.size();
      }
      if (reply->stall_after_chunks) {
        wait_released();
        return false;
      }
      // A declared length that the chunks did not fill: close the connection mid-body.
      if (reply->declared_length && sent < *reply->declared_length) return false;
      return true;
    };
    if (reply->declared_length) {
      res.set_content_provider(static_cast<std::size_t>(*reply->declared_length), reply->content_type,
                               [send_all](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // httplib calls again until the declared length is reached, but
                                 // the first call already sends every chunk: chunks of 4 and 6
                                 // bytes fill a length of 10 in one call. A later offset has
                                 // nothing left to send.
                                 if (offset != 0) return false;
                                 return send_all(sink);
                               });
    } else {
      res.set_chunked_content_provider(reply->content_type, [send_all](std::size_t, httplib::DataSink& sink) {
        if (!send_all(sink)) return false;
        // Writes the closing chunk. Without it httplib would call the provider again and the whole
        // answer would be sent twice.
        sink.done();
        return true;
      });
    }
  }
};

FakeHttpServer::FakeHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeHttpServer> FakeHttpServer::launch(std::unique_ptr<httplib::Server> http, bool https) {
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(http);
  impl->https = https;
  // From here the object owns the Impl, so the early return below cleans up through the
  // destructor, which copes with a thread that never started.
  std::unique_ptr<FakeHttpServer> server(new FakeHttpServer(std::move(impl)));
  // The handlers keep this reference. It stays valid when the owning pointer moves, because the
  // Impl itself lives on the heap.
  auto& i = *server->impl_;
  // In seconds, as are the 5 s limits for reading and writing. They bound how long an idle or
  // silent client can hold a worker.
  i.server->set_keep_alive_timeout(1);
  i.server->set_read_timeout(5, 0);
  i.server->set_write_timeout(5, 0);
  auto handler = [&i](const httplib::Request& req, httplib::Response& res) { i.handle(req, res); };
  // The pattern takes every path, so httplib does no routing of its own and unknown paths are
  // recorded as well.
  i.server->Get(".*", handler);
  i.server->Post(".*", [&i](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { i.handle_post(req, res, reader); });
  i.server->Put(".*", handler);
  i.server->Patch(".*", handler);
  i.server->Delete(".*", handler);
  i.server->Options(".*", handler);
  // Listening starts here (bind includes listen), so clients may connect before the accept loop runs.
  i.port = i.server->bind_to_any_port("127.0.0.1");
  if (i.port <= 0) return nullptr;
  i.thread = std::thread([&i] { i.server->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so the destructor could otherwise hang on join().
  for (int waited = 0; !i.server->is_running() && waited < 10'000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::start() {
  return launch(std::make_unique<httplib::Server>(), false);
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::start_https(const TestPki& pki) {
  auto ssl = std::make_unique<httplib::SSLServer>(pki.server_certificate(), pki.server_key());
  if (!ssl->is_valid()) return nullptr;
  return launch(std::move(ssl), true);
}

FakeHttpServer::~FakeHttpServer() {
  // Must come first: a reply that is stalled or paused holds a worker, and the join below would
  // wait for it.
  release();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const {
  return static_cast<std::uint16_t>(impl_->port);
}

std::string FakeHttpServer::origin() const {
  return (impl_->https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier handler for the same method and path.
  impl_->routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeReply reply) {
  // The handler holds its own copy of the reply and returns a fresh one for each request.
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::otherwise(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, since workers may add records while the test reads.
  return impl_->requests;
}

void FakeHttpServer::release() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // wake-up. It is never cleared, so delays, pauses and stalls stay cut short from then on.
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

}  // namespace tavolet::test_support
