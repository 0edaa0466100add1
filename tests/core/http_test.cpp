/*
 * Drives the HTTP client against local fake servers and checks both what the caller receives and
 * what the server recorded. A typical test registers a reply on server_, builds a request with
 * get(), sends it through client() and inspects the response or requests(). A failed exchange
 * comes back as an error with a kind, while a status such as 404 is still a response. Stalled
 * replies last far longer than the short time-outs, so an exchange that ends early must have been
 * ended by the client. The last test puts a scripted transport through similar cap and error
 * cases.
 */
#include "core/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tavolet::core {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeReply;
using test_support::RecordedRequest;
using test_support::ScriptedTransport;

// Long enough that no healthy local exchange comes near it, short enough that a wrong wait fails fast.
constexpr auto kShort = 400ms;
// Far longer than any time-out under test: a reply that waits this long is a stall.
constexpr auto kStall = 60s;

// Overwrites the proxy mode whatever the caller set, so a test about proxies has to call
// make_http_client itself.
std::shared_ptr<HttpTransport> client(HttpClientOptions options = {}) {
  options.proxy = ProxyMode::none;  // whatever proxy the machine's environment names
  auto made = make_http_client(std::move(options));
  EXPECT_TRUE(made);
  return *made;
}

// With 60 s to spare, the client's own time-out cannot be what ends a stalled reply early. A test
// that uses this and finishes quickly shows that a cap, a callback or a stop token ended the
// transfer.
HttpClientOptions stall_tolerant() {
  HttpClientOptions options;
  options.total_timeout = kStall;
  return options;
}

HttpClientOptions trusting(const std::filesystem::path& ca_file) {
  HttpClientOptions options;
  options.ca_file = ca_file;
  return options;
}

// max bounds the number of redirects followed. allow, when given, is asked about each target
// before it is requested and can refuse it; left empty, only the limit and the client's own rules
// apply.
RedirectPolicy follow(int max, std::function<bool(const Url&, int)> allow = {}) {
  RedirectPolicy policy;
  policy.max_redirects = max;
  policy.allow = std::move(allow);
  return policy;
}

// Fills in the in-memory fields only. A part read from disk is made with empty data and gets its
// file and content_type afterwards.
MultipartPart part(std::string name, std::string data, std::string filename = {}) {
  MultipartPart p;
  p.name = std::move(name);
  p.data = std::move(data);
  p.filename = std::move(filename);
  return p;
}

// Either callback may be left empty: tests that care only about chunks pass {} for on_head.
// Returning false from either one ends the transfer.
HttpStreamHandler handler(std::function<bool(const HttpResponseHead&)> on_head,
                          std::function<bool(std::string_view)> on_chunk) {
  HttpStreamHandler h;
  h.on_head = std::move(on_head);
  h.on_chunk = std::move(on_chunk);
  return h;
}

HttpRequest get(const FakeHttpServer& server, const std::string& path) {
  HttpRequest request;
  request.url = server.origin() + path;
  return request;
}

// Each test gets a server of its own, so requests().at(0) is the first request that this test
// sent. If the server does not start, the fatal failure in SetUp keeps the test body from running
// with a null server_.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeHttpServer::start();
    ASSERT_TRUE(server_);
  }
  std::unique_ptr<FakeHttpServer> server_;
};

