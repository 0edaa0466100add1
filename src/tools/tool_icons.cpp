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

#include "core/png.h"
#include "core/task_runtime.h"

namespace tavolet::tools {

namespace {

using core::fail;

constexpr std::uint32_t kBox = 48;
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
  auto job = d.runtime->spawn_blocking([resolve, host, port]() -> core::Result<std::vector<IpAddress>> {
    if (!resolve) return fail("tool_icon_dns_failed");
    return resolve(host, port);
  });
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

core::Result<HopOutcome> request_hop(const IconDownloader& d, const core::Url& url,
                                     const std::vector<IpAddress>& approved, bool pin, std::stop_token stop) {
  core::HttpClientOptions options;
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
    if (head.status < 200 || head.status > 299) return false;
    if (head.content_length && *head.content_length > d.max_body_bytes) {
      declared_too_large = true;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (outcome.body.size() + chunk.size() > d.max_body_bytes) {
      too_large = true;
      return false;
    }
    outcome.body.append(chunk);
    return true;
  };
  auto head = (*client)->stream(request, handler, std::move(stop));
  if (too_large) return fail("tool_icon_too_large");
  if (!head) return fail("tool_icon_download_failed", head.error().code());
  if (declared_too_large) return fail("tool_icon_download_failed", "declared length over the cap");
  outcome.status = head->status;
  return outcome;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 63) return std::nullopt;
  std::string s(text);
  IpAddress a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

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
  if ((b[0] & 0xE0) != 0x20) return true;                                   // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return true;                            // 2002::/16 (6to4)
  if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0) return true;      // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return true;      // 3fff::/20
  return false;
}

bool is_icon_address_allowed(const core::Url& url) {
  return url.scheme() == "https" && url.has_host() && !url.host().empty() && url.username().empty() &&
         url.password().empty();
}

bool public_addresses_only(const std::string&, const IpAddress& address) { return !is_private_address(address); }

IconResolver system_icon_resolver() {
  return [](const std::string& host, std::uint16_t port) -> core::Result<std::vector<IpAddress>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return fail("tool_icon_dns_failed", gai_strerror(rc));
    std::vector<IpAddress> out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      IpAddress a;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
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
    if (approved.empty()) return fail("tool_icon_private_host");
    for (const auto& a : approved)
      if (!d.admit || !d.admit(url.host(), a)) return fail("tool_icon_private_host", a.text());

    auto hop = TRY(request_hop(d, url, approved, !literal, stop));
    if (is_redirect_status(hop.status)) {
      if (!hop.location || !location_bytes_ok(*hop.location)) return fail("tool_icon_redirect_invalid");
      auto next = core::resolve_reference(url, *hop.location);
      if (!next) return fail("tool_icon_redirect_invalid");
      url = std::move(*next);
      continue;
    }
    if (hop.status < 200 || hop.status > 299)
      return fail("tool_icon_download_failed", "status " + std::to_string(hop.status));
    return IconDownload{url.href(), std::move(hop.body)};
  }
}

core::Result<IconDownloader> icon_downloader_from_settings(core::TaskRuntime& runtime, const std::string& test_hosts,
                                                           const std::string& ca_file) {
  IconDownloader d;
  d.runtime = &runtime;
  if (!ca_file.empty()) d.ca_file = std::filesystem::path(ca_file);
  if (test_hosts.empty()) return d;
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
  d.resolve = [hosts](const std::string& host, std::uint16_t) -> core::Result<std::vector<IpAddress>> {
    auto it = hosts->find(host);
    if (it == hosts->end()) return fail("tool_icon_dns_failed", "not a test host");
    return it->second;
  };
  d.admit = [hosts](const std::string& host, const IpAddress& address) {
    auto it = hosts->find(host);
    if (it != hosts->end()) return std::ranges::find(it->second, address) != it->second.end();
    return !is_private_address(address);
  };
  return d;
}

// ---- Fitting -------------------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> fitted_icon_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {0, 0};
  double ratio = std::min(static_cast<double>(kBox) / width, static_cast<double>(kBox) / height);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::llround(v * ratio)));
  };
  return {side(width), side(height)};
}

