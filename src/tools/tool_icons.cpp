/*
 * Downloads an icon under strict rules about which hosts may be contacted, and turns what arrives
 * into a small PNG. download_tool_icon takes one hop at a time: it checks the address, finds the
 * host's IP addresses, asks admit about each, and only then lets request_hop connect. Redirects
 * come back to that loop, so a new target passes the same checks as the first. The downloader's
 * resolver, admission rule and limits are passed in, and icon_downloader_from_settings can replace
 * the first two for test hosts. fit_icon_png is separate from the network code and works on bytes
 * alone.
 */
#include "tools/tool_icons.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "core/image_decode.h"
#include "core/png.h"
#include "core/task_runtime.h"

namespace tavolet::tools {

namespace {

using core::fail;

constexpr std::uint32_t kBox = 48;
// Largest width and height accepted for decoding. At 8 bytes a pixel the decoded image may take
// 512 * 512 * 8 = 2,097,152 bytes.
constexpr std::uint32_t kMaxSide = 512;

bool in_v4(const std::array<std::uint8_t, 16>& b, std::uint32_t net, int prefix) {
  std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool private_v4(const std::array<std::uint8_t, 16>& b) {
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr Range kRanges[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 3},
  };
  return std::ranges::any_of(kRanges, [&](const Range& r) { return in_v4(b, r.net, r.prefix); });
}

// Takes in the whole 3xx class, so a 304 also counts as a redirect and is refused by
// download_tool_icon if it carries no Location.
bool is_redirect_status(int status) { return status >= 300 && status <= 399; }

// A Location value travels only as visible ASCII (and tabs): anything else is a peer trying to smuggle a
// second header or a host the URL parser would read differently.
bool location_bytes_ok(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

core::Result<std::vector<IpAddress>> lookup(const IconDownloader& d, const std::string& host, std::uint16_t port,
                                            std::stop_token stop) {
  if (!d.runtime) return fail("tool_icon_dns_failed", "no runtime for the lookup");
  auto resolve = d.resolve;
  // The resolver blocks, so it runs on the pool. The job captures copies because it may go on
  // after the wait has timed out.
  auto job = d.runtime->spawn_blocking([resolve, host, port]() -> core::Result<std::vector<IpAddress>> {
    if (!resolve) return fail("tool_icon_dns_failed");
    return resolve(host, port);
  });
  // Two results are nested here: the outer one tells whether the job answered in time, the inner
  // one whether the name was resolved. Only a wait that ran out gets the timeout code.
  auto answer = job.wait_for(d.lookup_timeout, std::move(stop));
  if (!answer) {
    if (answer.error().code() == "reply_timed_out") return fail("tool_icon_dns_timeout");
    return fail("tool_icon_dns_failed", answer.error().code());
  }
  if (!*answer) return fail("tool_icon_dns_failed", answer->error().text());
  return std::move(**answer);
}

struct HopOutcome {
  int status = 0;
  std::optional<std::string> location;
  std::string body;
};

// Makes one request and follows nothing: a redirect is handed back as a status and a location.
// When pin is set, approved must hold the addresses that have already been admitted for this host.
core::Result<HopOutcome> request_hop(const IconDownloader& d, const core::Url& url,
                                     const std::vector<IpAddress>& approved, bool pin, std::stop_token stop) {
  core::HttpClientOptions options;
  // A proxy would look up the host itself, and the addresses approved here would then not decide
  // where the connection goes.
  options.proxy = core::ProxyMode::none;
  options.connect_timeout = d.request_timeout;
  options.total_timeout = d.request_timeout;
  options.user_agent = std::nullopt;
  options.ca_file = d.ca_file;
  options.redirects = core::RedirectPolicy{};
  if (!d.make_client) return fail("tool_icon_client_failed");
  auto client = d.make_client(options);
  if (!client || !*client) return fail("tool_icon_client_failed");

  core::HttpRequest request;
  request.method = core::HttpMethod::get;
  request.url = url.href();
  request.total_timeout = d.request_timeout;
  request.connect_timeout = d.request_timeout;
  request.redirects = core::RedirectPolicy{};
  // Ties the host and port to the approved addresses. A second lookup at connection time could
  // give other addresses than the ones that were checked.
  if (pin) {
    core::ResolvePin p;
    p.host = url.host();  // the URL parser has lower-cased and IDNA-mapped it
    p.port = url.port_or_default().value_or(443);
    for (const auto& a : approved) p.addresses.push_back(a.text());
    request.resolve.push_back(std::move(p));
  }

  HopOutcome outcome;
  bool declared_too_large = false;
  bool too_large = false;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    outcome.status = head.status;
    if (is_redirect_status(head.status)) {
      outcome.location = head.headers.get("location");
      return false;
    }
    // The body of an error answer is not wanted; download_tool_icon makes the error from the
    // status.
    if (head.status < 200 || head.status > 299) return false;
    if (head.content_length && *head.content_length > d.max_body_bytes) {
      declared_too_large = true;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Counts the bytes that really arrive, since the length may be undeclared. The test comes
    // before the append, so the body never exceeds the cap: with a cap of 100 and 90 bytes held, a
    // chunk of 10 is taken and one of 11 ends the transfer.
    if (outcome.body.size() + chunk.size() > d.max_body_bytes) {
      too_large = true;
      return false;
    }
    outcome.body.append(chunk);
    return true;
  };
  auto head = (*client)->stream(request, handler, std::move(stop));
  // Tested before the stream's own result, so an oversized body keeps its own code even if the
  // broken-off transfer is reported as an error.
  if (too_large) return fail("tool_icon_too_large");
  if (!head) return fail("tool_icon_download_failed", head.error().code());
  if (declared_too_large) return fail("tool_icon_download_failed", "declared length over the cap");
  outcome.status = head->status;
  return outcome;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // IPv6 literals stand in brackets in a URL, and inet_pton does not accept the brackets.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 63) return std::nullopt;
  std::string s(text);
  IpAddress a;
  // A colon decides the family. inet_pton takes only four decimal parts for IPv4, so a short form
  // such as 127.1 is refused. The IPv4 address fills the first four bytes, where private_v4 and
  // text() read it.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// Gives the usual compressed form, such as "::1", which the loopback test in
// icon_downloader_from_settings compares against. The result is empty if the conversion fails.
std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out)) return {};
  return out;
}

bool is_private_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return private_v4(b);
  // IPv4-mapped (::ffff:a.b.c.d): the IPv4 address decides.
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                b[11] == 0xFF;
  if (mapped) {
    std::array<std::uint8_t, 16> inner{};
    std::copy(b.begin() + 12, b.end(), inner.begin());
    return private_v4(inner);
  }
  // Only addresses whose top three bits are 001 go on. This one test covers ::1, the unique local
  // fc00::/7 and the link-local fe80::/10; for the last, FE & E0 is E0 and not 20.
  if ((b[0] & 0xE0) != 0x20) return true;                                   // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return true;                            // 2002::/16 (6to4)
  // The prefix ends one bit short of the third byte's end, so that byte may be 00 or 01:
  // 2001:1ff:: is inside and 2001:200:: is outside.
  if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0) return true;      // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return true;      // 3fff::/20
  return false;
}