// Whether this process has libcurl mapped.
bool maps_libcurl() {
  // Linux lists the files mapped into the process here, so a library opened on demand appears only
  // after it has been loaded.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

// Several subsystems make their clients at start-up; libcurl, with the TLS libraries it brings, waits for
// the first transfer. In a process of its own, so that no other test has loaded it yet.
TEST_F(HttpClientTest, LibcurlLoadsAtTheFirstTransferNotWhenAClientIsMade) {
  // This style runs the test binary again for the child instead of only forking, so libraries
  // loaded by earlier tests are not inherited. The child goes through the test from the top and so
  // has its own server_ with /first registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server_->on("GET", "/first", FakeReply::json(200, "{}"));
  EXPECT_EXIT(
      {
        const char* fault = [&]() -> const char* {
          // The checks run in order and the first fault ends them: its message goes to stderr with
          // exit code 1, while a null pointer gives 0. Leaving through _Exit skips destructors and
          // atexit handlers, which is why stderr is flushed by hand.
          if (maps_libcurl()) return "libcurl is mapped before any client is made";
          auto made = client();
          if (maps_libcurl()) return "making a client loaded libcurl";
          auto response = made->send(get(*server_, "/first"));
          if (!response || response->head.status != 200) return "the first transfer failed";
          if (!maps_libcurl()) return "the first transfer did not load libcurl";
          return nullptr;
        }();
        std::fputs(fault ? fault : "", stderr);
        std::fflush(stderr);
        std::_Exit(fault ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Looks for additions as well as losses: user-agent and expect must be absent, although libcurl
// can add an Expect header by itself. Header lookup has to ignore case on both sides, since the
// names are read back in a different case from the one they were sent in.
TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  server_->on("PATCH", "/api/v1/x", FakeReply::json(200, R"({"ok":true})"));
  HttpRequest request = get(*server_, "/api/v1/x?q=1");
  request.method = HttpMethod::patch;
  request.headers.add("X-Pet-Version", "0.2.18");
  request.headers.add("Authorization", "Bearer t0ken");
  // No content type is added by hand, so the application/json that the server sees comes from this
  // call.
  ASSERT_TRUE(set_json_body(request, nlohmann::json{{"device_id", "d"}}));
  auto response = client()->send(request);
  ASSERT_TRUE(response) << response.error().code();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->head.headers.get("CONTENT-TYPE"), "application/json");

  auto seen = server_->requests().at(0);
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/api/v1/x?q=1");
  EXPECT_EQ(seen.header("x-pet-version"), "0.2.18");
  EXPECT_EQ(seen.header("authorization"), "Bearer t0ken");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"device_id":"d"})");
  EXPECT_EQ(seen.header("user-agent"), std::nullopt);
  EXPECT_EQ(seen.header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, SendsAUserAgentOnlyWhenConfigured) {
  server_->on("POST", "/raw", FakeReply::json(204, ""));
  HttpRequest request = get(*server_, "/raw");
  request.method = HttpMethod::post;
  // The explicit length of 5 keeps the leading zero byte. Built from the bare literal, the string
  // would stop at that byte and be empty.
  request.body = std::string("\x00\x01raw", 5);
  HttpClientOptions options;
  options.user_agent = "Tavolet/0.1";
  auto response = client(options)->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 204);
  auto seen = server_->requests().at(0);
  EXPECT_EQ(seen.header("user-agent"), "Tavolet/0.1");
  EXPECT_EQ(seen.body, std::string("\x00\x01raw", 5));
  // Raw bytes are not dressed up as a form.
  EXPECT_EQ(seen.header("content-type"), std::nullopt);
}

// Only a failure of the exchange itself becomes an error. Callers therefore have to look at
// head.status to notice a refusal, and the body that explains it stays readable.
TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  server_->on("GET", "/missing", FakeReply::json(404, R"({"detail":"nope"})"));
  auto response = client()->send(get(*server_, "/missing"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 404);
  EXPECT_EQ(response->body, R"({"detail":"nope"})");
}

TEST_F(HttpClientTest, MultipartArrivesAsSent) {
  test_support::TempDir dir;
  auto file = dir.path() / "clip.wav";
  std::string audio(70000, '\0');
  // Cut to eight bits, i * 7 runs through all 256 byte values because 7 is odd. Zeros, carriage
  // returns and line feeds are thus all in the upload, and text handling anywhere on the way would
  // change it.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << audio;
  server_->on("POST", "/v1/audio/transcriptions", FakeReply::json(200, "{}"));

  HttpRequest request = get(*server_, "/v1/audio/transcriptions");
  request.method = HttpMethod::post;
  request.multipart.push_back(part("model", "whisper-1"));
  // The file name is left empty here, yet the server must see clip.wav: it is taken from the last
  // component of the path.
  MultipartPart file_part = part("file", "");
  file_part.file = file;
  file_part.content_type = "audio/wav";
  request.multipart.push_back(file_part);
  request.multipart.push_back(part("prompt", "热词", "prompt.txt"));
  ASSERT_TRUE(client()->send(request));

  auto parts = server_->requests().at(0).parts;
  ASSERT_EQ(parts.size(), 3u);
  // In the order sent.
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].content, "whisper-1");
  EXPECT_EQ(parts[0].filename, "");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "clip.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  EXPECT_EQ(parts[1].content, audio);
  EXPECT_EQ(parts[2].name, "prompt");
  EXPECT_EQ(parts[2].content, "热词");
  EXPECT_EQ(parts[2].filename, "prompt.txt");

  // A file part whose file is gone fails before anything is sent.
  request.multipart[1].file = dir.path() / "gone.wav";
  auto failed = client()->send(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpErrorKind::other);
  // The one request is the successful upload above.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// One row of the cap test. The limit is inclusive: 1,048,576 bytes pass and 1,048,577 are refused,
