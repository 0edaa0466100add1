/*
 * Parses a URL into normalised parts, from left to right, and writes text back from those parts.
 * Url::parse hands over to UrlParser::run, which takes scheme, authority, path, query and fragment
 * in that order; parse_host gives the host its canonical text, and encode_into escapes the other
 * parts with the set that fits them. Default ports, dot segments and host spellings are settled
 * while parsing, so href, origin and is_loopback can work on the stored text. append_path and
 * resolve_reference build a new text and parse it again, so their results follow the same rules.
 */
#include "core/url.h"

#include <unicode/uidna.h>

#include <fmt/format.h>
#include <array>
#include <cstring>

namespace tavolet::core {

namespace {

// The one error code for every rejection here; callers cannot tell from it which part was wrong.
constexpr const char* kInvalid = "url_invalid";

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};
// Names are in lower case, as the parser stores schemes. "file" is special but has no default
// port, so finding an entry does not mean that a port is known.
constexpr std::array<SpecialScheme, 6> kSpecial{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Answers a pointer into the static table, or null when the scheme is not special. The match is
// case-sensitive.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.name == scheme) return &s;
  return nullptr;
}

// These character tests cover ASCII and ignore the locale, so a non-ASCII letter cannot become
// part of a scheme.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Needs a character that passed is_hex; it does not check again.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The percent-encode sets of the standard, for one byte each.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // '%' is in none of the sets, so escapes already in the input stay as they are instead of
  // turning into "%25". Bytes above 0x7E are in all of them, which escapes UTF-8 byte by byte: "é"
  // becomes "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0) return false;
  // Answered apart because this set has '`' but not '#', so it does not nest in the chain below,
  // where path extends query and userinfo extends path.
  if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

void encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set))
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
}

// Decodes in one pass without looking at its own output: "%2541" gives "%41". A '%' that lacks two
// hex digits is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// The stricter set for names that are already decoded, where a remaining '%' no longer starts an
// escape.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// IPv4 number: decimal, "0x" hex or leading-zero octal. nullopt when it is not a number at all.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" is empty at this point, and it counts as zero. The octal branch needs two
  // characters, so "0" is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex(c))
      digit = hex_value(c);
    else if (radix == 10 && is_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap is about 2^40, above the largest limit of 2^32 in parse_ipv4, so the number is still
    // refused there, and one more digit cannot overflow 64 bits.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already out of range
  }
  return value;
}

// Keeps empty parts and answers at least one, so the callers may use parts.back() without a test.
// The parts view s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills the bytes that the others leave. "127.1" has two numbers, so the limit
  // is 256^3 and the address is 127 * 256^3 + 1, printed as 127.0.0.1. A single number may use all
  // 32 bits.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t factor = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
    address += numbers[i] * factor;
  }
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Takes the text between the brackets and answers the canonical form with brackets. piece is the
// index of the next 16-bit group; compress is the index where the groups after "::" begin, or -1
// while no "::" was seen.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Past the end this gives '\0', which is no digit, dot or colon, so looking ahead needs no
  // length test.
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    // Guards the array: text left over after eight groups fails before address[8] could be
    // written.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < input.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // These digits were read as hex, so step back and read them again as decimal. The IPv4 tail
      // fills two groups and can therefore start no later than group 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          // -1 means that no digit was read yet, which tells a lone "0" from a leading zero: in
          // "01" the second digit finds 0 and the address is refused.
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a group: for 1.2 it becomes 1 * 0x100 + 2 = 0x0102. piece
        // moves on after the second and the fourth number.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end announces a group that does not follow, so "1:" fails. "1::"
      // passes, because its second colon is taken at the top of the loop.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups read after "::" to the end of the array, last one first. For "::1" piece is
    // 2 and compress is 1, so one swap brings address[1] to address[7] and leaves zeros before it.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and starting best_len at 1 leaves a
    // lone zero group written as 0.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Inside the address one colon is enough, because the group before the run has already
      // written its own.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the URL Standard calls it: non-transitional, CheckBidi, CheckJoiners, without STD3
// rules, hyphen checks or DNS length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call and reused. If opening fails, idna stays null, so the null test also
  // covers later calls, whose own status starts out clean.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                           UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &status);
  if (idna == nullptr || U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // length is now the size ICU asked for. status and info are reset because the second pass
    // reports into them afresh.
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // UTS #46 problems arrive as bits in info.errors while status still says success, so both need a
  // test.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

struct ParsedHost {
  HostKind kind;
  std::string text;
};

// Brackets mean IPv6 under any scheme; other hosts stay opaque for a non-special scheme and become
// a domain or an IPv4 address for a special one. nullopt means that the host is refused.
std::optional<ParsedHost> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return ParsedHost{HostKind::ipv6, *v6};
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    // An opaque host is neither decoded nor lower-cased; bytes outside printable ASCII are
    // escaped.
    std::string out;
    encode_into(out, input, EncodeSet::c0);
    return ParsedHost{out.empty() ? HostKind::empty : HostKind::opaque, out};
  }
  // The order matters: decoding can bring in a '/' from "%2F", and mapping can turn full-width
  // characters into ASCII, so forbidden characters are tested after both. The IPv4 test comes last
  // and so sees numbers in their mapped form.
  std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{HostKind::ipv4, *v4};
  }
  return ParsedHost{HostKind::domain, *ascii};
}

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Either dot may be escaped, in either case, so ".%2E" and "%2e%2E" also climb one level.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e.";
  }
  if (s.size() == 6) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == "%2e%2e";
  }
  return false;
}

}  // namespace

