// A local fake peer: an HTTP or HTTPS server on 127.0.0.1 with a port of its own (bound to port 0), whose
// routes answer scripted replies (status, headers, bodies whole or in chunks with pauses, declared lengths
// that the body then breaks, stalls) and which records what every request carried. Fakes of the makers'
// service and of AI providers build on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tavolet::test_support {

class TestPki;

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line (absolute-form when it came through as a proxy)
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<RecordedPart> parts;  // multipart/form-data parts of a POST, in the order sent

  // The first header of that name (ASCII case ignored), if any.
  std::optional<std::string> header(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";

  // The body, sent as one piece with its Content-Length, unless chunks are given.
  std::string body;
  // Sent one by one with `pause` before each: with chunked transfer coding, or, when declared_length is
  // set, under that Content-Length (shorter chunks then end the connection early, as a broken peer does).
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  std::optional<std::uint64_t> declared_length;
  // After the chunks, keep the connection open without sending more until the server stops.
  bool stall_after_chunks = false;
  // Before the status line, wait this long (or until the server stops).
  std::chrono::milliseconds delay{0};

  static FakeReply json(int status, std::string body);
  static FakeReply sse(std::vector<std::string> chunks, std::chrono::milliseconds pause = {});
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Plain HTTP on 127.0.0.1; null when it cannot listen.
  static std::unique_ptr<FakeHttpServer> start();
  // HTTPS with the test PKI's server certificate (the PKI must outlive the server).
  static std::unique_ptr<FakeHttpServer> start_https(const TestPki& pki);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;

  // Routes by method and exact path (the query ignored). A request to no route answers 404. A route may
  // be replaced at any time.
  void on(const std::string& method, const std::string& path, Handler handler);
  void on(const std::string& method, const std::string& path, FakeReply reply);
  // Answers every request that matches no route (proxies see absolute-form targets here).
  void otherwise(Handler handler);

  std::vector<RecordedRequest> requests() const;

  // Ends every stall and pause now; used before the server is destroyed (the destructor does it too).
  void release();

 private:
  struct Impl;
  explicit FakeHttpServer(std::unique_ptr<Impl> impl);
  static std::unique_ptr<FakeHttpServer> launch(std::unique_ptr<httplib::Server> server, bool https);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolet::test_support