// whether or not the length was announced.
struct CapCase {
  const char* name;
  std::size_t body_size;
  bool declared;  // Content-Length given (else chunked, so only the bytes tell)
  bool accepted;
};

class HttpBodyCap : public HttpClientTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(HttpBodyCap, RefusesABodyAboveTheCap) {
  constexpr std::size_t kCap = 1'048'576;
  const auto& c = GetParam();
  FakeReply reply;
  std::string body(c.body_size, 'x');
  if (c.declared) {
    reply.body = body;
  } else {
    // Above the cap this makes ten pieces of 100,000 bytes and a last one of 48,577. No piece
    // comes near the limit alone and the total passes it only in the last one, so the client has
    // to keep a running sum.
    for (std::size_t i = 0; i < body.size(); i += 100'000) reply.chunks.push_back(body.substr(i, 100'000));
  }
  server_->on("GET", "/body", reply);
  HttpRequest request = get(*server_, "/body");
  request.max_body_bytes = kCap;
  auto response = client()->send(request);
  if (c.accepted) {
    ASSERT_TRUE(response) << response.error().code();
    EXPECT_EQ(response->body.size(), c.body_size);
  } else {
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::too_large);
    EXPECT_EQ(response.error().code(), "http_body_too_large");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpBodyCap,
                         ::testing::Values(CapCase{"declared_at_cap", 1'048'576, true, true},
                                         CapCase{"declared_above_cap", 1'048'577, true, false},
                                         CapCase{"chunked_at_cap", 1'048'576, false, true},
                                         CapCase{"chunked_above_cap", 1'048'577, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, RefusesADeclaredLengthBeforeReadingAnyOfIt) {
  // The peer declares too much and then sends nothing: only the declared length can end this early.
  FakeReply reply;
  reply.declared_length = 4097;
  reply.stall_after_chunks = true;
  server_->on("GET", "/big", reply);
  HttpRequest request = get(*server_, "/big");
  request.max_body_bytes = 4096;
  // A client that waited for the body would run into the 60 s time-out and report timeout instead
  // of too_large.
  auto response = client(stall_tolerant())->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::too_large);
}