namespace {

enum class ImageFormat { png, ico, bmp, jpeg, gif, webp, tiff, pnm, farbfeld, hdr, exr, unknown };

ImageFormat sniff(std::span<const std::uint8_t> d) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    return d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin());
  };
  auto starts_text = [&](std::string_view sig) {
    return d.size() >= sig.size() && std::memcmp(d.data(), sig.data(), sig.size()) == 0;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::png;
  if (starts({0x00, 0x00, 0x01, 0x00})) return ImageFormat::ico;
  if (starts_text("BM")) return ImageFormat::bmp;
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::jpeg;
  if (starts_text("GIF87a") || starts_text("GIF89a")) return ImageFormat::gif;
  if (d.size() >= 12 && starts_text("RIFF") && std::memcmp(d.data() + 8, "WEBP", 4) == 0) return ImageFormat::webp;
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return ImageFormat::tiff;
  if (d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return ImageFormat::pnm;
  if (starts_text("farbfeld")) return ImageFormat::farbfeld;
  if (starts_text("#?RADIANCE") || starts_text("#?RGBE")) return ImageFormat::hdr;
  if (starts({0x76, 0x2F, 0x31, 0x01})) return ImageFormat::exr;
  return ImageFormat::unknown;
}

const core::PngBounds kBounds{kMaxSide, kMaxSide, std::uint64_t{kMaxSide} * kMaxSide};

core::Result<core::PngImage> decode_png(std::span<const std::uint8_t> d) {
  auto image = core::decode_png_native(d, kBounds);
  if (!image) return fail("tool_icon_invalid", image.error().text());
  return image;
}

std::uint32_t le32u(std::span<const std::uint8_t> d, std::size_t i) {
  return d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (std::uint32_t{d[i + 3]} << 24);
}
std::uint16_t le16u(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint16_t>(d[i] | (d[i + 1] << 8));
}
std::uint32_t be32u(std::span<const std::uint8_t> d, std::size_t i) {
  return (std::uint32_t{d[i]} << 24) | (d[i + 1] << 16) | (d[i + 2] << 8) | d[i + 3];
}

bool within_limits(std::uint64_t w, std::uint64_t h) { return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide; }

// A device-independent bitmap: the info header (BITMAPINFOHEADER or later) at d[0], uncompressed pixels
// of 1, 4, 8, 24 or 32 bits at `pixels`. In an icon the header's height counts the colour rows and the
// transparency mask's rows together, and the mask (1 bit a pixel, 1 = transparent) follows the colours.
core::Result<core::PngImage> decode_dib(std::span<const std::uint8_t> d, std::size_t pixels, bool icon) {
  if (d.size() < 40) return fail("tool_icon_invalid");
  const std::uint32_t header = le32u(d, 0);
  const auto width = static_cast<std::int32_t>(le32u(d, 4));
  auto height = static_cast<std::int32_t>(le32u(d, 8));
  const std::uint16_t bpp = le16u(d, 14);
  const std::uint32_t compression = le32u(d, 16);
  std::uint32_t colours = le32u(d, 32);
  if (header < 40 || header > d.size() || compression != 0 || width <= 0 || height == 0 ||
      height == std::numeric_limits<std::int32_t>::min())
    return fail("tool_icon_invalid");
  const bool top_down = height < 0;
  std::uint64_t h = static_cast<std::uint64_t>(top_down ? -std::int64_t{height} : height);
  if (icon) h /= 2;
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  if (!within_limits(w, h)) return fail("tool_icon_invalid");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return fail("tool_icon_invalid");
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    if (colours == 0 || colours > (1u << bpp)) colours = 1u << bpp;
    const std::size_t at = header;
    if (at + std::size_t{colours} * 4 > d.size()) return fail("tool_icon_invalid");
    for (std::uint32_t i = 0; i < colours; ++i)
      palette.push_back({d[at + i * 4 + 2], d[at + i * 4 + 1], d[at + i * 4]});
    if (icon) pixels = at + std::size_t{colours} * 4;
  } else if (icon) {
    pixels = header;
  }
  const std::size_t stride = ((w * bpp + 31) / 32) * 4;
  const std::size_t mask_stride = ((w + 31) / 32) * 4;
  if (pixels > d.size() || stride * h > d.size() - pixels) return fail("tool_icon_invalid");
  const bool has_mask = icon && pixels + stride * h + mask_stride * h <= d.size();
  const bool alpha = bpp == 32 && icon;
  core::PngImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.channels = 4;
  out.bit_depth = 8;
  out.samples.resize(w * h * 4);
  for (std::uint64_t row = 0; row < h; ++row) {
    const std::uint64_t src_row = top_down ? row : h - 1 - row;
    const auto* line = d.data() + pixels + src_row * stride;
    const auto* mask = d.data() + pixels + stride * h + src_row * mask_stride;
    for (std::uint64_t x = 0; x < w; ++x) {
      std::array<std::uint8_t, 4> px{0, 0, 0, 255};
      if (bpp <= 8) {
        const std::uint64_t bit = x * bpp;
        const unsigned index = (line[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (index >= palette.size()) return fail("tool_icon_invalid");
        px = {palette[index][0], palette[index][1], palette[index][2], 255};
      } else {
        const auto* p = line + x * (bpp / 8);
        px = {p[2], p[1], p[0], static_cast<std::uint8_t>(alpha ? p[3] : 255)};
      }
      if (has_mask && !alpha && ((mask[x / 8] >> (7 - x % 8)) & 1)) px[3] = 0;
      std::copy(px.begin(), px.end(), out.samples.begin() + static_cast<std::ptrdiff_t>((row * w + x) * 4));
    }
  }
  return out;
}

core::Result<core::PngImage> decode_bmp(std::span<const std::uint8_t> d) {
  if (d.size() < 14 + 40) return fail("tool_icon_invalid");
  const std::uint32_t offset = le32u(d, 10);
  if (offset < 14 || offset > d.size()) return fail("tool_icon_invalid");
  return decode_dib(d.subspan(14), offset - 14, false);
}

// farbfeld: "farbfeld", width and height (32 bits, big-endian), then 16-bit big-endian RGBA.
core::Result<core::PngImage> decode_farbfeld(std::span<const std::uint8_t> d) {
  if (d.size() < 16) return fail("tool_icon_invalid");
  const std::uint64_t w = be32u(d, 8), h = be32u(d, 12);
  if (!within_limits(w, h) || d.size() - 16 < w * h * 8) return fail("tool_icon_invalid");
  core::PngImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, 16, {}};
  out.samples.resize(w * h * 4);
  for (std::size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<std::uint16_t>((d[16 + 2 * i] << 8) | d[17 + 2 * i]);
  return out;
}

// PNM: P1 to P6 (bitmap, grey, colour; text or binary). Samples are scaled to the full 8 or 16 bits.
core::Result<core::PngImage> decode_pnm(std::span<const std::uint8_t> d) {
  const char kind = static_cast<char>(d[1]);
  if (kind == '7') return fail("tool_icon_invalid");
  std::size_t at = 2;
  auto skip = [&] {
    while (at < d.size()) {
      if (d[at] == '#') {
        while (at < d.size() && d[at] != '\n') ++at;
      } else if (d[at] == ' ' || d[at] == '\t' || d[at] == '\n' || d[at] == '\r') {
        ++at;
      } else {
        break;
      }
    }
  };
  auto number = [&]() -> std::optional<std::uint64_t> {
    skip();
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (at < d.size() && d[at] >= '0' && d[at] <= '9' && digits < 9) v = v * 10 + (d[at++] - '0'), ++digits;
    if (digits == 0) return std::nullopt;
    return v;
  };
  const bool bitmap = kind == '1' || kind == '4';
  const bool text = kind <= '3';
  const int channels = (kind == '3' || kind == '6') ? 3 : 1;
  auto w = number(), h = number();
  std::optional<std::uint64_t> maxval = bitmap ? std::optional<std::uint64_t>(1) : number();
  if (!w || !h || !maxval || *maxval < 1 || *maxval > 65535 || !within_limits(*w, *h)) return fail("tool_icon_invalid");
  if (!text) {
    if (at >= d.size()) return fail("tool_icon_invalid");
    ++at;  // the one whitespace byte before the binary raster
  }
  const int depth = *maxval > 255 ? 16 : 8;
  const std::uint64_t full = depth == 16 ? 65535 : 255;
  core::PngImage out{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h), channels, depth, {}};
  const std::uint64_t count = *w * *h * channels;
  out.samples.resize(count);
  const std::size_t row_bytes = (*w + 7) / 8;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t v = 0;
    if (kind == '4') {
      const std::uint64_t y = i / *w, x = i % *w;
      const std::size_t byte = at + y * row_bytes + x / 8;
      if (byte >= d.size()) return fail("tool_icon_invalid");
      v = (d[byte] >> (7 - x % 8)) & 1;
    } else if (text) {
      if (kind == '1') {
        skip();
        if (at >= d.size() || (d[at] != '0' && d[at] != '1')) return fail("tool_icon_invalid");
        v = d[at++] - '0';
      } else {
        auto n = number();
        if (!n || *n > *maxval) return fail("tool_icon_invalid");
        v = *n;
      }
    } else if (*maxval > 255) {
      if (at + 2 * i + 1 >= d.size()) return fail("tool_icon_invalid");
      v = (std::uint64_t{d[at + 2 * i]} << 8) | d[at + 2 * i + 1];
    } else {
      if (at + i >= d.size()) return fail("tool_icon_invalid");
      v = d[at + i];
    }
    if (v > *maxval) return fail("tool_icon_invalid");
    // In a bitmap 1 is black.
    out.samples[i] = static_cast<std::uint16_t>(bitmap ? (v ? 0 : full) : (v * full + *maxval / 2) / *maxval);
  }
  return out;
}

