/*
 * Exercises the tool icon pipeline bottom up: hash keys, cache files, failure memory, per-icon
 * locks and link parsing first, then the whole command against a local TLS server. In the command
 * tests icon() runs get_tool_icon with callbacks that read the fixture's identity and target map,
 * so a test sets those, and the server routes or fake program icons, before it asks. Whether an
 * answer came from a cache or memory is read from the server's request list or the icon provider's
 * call count. Expiry and the fetch time limit follow a fake clock, while threads and reply delays
 * use real time. The last test calls the registered handler directly to check which windows get
 * through.
 */
#include "tools/tool_icon_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/png.h"
#include "core/task_runtime.h"
#include "desktop_programs/builtin_tools.h"
#include "platform/fake/fake_program_icons.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "tools/tool_icon_cache.h"
#include "tools/tool_icon_sources.h"

namespace tavolet::tools {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeReply;

// Fills all four channels with the same value, alpha included, so the default picture is uniform
// and partly transparent. The tests that use it depend on its size and bytes, not on its colours.
std::vector<std::uint8_t> png_image(std::uint32_t w, std::uint32_t h, std::uint8_t value = 90) {
  // Widening w first makes the whole byte count a size_t product instead of a 32-bit one.
  core::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, value)};
  return *core::encode_rgba_png(img);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Leaves the status at FakeReply's default; only type and body are set.
FakeReply served(std::string body, std::string type = "image/png") {
  FakeReply r;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

FakeReply not_found() {
  FakeReply r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "no";
  return r;
}

// The decoded image behind a data URL answer.
core::RgbaImage image_of(const json& answer) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  // These are EXPECTs because ASSERT needs a function returning void. A null answer therefore
  // returns an empty image, and the caller's size check fails as well.
  EXPECT_TRUE(answer.is_string()) << answer.dump();
  if (!answer.is_string()) return {};
  auto text = answer.get<std::string>();
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  auto bytes = core::base64_decode(std::string_view(text).substr(prefix.size()));
  EXPECT_TRUE(bytes);
  auto decoded = core::decode_png_rgba(*bytes);
  EXPECT_TRUE(decoded);
  return decoded.value_or(core::RgbaImage{});
}

// ---- Keys, cache files, failure memory, locks ----

TEST(ToolIconKeys, MatchPythonsSipHashWithZeroKeys) {
  // PYTHONHASHSEED=0 python3 -c 'print("%016x" % (hash(b"...") % 2**64))' on Debian's python3 (siphash13).
  struct Case {
    std::string bytes;
    std::uint64_t key;
  };
  // The lengths sit around SipHash's 8-byte words: 1, 2 and 7 bytes are only a partial tail, 8 and
  // 16 end exactly on a word. The pair with a zero byte needs its explicit length, since a plain
  // literal would stop at the zero.
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghijklmnop", 0x94f60d3d29e6a312ULL},
      {std::string("\x00\xff", 2), 0xda5735e7144b8d9fULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13_zero(core::as_bytes(c.bytes)), c.key) << c.bytes;
  // Bytes 0 to 30 make three full words and a 7-byte tail, so whole words and a remainder are
  // mixed in one input.
  std::string thirty_one;
  for (int i = 0; i < 31; ++i) thirty_one += static_cast<char>(i);
  EXPECT_EQ(siphash13_zero(core::as_bytes(thirty_one)), 0x169739443111d49bULL);

  EXPECT_EQ(web_icon_key("https://example.com/favicon.ico"), 0x5cba1db5ebc59732ULL);
  EXPECT_EQ(icon_cache_file("/c", 0x5cba1db5ebc59732ULL), std::filesystem::path("/c/5cba1db5ebc59732.png"));
  // File names are padded to sixteen hex digits: 0xab becomes fourteen zeros and "ab".
  EXPECT_EQ(icon_cache_file("/c", 0xabULL), std::filesystem::path("/c/00000000000000ab.png"));

  // A program's key follows its path and its modification time, and tells an unreadable time apart.
  EXPECT_NE(executable_icon_key("/usr/bin/a", 1), executable_icon_key("/usr/bin/a", 2));
  EXPECT_NE(executable_icon_key("/usr/bin/a", 1), executable_icon_key("/usr/bin/b", 1));
  // A time of 0 is a real time and must not share a key with "could not be read".
  EXPECT_NE(executable_icon_key("/usr/bin/a", 0), executable_icon_key("/usr/bin/a", std::nullopt));
  // The one-argument form looks up the time itself; a missing file has none, so it must agree with
  // an explicit nullopt.
  EXPECT_EQ(executable_icon_key("/no/such/program"), executable_icon_key("/no/such/program", std::nullopt));
}