// Fills a Url part by part; on a failure the partly filled Url is dropped and the error is
// answered instead.
class UrlParser {
 public:
  static Result<Url> run(std::string_view raw) {
    // Trim C0 controls and spaces at both ends; drop tabs and line breaks everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    // rest and the views cut from it point into this local copy, so whatever goes into url has to
    // be a string of its own.
    std::string in;
    for (char c : raw.substr(b, e - b))
      if (c != '\t' && c != '\n' && c != '\r') in += c;

    Url url;
    std::size_t p = 0;
    if (in.empty() || !is_alpha(in[0])) return fail(kInvalid);
    while (p < in.size() &&
           (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
      url.scheme_ += lower(in[p]);
      ++p;
    }
    if (p >= in.size() || in[p] != ':') return fail(kInvalid);
    ++p;
    std::string_view rest(in);
    rest.remove_prefix(p);
    // This flag steers the rest: for a special scheme a backslash counts as a slash, a host is
    // required (except for "file") and an empty path becomes "/".
    const bool special = find_special(url.scheme_) != nullptr;

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t i = 0;
    bool has_authority = false;
    if (url.scheme_ == "file") {
      if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        i = 2;
        std::size_t end = i;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view host = rest.substr(i, end - i);
        url.host_kind_ = HostKind::empty;
        if (!host.empty()) {
          auto parsed = parse_host(host, true);
          if (!parsed) return fail(kInvalid);
          if (parsed->text != "localhost") {
            url.host_kind_ = parsed->kind;
            url.host_ = parsed->text;
          }
        }
        i = end;
      } else {
        url.host_kind_ = HostKind::empty;
      }
    } else if (special) {
      // Any run of slashes (or backslashes) opens the authority: "https:example.com" is
      // "https://example.com/".
      while (i < rest.size() && is_slash(rest[i])) ++i;
      has_authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
      i = 2;
      has_authority = true;
    }

    if (has_authority) {
      std::size_t end = i;
      while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      std::string_view authority = rest.substr(i, end - i);
      auto at = authority.rfind('@');
      if (at != std::string_view::npos) {
        url.at_sign_seen_ = true;
        std::string_view userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        encode_into(url.username_, userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos)
          encode_into(url.password_, userinfo.substr(colon + 1), EncodeSet::userinfo);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return fail(kInvalid);
      }
      // Host ends at the first ":" outside brackets.
      std::size_t colon = std::string_view::npos;
      bool brackets = false;
      for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') brackets = true;
        if (authority[k] == ']') brackets = false;
        if (authority[k] == ':' && !brackets) {
          colon = k;
          break;
        }
      }
      std::string_view host = authority.substr(0, colon);
      if (host.empty() && (special || colon != std::string_view::npos)) return fail(kInvalid);
      if (host.empty()) {
        url.host_kind_ = HostKind::empty;
      } else {
        auto parsed = parse_host(host, special);
        if (!parsed) return fail(kInvalid);
        url.host_kind_ = parsed->kind;
        url.host_ = parsed->text;
      }
      if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!port.empty()) {
          std::uint32_t value = 0;
          for (char c : port) {
            if (!is_digit(c)) return fail(kInvalid);
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after each digit keeps value at 655359 or less, so a long run of digits
            // cannot overflow it.
            if (value > 65535) return fail(kInvalid);
          }
          auto* s = find_special(url.scheme_);
          if (!(s && s->port && *s->port == value)) url.port_ = static_cast<std::uint16_t>(value);
        }
      }
      i = end;
    }

    // Path.
    std::size_t path_end = i;
    while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
    std::string_view path = rest.substr(i, path_end - i);
    // Without an authority or a leading slash the path is one opaque text, as in "mailto:x": it is
    // not split and dots mean nothing in it.
    if (!special && !has_authority && (path.empty() || path[0] != '/')) {
      std::string opaque;
      encode_into(opaque, path, EncodeSet::c0);
      url.opaque_path_ = opaque;
    } else if (special || !path.empty()) {
      // The leading slash is dropped because path() writes one before each segment. With an empty
      // path under a special scheme the loop still runs once and stores one empty segment, which
      // prints as "/".
      if (!path.empty() && is_slash(path[0])) path.remove_prefix(1);
      while (true) {
        std::size_t k = 0;
        while (k < path.size() && !is_slash(path[k])) ++k;
        std::string_view segment = path.substr(0, k);
        bool last = k >= path.size();
        if (double_dot(segment)) {
          // Climbing above the root does nothing. At the end of a path ".." leaves an empty
          // segment to keep the trailing slash: "/a/b/.." stores "a" and "" and prints "/a/".
          if (!url.path_.empty()) url.path_.pop_back();
          if (last) url.path_.emplace_back();
        } else if (single_dot(segment)) {
          if (last) url.path_.emplace_back();
        } else {
          std::string encoded;
          encode_into(encoded, segment, EncodeSet::path);
          url.path_.push_back(std::move(encoded));
        }
        if (last) break;
        path.remove_prefix(k + 1);
      }
    }
    i = path_end;
    if (i < rest.size() && rest[i] == '?') {
      std::size_t q_end = rest.find('#', i);
      if (q_end == std::string_view::npos) q_end = rest.size();
      std::string query;
      encode_into(query, rest.substr(i + 1, q_end - i - 1),
                  special ? EncodeSet::special_query : EncodeSet::query);
      url.query_ = std::move(query);
      i = q_end;
    }
    if (i < rest.size() && rest[i] == '#') {
      std::string fragment;
      encode_into(fragment, rest.substr(i + 1), EncodeSet::fragment);
      url.fragment_ = std::move(fragment);
    }
    return url;
  }
};