// The reply announces 100 bytes and delivers the 9 of "only part". A cut-off body must not reach
// the caller as if it were complete.
TEST_F(HttpClientTest, BodyShorterThanDeclaredIsAFailure) {
  FakeReply reply;
  reply.declared_length = 100;
  reply.chunks = {"only part"};
  server_->on("GET", "/short", reply);
  auto response = client()->send(get(*server_, "/short"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::other);
}

// One row of the time-out test: what the server does, and whether the short limit is set on the
// client or on the request.
struct StallCase {
  const char* name;
  FakeReply reply;
  bool per_request;  // the time-out comes from the request, overriding a long client default
};

class HttpTimeout : public HttpClientTest, public ::testing::WithParamInterface<StallCase> {};

// total_timeout covers the whole exchange, so the same 400 ms must end a wait for the head and a
// wait in the middle of the body. With per_request set, the client allows 60 s and the request 400
// ms, so the exchange ends promptly only if the request's value wins.
TEST_P(HttpTimeout, EndsAStalledExchange) {
  server_->on("GET", "/slow", GetParam().reply);
  HttpRequest request = get(*server_, "/slow");
  HttpClientOptions options;
  if (GetParam().per_request) {
    options.total_timeout = kStall;
    request.total_timeout = kShort;
  } else {
    options.total_timeout = kShort;
  }
  auto response = client(options)->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
  EXPECT_EQ(response.error().code(), "http_timeout");
}

FakeReply delayed_head() {
  FakeReply reply;
  reply.delay = kStall;
  return reply;
}
// Sends the head and one complete event, then goes silent with the body still open. The time-out,
// stop and cancellation tests share it because the client has already received data and yet cannot
// finish.
FakeReply stalled_body() {
  FakeReply reply;
  reply.chunks = {"data: first\n\n"};
  reply.stall_after_chunks = true;
  return reply;
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpTimeout,
                         ::testing::Values(StallCase{"no_first_byte", delayed_head(), false},
                                         StallCase{"stalled_body", stalled_body(), false},
                                         StallCase{"request_override", stalled_body(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, ConnectFailureIsClassed) {
  std::uint16_t port;
  {
    // Leaving this scope closes the server, so its port no longer has a listener and the
    // connection is refused. A fixed port number could belong to some other program on the
    // machine.
    auto closed = FakeHttpServer::start();
    ASSERT_TRUE(closed);
    port = closed->port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto response = client()->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::connect);
}

TEST_F(HttpClientTest, RefusesAddressesThatAreNotHttp) {
  // Covers other schemes as well as text that is no URL at all. The file address matters because
  // libcurl can be built to read local files, which a caller of an HTTP client would not expect.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", "gopher://127.0.0.1/"}) {
    HttpRequest request;
    request.url = url;
    auto response = client()->send(request);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::other) << url;
  }
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
  FakeReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/target"}};
  server_->on("GET", "/start", redirect);
  server_->on("GET", "/target", FakeReply::json(200, "arrived"));

  auto response = client()->send(get(*server_, "/start"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 302);
  EXPECT_EQ(response->head.headers.get("location"), "/target");
  // Without a policy the 302 is the final answer, and /target was never asked for.
  EXPECT_EQ(server_->requests().size(), 1u);

  HttpRequest request = get(*server_, "/start");
  // One redirect is all this chain needs. The Location is relative, and head.url must report the
  // absolute address it was resolved to, not the address first asked for.
  request.redirects = follow(1);
  response = client()->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->body, "arrived");
  EXPECT_EQ(response->head.url, server_->origin() + "/target");

  // A redirect away from http and https is handed back, never followed.
  FakeReply elsewhere;
  elsewhere.status = 307;
  elsewhere.headers = {{"Location", "ftp://127.0.0.1/file"}};
  server_->on("GET", "/ftp", elsewhere);
  request = get(*server_, "/ftp");
  // The limit leaves room for three redirects, so it is the ftp scheme that stops this one.
  request.redirects = follow(3);
  response = client()->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 307);
}

TEST_F(HttpClientTest, RedirectLimitAndPolicyHandBackTheRedirect) {
  // Builds a chain from /r0 through /r1 and /r2 to /r3. With a limit of 2 the client requests /r0,
  // /r1 and /r2, which makes three requests, and returns the 301 from /r2 as a normal response
  // instead of an error.
  for (int i = 0; i < 3; ++i) {
    FakeReply hop;
    hop.status = 301;
    hop.headers = {{"Location", server_->origin() + "/r" + std::to_string(i + 1)}};
    server_->on("GET", "/r" + std::to_string(i), hop);
  }
  HttpRequest request = get(*server_, "/r0");
  request.redirects = follow(2);
  auto response = client()->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 301);
  EXPECT_EQ(response->head.url, server_->origin() + "/r2");
  EXPECT_EQ(server_->requests().size(), 3u);

  std::vector<std::pair<std::string, int>> asked;
  // visited counts the addresses requested so far: 1 when /r1 is proposed and 2 when /r2 is.
  // Refusing /r2 leaves the 301 from /r1 as the answer, although the limit of 5 has not been
  // reached.
  request.redirects = follow(5, [&](const Url& target, int visited) {
    asked.emplace_back(target.path(), visited);
    return target.path() != "/r2";
  });
  response = client()->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 301);
  EXPECT_EQ(response->head.url, server_->origin() + "/r1");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"/r1", 1}, {"/r2", 2}}));
}

TEST_F(HttpClientTest, FollowedRedirectDropsCredentialsForAnotherOriginAndPostBecomesGet) {
  // The second server listens on another port, which is enough to make it a different origin.
  auto other = FakeHttpServer::start();
  ASSERT_TRUE(other);
  FakeReply redirect;
  redirect.status = 303;
  redirect.headers = {{"Location", other->origin() + "/landing"}};
  server_->on("POST", "/form", redirect);
  other->on("GET", "/landing", FakeReply::json(200, "ok"));

  HttpRequest request = get(*server_, "/form");
  request.method = HttpMethod::post;
  request.headers.add("Authorization", "Bearer secret");
  request.body = "payload";
  request.redirects = follow(3);
  auto response = client()->send(request);
  ASSERT_TRUE(response) << response.error().code();
  EXPECT_EQ(response->body, "ok");
  // A 303 asks for the target to be fetched with GET, so the payload goes away together with the
  // POST. The Authorization header is dropped for another reason: its token was meant for the
  // first origin only.
  auto landing = other->requests().at(0);
  EXPECT_EQ(landing.method, "GET");
  EXPECT_EQ(landing.header("authorization"), std::nullopt);
  EXPECT_EQ(landing.body, "");
}