// User names and passwords are refused along with other schemes, since nothing here has a use for
// credentials in an icon's address.
bool is_icon_address_allowed(const core::Url& url) {
  return url.scheme() == "https" && url.has_host() && !url.host().empty() && url.username().empty() &&
         url.password().empty();
}

bool public_addresses_only(const std::string&, const IpAddress& address) { return !is_private_address(address); }

IconResolver system_icon_resolver() {
  return [](const std::string& host, std::uint16_t port) -> core::Result<std::vector<IpAddress>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type asked for, getaddrinfo does not repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // On failure there is no list to free, so returning here leaks nothing.
    if (rc != 0) return fail("tool_icon_dns_failed", gai_strerror(rc));
    std::vector<IpAddress> out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      IpAddress a;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // sin_addr is already in network order, the byte order the range tests read.
        std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      // Repeats are dropped while the system's order of preference is kept.
      if (std::ranges::find(out, a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(found);
    return out;
  };
}

core::Result<IconDownload> download_tool_icon(const IconDownloader& d, std::string_view address,
                                              std::stop_token stop) {
  auto parsed = core::Url::parse(address);
  if (!parsed) return fail("tool_icon_url_invalid");
  core::Url url = std::move(*parsed);
  // The limit counts requests, not redirects: with max_requests at 3, two redirects can be
  // followed and a third ends in the limit error.
  for (int requests = 0;;) {
    if (requests >= d.max_requests) return fail("tool_icon_redirect_limit");
    ++requests;
    if (!is_icon_address_allowed(url)) return fail("tool_icon_url_invalid");
    const std::uint16_t port = url.port_or_default().value_or(443);

    // A literal is its own answer: no lookup, and nothing to pin.
    std::vector<IpAddress> approved;
    bool literal = url.host_kind() == core::HostKind::ipv4 || url.host_kind() == core::HostKind::ipv6;
    if (literal) {
      auto a = IpAddress::parse(url.host());
      if (!a) return fail("tool_icon_url_invalid");
      approved.push_back(*a);
    } else if (url.host_kind() == core::HostKind::domain) {
      approved = TRY(lookup(d, url.host(), port, stop));
    } else {
      return fail("tool_icon_url_invalid");
    }
    // An empty answer needs its own test, because the loop below would find nothing to refuse in
    // it.
    if (approved.empty()) return fail("tool_icon_private_host");
    // One refused address refuses the whole host. The pin hands the complete list to the client,
    // which may connect to whichever it likes. A downloader without an admit rule refuses every
    // host.
    for (const auto& a : approved)
      if (!d.admit || !d.admit(url.host(), a)) return fail("tool_icon_private_host", a.text());

    auto hop = TRY(request_hop(d, url, approved, !literal, stop));
    if (is_redirect_status(hop.status)) {
      if (!hop.location || !location_bytes_ok(*hop.location)) return fail("tool_icon_redirect_invalid");
      // A relative Location is resolved against the current hop. The new address goes back to the
      // top of the loop, so a redirect to plain http ends there as tool_icon_url_invalid.
      auto next = core::resolve_reference(url, *hop.location);
      if (!next) return fail("tool_icon_redirect_invalid");
      url = std::move(*next);
      continue;
    }
    if (hop.status < 200 || hop.status > 299)
      return fail("tool_icon_download_failed", "status " + std::to_string(hop.status));
    // The address is that of the last hop, which fetch_web_icon needs as the base for a page's
    // links.
    return IconDownload{url.href(), std::move(hop.body)};
  }
}

core::Result<IconDownloader> icon_downloader_from_settings(core::TaskRuntime& runtime, const std::string& test_hosts,
                                                           const std::string& ca_file) {
  IconDownloader d;
  d.runtime = &runtime;
  if (!ca_file.empty()) d.ca_file = std::filesystem::path(ca_file);
  // Without test hosts the downloader keeps the resolver and admission rule it was made with.
  if (test_hosts.empty()) return d;
  // Shared by the two callbacks below, which outlive this function.
  auto hosts = std::make_shared<std::map<std::string, std::vector<IpAddress>>>();
  std::string_view rest = test_hosts;
  for (bool more = true; more;) {
    auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view{};
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    auto space = entry.find(' ');
    if (space == std::string_view::npos) return fail("tool_icon_test_hosts_invalid");
    std::string name(entry.substr(0, space));
    // The entry was trimmed, so something other than a space must follow the first space and the
    // search cannot come back empty.
    auto address = IpAddress::parse(entry.substr(entry.find_first_not_of(' ', space)));
    // Only loopback answers, and only under the reserved .test names: nothing here can open a way to the
    // local network or to a real site under a false address.
    auto parsed = core::Url::parse("https://" + name + "/");
    bool loopback = address && (address->v6 ? address->text() == "::1" : address->bytes[0] == 127);
    if (!parsed || parsed->host_kind() != core::HostKind::domain || parsed->host() != name ||
        !name.ends_with(".test") || !loopback)
      return fail("tool_icon_test_hosts_invalid");
    (*hosts)[name].push_back(*address);
  }
  // Once test hosts are set, no other name resolves and the system resolver is not asked.
  d.resolve = [hosts](const std::string& host, std::uint16_t) -> core::Result<std::vector<IpAddress>> {
    auto it = hosts->find(host);
    if (it == hosts->end()) return fail("tool_icon_dns_failed", "not a test host");
    return it->second;
  };
  // A listed host may use only the addresses listed for it, which is how loopback gets through.
  // Other hosts still need a public address; IP literals arrive this way, as they skip the lookup.
  d.admit = [hosts](const std::string& host, const IpAddress& address) {
    auto it = hosts->find(host);
    if (it != hosts->end()) return std::ranges::find(it->second, address) != it->second.end();
    return !is_private_address(address);
  };
  return d;
}

// ---- Fitting -------------------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> fitted_icon_size(std::uint32_t width, std::uint32_t height) {
  return core::fit_into_box(width, height, kBox);
}

core::Result<std::vector<std::uint8_t>> fit_icon_png(std::span<const std::uint8_t> bytes) {
  // 16-bit RGBA is the largest layout a decoder answers.
  const core::ImageLimits limits{kMaxSide, kMaxSide, std::uint64_t{kMaxSide} * kMaxSide * 8};
  auto image = core::decode_image(bytes, limits);
  if (!image) {
    // A floating-point image was recognised but has no way into the output, so it gets the
    // encoding code and not the one for unreadable data.
    if (image.error().code() == "image_floating_point") return fail("tool_icon_encode_failed", "floating-point samples");
    return fail("tool_icon_invalid", image.error().text());
  }
  auto [nw, nh] = fitted_icon_size(image->width, image->height);
  // Even an image that already fits is resampled and encoded again, so the result is always a PNG
  // written here, whatever format came in.
  auto png = core::encode_png(core::resample_area(*image, nw, nh));
  if (!png) return fail("tool_icon_encode_failed", png.error().text());
  return png;
}

}  // namespace tavolet::tools