// An ICO is a directory of images; the largest entry within the limits is taken. Entries may be PNG files
// or bare DIBs (bitmaps without their file header).
core::Result<core::PngImage> decode_ico(std::span<const std::uint8_t> d) {
  if (d.size() < 6) return fail("tool_icon_invalid");
  std::size_t count = le16u(d, 4);
  if (count == 0 || d.size() < 6 + count * 16) return fail("tool_icon_invalid");
  std::optional<std::span<const std::uint8_t>> best;
  std::uint64_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    std::uint64_t w = d[e] ? d[e] : 256;
    std::uint64_t h = d[e + 1] ? d[e + 1] : 256;
    const std::uint32_t size = le32u(d, e + 8);
    const std::uint32_t offset = le32u(d, e + 12);
    if (size == 0 || std::uint64_t{offset} + size > d.size()) continue;
    auto data = d.subspan(offset, size);
    // The entry's own header is the truth about its size.
    if (sniff(data) == ImageFormat::png && data.size() >= 24) {
      w = be32u(data, 16);
      h = be32u(data, 20);
    } else if (data.size() >= 40) {
      w = static_cast<std::uint64_t>(std::abs(std::int64_t{static_cast<std::int32_t>(le32u(data, 4))}));
      h = static_cast<std::uint64_t>(std::abs(std::int64_t{static_cast<std::int32_t>(le32u(data, 8))})) / 2;
    } else {
      continue;
    }
    if (!within_limits(w, h)) continue;
    if (!best || w * h > best_area) {
      best = data;
      best_area = w * h;
    }
  }
  if (!best) return fail("tool_icon_invalid");
  if (sniff(*best) == ImageFormat::png) return decode_png(*best);
  return decode_dib(*best, 0, true);
}