TEST_F(HttpClientTest, StreamsChunksAndTheCallerMayStopAfterTheHeadOrAnyChunk) {
  FakeReply reply = FakeReply::sse({"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 20ms);
  server_->on("GET", "/sse", reply);
  std::vector<std::string> chunks;
  int status = 0;
  auto collect = handler(
      [&](const HttpResponseHead& head) {
        status = head.status;
        // The head callback has to run before the first chunk is delivered, so that a caller can
        // decide by status whether it wants the body.
        EXPECT_TRUE(chunks.empty());
        return true;
      },
      [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        return true;
      });
  auto head = client()->stream(get(*server_, "/sse"), collect);
  ASSERT_TRUE(head);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(head->headers.get("content-type"), "text/event-stream");
  // Where the stream is split is up to the network and the client, so events may arrive merged or
  // cut. Only the joined bytes can be compared.
  std::string joined;
  for (auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "data: a\n\ndata: b\n\ndata: c\n\n");

  // Stopping ends the exchange at once, although the peer would keep the body open for a minute.
  server_->on("GET", "/stall", stalled_body());
  auto stop_after_chunk = handler({}, [](std::string_view) { return false; });
  head = client(stall_tolerant())->stream(get(*server_, "/stall"), stop_after_chunk);
  // Stopping is the caller's choice and not a failure, so stream() still returns the head.
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);

  FakeReply unauthorized = stalled_body();
  unauthorized.status = 401;
  server_->on("GET", "/401", unauthorized);
  bool body_seen = false;
  // For a 401 the head callback returns false, and the chunk that the reply holds must then never
  // reach the second callback.
  auto stop_at_head = handler([](const HttpResponseHead& h) { return h.status != 401; },
                              [&](std::string_view) { return body_seen = true; });
  head = client(stall_tolerant())->stream(get(*server_, "/401"), stop_at_head);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 401);
  EXPECT_FALSE(body_seen);
}

TEST_F(HttpClientTest, CancellationEndsATransferInFlight) {
  server_->on("GET", "/stall", stalled_body());
  server_->on("GET", "/late", delayed_head());
  // One client serves all three cases, so it also has to stay usable after a cancelled transfer.
  auto http = client(stall_tolerant());

  // Mid-body: the token is cancelled by the chunk callback, as a caller's watchdog would.
  std::stop_source source;
  // The callback asks to go on by returning true, so the token alone ends the transfer. That gives
  // a cancelled error, whereas returning false would have given the head.
  auto cancel_on_chunk = handler({}, [&](std::string_view) {
    source.request_stop();
    return true;
  });
  auto head = http->stream(get(*server_, "/stall"), cancel_on_chunk, source.get_token());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::cancelled);

  // Before the head: cancelled from another thread while the client waits.
  std::stop_source other;
  // The first recorded request is /stall, so a count of 2 means that /late has reached the server.
  // The client is then waiting for a head that is 60 s away.
  std::jthread canceller([&] {
    while (server_->requests().size() < 2) std::this_thread::sleep_for(5ms);
    other.request_stop();
  });
  auto response = http->send(get(*server_, "/late"), other.get_token());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::cancelled);

  // Already cancelled: nothing is sent.
  auto before = server_->requests().size();
  // The token is still stopped from the case above, as a stop request cannot be withdrawn.
  response = http->send(get(*server_, "/late"), other.get_token());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code(), "http_cancelled");
  EXPECT_EQ(server_->requests().size(), before);
}

// Each refusal changes one thing about the exchange that works: first the CA is left out, then the
// CA is given but the host name differs. Both have to be reported as tls, so that callers can tell
// them from a failed connection.
TEST(HttpClientTls, TrustsTheGivenCaAndRefusesWithoutIt) {
  test_support::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  ASSERT_TRUE(pki);
  auto server = FakeHttpServer::start_https(*pki);
  ASSERT_TRUE(server);
  server->on("GET", "/models/x", FakeReply::json(200, "secure"));
  HttpRequest request;
  request.url = server->origin() + "/models/x";

  auto trusted = client(trusting(pki->ca_file()))->send(request);
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(trusted->body, "secure");

  auto untrusted = client()->send(request);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::tls);

  // The certificate names 127.0.0.1 and localhost only; reaching it under another name is refused.
  HttpRequest renamed;
  renamed.url = "https://service.test:" + std::to_string(server->port()) + "/models/x";
  // The pin leads service.test to the local server without DNS. The connection therefore succeeds,
  // and it is the name check that fails.
  renamed.resolve.push_back(ResolvePin{"service.test", server->port(), {"127.0.0.1"}});
  auto mismatch = client(trusting(pki->ca_file()))->send(renamed);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, HttpErrorKind::tls);
}