Result<Url> Url::parse(std::string_view input) {
  return UrlParser::run(input);
}

bool Url::is_special() const {
  return find_special(scheme_) != nullptr;
}

// An unset port_ may mean that the default was given explicitly, so callers that need a number
// should ask here. "file" and non-special schemes can still answer nullopt.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  if (auto* s = find_special(scheme_)) return s->port;
  return std::nullopt;
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// Leaves out the userinfo, and the port when it is the default. The text "null" stands for URLs
// without a usable origin, and append_path tests for it.
std::string Url::origin() const {
  if (scheme_ == "file" || !is_special() || host_kind_ == HostKind::none) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

// Replaces the host alone: a port in the text is ignored and port_ keeps its value.
Status Url::set_host(std::string_view text) {
  if (opaque_path_) return fail(kInvalid);
  // The setter takes the text up to the first character that ends a host.
  std::size_t end = 0;
  bool brackets = false;
  while (end < text.size()) {
    char c = text[end];
    if (c == '[') brackets = true;
    if (c == ']') brackets = false;
    if ((c == ':' && !brackets) || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) break;
    ++end;
  }
  std::string_view host = text.substr(0, end);
  if (host.empty()) {
    if (is_special()) return fail(kInvalid);
    host_kind_ = HostKind::empty;
    host_.clear();
    return ok();
  }
  // Parsed before anything is assigned, so a refused host leaves the URL as it was.
  auto parsed = parse_host(host, is_special());
  if (!parsed) return fail(kInvalid);
  host_kind_ = parsed->kind;
  host_ = parsed->text;
  return ok();
}

bool is_loopback(const Url& url) {
  switch (url.host_kind()) {
    case HostKind::domain:
      return url.host() == "localhost";
    case HostKind::ipv4:
      return url.host().starts_with("127.");
    case HostKind::ipv6:
      return url.host() == "[::1]";
    default:
      return false;
  }
}

// Starts from the origin, so the path, query and userinfo of the given URL are not carried over.
// The path argument may bring its own query or fragment.
Result<Url> append_path(const Url& origin, std::string_view path) {
  std::string base = origin.origin();
  if (base == "null") return fail(kInvalid);
  std::string text = base;
  // The slash closes the authority. Without it a path such as "@b" would turn the origin's host
  // into userinfo and make b the host.
  if (path.empty() || path.front() != '/') text += '/';
  text += path;
  auto url = Url::parse(text);
  // Checks the parsed result rather than the argument: it has to have the same origin and no
  // userinfo.
  if (!url || url->origin() != base || url->has_userinfo()) return fail(kInvalid);
  return url;
}

Result<Url> resolve_reference(const Url& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t'))
    location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (location.empty()) return fail(kInvalid);
  // An absolute reference carries its own scheme.
  auto colon = location.find(':');
  auto first_delim = location.find_first_of("/?#");
  // A colon makes the reference absolute only when it comes before any '/', '?' or '#', so "/a:b"
  // is still taken as a path.
  if (colon != std::string_view::npos && (first_delim == std::string_view::npos || colon < first_delim))
    return Url::parse(location);
  std::string text;
  if (location.starts_with("//")) {
    text = base.scheme() + ":" + std::string(location);
  } else {
    // Built without the userinfo, so the base's username and password do not pass to the result.
    std::string authority = base.scheme() + "://" + base.host();
    if (base.port()) authority += fmt::format(":{}", *base.port());
    if (location.front() == '/') {
      text = authority + std::string(location);
    } else if (location.front() == '?') {
      text = authority + base.path() + std::string(location);
    } else if (location.front() == '#') {
      text = authority + base.path() + (base.query() ? "?" + *base.query() : "") + std::string(location);
    } else {
      std::string dir = base.path();
      // Cuts the path after its last slash: "/a/b" with "c" gives "/a/c". With no slash rfind
      // answers npos, npos + 1 is 0, and the whole path goes. Dot segments are left to the parse
      // below.
      dir.erase(dir.rfind('/') + 1);
      text = authority + dir + std::string(location);
    }
  }
  return Url::parse(text);
}

}  // namespace tavolet::core
