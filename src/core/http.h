// The one HTTP client. Callers hold an HttpTransport: the libcurl client in production, a scripted one
// (tests/support) in unit tests of the callers. No exception crosses this interface; every failure is an
// HttpError.
//
// Rules it enforces for every caller: redirects are never followed unless the request asks (and then only
// as far as its policy allows); connect and total time-outs bound every exchange, body included; a body cap
// refuses a declared Content-Length above it before reading and stops reading as soon as the bytes received
// pass it; TLS is always verified; a User-Agent is sent only when one is configured.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/url.h"

namespace tavolet::core {

enum class HttpMethod { get, post, put, patch, del, head };
enum class ProxyMode { system, none };  // system: the environment's proxy settings; none: never a proxy

enum class HttpErrorKind { timeout, connect, tls, cancelled, too_large, other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string detail;  // for logs: the transport's own words, never a header or body

  // "http_timeout", "http_connect_failed", "http_tls_failed", "http_cancelled", "http_body_too_large",
  // "http_failed".
  std::string code() const;
  Error to_error() const { return Error(code(), detail); }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Header fields in the order given or received; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;  // the first field of that name
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One part of a multipart/form-data body: bytes given here, or a file streamed from disk.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::filesystem::path> file;
  std::string filename;  // sent as the part's file name; a file part defaults to the file's own name
  std::string content_type;
};

struct RedirectPolicy {
  // 0: never followed, the 3xx answer is the response. N: at most N redirects are followed.
  int max_redirects = 0;
  // Asked before each redirect with the target and the number of addresses visited so far; false hands the
  // redirect answer itself to the caller. Absent: every target within the limit is followed.
  std::function<bool(const Url& target, int visited)> allow;
};

// Pins a host's name resolution (curl's --resolve): connections to host:port go only to these addresses.
struct ResolvePin {
  std::string host;
  std::uint16_t port = 443;
  std::vector<std::string> addresses;  // IPv4 or IPv6 literals
};

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  HttpHeaders headers;
  std::string body;                      // raw bytes (set_json_body for JSON)
  std::vector<MultipartPart> multipart;  // when not empty, the body is this multipart/form-data
  std::optional<std::chrono::milliseconds> connect_timeout;  // overrides the client's for this request
  std::optional<std::chrono::milliseconds> total_timeout;    // overrides the client's for this request
  std::optional<std::uint64_t> max_body_bytes;               // the body cap; absent: no cap
  std::optional<RedirectPolicy> redirects;                   // overrides the client's policy
  std::vector<ResolvePin> resolve;
};

// Serialises value as the body with "Content-Type: application/json". "http_body_invalid" when the value
// cannot be written (text that is not UTF-8).
Status set_json_body(HttpRequest& request, const nlohmann::json& value);

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::optional<std::uint64_t> content_length;  // the declared length, when the reply declares one
  std::string url;                              // the address that answered (after followed redirects)
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

struct HttpStreamHandler {
  // Called once with the final status and headers, before any body byte. false ends the exchange there
  // (the body is not read) and stream() answers the head.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called with each piece of the body as it arrives. false stops the transfer; stream() answers the head.
  std::function<bool(std::string_view chunk)> on_chunk;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Sends the request and hands the reply to the handler as it arrives. Requesting stop on the token ends
  // the transfer promptly with "http_cancelled".
  virtual HttpResult<HttpResponseHead> stream(const HttpRequest& request, const HttpStreamHandler& handler,
                                              std::stop_token stop = {}) = 0;

  // Sends the request and collects the whole body.
  HttpResult<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {});
};

struct HttpClientOptions {
  ProxyMode proxy = ProxyMode::system;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};  // from the start of connecting to the last body byte
  std::optional<std::string> user_agent;             // absent: no User-Agent header at all
  std::optional<std::filesystem::path> ca_file;      // trust these CAs instead of the system's (tests)
  RedirectPolicy redirects;                          // default: never followed
};

// The libcurl client. It may be shared by any number of threads; it keeps a few idle connections.
// Making one does not load libcurl: the first transfer of the program does, and sets it up. When libcurl
// cannot be loaded, lacks a function or has no TLS, that transfer and every later one fail with
// HttpErrorKind::connect, the reason in the detail. "http_client_init_failed" when the client itself
// cannot be made.
Result<std::shared_ptr<HttpTransport>> make_http_client(HttpClientOptions options);

}  // namespace tavolet::core