// The URL keeps the invented name and the pin supplies only the address, so the Host header must
// still carry the name and port from the URL.
TEST_F(HttpClientTest, ResolvePinSendsAHostNameToTheGivenAddress) {
  server_->on("GET", "/icon", FakeReply::json(200, "pinned"));
  HttpRequest request;
  request.url = "http://icons.test:" + std::to_string(server_->port()) + "/icon";
  request.resolve.push_back(ResolvePin{"icons.test", server_->port(), {"127.0.0.1"}});
  auto response = client()->send(request);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->body, "pinned");
  EXPECT_EQ(server_->requests().at(0).header("host"), "icons.test:" + std::to_string(server_->port()));
}

using test_support::ScopedEnv;

TEST_F(HttpClientTest, SystemProxyModeUsesTheEnvironmentAndNoneIgnoresIt) {
  auto proxy = FakeHttpServer::start();
  ASSERT_TRUE(proxy);
  proxy->otherwise([](const RecordedRequest&) { return FakeReply::json(200, "via proxy"); });
  server_->on("GET", "/direct", FakeReply::json(200, "direct"));
  ScopedEnv http_proxy("http_proxy", proxy->origin());
  // libcurl reads both spellings, and an entry for the local address in the machine's own settings
  // would send the request past the proxy.
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");

  HttpClientOptions system_proxy;
  system_proxy.proxy = ProxyMode::system;
  auto system = make_http_client(system_proxy);
  ASSERT_TRUE(system);
  auto proxied = (*system)->send(get(*server_, "/direct"));
  ASSERT_TRUE(proxied) << proxied.error().detail;
  EXPECT_EQ(proxied->body, "via proxy");
  // A plain HTTP proxy is asked for the absolute URL and not just the path, so this target shows
  // that the request was made in proxy form.
  EXPECT_EQ(proxy->requests().at(0).target, server_->origin() + "/direct");

  HttpClientOptions no_proxy_at_all;
  no_proxy_at_all.proxy = ProxyMode::none;
  auto none = make_http_client(no_proxy_at_all);
  ASSERT_TRUE(none);
  auto direct = (*none)->send(get(*server_, "/direct"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "direct");
  // The count has not moved, so the second exchange did not touch the proxy.
  EXPECT_EQ(proxy->requests().size(), 1u);
}

// Sends one request with a cap of 4096 bytes five times. The four scripted replies are used up in
// the order they were pushed, and the fifth call finds none left.
TEST(ScriptedTransport, AppliesTheSameCapsAndHandlerAndRecordsRequests) {
  ScriptedTransport transport;
  transport.push_json(200, R"({"a":1})");
  ScriptedTransport::Reply declared;
  // The declared 5000 bytes are over the cap by themselves; the reply has no chunks.
  declared.headers.add("Content-Length", "5000");
  transport.push(declared);
  ScriptedTransport::Reply actual;
  // Nothing is declared here. The first 3000 bytes fit, and the second piece brings the sum to
  // 6000, above the cap of 4096.
  actual.chunks = {std::string(3000, 'x'), std::string(3000, 'y')};
  transport.push(actual);
  ScriptedTransport::Reply broken;
  broken.error = HttpError{HttpErrorKind::timeout, "scripted"};
  transport.push(broken);

  HttpRequest request;
  request.url = "https://service.example/api/v1/client/me";
  request.max_body_bytes = 4096;
  auto first = transport.send(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"a":1})");
  EXPECT_EQ(transport.send(request).error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(transport.send(request).error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(transport.send(request).error().kind, HttpErrorKind::timeout);
  EXPECT_EQ(transport.send(request).error().kind, HttpErrorKind::connect);  // script exhausted
  // Calls that ended in an error are recorded too, including the one made after the script ran
  // out.
  EXPECT_EQ(transport.requests().size(), 5u);
  EXPECT_EQ(transport.requests()[0].url, request.url);
}

}  // namespace
}  // namespace tavolet::core
