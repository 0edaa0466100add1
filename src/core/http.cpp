/*
 * Runs HTTP requests over a libcurl that is opened at run time, and turns each outcome into an
 * HttpResult. A request goes from `stream` to `run`, which loops over redirects and calls
 * `perform` once per hop. There libcurl's callbacks fill a Transfer and pass the final head and
 * the body to an HttpBodyGate, which applies the size cap and calls the caller's handler.
 * `library()` must have answered a table before `lib()` or anything that owns a curl handle is
 * used. Concurrent requests on one client share its options, read only, and a small pool of idle
 * multi handles under a mutex.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/http_body_gate.h"

namespace tavolet::core {

namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Folds only A to Z, whatever the locale, which is what header names need; other bytes must match
// exactly. 'A' becomes 65 - 65 + 97 = 97, the code of 'a'.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : a[i];
    auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : b[i];
    if (la != lb) return false;
  }
  return true;
}

std::unexpected<HttpError> http_fail(HttpErrorKind kind, std::string detail) {
  return std::unexpected(HttpError{kind, std::move(detail)});
}

// Other 3xx answers, such as 304, are left out and reach the caller as ordinary responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sees only failures that the callbacks did not cause on purpose, as `perform` settles those
// first. The kind `too_large` comes from the gate and not from here.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::cancelled;
    default:
      return HttpErrorKind::other;
  }
}

// libcurl is loaded at the first transfer instead of at every start. With it come OpenSSL's libssl,
// GnuTLS (which initialises itself as it loads), nettle, gmp, p11-kit, Kerberos, LDAP, SASL, SSH and RTMP:
// about 3 MB of relocated pages that a pet which never talks to a peer (no makers' service configured)
// would keep all day. Clients are made at start-up by several subsystems; only a transfer loads the
// library, sets it up and checks that it speaks TLS. It is never unloaded. The names are the C API's, so the
// calls below read as they would linked; the variadic ones keep their variadic type.
struct Curl {
// One list drives both the members and their binding, so a further curl function needs only a new
// entry here before it can be called through `lib()`.
#define TAVOLET_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_version_info)            \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_setopt)             \
  X(curl_easy_strerror)           \
  X(curl_slist_append)            \
  X(curl_slist_free_all)          \
  X(curl_mime_init)               \
  X(curl_mime_free)               \
  X(curl_mime_addpart)            \
  X(curl_mime_name)               \
  X(curl_mime_filedata)           \
  X(curl_mime_filename)           \
  X(curl_mime_data)               \
  X(curl_mime_type)               \
  X(curl_multi_init)              \
  X(curl_multi_cleanup)           \
  X(curl_multi_add_handle)        \
  X(curl_multi_remove_handle)     \
  X(curl_multi_perform)           \
  X(curl_multi_info_read)         \
  X(curl_multi_poll)              \
  X(curl_multi_wakeup)
// The type comes from curl's own header through decltype, which does not evaluate its operand, so
// no link-time reference to the function arises.
#define TAVOLET_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  TAVOLET_CURL_FUNCTIONS(TAVOLET_CURL_MEMBER)
#undef TAVOLET_CURL_MEMBER
};

// The loaded and set-up library, or why there is none; decided once, by the first transfer.
const std::expected<const Curl*, std::string>& library() {
  // A function-local static is initialised once even when several threads arrive together: the
  // others wait for the lambda. A failure is kept as well, so there is no second attempt in this
  // process.
  static const auto loaded = []() -> std::expected<const Curl*, std::string> {
    // A soname: the system's own library search, as linking would have found it.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror may answer null, which must not reach the formatter as a C string, hence the
      // fallback to the library's name.
      const char* why = dlerror();
      return std::unexpected(fmt::format("libcurl cannot be loaded: {}", why ? why : "libcurl.so.4"));
    }
    // Owned here so that every early return frees the table.
    auto api = std::make_unique<Curl>();
    const char* missing = nullptr;
    auto bind = [&](auto& member, const char* name) {
      member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(dlsym(handle, name));
      // Keeps the first missing name for the message; the remaining lookups still run.
      if (!member && !missing) missing = name;
    };
#define TAVOLET_CURL_BIND(name) bind(api->name, #name);
    TAVOLET_CURL_FUNCTIONS(TAVOLET_CURL_BIND)
#undef TAVOLET_CURL_BIND
    if (missing) {
      dlclose(handle);
      return std::unexpected(fmt::format("libcurl lacks {}", missing));
    }
    const curl_version_info_data* info = api->curl_version_info(CURLVERSION_NOW);
    // Checked before curl_global_init, while the library can still be closed again.
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
      dlclose(handle);
      return std::unexpected(std::string("libcurl has no TLS"));
    }
    // Set up once, before any other call: curl_global_init is not safe beside other libcurl calls. From
    // here on the library stays, whatever the answer, as it may have set up OpenSSL half-way.
    if (api->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("curl_global_init failed"));
    // Ownership ends here on purpose: the table has to last as long as the library, which stays
    // loaded.
    return api.release();
  }();
  return loaded;
}
#undef TAVOLET_CURL_FUNCTIONS

// Only after `library()` answered one.
const Curl& lib() {
  // The first star takes the pointer out of the expected, the second reaches the table. With an
  // error inside, the first would be undefined behaviour, so `run` tests `library()` before any
  // handle is made. The deleters may call this because a handle to delete exists only after a
  // successful load.
  return **library();
}

// unique_ptr skips its deleter for null, so an empty list makes no curl call.
struct SlistDeleter {
  void operator()(curl_slist* list) const { lib().curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl copies the text, so a temporary string will do. On failure it leaves the old list intact
// and `list` still owns it.
bool slist_append(Slist& list, const std::string& text) {
  curl_slist* next = lib().curl_slist_append(list.get(), text.c_str());
  if (next == nullptr) return false;
  // Appending to a non-empty list answers the same head pointer. Without the release, `reset`
  // would free the very list it had just taken over.
  list.release();
  list.reset(next);
  return true;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { lib().curl_easy_cleanup(easy); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { lib().curl_mime_free(mime); }
};

// The state of one transfer (one hop), reached from libcurl's callbacks.
struct Transfer {
  // The three pointers are borrowed from `run`, whose locals outlive the transfer because
  // `perform` returns only once it is over.
  HttpBodyGate* gate = nullptr;
  const RedirectPolicy* redirects = nullptr;
  const Url* address = nullptr;
  // Counts the addresses asked so far, this one included, so the first hop is 1.
  int visited = 1;
  std::stop_token stop;

  int status = 0;
  HttpHeaders headers;
  bool head_done = false;
  bool abort = false;              // set when a callback ended the transfer on purpose
  std::optional<Url> redirect_to;  // a redirect that will be followed

  // Answers false when the transfer must end.
  bool finish_head() {
    // Set before anything can refuse, so the gate is offered the head at most once per hop,
    // although `on_header`, `on_body` and `perform` can all end up here.
    head_done = true;
    HttpResponseHead head;
    head.status = status;
    head.headers = headers;
    head.url = address->href();
    // A length that does not parse leaves the field empty; the cap then rests on the bytes counted
    // in `HttpBodyGate::chunk`.
    if (auto length = headers.get("content-length")) head.content_length = parse_content_length(*length);
    if (is_redirect(status) && redirects->max_redirects > 0) {
      if (auto location = headers.get("location")) {
        auto target = resolve_reference(*address, *location);
        // A redirect that fails any of these tests is no error: its own response goes to the gate
        // like any other. With max_redirects 2, the redirects met at visited 1 and 2 are followed,
        // and one met at visited 3 is delivered to the caller.
        if (target && (target->scheme() == "http" || target->scheme() == "https") &&
            visited <= redirects->max_redirects &&
            (!redirects->allow || redirects->allow(*target, visited))) {
          // Answering false cuts the hop off before its body, so the gate sees neither head nor
          // bytes of a followed redirect and its byte count stays clean for the last hop.
          redirect_to = std::move(*target);
          return false;
        }
      }
    }
    return gate->head(head);
  }
};

// curl calls this once per complete header line, without a terminating zero. Any answer other than
// the line's length makes curl end the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (t->head_done) return length;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new head, so fields gathered from an interim answer are dropped.
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    t->status = 0;
    // Needs three characters after the space. In "HTTP/2 404" the space is at 6 and 6 + 4 = 10
    // equals the size, so positions 7 to 9 give 404. A shorter line leaves the status 0.
    if (space != std::string_view::npos && space + 4 <= line.size())
      std::from_chars(line.data() + space + 1, line.data() + space + 4, t->status);
    t->headers = HttpHeaders();
    return length;
  }
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200) return length;  // an interim answer; the real one follows
    if (!t->finish_head()) {
      // Lets `perform` tell this deliberate end from a real write error, since curl reports both
      // alike.
      t->abort = true;
      return 0;
    }
    return length;
  }
  auto colon = line.find(':');
  // A line without a colon is skipped rather than failing the response.
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.add(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // Covers body bytes that arrive before a blank line has closed the head: the gate must see the
  // head before the first chunk.
  if (!t->head_done && !t->finish_head()) {
    t->abort = true;
    return 0;
  }
  if (!t->gate->chunk(std::string_view(data, length))) {
    t->abort = true;
    return 0;
  }
  return length;
}

// A non-zero answer makes curl stop with CURLE_ABORTED_BY_CALLBACK, which `classify` maps to
// `cancelled`. This catches a stop request while curl is busy inside curl_multi_perform.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Every hop gets a fresh easy handle, while multi handles are pooled because they hold the open
// connections and the DNS cache. A multi handle serves one transfer at a time.
class CurlClient final : public HttpTransport {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}
  ~CurlClient() override {
    // The pool fills only after a transfer, so a client that was never used makes no curl call
    // here and does not load the library.
    for (CURLM* multi : idle_) lib().curl_multi_cleanup(multi);
  }

  HttpResult<HttpResponseHead> stream(const HttpRequest& request, const HttpStreamHandler& handler,
                                      std::stop_token stop) override {
    // Turns exceptions, a failed allocation among them, into an ordinary `other` error, so callers
    // have one way to handle failure.
    try {
      return run(request, handler, std::move(stop));
    } catch (const std::exception& e) {
      return http_fail(HttpErrorKind::other, e.what());
    } catch (...) {
      return http_fail(HttpErrorKind::other, "unexpected failure");
    }
  }

 private:
  HttpResult<HttpResponseHead> run(const HttpRequest& request, const HttpStreamHandler& handler,
                                   std::stop_token stop) {
    const auto total = request.total_timeout.value_or(options_.total_timeout);
    const auto connect = request.connect_timeout.value_or(options_.connect_timeout);
    // One deadline covers all hops. With a total of 30 s and a first hop of 12 s, the second hop
    // gets 18 s.
    const auto deadline = SteadyClock::now() + total;
    const RedirectPolicy& redirects = request.redirects ? *request.redirects : options_.redirects;

    auto parsed = Url::parse(request.url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
      return http_fail(HttpErrorKind::other, "address is not an http or https URL");
    // The library is loaded here, at the first transfer. Without it no request can start, now or later:
    // each fails as one that could not connect, the way callers already report a peer out of reach.
    if (const auto& loaded = library(); !loaded) return http_fail(HttpErrorKind::connect, loaded.error());
    Url address = std::move(*parsed);
    // A copy, because following a redirect may change the method, body and headers. The gate is
    // built on the caller's own request and serves all hops.
    HttpRequest hop = request;
    HttpBodyGate gate(request, handler);
    for (int visited = 1;; ++visited) {
      if (stop.stop_requested()) return http_fail(HttpErrorKind::cancelled, "cancelled");
      auto remaining = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
      // The cast drops fractions, so less than a whole millisecond left already counts as timed
      // out.
      if (remaining <= Millis(0)) return http_fail(HttpErrorKind::timeout, "total time-out");
      Transfer transfer;
      transfer.gate = &gate;
      transfer.redirects = &redirects;
      transfer.address = &address;
      transfer.visited = visited;
      transfer.stop = stop;
      // Connecting may not outlast the deadline either: a 10 s connect limit with 4 s remaining
      // becomes 4 s.
      auto done = perform(hop, address, transfer, std::min(connect, remaining), remaining, stop);
      if (!done) return std::unexpected(done.error());
      // No redirect to follow means the exchange is over. The loop is bounded because
      // `finish_head` stops setting `redirect_to` once `visited` exceeds the policy's limit.
      if (!transfer.redirect_to) break;
      // Follow: 303 (and 301/302 after a POST) turn into a body-less GET, as browsers do; credentials
      // never travel to another origin.
      int status = transfer.status;
      // A PUT answered with 302 stays a PUT with its body, but with 303 becomes a GET. After 307
      // and 308 method and body are sent again unchanged.
      if ((status == 303 && hop.method != HttpMethod::head) ||
          ((status == 301 || status == 302) && hop.method == HttpMethod::post)) {
        hop.method = HttpMethod::get;
        hop.body.clear();
        hop.multipart.clear();
        // These two describe the body that was just dropped.
        hop.headers.remove("content-type");
        hop.headers.remove("content-length");
      }
      // Must run before `address` is overwritten below. Headers removed here stay removed, even
      // when a later redirect leads back to the first origin.
      if (transfer.redirect_to->origin() != address.origin()) {
        hop.headers.remove("authorization");
        hop.headers.remove("cookie");
        hop.headers.remove("proxy-authorization");
      }
      address = std::move(*transfer.redirect_to);
      hop.url = address.href();
    }
    if (gate.error()) return std::unexpected(*gate.error());
    // Also reached when the handler ended the transfer itself: that counts as success, and the
    // caller gets the head.
    return gate.response_head();
  }

  // Takes the handle given back last, whose connections are the likeliest to be still open. A new
  // one is made outside the lock; the answer is null when curl cannot make one.
  CURLM* take_multi() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return lib().curl_multi_init();
  }

  // The handle must have no easy handle attached any more. At most four stay idle; a fifth is
  // closed at once.
  void give_multi(CURLM* multi) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < 4)
      idle_.push_back(multi);
    else
      lib().curl_multi_cleanup(multi);
  }

  // Performs one hop. Success can also mean that a redirect was found or that the handler stopped,
  // so `run` looks at `transfer.redirect_to` afterwards. curl keeps pointers to the lists, the
  // mime tree and the body, so all of them must live until the transfer ends.
  HttpResult<void> perform(const HttpRequest& request, const Url& address, Transfer& transfer, Millis connect,
                           Millis total, const std::stop_token& stop) {
    std::unique_ptr<CURL, EasyDeleter> easy(lib().curl_easy_init());
    if (!easy) return http_fail(HttpErrorKind::other, "curl_easy_init failed");
    CURL* e = easy.get();
    const std::string url = address.href();
    lib().curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    lib().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which does not suit a program with several
    // threads.
    lib().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // `run` follows redirects itself, so that the policy is asked and credentials are dropped on
    // each hop.
    lib().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    lib().curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) lib().curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (options_.proxy == ProxyMode::none) lib().curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (options_.user_agent) lib().curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
    // curl reads 0 as "use the default" here and as "no limit" for the total below, so both are
    // raised to at least 1 ms.
    lib().curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(std::max<Millis::rep>(1, connect.count())));
    lib().curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, total.count())));
    lib().curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    lib().curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    lib().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    lib().curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    // Progress reporting is off by default; without this `on_progress` would not be called.
    lib().curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    lib().curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib().curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

    Slist headers;
    for (const auto& [name, value] : request.headers.fields()) {
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!slist_append(headers, line)) return http_fail(HttpErrorKind::other, "out of memory");
    }
    // A name with nothing after the colon tells curl to leave out a header it would add itself.
    // Otherwise larger bodies could be held back waiting for a "100 Continue".
    if (!request.headers.get("expect") && !slist_append(headers, "Expect:"))
      return http_fail(HttpErrorKind::other, "out of memory");

    Slist pins;
    for (const auto& pin : request.resolve) {
      // Builds curl's "host:port:first,second" form. An address that contains a colon is IPv6 and
      // gets brackets, unless it already has them.
      std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
      for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
        const auto& a = pin.addresses[i];
        if (i) entry += ',';
        entry += a.find(':') != std::string::npos && !a.starts_with('[') ? "[" + a + "]" : a;
      }
      if (!slist_append(pins, entry)) return http_fail(HttpErrorKind::other, "out of memory");
    }
    if (pins) lib().curl_easy_setopt(e, CURLOPT_RESOLVE, pins.get());

    // Declared after `easy`, so it is freed first, while the handle it was built for still exists.
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (!request.multipart.empty()) {
      mime.reset(lib().curl_mime_init(e));
      for (const auto& part : request.multipart) {
        curl_mimepart* p = lib().curl_mime_addpart(mime.get());
        lib().curl_mime_name(p, part.name.c_str());
        if (part.file) {
          std::error_code ec;
          // The error_code overload answers false instead of throwing; directories are refused as
          // well.
          if (!std::filesystem::is_regular_file(*part.file, ec))
            return http_fail(HttpErrorKind::other, "multipart file is missing");
          if (lib().curl_mime_filedata(p, part.file->c_str()) != CURLE_OK)
            return http_fail(HttpErrorKind::other, "multipart file cannot be read");
          // Without a given name the last path component is sent, so "/a/b/photo.png" goes out as
          // "photo.png" and the local directories stay private.
          std::string filename = part.filename.empty() ? part.file->filename().string() : part.filename;
          lib().curl_mime_filename(p, filename.c_str());
        } else {
          // curl copies the data and takes its size, so zero bytes inside it survive.
          lib().curl_mime_data(p, part.data.data(), part.data.size());
          if (!part.filename.empty()) lib().curl_mime_filename(p, part.filename.c_str());
        }
        if (!part.content_type.empty()) lib().curl_mime_type(p, part.content_type.c_str());
      }
      lib().curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    }

    const bool has_body = mime || !request.body.empty();
    switch (request.method) {
      case HttpMethod::get:
        // Setting a body turns the request into a POST for curl; this puts the method name back.
        if (has_body) lib().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
        break;
      case HttpMethod::head:
        // Also tells curl not to wait for a body, which a HEAD answer lacks even when it declares
        // a length.
        lib().curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        break;
      case HttpMethod::post:
        if (!mime) lib().curl_easy_setopt(e, CURLOPT_POST, 1L);  // CURLOPT_POST would undo CURLOPT_MIMEPOST
        break;
      case HttpMethod::put:
        lib().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
      case HttpMethod::patch:
        lib().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
      case HttpMethod::del:
        lib().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    // POST, PUT and PATCH send their body even when it is empty, as a length of 0; GET and DELETE
    // only when there is one.
    const bool sends_fields = request.method == HttpMethod::post || request.method == HttpMethod::put ||
                              request.method == HttpMethod::patch || has_body;
    if (!mime && sends_fields && request.method != HttpMethod::head) {
      // With the size given, zero bytes do not end the body early. curl does not copy what the
      // next call points it to.
      lib().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      lib().curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      // Without this curl would label raw bytes as a URL-encoded form.
      if (!request.headers.get("content-type") && !slist_append(headers, "Content-Type:"))
        return http_fail(HttpErrorKind::other, "out of memory");
    }
    // Set after the last append, because appending to an empty list changes its head pointer.
    lib().curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    CURLM* multi = take_multi();
    if (multi == nullptr) return http_fail(HttpErrorKind::other, "curl_multi_init failed");
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    // The easy handle never joined, so the multi handle can go straight back to the pool.
    if (lib().curl_multi_add_handle(multi, e) != CURLM_OK) {
      give_multi(multi);
      return http_fail(HttpErrorKind::other, "curl_multi_add_handle failed");
    }
    {
      // Wakes the poll below at once when stop is requested, so a cancelled transfer ends promptly.
      std::stop_callback wake(stop, [multi] { lib().curl_multi_wakeup(multi); });
      while (true) {
        int running = 0;
        CURLMcode mc = lib().curl_multi_perform(multi, &running);
        // Looked at before curl's own result, so a stop wins over an error that appears in the
        // same round.
        if (stop.stop_requested()) {
          cancelled = true;
          break;
        }
        if (mc != CURLM_OK) {
          // Stands for any failure of the multi interface; `classify` turns it into `other`.
          result = CURLE_FAILED_INIT;
          break;
        }
        int queued = 0;
        bool finished = false;
        // Empties the message queue, as curl_multi_perform reports only how many transfers still
        // run, and the result of a finished one comes through here.
        while (CURLMsg* msg = lib().curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (finished || running == 0) break;
        // Sleeps until there is traffic, a curl timer is due, a wake-up comes or a second has
        // passed. A wake-up sent just before the call still ends it at once, so a stop between the
        // check above and here is not missed.
        lib().curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
    }
    // The scope above has ended, and the stop_callback's destructor waits for a callback running
    // on another thread, so no wake-up can reach a handle that is closed or pooled below. The easy
    // handle must be detached before its own cleanup at return.
    lib().curl_multi_remove_handle(multi, e);
    // Pinned names stay in the multi handle's DNS cache: never hand such a handle to another request.
    if (pins)
      lib().curl_multi_cleanup(multi);
    else
      give_multi(multi);

    if (cancelled) return http_fail(HttpErrorKind::cancelled, "cancelled");
    // Comes before the look at `result`, which holds a write error whenever a callback ended the
    // transfer on purpose.
    if (transfer.abort) {
      if (transfer.redirect_to || transfer.gate->stopped()) return {};
      if (transfer.gate->error()) return std::unexpected(*transfer.gate->error());
    }
    if (result != CURLE_OK) {
      auto kind = classify(result);
      // An abort that nobody requested must not be reported as the caller's cancellation.
      if (kind == HttpErrorKind::cancelled && !stop.stop_requested()) kind = HttpErrorKind::other;
      return http_fail(kind, lib().curl_easy_strerror(result));
    }
    // The transfer ended well but no blank line closed the head and no body came. The gate still
    // gets its head now, and a redirect can still be found.
    if (!transfer.head_done && !transfer.finish_head()) {
      if (transfer.redirect_to || transfer.gate->stopped()) return {};
      if (transfer.gate->error()) return std::unexpected(*transfer.gate->error());
    }
    return {};
  }

  HttpClientOptions options_;
  // Guards `idle_` only and is not held while a transfer runs.
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

}  // namespace

// Strict on purpose: " 42 " gives 42, while "", "+42", "42, 42" and a number above 64 bits give
// nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be reached as well:
  // "12x" stops at the x and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The head is stored before any check, so it is there even when the response is then refused.
bool HttpBodyGate::head(const HttpResponseHead& head) {
  head_ = head;
  head_seen_ = true;
  // A declared length equal to the cap passes: with a cap of 100, 100 goes on and 101 fails before
  // any body byte is handed out.
  if (request_.max_body_bytes && head.content_length && *head.content_length > *request_.max_body_bytes) {
    error_ = HttpError{HttpErrorKind::too_large, "declared length above the cap"};
    return false;
  }
  if (handler_.on_head && !handler_.on_head(head_)) {
    stopped_ = true;
    return false;
  }
  return true;
}

// Counts what really arrives, whatever length was declared. With a cap of 10 and two chunks of 6,
// the first is delivered and the second, making 12, is withheld and ends the transfer.
bool HttpBodyGate::chunk(std::string_view data) {
  received_ += data.size();
  if (request_.max_body_bytes && received_ > *request_.max_body_bytes) {
    error_ = HttpError{HttpErrorKind::too_large, "body above the cap"};
    return false;
  }
  // Empty chunks are not passed on, and a missing handler accepts everything.
  if (handler_.on_chunk && !data.empty() && !handler_.on_chunk(data)) {
    stopped_ = true;
    return false;
  }
  return true;
}

// Gives a fixed code per kind; the free-text detail is not part of it.
std::string HttpError::code() const {
  switch (kind) {
    case HttpErrorKind::timeout:
      return "http_timeout";
    case HttpErrorKind::connect:
      return "http_connect_failed";
    case HttpErrorKind::tls:
      return "http_tls_failed";
    case HttpErrorKind::cancelled:
      return "http_cancelled";
    case HttpErrorKind::too_large:
      return "http_body_too_large";
    case HttpErrorKind::other:
      break;
  }
  return "http_failed";
}

// Replaces every field of that name in any letter case, so setting "content-type" also drops
// "Content-Type". The removal must come first, as `name` is moved from afterwards.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

// The first match wins when a name occurs more than once.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

Status set_json_body(HttpRequest& request, const nlohmann::json& value) {
  try {
    // dump throws on text that is not valid UTF-8. The assignment has not happened by then, so a
    // failed call leaves body and headers as they were.
    request.body = value.dump();
  } catch (const std::exception&) {
    return fail("http_body_invalid");
  }
  request.headers.set("Content-Type", "application/json");
  return ok();
}

// Collects the streamed chunks into one string. The lambda may hold `body` by reference because
// `stream` returns only after the last chunk. On failure TRY returns the error and the partial
// body is dropped; memory use is bounded by the request's `max_body_bytes` if one is set.
HttpResult<HttpResponse> HttpTransport::send(const HttpRequest& request, std::stop_token stop) {
  std::string body;
  HttpStreamHandler handler;
  handler.on_chunk = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto head = TRY(stream(request, handler, std::move(stop)));
  return HttpResponse{std::move(head), std::move(body)};
}

Result<std::shared_ptr<HttpTransport>> make_http_client(HttpClientOptions options) {
  // Nothing of libcurl here: clients are made at start-up, the library waits for the first transfer.
  try {
    return std::shared_ptr<HttpTransport>(std::make_shared<CurlClient>(std::move(options)));
  } catch (...) {
    // Making the client can fail only by an exception, such as a failed allocation; a missing
    // libcurl shows up at the first transfer instead.
    return fail("http_client_init_failed");
  }
}

}  // namespace tavolet::core