TEST(ToolIconCacheFiles, OnlySmallDecodableFilesCount) {
  test_support::TempDir dir;
  // Neither "deep" nor "er" exists yet, so the write below also has to create the parent
  // directories.
  auto file = dir.path() / "deep" / "er" / "0000000000000001.png";
  EXPECT_FALSE(read_cached_icon(file));
  auto icon = png_image(48, 48);
  ASSERT_TRUE(write_icon_cache(file, icon));
  EXPECT_EQ(read_cached_icon(file), icon);

  auto write_raw = [&](const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the next read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  write_raw("not an image at all");
  EXPECT_FALSE(read_cached_icon(file));
  // A valid PNG followed by padding past the limit.
  write_raw(as_text(icon) + std::string(kMaxCachedIconBytes + 1 - icon.size(), '\0'));
  EXPECT_FALSE(read_cached_icon(file));
  // Zeros after the end of a PNG do not stop it from decoding, so this file and the one before
  // differ only by one byte of length. That pins the limit as inclusive.
  write_raw(as_text(icon) + std::string(kMaxCachedIconBytes - icon.size(), '\0'));
  EXPECT_TRUE(read_cached_icon(file)) << "a file of exactly the limit is read";
}

TEST(ToolIconFailureMemory, ExpiresAfterItsTimeAndKeepsTheLatest128) {
  auto clock = std::make_shared<core::FakeClock>();
  ToolIconState state("/nowhere", IconDownloader{}, nullptr, clock);
  auto t0 = clock->now();
  ASSERT_TRUE(record_icon_failure(state, 7, t0));
  // The memory lasts 30 seconds and its end is exclusive: still there at 29,999 ms, gone at
  // exactly 30,000 ms.
  EXPECT_TRUE(*has_recent_icon_failure(state, 7, t0 + std::chrono::milliseconds(29'999)));
  EXPECT_FALSE(*has_recent_icon_failure(state, 7, t0 + std::chrono::seconds(30)));
  EXPECT_FALSE(*has_recent_icon_failure(state, 8, t0));

  // Key k is recorded at t0 + k ms, so key 1 expires first. Key 7 from above is recorded anew, not
  // added twice, so the 129th key is the first one over the 128 limit and pushes out key 1.
  for (std::uint64_t key = 1; key <= 129; ++key)
    ASSERT_TRUE(record_icon_failure(state, key, t0 + std::chrono::milliseconds(key)));
  // At 200 ms nothing has reached its 30 seconds, so a missing key can only have been evicted.
  EXPECT_FALSE(*has_recent_icon_failure(state, 1, t0 + std::chrono::milliseconds(200)))
      << "the earliest expiry gave way";
  EXPECT_TRUE(*has_recent_icon_failure(state, 2, t0 + std::chrono::milliseconds(200)));
  EXPECT_TRUE(*has_recent_icon_failure(state, 129, t0 + std::chrono::milliseconds(200)));

  // Once the mutex is poisoned both calls must report an error; answering "no recent failure"
  // would hide the broken state.
  state.recent_failures.poison_for_test();
  EXPECT_EQ(has_recent_icon_failure(state, 2, t0).error().code(), "tool_icon_stopped");
  EXPECT_EQ(record_icon_failure(state, 2, t0).error().code(), "tool_icon_stopped");
}

TEST(ToolIconFetchLocks, SharedWhileHeldAndNewOnceReleased) {
  ToolIconState state("/nowhere", IconDownloader{}, nullptr, nullptr);
  auto first = *acquire_icon_fetch_lock(state, 1);
  auto again = *acquire_icon_fetch_lock(state, 1);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, *acquire_icon_fetch_lock(state, 2));
  // Expiry after both resets shows that the state's table keeps no owning reference; the callers
  // alone keep a lock alive.
  std::weak_ptr<core::FifoMutex> gone = first;
  first.reset();
  again.reset();
  EXPECT_TRUE(gone.expired());
  // The old entry for 1 and the entry for 2, whose only holder was a temporary, are both dead by
  // now. This call sweeps them and adds a new entry for 1, so the table holds one entry, although
  // its lock is released again when the statement ends.
  EXPECT_TRUE(*acquire_icon_fetch_lock(state, 1));
  EXPECT_EQ(state.fetch_locks.lock().value()->size(), 1u) << "dead entries are swept";
  state.fetch_locks.poison_for_test();
  EXPECT_EQ(acquire_icon_fetch_lock(state, 1).error().code(), "tool_icon_stopped");
}

// ---- Sources ----

TEST(ToolIconSources, FirstCandidate) {
  struct Case {
    const char* tool;
    const char* candidate;  // nullptr: "tool_icon_url_invalid"
  };
  // Path, query and fragment give way to /favicon.ico, the host is lowercased, and port 443 is
  // dropped as the https default while 8443 stays. Plain http, a user name in the address and
  // unparseable text are refused.
  const Case cases[] = {
      {"https://example.com/chat?x=1#top", "https://example.com/favicon.ico"},
      {"https://Example.COM:443/a/b", "https://example.com/favicon.ico"},
      {"https://example.com:8443/a", "https://example.com:8443/favicon.ico"},
      {"https://www.doubao.com/chat/", nullptr},  // filled in below from the table
      {"http://example.com/", nullptr},
      {"https://user@example.com/", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto got = first_icon_candidate(c.tool);
    // The nullptr in this row does not mean a refusal. The candidate must exist and differ from
    // the site's own /favicon.ico.
    if (std::string_view(c.tool).find("doubao") != std::string_view::npos) {
      ASSERT_TRUE(got);
      EXPECT_NE(*got, "https://www.doubao.com/favicon.ico") << "a known service uses its own icon";
      continue;
    }
    if (!c.candidate) {
      ASSERT_FALSE(got) << c.tool;
      EXPECT_EQ(got.error().code(), "tool_icon_url_invalid");
    } else {
      ASSERT_TRUE(got) << c.tool;
      EXPECT_EQ(*got, c.candidate);
    }
  }
  // Seven origins, each mapping to a parseable https address.
  ASSERT_EQ(known_icon_origins().size(), 7u);
  for (const auto& known : known_icon_origins()) {
    auto candidate = first_icon_candidate(std::string(known.origin) + "/some/page");
    ASSERT_TRUE(candidate) << known.origin;
    // Compared through a parsed address, so the table may spell an icon differently from its
    // normal form.
    EXPECT_EQ(*candidate, core::Url::parse(known.icon)->href());
  }
  // The built-in tools of those services are keyed by their service's icon.
  for (const char* id : {"kimi", "doubao", "claude", "deepseek", "gemini"}) {
    auto url = desktop_programs::builtin_tool_by_id(id)->web_url();
    ASSERT_TRUE(url) << id;
    auto candidate = first_icon_candidate(*url);
    ASSERT_TRUE(candidate) << id;
    // An address ending in /favicon.ico would mean the tool's origin missed the table and fell
    // back to the general rule.
    EXPECT_FALSE(candidate->ends_with("/favicon.ico")) << id << ": " << *candidate;
  }
}

TEST(ToolIconSources, PageLinksRankedHttpsOnlyAndAtMostThree) {
  auto base = *core::Url::parse("https://site.example/dir/page");
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> links;
  };
  // In the first case "b.png#frag" resolves against /dir/page to /dir/b.png without its fragment,
  // and "//cdn.example/c" takes https from the base. The apple-touch link ranks first, the two
  // .png links follow in document order, and /a.ico falls off as the fourth. Rel matching ignores
  // letter case. In the third case the bytes between "foo" and "icon" are U+3000, an ideographic
  // space. In the fourth, /i.ico#x counts as a repeat because fragments are removed before
  // comparing.
  const Case cases[] = {
      {"four links, three by rank",
       "<html><head><link rel=icon href='/a.ico'><link rel='ICON' href='b.png#frag'>"
       "<link rel=apple-touch-icon href='//cdn.example/c'><link rel='shortcut icon' "
       "href='/d.png'></head></html>",
       {"https://cdn.example/c", "https://site.example/dir/b.png", "https://site.example/d.png"}},
      {"plain http and unknown rel tokens are skipped",
       "<head><link rel=icon href='http://site.example/x.png'><link rel=icon-precomposed href='/y.png'>"
       "<link rel=stylesheet href='/s.css'><link rel=icon></head>",
       {}},
      {"rel split at Unicode white space, apple-touch anywhere in rel ranks first",
       "<head><link rel='foo\xE3\x80\x80icon' href='/u.ico'>"
       "<link rel='apple-touch-icon-precomposed' href='/p.png'></head>",
       {"https://site.example/p.png", "https://site.example/u.ico"}},
      {"repeats dropped, links in the body ignored",
       "<head><link rel=icon href='/i.ico'><link rel=icon href='/i.ico#x'></head>"
       "<body><link rel=icon href='/body.png'></body>",
       {"https://site.example/i.ico"}},
      {"bad bytes do not stop the parse",
       std::string("<head><title>\xFF\xFE\xC3</title><link rel=icon href='/ok.png'></head>"),
       {"https://site.example/ok.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_icon_links(c.html, base), c.links) << c.name;
}

// ---- The command, against a TLS peer that plays the site ----

struct Identity {
  // Guards the value because concurrent icon() calls read it from several threads, and bump() can
  // run from the icon provider's hook while a request is under way.
  std::mutex mutex;
  account::AccountIdentity value{"guest", 1, false, std::nullopt};
  account::AccountIdentity get() {
    std::lock_guard lock(mutex);
    return value;
  }
  // Changes only the generation, not the account itself; that alone has to count as an identity
  // change.
  void bump() {
    std::lock_guard lock(mutex);
    ++value.generation;
  }
};

// Sets up a certificate authority, an https server using it, and a downloader confined to that
// server. Each test adds routes and targets and then calls icon().
class ToolIconCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = test_support::TestPki::create(dir_.path());
    ASSERT_TRUE(pki_);
    server_ = FakeHttpServer::start_https(*pki_);
    ASSERT_TRUE(server_);
    IconDownloader d;
    d.runtime = &runtime_;
    d.ca_file = pki_->ca_file();
    // Every name under .test leads to this machine and all others fail, so a test cannot reach a
    // real site by name.
    d.resolve = [](const std::string& host, std::uint16_t) -> core::Result<std::vector<IpAddress>> {
      if (host.ends_with(".test")) return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
      return core::fail("no_such_name");
    };
    // The loopback address is admitted only together with a .test name, which is what lets the
    // downloader talk to the local server.
    d.admit = [](const std::string& host, const IpAddress& a) {
      return host.ends_with(".test") && a.text() == "127.0.0.1";
    };
    state_ = std::make_shared<ToolIconState>(dir_.path() / "cache" / "tool-icons", d, icons_, clock_);
    targets_["site"] = WebIconTarget{site("/chat?q=1")};
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed ASSERT, and then there may be no server.
    if (server_) server_->release();
    runtime_.shutdown();
  }

  // The port is known only once the server has started, so addresses are built on demand.
  std::string site(const std::string& path) {
    return "https://icons.test:" + std::to_string(server_->port()) + path;
  }

  // Builds a new request per call; the callbacks capture the fixture and read its members when
  // called, so later changes to identity or targets are seen.
  ToolIconRequest request() {
    ToolIconRequest r;
    r.identity = [this] { return core::Result<account::AccountIdentity>(identity_.get()); };
    r.resolve = [this](const account::AccountIdentity&,
                       const std::string& id) -> core::Result<std::optional<IconTarget>> {
      std::lock_guard lock(targets_mutex_);
      auto it = targets_.find(id);
      // An unknown id is a success without a target, which the command turns into JSON null, not
      // into an error.
      if (it == targets_.end()) return std::nullopt;
      return it->second;
    };
    r.runtime = &runtime_;
    // Ties the request to the runtime, so that shutdown() can end a request that is still waiting.
    r.stop = runtime_.stop_token();
    return r;
  }
  core::Result<json> icon(const std::string& id) { return get_tool_icon(*state_, request(), id); }

  // The paths asked for from the n-th request on.
  std::vector<std::string> paths_from(std::size_t n) {
    auto all = paths();
    // Clamping n gives an empty list when fewer requests were made, so the comparison fails with a
    // readable difference instead of reading past the end.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())),
                                    all.end());
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.path);
    return out;
  }
  // The key comes from the candidate icon address, not from the tool's page: "/" and "/chat?q=1"
  // on this server share one file.
  std::filesystem::path site_cache_file() {
    return icon_cache_file(state_->cache_dir, web_icon_key(*first_icon_candidate(site("/"))));
  }

  // Declared first and so destroyed last, after the server and the state that use files below it.
  test_support::TempDir dir_;
  std::unique_ptr<test_support::TestPki> pki_;
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  // Must stay below clock_, because members are initialised in declaration order.
  core::TaskRuntime runtime_{clock_};
  std::shared_ptr<platform::fake::FakeProgramIcons> icons_ =
      std::make_shared<platform::fake::FakeProgramIcons>();
  std::shared_ptr<ToolIconState> state_;
  Identity identity_;
  std::mutex targets_mutex_;
  std::map<std::string, IconTarget> targets_;
};

TEST_F(ToolIconCommand, FetchedIconIsFittedCachedAndServedFromTheCache) {
  server_->on("GET", "/favicon.ico", served(as_text(png_image(16, 16))));
  auto first = icon("site");
  ASSERT_TRUE(first) << first.error().text();
  auto img = image_of(*first);
  // The 16 x 16 source is enlarged: small icons are fitted up to 48, not passed through.
  EXPECT_EQ(img.width, 48u);
  EXPECT_EQ(img.height, 48u);
  EXPECT_TRUE(std::filesystem::exists(site_cache_file()));
  EXPECT_EQ(paths(), std::vector<std::string>{"/favicon.ico"});

  auto again = icon("site");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(paths().size(), 1u) << "the cache answered";

  EXPECT_EQ(*icon("nothing-by-this-id"), json(nullptr));
  // Plain http is reported as an error, unlike a site whose icon merely cannot be found, which
  // gives null.
  targets_["plain"] = WebIconTarget{"http://icons.test/"};
  auto refused = icon("plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "tool_icon_url_invalid") << "an unusable address reaches the page";
}

// The answers the tools page's icon tests serve from their fake bridge (answers/get_tool_icon.json) are the
// command's own: a 16 x 16 favicon, red left of column 8 and blue from it, fitted and sent as a data URL, and
// null for a tool without an icon.
TEST_F(ToolIconCommand, AnswersAsThePagesTestsServeThem) {
  core::RgbaImage halves{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
  for (std::size_t i = 0; i < 16 * 16; ++i) {
    // i % 16 is the column and i / 16 the row: i = 24 is row 1, column 8, the first blue pixel of
    // that row.
    const bool left = i % 16 < 8;
    halves.pixels[i * 4] = left ? 200 : 40;
    halves.pixels[i * 4 + 1] = 40;
    halves.pixels[i * 4 + 2] = left ? 40 : 200;
    halves.pixels[i * 4 + 3] = 255;
  }
  server_->on("GET", "/favicon.ico", served(as_text(*core::encode_rgba_png(halves))));
  std::ifstream in(std::string(TAVOLET_TOOLS_ANSWERS) + "/get_tool_icon.json");
  const auto pinned = json::parse(in);
  auto icon_answer = icon("site");
  ASSERT_TRUE(icon_answer) << icon_answer.error().text();
  // The whole data URL is compared, so a change in scaling or PNG encoding shows up here and the
  // pinned JSON has to change with it.
  EXPECT_EQ(*icon_answer, pinned.at("icon")) << icon_answer->dump();
  EXPECT_EQ(*icon("nothing-by-this-id"), pinned.at("none"));
}

TEST_F(ToolIconCommand, AFailedIconIsNullForThirtySecondsWithoutTheNetwork) {
  // No route serves anything: the four sources are tried once.
  auto first = icon("site");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, json(nullptr));
  // The first candidate comes first, then the site's page for links. The page is missing too, so
  // the two fixed fallbacks follow.
  const std::vector<std::string> series = {"/favicon.ico", "/", "/favicon.png", "/apple-touch-icon.png"};
  EXPECT_EQ(paths(), series);

  clock_->advance(std::chrono::milliseconds(29'999));
  EXPECT_EQ(*icon("site"), json(nullptr));
  EXPECT_EQ(paths().size(), 4u) << "remembered: no request";

  // Reaches exactly 30,000 ms, when the failure is forgotten and the network is tried again.
  clock_->advance(std::chrono::milliseconds(1));
  server_->on("GET", "/favicon.png", served(as_text(png_image(32, 16))));
  auto later = icon("site");
  ASSERT_TRUE(later);
  // 32 x 16 is scaled by 1.5 to 48 x 24: the longer side becomes 48 and the proportions stay.
  auto img = image_of(*later);
  EXPECT_EQ(img.width, 48u);
  EXPECT_EQ(img.height, 24u);
  // Four requests from the first series and three from the second, which stops at /favicon.png
  // once it succeeds.
  EXPECT_EQ(paths().size(), 7u);
}

TEST_F(ToolIconCommand, TwoRequestsAtOnceMakeOneSeries) {
  for (bool succeeds : {true, false}) {
    FakeReply slow = succeeds ? served(as_text(png_image(16, 16))) : not_found();
    // A real delay, long enough for the second request to arrive while the first is still
    // downloading.
    slow.delay = std::chrono::milliseconds(300);
    server_->on("GET", "/favicon.ico", slow);
    std::string id = succeeds ? "ok" : "bad";
    // Both ids point to the same host and thus to the same icon key, whatever their path.
    targets_[id] = WebIconTarget{site(succeeds ? "/" : "/other")};
    // The successful round left a cache file under this shared key; unless it is removed, the
    // failing round would be answered from it.
    if (!succeeds) std::filesystem::remove_all(state_->cache_dir);
    auto before = paths().size();
    auto a = std::async(std::launch::async, [&] { return icon(id); });
    auto b = std::async(std::launch::async, [&] { return icon(id); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(ra->is_null(), !succeeds);
    // Success needs one download and failure all four sources. The second request must add none,
    // whichever way the first ended.
    EXPECT_EQ(paths().size() - before, succeeds ? 1u : 4u) << "one series of downloads";
  }
}

TEST_F(ToolIconCommand, PageLinksByRankAndFallbacksForAnOversizedPage) {
  server_->on("GET", "/",
              served("<html><head><link rel=icon href='/a.ico'><link rel=icon href='/b.png'>"
                     "<link rel=apple-touch-icon href='/c'><link rel='shortcut icon' href='/d.png'>"
                     "<link rel=icon href='/favicon.ico'></head></html>",
                     "text/html"));
  EXPECT_EQ(*icon("site"), json(nullptr));
  // The page's own links replace the fixed fallbacks, so /favicon.png is never asked for. /a.ico
  // ranks too low for the three places, and /favicon.ico was already tried.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/favicon.ico", "/", "/c", "/b.png", "/d.png"}));

  server_->on("GET", "/", served("<head><link rel=icon href='/favicon.ico'></head>", "text/html"));
  targets_["same"] = WebIconTarget{site("/x")};
  // "same" shares its key with "site", so the earlier failure has to expire before anything is
  // requested.
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(*icon("same"), json(nullptr));
  EXPECT_EQ(paths_from(5), (std::vector<std::string>{"/favicon.ico", "/"}))
      << "a link equal to the first candidate is not tried twice";

  std::string big = "<head><link rel=icon href='/big.png'></head>";
  // Pads the page to one byte more than 256 KiB. Its link stands at the very front, yet /big.png
  // must not be requested: an oversized page counts as no page, and the fixed fallbacks are used.
  big += std::string(262'145 - big.size(), ' ');
  server_->on("GET", "/", served(big, "text/html"));
  server_->on("GET", "/apple-touch-icon.png", served(as_text(png_image(64, 64))));
  clock_->advance(std::chrono::seconds(30));
  auto fallback = icon("site");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(image_of(*fallback).width, 48u);
  EXPECT_EQ(paths_from(7),
            (std::vector<std::string>{"/favicon.ico", "/", "/favicon.png", "/apple-touch-icon.png"}));
}

TEST_F(ToolIconCommand, BadCacheFilesAreReplacedByTheNextFetch) {
  server_->on("GET", "/favicon.ico", served(as_text(png_image(16, 16))));
  auto file = site_cache_file();
  // The first junk is small but not an image, the second is one byte more than 48 KiB. In the
  // second round it overwrites the good file left by the first.
  for (const std::string& junk : {std::string("garbage"), std::string(49'153, 'x')}) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << junk;
    auto before = paths().size();
    auto answer = icon("site");
    ASSERT_TRUE(answer);
    EXPECT_EQ(image_of(*answer).width, 48u);
    EXPECT_EQ(paths().size(), before + 1);
    EXPECT_TRUE(read_cached_icon(file));
  }
}

TEST_F(ToolIconCommand, ProgramIconsKeyedByPathAndModificationTime) {
  auto program = dir_.path() / "bin" / "editor";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  // Set two hours back so that the later change to the present surely gives a different time,
  // however coarse the file system's clock.
  std::filesystem::last_write_time(program,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  targets_["app:editor"] = ExecutableIconTarget{program};
  icons_->set(program, platform::ProgramIconImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 77)});

  auto first = icon("app:editor");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(image_of(*first).width, 48u);
  EXPECT_EQ(icons_->last_size(), 48);
  ASSERT_TRUE(icon("app:editor"));
  EXPECT_EQ(icons_->calls(), 1) << "the cache answered";

  std::filesystem::last_write_time(program, std::filesystem::file_time_type::clock::now());
  ASSERT_TRUE(icon("app:editor"));
  EXPECT_EQ(icons_->calls(), 2) << "a replaced program has a new key";
  // The file under the old key is left in place; a new modification time adds a file and does not
  // replace one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_->cache_dir), {}), 2);

  struct Case {
    const char* name;
    core::Result<platform::ProgramIconImage> answer;
  };
  // The last two are successful answers that must still be refused: 513 x 1 has all its 2,052
  // bytes but is too wide, and 4 x 4 needs 64 bytes but brings 10.
  const Case failures[] = {
      {"no icon", core::fail("tool_icon_shell_item_failed")},
      {"unloadable", core::fail("tool_icon_shell_image_failed")},
      {"too wide", platform::ProgramIconImage{513, 1, std::vector<std::uint8_t>(513 * 4)}},
      {"pixels missing", platform::ProgramIconImage{4, 4, std::vector<std::uint8_t>(10)}},
  };
  for (const auto& c : failures) {
    auto other = dir_.path() / "bin" / c.name;
    std::ofstream(other) << "x";
    targets_[c.name] = ExecutableIconTarget{other};
    icons_->set(other, c.answer);
    int calls = icons_->calls();
    EXPECT_EQ(*icon(c.name), json(nullptr)) << c.name;
    EXPECT_EQ(*icon(c.name), json(nullptr)) << c.name;
    // Two questions, one call: the first failure is remembered under this program's own key and
    // answers the second.
    EXPECT_EQ(icons_->calls(), calls + 1) << c.name << ": remembered";
  }
}

TEST_F(ToolIconCommand, ADeadShellJobIsAnErrorAndNotRemembered) {
  auto program = dir_.path() / "prog";
  std::ofstream(program) << "x";
  targets_["prog"] = ExecutableIconTarget{program};
  // The exception escapes the job itself, unlike the failed results above, which are ordinary
  // answers and end as null.
  icons_->before_answer([] { throw std::runtime_error("backend broke"); });
  for (int i = 0; i < 2; ++i) {
    auto answer = icon("prog");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "tool_icon_worker_failed");
  }
  // Both rounds reached the provider with the clock standing still, so no failure was recorded in
  // between.
  EXPECT_EQ(icons_->calls(), 2);
}

TEST_F(ToolIconCommand, AnIdentityChangeDuringTheFetchKeepsNothing) {
  auto program = dir_.path() / "prog";
  std::ofstream(program) << "x";
  targets_["prog"] = ExecutableIconTarget{program};
  icons_->set(program, platform::ProgramIconImage{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 1)});
  // Raises the generation from 1 to 2 after the request has begun but before the image comes back.
  icons_->before_answer([this] { identity_.bump(); });
  auto answer = icon("prog");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "navigation_identity_changed");
  // Not even the directory exists, so the image was dropped before anything was written.
  EXPECT_FALSE(std::filesystem::exists(state_->cache_dir));
  icons_->before_answer(nullptr);
  // The clock has not moved, so a remembered failure would still make this answer null.
  EXPECT_TRUE(icon("prog")->is_string()) << "no failure was remembered";
}

TEST_F(ToolIconCommand, TheSiteFetchGivesUpAfterFifteenSeconds) {
  FakeReply stall = served("");
  // The server sends the first four bytes of a PNG and then holds the reply open, so the download
  // neither fails nor finishes.
  stall.chunks = {"\x89PNG"};
  stall.stall_after_chunks = true;
  server_->on("GET", "/favicon.ico", stall);
  // Raised well above fifteen seconds so that only the limit on the whole fetch can end it.
  state_->downloader.request_timeout = std::chrono::seconds(60);
  auto pending = std::async(std::launch::async, [&] { return icon("site"); });
  while (server_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A short real pause lets the download settle into waiting for more bytes before the fake clock
  // jumps.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock_->advance(std::chrono::seconds(15));
  auto answer = pending.get();
  server_->release();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json(nullptr));
  // Running out of time counts as a failure of the icon and is remembered, unlike a broken shell
  // job.
  EXPECT_TRUE(
      *has_recent_icon_failure(*state_, web_icon_key(*first_icon_candidate(site("/"))), clock_->now()));
}

// A fetch that outlives its time limit (here stuck where no stop reaches it) keeps its permit until it
// really ends: the answer comes at fifteen seconds, the permit only when the fetch is done.
TEST_F(ToolIconCommand, AFetchOutlivingItsTimeLimitHoldsItsPermitUntilItEnds) {
  auto stuck = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  // Copied before it is replaced below, so the wrapper calls the original check and not itself.
  auto admit = state_->downloader.admit;
  state_->downloader.admit = [=, gate = stuck->get_future().share()](const std::string& host, const IpAddress& a) {
    entered->store(true);
    gate.wait();
    return admit(host, a);
  };
  server_->on("GET", "/favicon.ico", served(as_text(png_image(16, 16))));
  auto pending = std::async(std::launch::async, [&] { return icon("site"); });
  while (!entered->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // There are two permits in all, and the stuck fetch holds one.
  EXPECT_EQ(state_->web_fetch_permits.available(), 1);
  clock_->advance(std::chrono::seconds(15));
  auto answer = pending.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json(nullptr));
  EXPECT_EQ(state_->web_fetch_permits.available(), 1) << "the permit was given back while the fetch ran";
  stuck->set_value();
  // Polls for up to 2000 times 5 ms, ten seconds of real time, because the fetch ends on another
  // thread some time after the gate opens.
  for (int i = 0; i < 2000 && state_->web_fetch_permits.available() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state_->web_fetch_permits.available(), 2);
}

TEST_F(ToolIconCommand, ShutdownWhileWaitingForTheIconsLockIsStopped) {
  auto key = web_icon_key(*first_icon_candidate(site("/")));
  // The same key as the command will use gives the very same mutex, so holding it here makes the
  // request queue behind this test.
  auto lock = *acquire_icon_fetch_lock(*state_, key);
  auto held = lock->lock();
  auto pending = std::async(std::launch::async, [&] { return icon("site"); });
  while (lock->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once the request is seen waiting, so the stop has to reach it inside the lock
  // queue and not before.
  runtime_.shutdown();
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "tool_icon_stopped");
  // The request gave up without ever owning the lock, so no download may have begun.
  EXPECT_TRUE(server_->requests().empty());
}

TEST(ToolIconCommandWindow, OnlyTheWorkbenchAndSettingsMayAskAndAreCheckedFirst) {
  // No state is registered: a refused window gets its code before the body looks for anything.
  shell::AppContext app;
  shell::CommandRegistry registry;
  ASSERT_TRUE(register_tool_icon_commands(registry));
  const auto* handler = registry.find("get_tool_icon");
  ASSERT_TRUE(handler);
  // The unknown label shows that windows are allowed by name, not merely refused by name.
  for (const char* label : {"pet", "capture-result", "voice-overlay", "no-such-window"}) {
    shell::Invocation call;
    call.command = "get_tool_icon";
    call.window_label = label;
    call.body = json{{"toolId", "chatgpt"}};
    auto answer = (*handler)(app, call);
    ASSERT_FALSE(answer) << label;
    EXPECT_EQ(answer.error(), "tool_icon_window_forbidden") << label;
  }
  for (const char* label : {"launcher", "settings"}) {
    shell::Invocation call;
    call.command = "get_tool_icon";
    call.window_label = label;
    call.body = json{{"toolId", "chatgpt"}};
    auto answer = (*handler)(app, call);
    ASSERT_FALSE(answer) << label;
    // The missing-state error is the proof of passing: these windows got beyond the window check
    // to the lookup of the state, which this test never registers.
    EXPECT_EQ(answer.error(), shell::state_not_managed_message("state", "get_tool_icon")) << label;
  }
}

}  // namespace
}  // namespace tavolet::tools