// Area averaging: each output pixel is the rounded mean of the source pixels whose columns and rows lie in
// its footprint [ceil(start), ceil(end)); where a footprint holds no whole column or row (enlargement), the
// two neighbouring source pixels in that direction are blended by the mean of the edges' fractional parts.
// Every channel, alpha too, is averaged alike, in the image's own channels and depth.
core::PngImage resample(const core::PngImage& src, std::uint32_t nw, std::uint32_t nh) {
  const int ch = src.channels;
  core::PngImage out;
  out.width = nw;
  out.height = nh;
  out.channels = ch;
  out.bit_depth = src.bit_depth;
  out.samples.resize(std::size_t{nw} * nh * ch);
  const long max = src.bit_depth == 16 ? 65535 : 255;
  const double xr = static_cast<double>(src.width) / nw;
  const double yr = static_cast<double>(src.height) / nh;
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<double>(src.samples[(std::size_t{y} * src.width + x) * ch + c]);
  };
  auto frac = [](double v) { return v - std::floor(v); };
  for (std::uint32_t oy = 0; oy < nh; ++oy) {
    double bf = oy * yr, tf = bf + yr;
    auto bottom = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(bf)), src.height - 1);
    auto top = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(tf)), bottom, src.height);
    double fy = (frac(bf) + frac(tf)) / 2;
    for (std::uint32_t ox = 0; ox < nw; ++ox) {
      double lf = ox * xr, rf = lf + xr;
      auto left = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(lf)), src.width - 1);
      auto right = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(rf)), left, src.width);
      double fx = (frac(lf) + frac(rf)) / 2;
      for (int c = 0; c < ch; ++c) {
        double value = 0;
        if (bottom != top && left != right) {
          double sum = 0;
          for (auto y = bottom; y < top; ++y)
            for (auto x = left; x < right; ++x) sum += px(x, y, c);
          value = sum / (double(top - bottom) * double(right - left));
        } else if (bottom != top) {
          // A footprint inside one column (left == right > 0): columns right-1 and right are blended.
          double sum = 0;
          for (auto y = bottom; y < top; ++y) sum += px(right - 1, y, c) * (1 - fx) + px(right, y, c) * fx;
          value = sum / double(top - bottom);
        } else if (left != right) {
          double sum = 0;
          for (auto x = left; x < right; ++x) sum += px(x, bottom - 1, c) * (1 - fy) + px(x, bottom, c) * fy;
          value = sum / double(right - left);
        } else {
          double upper = px(right - 1, bottom - 1, c) * (1 - fx) + px(right, bottom - 1, c) * fx;
          double lower = px(right - 1, bottom, c) * (1 - fx) + px(right, bottom, c) * fx;
          value = upper * (1 - fy) + lower * fy;
        }
        out.samples[(std::size_t{oy} * nw + ox) * ch + c] =
            static_cast<std::uint16_t>(std::clamp<long>(std::lround(value), 0, max));
      }
    }
  }
  return out;
}

