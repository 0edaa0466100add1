// The one URL parser: the WHATWG URL Standard's basic parser for absolute addresses (no base URL), with
// full host processing (IDNA through ICU, IPv4 in every legacy form, IPv6). Every subsystem that checks an
// address uses this, so that "HTTPS://Example.COM:443" and "https://example.com/" are one address everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::core {

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  // Parses an absolute address. Leading and trailing C0 controls and spaces are trimmed, tabs and line
  // breaks inside are removed. Failure: "url_invalid".
  static Result<Url> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  // Percent-encoded as serialised. WHATWG cannot tell an empty password from none, so has_userinfo() also
  // reports a bare "@" ("https://@host", "https://:@host"): callers that refuse credentials refuse those too.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_userinfo() const { return at_sign_seen_ || !username_.empty() || !password_.empty(); }

  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  // The serialised host: "example.com", "xn--...", "127.0.0.1", "[::1]"; empty when there is none.
  const std::string& host() const { return host_; }
  // The explicit port; a scheme's default port is elided while parsing.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (80, 443, 21, ...); nullopt for schemes without one.
  std::optional<std::uint16_t> port_or_default() const;

  // "/a/b" (or the opaque path of "mailto:x"); "/" for a special address without a path.
  std::string path() const;
  // Without the leading "?" / "#"; present-but-empty ("https://h/?") is an empty string, absent is nullopt.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The full serialisation.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other scheme.
  std::string origin() const;

  // The host setter: parses text as a host for this scheme. Failure leaves the address unchanged.
  Status set_host(std::string_view text);
  // Replaces the path with already-split segments (used by callers that trim the path).
  void set_path_segments(std::vector<std::string> segments) { path_ = std::move(segments); }
  const std::vector<std::string>& path_segments() const { return path_; }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  bool at_sign_seen_ = false;
  HostKind host_kind_ = HostKind::none;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// True when the host is the machine itself: the domain "localhost", an IPv4 address 127.x.y.z, or ::1.
bool is_loopback(const Url& url);

// The address made of origin's serialised origin followed by path (a "/" is put between when path does not
// start with one). Pure concatenation, never reference resolution: a path like "//other.example" or
// "@other.example" can never change the host; when the result's origin differs, the answer is "url_invalid".
Result<Url> append_path(const Url& origin, std::string_view path);

// Resolves a reference (a Location value, a link's href) against the address it was found at: an absolute
// address stands alone, "//host/p" takes the base's scheme, "/p", "?q", "#f" and "p" keep the base's host
// and port, and dot segments are removed. Spaces and tabs around the reference are ignored. "url_invalid"
// when the reference is empty or the result does not parse.
Result<Url> resolve_reference(const Url& base, std::string_view reference);

}  // namespace tavolet::core