// Radiance HDR: header lines up to an empty one, then the resolution line ("-Y 32 +X 64").
std::optional<std::pair<long, long>> hdr_size(std::span<const std::uint8_t> d) {
  std::string_view text(reinterpret_cast<const char*>(d.data()), std::min<std::size_t>(d.size(), 4096));
  auto blank = text.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  auto line = text.substr(blank + 2);
  line = line.substr(0, line.find('\n'));
  long h = 0, w = 0;
  char sy = 0, sx = 0, ay = 0, ax = 0;
  std::string copy(line);
  if (std::sscanf(copy.c_str(), "%c%c %ld %c%c %ld", &sy, &ay, &h, &sx, &ax, &w) != 6) return std::nullopt;
  if (ay == 'X') std::swap(h, w);
  return std::pair{w, h};
}

// OpenEXR: the magic and version, then attributes (name, type, size, value) up to an empty name; the size
// is the dataWindow box.
std::optional<std::pair<long, long>> exr_size(std::span<const std::uint8_t> d) {
  std::size_t at = 8;
  auto cstr = [&](std::string& out) {
    auto end = std::find(d.begin() + static_cast<std::ptrdiff_t>(std::min(at, d.size())), d.end(), 0);
    if (end == d.end()) return false;
    out.assign(reinterpret_cast<const char*>(d.data()) + at, static_cast<std::size_t>(end - d.begin()) - at);
    at = static_cast<std::size_t>(end - d.begin()) + 1;
    return true;
  };
  auto le32 = [&](std::size_t i) {
    return static_cast<std::int32_t>(d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (std::uint32_t{d[i + 3]} << 24));
  };
  while (at < d.size()) {
    std::string name, type;
    if (!cstr(name)) return std::nullopt;
    if (name.empty()) return std::nullopt;
    if (!cstr(type) || at + 4 > d.size()) return std::nullopt;
    auto size = le32(at);
    at += 4;
    if (size < 0 || at + static_cast<std::size_t>(size) > d.size()) return std::nullopt;
    if (name == "dataWindow" && type == "box2i" && size == 16) {
      long w = long{le32(at + 8)} - le32(at) + 1;
      long h = long{le32(at + 12)} - le32(at + 4) + 1;
      return std::pair{w, h};
    }
    at += static_cast<std::size_t>(size);
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> fit_icon_png(std::span<const std::uint8_t> bytes) {
  core::PngImage image;
  switch (sniff(bytes)) {
    case ImageFormat::png:
      image = TRY(decode_png(bytes));
      break;
    case ImageFormat::ico:
      image = TRY(decode_ico(bytes));
      break;
    case ImageFormat::bmp:
      image = TRY(decode_bmp(bytes));
      break;
    case ImageFormat::farbfeld:
      image = TRY(decode_farbfeld(bytes));
      break;
    case ImageFormat::pnm:
      image = TRY(decode_pnm(bytes));
      break;
    case ImageFormat::hdr:
    case ImageFormat::exr: {
      // Floating-point images: within the limits they decode, but PNG cannot hold their samples.
      auto size = sniff(bytes) == ImageFormat::hdr ? hdr_size(bytes) : exr_size(bytes);
      if (!size || size->first < 1 || size->second < 1 || size->first > long{kMaxSide} ||
          size->second > long{kMaxSide})
        return fail("tool_icon_invalid");
      return fail("tool_icon_encode_failed", "floating-point samples");
    }
    default:
      // JPEG, GIF, WebP and TIFF have no decoder in this build; SVG, TGA and the rest are not icons.
      return fail("tool_icon_invalid");
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide)
    return fail("tool_icon_invalid");
  auto [nw, nh] = fitted_icon_size(image.width, image.height);
  auto png = core::encode_png(resample(image, nw, nh));
  if (!png) return fail("tool_icon_encode_failed", png.error().text());
  return png;
}

}  // namespace tavolet::tools
