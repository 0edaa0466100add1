/*
 * Checks the path of a tool icon from its URL to a PNG whose longer side is 48 pixels: which
 * targets may be contacted, how redirects are followed, and how the bytes are decoded and scaled.
 * The download tests fill in an IconDownloader in two ways. One fixture gives it a table of names
 * and a scripted transport, so a test can show that a refused target was never contacted; the
 * other runs real TLS against a local server. The fitting tests build image bytes in memory, pass
 * them through fit_icon_png, decode the result and compare sizes and pixels. Failures are compared
 * by error code, so the code strings are part of what is tested.
 */
#include "tools/tool_icons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/png.h"
#include "core/task_runtime.h"
#include "support/fake_http_server.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tavolet::tools {
namespace {

using test_support::FakeHttpServer;
using test_support::FakeReply;
using test_support::ScriptedTransport;

// A text that does not parse is recorded as a failure, but the test goes on with a default
// address, so one bad table row does not hide the results of the others.
IpAddress ip(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

TEST(ToolIconAddresses, PrivateAndPublicRanges) {
  struct Case {
    const char* address;
    bool is_private;
  };
  for (auto [address, expected] : {
           // Each IPv4 range: its first and last address, and the address just past it.
           Case{"0.0.0.0", true}, Case{"0.255.255.255", true}, Case{"1.0.0.0", false},
           Case{"10.0.0.0", true}, Case{"10.255.255.255", true}, Case{"11.0.0.0", false},
           Case{"100.63.255.255", false}, Case{"100.64.0.0", true}, Case{"100.127.255.255", true},
           Case{"100.128.0.0", false},
           Case{"126.255.255.255", false}, Case{"127.0.0.0", true}, Case{"127.255.255.255", true},
           Case{"128.0.0.0", false},
           Case{"169.253.255.255", false}, Case{"169.254.0.0", true}, Case{"169.254.255.255", true},
           Case{"169.255.0.0", false},
           Case{"172.15.255.255", false}, Case{"172.16.0.0", true}, Case{"172.31.255.255", true},
           Case{"172.32.0.0", false},
           Case{"192.0.0.0", true}, Case{"192.0.0.255", true}, Case{"192.0.1.0", false},
           Case{"192.0.2.0", true}, Case{"192.0.2.255", true}, Case{"192.0.3.0", false},
           Case{"192.88.98.255", false}, Case{"192.88.99.0", true}, Case{"192.88.99.255", true},
           Case{"192.88.100.0", false},
           Case{"192.167.255.255", false}, Case{"192.168.0.0", true}, Case{"192.168.255.255", true},
           Case{"192.169.0.0", false},
           Case{"198.17.255.255", false}, Case{"198.18.0.0", true}, Case{"198.19.255.255", true},
           Case{"198.20.0.0", false},
           Case{"198.51.99.255", false}, Case{"198.51.100.0", true}, Case{"198.51.100.255", true},
           Case{"198.51.101.0", false},
           Case{"203.0.112.255", false}, Case{"203.0.113.0", true}, Case{"203.0.113.255", true},
           Case{"203.0.114.0", false},
           Case{"223.255.255.255", false}, Case{"224.0.0.0", true}, Case{"255.255.255.255", true},
           Case{"93.184.216.34", false},
           // IPv4-mapped IPv6 is judged by its IPv4 address.
           Case{"::ffff:127.0.0.1", true}, Case{"::ffff:10.1.2.3", true}, Case{"::ffff:192.168.1.1", true},
           Case{"::ffff:93.184.216.34", false},
           // IPv6: public only inside 2000::/3 minus its special blocks.
           Case{"::", true}, Case{"::1", true}, Case{"fe80::1", true}, Case{"fc00::1", true},
           Case{"fd12:3456::1", true}, Case{"ff02::1", true}, Case{"64:ff9b::1", true}, Case{"::127.0.0.1", true},
           Case{"2001::1", true}, Case{"2001:1ff::1", true}, Case{"2001:200::1", false},
           Case{"2001:db8::1", true}, Case{"2002::1", true}, Case{"3fff::1", true}, Case{"3fff:1000::1", false},
           Case{"2606:4700::1", false}, Case{"1fff::1", true}, Case{"4000::1", true}}) {
    // Printing the address matters because the rows share this one line; without it a failure
    // would not say which row broke.
    EXPECT_EQ(is_private_address(ip(address)), expected) << address;
  }
}

// This rule looks at the URL's form: the scheme must be https and there must be no user name or
// password, not even a password with an empty user name. The download tests show that a private
// literal is refused separately, with a different error code.
TEST(ToolIconAddresses, IconAddressRule) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto [url, allowed] : {Case{"https://example.com/favicon.ico", true}, Case{"https://[2606:4700::1]/", true},
                              Case{"http://example.com/favicon.ico", false}, Case{"ftp://example.com/", false},
                              Case{"https://user@example.com/", false}, Case{"https://:pw@example.com/", false},
                              Case{"file:///etc/passwd", false}}) {
    // Each row has to parse, even the refused ones, so that a refusal comes from the rule and not
    // from the URL parser.
    auto parsed = core::Url::parse(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(is_icon_address_allowed(*parsed), allowed) << url;
  }
}

// A client factory that records each client's options and answers from one scripted transport, so that no
// request leaves the process.
struct RecordingClients {
  // Every client from the factory shares this transport, so replies are used up in order across
  // all hops of a download, and its request list shows the whole download in sequence.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  // One entry for each client built; an empty list therefore proves that a download was refused
  // before it got as far as making a client.
  std::vector<core::HttpClientOptions> options;
  std::mutex mutex;

  // The returned function keeps a pointer to this object, so the object must stay alive and in
  // place as long as a downloader uses it. It reads the transport member when called, which lets a
  // test swap in a new transport between downloads.
  IconClientFactory factory() {
    return [this](const core::HttpClientOptions& o) -> core::Result<std::shared_ptr<core::HttpTransport>> {
      std::lock_guard lock(mutex);
      options.push_back(o);
      return std::shared_ptr<core::HttpTransport>(transport);
    };
  }
};

// A resolver from a table; each name may answer differently on each lookup.
struct FakeResolver {
  // Three levels: a host name, then one list for each lookup of that name, then the addresses in
  // that answer. A name that is absent makes the lookup fail, while a name with one empty list
  // succeeds with no addresses.
  std::map<std::string, std::vector<std::vector<std::string>>> answers;
  // Counts how often each name was asked for. Tests use it to show both that a name was not looked
  // up twice and that literals never came here.
  std::map<std::string, int> lookups;
  std::mutex mutex;

  IconResolver resolver() {
    return [this](const std::string& host, std::uint16_t) -> core::Result<std::vector<IpAddress>> {
      std::lock_guard lock(mutex);
      // Counting comes before the table search, so names that are not in the table are recorded
      // too.
      int n = lookups[host]++;
      auto it = answers.find(host);
      if (it == answers.end()) return core::fail("no_such_name");
      // The last list repeats once the others are used up. With two lists, the first lookup has n
      // = 0 and gets list 0, the second gets list 1, and a third has n = 2, cut to 1, and gets
      // list 1 again.
      const auto& list = it->second.at(std::min<std::size_t>(n, it->second.size() - 1));
      std::vector<IpAddress> out;
      for (const auto& a : list) out.push_back(*IpAddress::parse(a));
      return out;
    };
  }
};

// An empty body adds no chunk at all, so the reply has no body data rather than one chunk of
// length zero.
ScriptedTransport::Reply reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedTransport::Reply r;
  r.status = status;
  for (auto& [n, v] : headers) r.headers.add(n, v);
  if (!body.empty()) r.chunks.push_back(std::move(body));
  return r;
}

// Runs downloads with no network: names come from the table in resolver_ and replies from the
// transport in clients_. The admission policy is left at its default, so these tests see the rule
// for public addresses as it applies without exceptions.
class ToolIconDownloadGuard : public ::testing::Test {
 protected:
  // The downloader holds functions that point back into the fixture's members. A test can
  // therefore fill in answers or push replies before or after calling this, as long as it does so
  // before the download.
  IconDownloader downloader() {
    IconDownloader d;
    d.runtime = &runtime_;
    d.resolve = resolver_.resolver();
    d.make_client = clients_.factory();
    return d;
  }
  core::TaskRuntime runtime_;
  FakeResolver resolver_;
  RecordingClients clients_;
};

// Each target must fail with its own code and leave no trace in the client factory or the
// transport. Both are checked once after the loop, which covers all rows together.
TEST_F(ToolIconDownloadGuard, RefusesNonPublicTargetsBeforeAnyConnection) {
  // Two rows go beyond a single private address. The mixed name has one public and one private
  // address, and the private one is enough to refuse the whole answer. The empty name resolves to
  // nothing and is refused as private, not as a failed lookup.
  resolver_.answers = {
      {"loopback.example", {{"127.0.0.1"}}},   {"ten.example", {{"10.1.2.3"}}},
      {"home.example", {{"192.168.1.1"}}},     {"carrier.example", {{"172.20.0.1"}}},
      {"link.example", {{"169.254.169.254"}}}, {"six.example", {{"::1"}}},
      {"ula.example", {{"fd00::1"}}},          {"fe80.example", {{"fe80::1"}}},
      {"mapped.example", {{"::ffff:127.0.0.1"}}}, {"zero.example", {{"0.0.0.0"}}},
      {"mixed.example", {{"93.184.216.34", "10.0.0.1"}}}, {"empty.example", {{}}},
  };
  struct Case {
    const char* url;
    const char* code;
  };
  // The odd numeric hosts are other spellings of loopback: 0x7f000001 is 2130706433, which is 127
  // * 16777216 + 1. Wrong URL forms are reported as invalid even when the host is a public
  // literal, so the form does not get past on the strength of a good address.
  for (auto [url, code] : {
           Case{"https://loopback.example/favicon.ico", "tool_icon_private_host"},
           Case{"https://ten.example/", "tool_icon_private_host"},
           Case{"https://home.example/", "tool_icon_private_host"},
           Case{"https://carrier.example/", "tool_icon_private_host"},
           Case{"https://link.example/", "tool_icon_private_host"},
           Case{"https://six.example/", "tool_icon_private_host"},
           Case{"https://ula.example/", "tool_icon_private_host"},
           Case{"https://fe80.example/", "tool_icon_private_host"},
           Case{"https://mapped.example/", "tool_icon_private_host"},
           Case{"https://zero.example/", "tool_icon_private_host"},
           Case{"https://mixed.example/", "tool_icon_private_host"},
           Case{"https://empty.example/", "tool_icon_private_host"},
           Case{"https://unknown.example/", "tool_icon_dns_failed"},
           // Literals in every form the URL parser accepts are judged without a lookup.
           Case{"https://127.0.0.1/", "tool_icon_private_host"},
           Case{"https://127.1/", "tool_icon_private_host"},
           Case{"https://0x7f000001/", "tool_icon_private_host"},
           Case{"https://2130706433/", "tool_icon_private_host"},
           Case{"https://0.0.0.0/", "tool_icon_private_host"},
           Case{"https://10.0.0.1/", "tool_icon_private_host"},
           Case{"https://172.16.0.1/", "tool_icon_private_host"},
           Case{"https://192.168.0.1/", "tool_icon_private_host"},
           Case{"https://169.254.1.1/", "tool_icon_private_host"},
           Case{"https://[::1]/", "tool_icon_private_host"},
           Case{"https://[::ffff:127.0.0.1]/", "tool_icon_private_host"},
           Case{"https://[fc00::1]/", "tool_icon_private_host"},
           Case{"https://[fe80::1]/", "tool_icon_private_host"},
           Case{"http://93.184.216.34/", "tool_icon_url_invalid"},
           Case{"https://user@93.184.216.34/", "tool_icon_url_invalid"},
           Case{"not a url", "tool_icon_url_invalid"},
       }) {
    auto result = download_tool_icon(downloader(), url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().code(), code) << url;
  }
  // The options list is filled when a client is made, so it is a stricter check than the request
  // list below: not even an unused client may exist.
  EXPECT_TRUE(clients_.options.empty()) << "a refused download built a client";
  EXPECT_TRUE(clients_.transport->requests().empty());
  // Literals never reached the resolver.
  for (const auto& [host, n] : resolver_.lookups) EXPECT_TRUE(host.ends_with(".example")) << host;
}

TEST_F(ToolIconDownloadGuard, EachHopIsPinnedToItsOwnCheckedAnswer) {
  // The first name answers a public address once and a loopback one after: the download must never look
  // it up twice, and every request goes only to the approved address, with a fresh client each hop.
  resolver_.answers = {{"site.example", {{"93.184.216.34"}, {"127.0.0.1"}}},
                       {"cdn.example", {{"2606:4700::1"}}}};
  // The chain changes host on the first redirect and then uses a path without a host, which must
  // be resolved against the second host and not against the one the download began with.
  clients_.transport->push(reply(302, {}, {{"Location", "https://cdn.example/i.png"}}));
  clients_.transport->push(reply(301, {}, {{"Location", "/again.png"}}));
  clients_.transport->push(reply(200, "icon-bytes"));
  auto result = download_tool_icon(downloader(), "https://site.example/favicon.ico");
  ASSERT_TRUE(result) << result.error().text();
  // The reported URL is the one that gave the body, after both redirects, not the one passed in.
  EXPECT_EQ(result->url, "https://cdn.example/again.png");
  EXPECT_EQ(result->body, "icon-bytes");
  // A second lookup would have returned loopback, so a count of one shows that the address that
  // was checked is the same one that was used.
  EXPECT_EQ(resolver_.lookups["site.example"], 1);
  EXPECT_EQ(resolver_.lookups["cdn.example"], 2);  // one lookup per hop, never shared

  auto requests = clients_.transport->requests();
  ASSERT_EQ(requests.size(), 3u);
  struct Seen {
    const char* url;
    const char* host;
    const char* address;
  };
  // The expected pin for each hop. The last two hops share a host and an address, yet each must
  // carry its own pin.
  const Seen seen[] = {{"https://site.example/favicon.ico", "site.example", "93.184.216.34"},
                       {"https://cdn.example/i.png", "cdn.example", "2606:4700::1"},
                       {"https://cdn.example/again.png", "cdn.example", "2606:4700::1"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].url, seen[i].url);
    EXPECT_EQ(requests[i].method, core::HttpMethod::get);
    // No header is added by the downloader itself, so nothing about the program goes along with
    // the request, on the first host or on one reached by redirect.
    EXPECT_TRUE(requests[i].headers.empty()) << "headers of our own on hop " << i;
    // The pin ties host and port to the checked address, so the transport has no need for a lookup
    // of its own, which could give another answer than the one that was checked.
    ASSERT_EQ(requests[i].resolve.size(), 1u);
    EXPECT_EQ(requests[i].resolve[0].host, seen[i].host);
    // The URLs name no port, so the pin has to use the https default; a pin on another port would
    // not match the connection.
    EXPECT_EQ(requests[i].resolve[0].port, 443);
    EXPECT_EQ(requests[i].resolve[0].addresses, std::vector<std::string>{seen[i].address});
    // Redirects are switched off on the request as well as on the client. If the client followed
    // one itself, the next target would be contacted without its address being checked.
    ASSERT_TRUE(requests[i].redirects);
    EXPECT_EQ(requests[i].redirects->max_redirects, 0);
  }
  // One client for each hop, so no connection or other client state is carried from one host to
  // the next.
  ASSERT_EQ(clients_.options.size(), 3u);
  for (const auto& o : clients_.options) {
    // Through a proxy, the proxy would choose the address to connect to and the pin would lose its
    // meaning.
    EXPECT_EQ(o.proxy, core::ProxyMode::none);
    EXPECT_EQ(o.redirects.max_redirects, 0);
    EXPECT_FALSE(o.user_agent);
    // The fixture sets no timeout, so this is the value a downloader uses by default.
    EXPECT_EQ(o.total_timeout, std::chrono::milliseconds(5000));
  }
}

// Each case starts at the same public name and fails on a redirect or a status. The request count
// shows where it stopped: 1 means that the reply was read but the target it named was never
// contacted.
TEST_F(ToolIconDownloadGuard, RedirectsAreCheckedHopByHop) {
  resolver_.answers = {{"site.example", {{"93.184.216.34"}}}, {"inside.example", {{"192.168.1.10"}}}};
  struct Case {
    // Used in failure messages, since the cases run through shared assertions.
    const char* name;
    std::vector<ScriptedTransport::Reply> replies;
    const char* code;
    std::size_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({"to a name resolving inside", {reply(302, {}, {{"Location", "https://inside.example/x"}})},
                   "tool_icon_private_host", 1});
  cases.push_back({"to a literal inside", {reply(307, {}, {{"Location", "https://10.0.0.5/x"}})},
                   "tool_icon_private_host", 1});
  cases.push_back({"to plain http", {reply(302, {}, {{"Location", "http://site.example/x"}})},
                   "tool_icon_url_invalid", 1});
  // A redirect that names no usable target has its own code. It differs from a well-formed target
  // that breaks the URL rule, such as plain http above.
  cases.push_back({"without a location", {reply(302)}, "tool_icon_redirect_invalid", 1});
  cases.push_back({"with a carriage return", {reply(302, {}, {{"Location", "/a\rb"}})},
                   "tool_icon_redirect_invalid", 1});
  cases.push_back({"with byte 0x80", {reply(302, {}, {{"Location", "/a\x80"}})}, "tool_icon_redirect_invalid", 1});
  cases.push_back({"unparsable", {reply(302, {}, {{"Location", "https://"}})}, "tool_icon_redirect_invalid", 1});
  // Each reply sends the download to a path on the same public host, so neither the address check
  // nor the URL rule can stop the chain and just the limit is left to do it.
  auto hop = [] { return reply(302, {}, {{"Location", "/next"}}); };
  // Three redirects are followed, which makes four requests; the fourth reply is again a redirect
  // and ends the download. A fifth request would make the count wrong.
  cases.push_back({"a fourth redirect", {hop(), hop(), hop(), hop()}, "tool_icon_redirect_limit", 4});
  cases.push_back({"a 404", {reply(404, "missing")}, "tool_icon_download_failed", 1});
  cases.push_back({"a 500", {reply(500)}, "tool_icon_download_failed", 1});
  for (auto& c : cases) {
    // A new transport for each case keeps leftover replies and earlier requests out of the next
    // count. The factory picks it up because it reads this member when it is called.
    clients_.transport = std::make_shared<ScriptedTransport>();
    // The replies are moved out of the case, so a case can be run just once.
    for (auto& r : c.replies) clients_.transport->push(std::move(r));
    auto result = download_tool_icon(downloader(), "https://site.example/favicon.ico");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
    EXPECT_EQ(clients_.transport->requests().size(), c.requests) << c.name;
  }
}

// Pins the lookup limit between 2999 and 3001 ms by moving a fake clock by hand. The resolver
// blocks until the test lets it go, so the clock is what ends the wait.
TEST_F(ToolIconDownloadGuard, SlowLookupTimesOutOnTheClock) {
  auto clock = std::make_shared<core::FakeClock>();
  core::TaskRuntime runtime(clock);
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied, which keeps the lambda that captures it copyable; a plain
  // future would make it move-only.
  auto released = release.get_future().share();
  IconDownloader d = downloader();
  // Replaces the fixture's runtime with one on the fake clock, so that the wait for the lookup
  // follows the time set here.
  d.runtime = &runtime;
  d.resolve = [&entered, released](const std::string&, std::uint16_t) -> core::Result<std::vector<IpAddress>> {
    // A promise can be set once, so a second lookup in the same download would throw here.
    entered.set_value();
    released.wait();
    return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
  };
  // The download blocks its caller, so it runs on another thread while this one moves the clock.
  auto pending = std::async(std::launch::async, [&] { return download_tool_icon(d, "https://slow.example/"); });
  entered.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the download start its wait
  clock->advance(std::chrono::milliseconds(2'999));
  // This wait is in real time. It gives a download that ends too early the chance to do so, and
  // expects it to be still running at 2999 ms.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(2));
  // The result arrives while the resolver is still blocked, which shows that the download gives up
  // without waiting for the lookup to return. The resolver is let go just afterwards.
  auto result = pending.get();
  release.set_value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "tool_icon_dns_timeout");
  // A lookup that timed out gives no checked address, so no client may be built.
  EXPECT_TRUE(clients_.options.empty());
  runtime.shutdown();
}

// Against a real TLS peer on 127.0.0.1: names under .test are mapped to it, and the policy admits
// loopback for those names only, as the program's test hosts do.
class ToolIconDownloadPeer : public ::testing::Test {
 protected:
  // The order matters: the certificates are made in the temporary directory, and the server needs
  // them to start. A failed assertion here makes the test framework skip the test body, so tests
  // can use both pointers unchecked.
  void SetUp() override {
    pki_ = test_support::TestPki::create(dir_.path());
    ASSERT_TRUE(pki_);
    server_ = FakeHttpServer::start_https(*pki_);
    ASSERT_TRUE(server_);
  }
  // make_client is left unset, so requests go through the downloader's own client over real TLS,
  // with the test CA as the trust root. The names exist just in the resolver below.
  IconDownloader downloader() {
    IconDownloader d;
    d.runtime = &runtime_;
    d.ca_file = pki_->ca_file();
    d.resolve = [](const std::string& host, std::uint16_t) -> core::Result<std::vector<IpAddress>> {
      if (host == "icons.test" || host == "cdn.test") return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
      return core::fail("no_such_name");
    };
    // Both the name and the address must match. Without this policy the default rule would refuse
    // loopback and no test here could reach the server.
    d.admit = [](const std::string& host, const IpAddress& a) {
      return host.ends_with(".test") && a.text() == "127.0.0.1";
    };
    return d;
  }
  // The URL keeps the host name, so the Host header and the certificate check use it, while the
  // resolver leads the connection to the local server on its own port.
  std::string at(const char* host, const std::string& path) {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port()) + path;
  }
  // Declared before the certificates and the server, so it is destroyed after them and its
  // directory lasts as long as they do.
  test_support::TempDir dir_;
  std::unique_ptr<test_support::TestPki> pki_;
  std::unique_ptr<FakeHttpServer> server_;
  core::TaskRuntime runtime_;
};

FakeReply redirect_to(std::string location) {
  FakeReply r;
  r.status = 302;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeReply body(std::string bytes) {
  FakeReply r;
  r.content_type = "image/x-icon";
  r.body = std::move(bytes);
  return r;
}

// Runs the redirect limit over a real connection, first with exactly three redirects and then with
// one more. The three Location forms are a full URL, an absolute path and a bare relative name.
TEST_F(ToolIconDownloadPeer, FollowsThreeRedirectsAndRefusesAFourth) {
  server_->on("GET", "/a", redirect_to(at("cdn.test", "/b")));
  server_->on("GET", "/b", redirect_to("/c"));  // relative, against cdn.test
  // The bare name replaces the last part of the path, so from /c it leads to /d.
  server_->on("GET", "/c", redirect_to("d"));
  server_->on("GET", "/d", body("ICON"));
  auto result = download_tool_icon(downloader(), at("icons.test", "/a"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->url, at("cdn.test", "/d"));
  EXPECT_EQ(result->body, "ICON");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  // The port belongs in the header because it is not the https default. The name shows that the
  // request was sent for the host in the URL and not for the pinned address.
  EXPECT_EQ(requests[0].header("host"), "icons.test:" + std::to_string(server_->port()));
  EXPECT_EQ(requests[1].header("host"), "cdn.test:" + std::to_string(server_->port()));
  for (const auto& r : requests) {
    EXPECT_FALSE(r.header("user-agent"));
    EXPECT_FALSE(r.header("cookie"));
  }

  // Registering /d again turns the former end of the chain into a fourth redirect; the rest of the
  // routes stay as they were.
  server_->on("GET", "/d", redirect_to("/e"));
  server_->on("GET", "/e", body("never"));
  auto limited = download_tool_icon(downloader(), at("icons.test", "/a"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code(), "tool_icon_redirect_limit");
  // Four requests from the first download and four from the second: /e was never asked for.
  EXPECT_EQ(server_->requests().size(), 8u);
}

// A body of exactly the cap is accepted and one more byte is refused, whether the length is
// declared up front or only becomes known while reading. The two refusals have different codes.
TEST_F(ToolIconDownloadPeer, BodyCapDeclaredAndStreamed) {
  const std::size_t cap = 262'144;
  auto chunked = [](std::size_t size) {
    FakeReply r;
    r.content_type = "image/png";
    // The cap is 16 * 16384, so a body at the cap is 16 full chunks, and cap + 1 adds a
    // seventeenth chunk of one byte. The excess therefore arrives at the very end, after the whole
    // allowance has been received.
    for (std::size_t sent = 0; sent < size; sent += 16'384) r.chunks.emplace_back(std::min<std::size_t>(16'384, size - sent), 'x');
    return r;
  };
  struct Case {
    const char* path;
    FakeReply reply;
    const char* code;  // nullptr: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"/declared-exact", body(std::string(cap, 'x')), nullptr});
  cases.push_back({"/declared-over", body(std::string(cap + 1, 'x')), "tool_icon_download_failed"});
  cases.push_back({"/streamed-exact", chunked(cap), nullptr});
  cases.push_back({"/streamed-over", chunked(cap + 1), "tool_icon_too_large"});
  // Declares 100 bytes but sends five, so a body that ends early must be an error and not a short
  // success.
  FakeReply broken;
  broken.content_type = "image/png";
  broken.chunks = {"short"};
  broken.declared_length = 100;
  cases.push_back({"/broken", broken, "tool_icon_download_failed"});
  for (auto& c : cases) server_->on("GET", c.path, c.reply);
  for (const auto& c : cases) {
    auto result = download_tool_icon(downloader(), at("icons.test", c.path));
    // Accepted bodies must have exactly the cap's length, which would also catch a body that was
    // quietly cut.
    if (!c.code) {
      ASSERT_TRUE(result) << c.path << ": " << result.error().text();
      EXPECT_EQ(result->body.size(), cap) << c.path;
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().code(), c.code) << c.path;
    }
  }
}

// Headers and two chunks arrive and then the server stalls, so a limit that ended with the headers
// or with the first data would never fire. The default is cut to 300 ms to keep the test short.
TEST_F(ToolIconDownloadPeer, RequestTimeOutCoversTheBody) {
  FakeReply slow;
  slow.content_type = "image/png";
  slow.chunks = {"a", "b"};
  slow.stall_after_chunks = true;
  server_->on("GET", "/stall", slow);
  auto d = downloader();
  d.request_timeout = std::chrono::milliseconds(300);
  auto result = download_tool_icon(d, at("icons.test", "/stall"));
  // Frees the stalled reply before the assertions, since a failed ASSERT would leave the test
  // without reaching a later line.
  server_->release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "tool_icon_download_failed");
}

// The setting is a comma-separated list of name and address pairs. Loopback is admitted for a
// listed name alone: the same address written as a literal is still refused, and names outside the
// list do not resolve at all, not even localhost.
TEST_F(ToolIconDownloadPeer, TestHostsFromTheSettingsAdmitOnlyTheirOwnNames) {
  server_->on("GET", "/favicon.ico", body("ICON"));
  auto d = icon_downloader_from_settings(runtime_, "icons.test 127.0.0.1, cdn.test ::1", pki_->ca_file().string());
  ASSERT_TRUE(d) << d.error().text();
  auto fetched = download_tool_icon(*d, at("icons.test", "/favicon.ico"));
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->body, "ICON");
  struct Case {
    std::string url;
    const char* code;
  };
  for (const auto& [url, code] :
       {Case{"https://127.0.0.1:" + std::to_string(server_->port()) + "/favicon.ico", "tool_icon_private_host"},
        Case{"https://[::1]/", "tool_icon_private_host"}, Case{"https://localhost/", "tool_icon_dns_failed"},
        Case{"https://other.test/", "tool_icon_dns_failed"}, Case{"https://example.com/", "tool_icon_dns_failed"}}) {
    auto result = download_tool_icon(*d, url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().code(), code) << url;
  }
  // Just the first fetch reached the server; the literal with the server's real port did not, so
  // it was stopped before connecting and not by a failed request.
  EXPECT_EQ(server_->requests().size(), 1u);

  // One bad entry refuses the whole setting instead of being dropped. The rows cover a name
  // outside .test, addresses that are not loopback, a missing address, an empty entry after a
  // trailing comma, and capitals in the name.
  for (const char* bad : {"icons.example 127.0.0.1", "icons.test 10.0.0.1", "icons.test 93.184.216.34",
                          "icons.test", "icons.test 127.0.0.1,", "ICONS.test 127.0.0.1", "icons.test fe80::1"}) {
    auto refused = icon_downloader_from_settings(runtime_, bad, "");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code(), "tool_icon_test_hosts_invalid") << bad;
  }
}

// ---- Fitting ----

core::RgbaImage image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels = {}) {
  // Without pixels, every channel is filled with 200, alpha included. Given pixels must hold width
  // * height * 4 bytes in RGBA order, as no check is made here.
  core::RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels = pixels.empty() ? std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200) : std::move(pixels);
  return img;
}

std::vector<std::uint8_t> png_of(const core::RgbaImage& img) {
  auto png = core::encode_rgba_png(img);
  EXPECT_TRUE(png);
  return png.value_or(std::vector<std::uint8_t>{});
}

// Goes through a full encode and decode, so tests compare what a reader of the PNG would see. On
// failure it returns an empty image, and the caller's size checks then fail as well.
core::RgbaImage fit(const std::vector<std::uint8_t>& bytes) {
  auto fitted = fit_icon_png(bytes);
  // The message after the check is evaluated only when the check fails, so error() is not called
  // on a success.
  EXPECT_TRUE(fitted) << fitted.error().text();
  if (!fitted) return {};
  auto decoded = core::decode_png_rgba(*fitted);
  EXPECT_TRUE(decoded);
  return decoded.value_or(core::RgbaImage{});
}

TEST(ToolIconFitting, SizesInTheBox) {
  struct Case {
    std::uint32_t w, h, nw, nh;
  };
  for (auto [w, h, nw, nh] : {Case{16, 16, 48, 48}, Case{32, 16, 48, 24}, Case{512, 256, 48, 24},
                              Case{1, 512, 1, 48}, Case{512, 512, 48, 48}, Case{100, 33, 48, 16}}) {
    auto out = fit(png_of(image(w, h)));
    EXPECT_EQ(out.width, nw) << w << "x" << h;
    EXPECT_EQ(out.height, nh) << w << "x" << h;
  }
}

// Oversized, unsupported and damaged input all share one code. The 513 x 1 image has few pixels,
// so it shows that the limit applies to each side and not to the area; 512 is accepted in the test
// above.
TEST(ToolIconFitting, RefusesWhatIsNotADecodableIconWithinLimits) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  std::vector<std::uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 32, 0, 1, 2, 3, 4};
  auto truncated = png_of(image(16, 16));
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  for (const auto& c : {Case{"1024 square", png_of(image(1024, 1024))}, Case{"513 x 1", png_of(image(513, 1))},
                        Case{"svg", {svg.begin(), svg.end()}}, Case{"tga", tga}, Case{"truncated png", truncated},
                        Case{"empty", {}}}) {
    auto result = fit_icon_png(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), "tool_icon_invalid") << c.name;
  }
}

// The expected values are worked by hand from the area rule: for a 2-pixel side enlarged to 48, output
// column 0 is source column 0, column 1 blends columns 0 and 1 by (1/24 + 2/24) / 2 = 1/16, and column 47
// is source column 1.
TEST(ToolIconFitting, ExactPixelsOfSmallFixtures) {
  // 2 x 2: red opaque, green half transparent / blue transparent, white opaque.
  auto two = image(2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255});
  auto out = fit(png_of(two));
  ASSERT_EQ(out.width, 48u);
  ASSERT_EQ(out.height, 48u);
  // Returns ints and not bytes, so that a failed comparison prints numbers instead of characters.
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &out.pixels[(std::size_t{y} * out.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(47, 0), (std::array<int, 4>{0, 255, 0, 128}));  // alpha carried, colour not premultiplied
  // A fully transparent pixel keeps its blue; clearing it would change the colours that blend in
  // from the neighbouring pixels.
  EXPECT_EQ(at(0, 47), (std::array<int, 4>{0, 0, 255, 0}));
  EXPECT_EQ(at(47, 47), (std::array<int, 4>{255, 255, 255, 255}));
  // (1, 0): red 255 * 15/16 = 239.06 -> 239, green 255/16 = 15.9 -> 16, alpha 255*15/16 + 128/16 = 247.1.
  EXPECT_EQ(at(1, 0), (std::array<int, 4>{239, 16, 0, 247}));
  // (1, 1): both directions blend by 1/16, so the four pixels weigh 225, 15, 15 and 1 (over 256):
  // red (225*255 + 255)/256 = 225.1; green (15*255 + 255)/256 = 15.9; blue the same;
  // alpha (225*255 + 15*128 + 0 + 255)/256 = 232.6.
  EXPECT_EQ(at(1, 1), (std::array<int, 4>{225, 16, 16, 233}));

  // 3 x 1 -> 48 x 16: rows all alike; column 0 is source 0, column 47 is source 2; column 16 starts exactly
  // at source column 1 and its footprint [1, 1.0625) holds that whole column.
  auto three = image(3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 200, 100, 50, 0});
  auto row = fit(png_of(three));
  ASSERT_EQ(row.width, 48u);
  ASSERT_EQ(row.height, 16u);
  auto col = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &row.pixels[(std::size_t{y} * row.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(col(0, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(col(16, 5), (std::array<int, 4>{90, 90, 90, 255}));
  EXPECT_EQ(col(47, 15), (std::array<int, 4>{200, 100, 50, 0}));
  // Column 1: [1/16, 2/16) blends columns 0 and 1 by 3/32: 90 * 3/32 = 8.4.
  EXPECT_EQ(col(1, 0), (std::array<int, 4>{8, 8, 8, 255}));

  // 16 x 1, black then grey from column 8, -> 48 x 3. Column 22 is [7 1/3, 7 2/3): columns 7 and 8 by
  // (1/3 + 2/3) / 2, 240 / 2 = 120. Column 23 is [7 2/3, 8): its end lies on column 8's edge, fraction 0, so
  // columns 7 and 8 blend by 1/3: 80. Column 24 is [8, 8 1/3), which holds column 8 whole: 240.
  std::vector<std::uint8_t> halves(16 * 4, 0);
  // Only the three colour channels are set here; the loop below makes every pixel opaque, so alpha
  // plays no part in the expected greys.
  for (int x = 8; x < 16; ++x)
    for (int c = 0; c < 3; ++c) halves[x * 4 + c] = 240;
  for (int x = 0; x < 16; ++x) halves[x * 4 + 3] = 255;
  auto wide = fit(png_of(image(16, 1, halves)));
  ASSERT_EQ(wide.width, 48u);
  ASSERT_EQ(wide.height, 3u);
  // Column 21 is [7, 7 1/3). It starts on column 7's edge and so takes that column whole, still
  // black. Together with column 22 this marks where the blend begins.
  for (auto [x, grey] : {std::pair{21, 0}, {22, 120}, {23, 80}, {24, 240}, {47, 240}})
    EXPECT_EQ(wide.pixels[std::size_t(x) * 4], grey) << "column " << x;
}

TEST(ToolIconFitting, ShrinksByTheMeanOfEachFootprint) {
  // 96 x 2 -> 48 x 1: each output pixel is the mean of a 2 x 2 block.
  std::vector<std::uint8_t> px(96 * 2 * 4, 0);
  // Sets alpha to the same value as the colours, so the test can check that alpha is averaged in
  // the same way.
  auto set = [&](int x, int y, std::uint8_t v) {
    for (int c = 0; c < 4; ++c) px[(y * 96 + x) * 4 + c] = v;
  };
  set(0, 0, 100);  // block 0: 100, 0, 0, 0 -> 25
  set(2, 0, 1);    // block 1: 1, 1, 1, 0 -> 0.75 -> 1
  set(3, 0, 1);
  set(2, 1, 1);
  auto out = fit(png_of(image(96, 2, px)));
  ASSERT_EQ(out.width, 48u);
  ASSERT_EQ(out.height, 1u);
  // Colour and alpha are averaged separately. Weighting the colour by alpha would give 100 here,
  // because the other three pixels of the block are fully transparent.
  EXPECT_EQ(out.pixels[0], 25);
  EXPECT_EQ(out.pixels[3], 25);
  // 3 / 4 = 0.75 comes out as 1, so the mean is rounded to nearest and not cut down to 0.
  EXPECT_EQ(out.pixels[4], 1);
  EXPECT_EQ(out.pixels[8], 0);
}

std::vector<std::uint8_t> ico_of(const std::vector<std::vector<std::uint8_t>>& pngs,
                                 const std::vector<std::uint8_t>& sides) {
  // The header holds the image count in one byte, so up to 255 images fit. `sides` needs one value
  // for each image.
  std::vector<std::uint8_t> out = {0, 0, 1, 0, static_cast<std::uint8_t>(pngs.size()), 0};
  // Image data begins after the 6-byte header and one 16-byte entry for each image, at 38 for two
  // images.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    auto size = static_cast<std::uint32_t>(pngs[i].size());
    std::uint8_t entry[16] = {sides[i], sides[i], 0, 0, 1, 0, 32, 0};
    // Size and offset are written low byte first, as the format requires.
    for (int b = 0; b < 4; ++b) {
      entry[8 + b] = static_cast<std::uint8_t>(size >> (8 * b));
      entry[12 + b] = static_cast<std::uint8_t>(offset >> (8 * b));
    }
    out.insert(out.end(), entry, entry + 16);
    // The images follow one another without gaps, in the order of their entries, so the next one
    // starts where this one ends.
    offset += size;
  }
  for (const auto& p : pngs) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each image is one flat value, and scaling a flat image keeps that value. A 77 in the output
// therefore proves that the large entry was used, although it comes second in the file.
TEST(ToolIconFitting, IcoTakesItsLargestPngEntry) {
  auto small = png_of(image(16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 10)));
  auto large = png_of(image(256, 256, std::vector<std::uint8_t>(256 * 256 * 4, 77)));
  auto out = fit(ico_of({small, large}, {16, 0}));  // 0 in the directory means 256
  ASSERT_EQ(out.width, 48u);
  ASSERT_EQ(out.height, 48u);
  EXPECT_EQ(out.pixels[0], 77);

  auto broken = ico_of({small}, {16});
  // Cutting the end leaves the directory intact, so the entry's size now reaches past the end of
  // the data.
  broken.resize(broken.size() - 10);
  auto result = fit_icon_png(broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "tool_icon_invalid");
}

// A grey or 16-bit icon must not be widened to RGBA or narrowed to 8 bits on its way through. The
// result is decoded with its own layout, since decoding to RGBA would hide such a change.
TEST(ToolIconFitting, KeepsTheImagesOwnChannelsAndDepth) {
  struct Case {
    int channels;
    int depth;
  };
  for (auto [channels, depth] : {Case{1, 16}, Case{1, 8}, Case{2, 8}, Case{3, 16}, Case{4, 16}}) {
    core::PngImage src;
    src.width = 16;
    src.height = 16;
    src.channels = channels;
    src.bit_depth = depth;
    // 40000 does not survive a trip through 8 bits: 40000 / 256 gives 156, and 156 * 257 = 40092.
    // A lossy step would therefore change the sample.
    const std::uint16_t value = depth == 16 ? 40'000 : 200;
    src.samples.assign(16 * 16 * channels, value);
    auto png = core::encode_png(src);
    ASSERT_TRUE(png) << png.error().text();
    auto fitted = fit_icon_png(*png);
    ASSERT_TRUE(fitted) << fitted.error().text();
    auto out = core::decode_png_native(*fitted);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->channels, channels);
    EXPECT_EQ(out->bit_depth, depth);
    EXPECT_EQ(out->width, 48u);
    EXPECT_EQ(out->samples.at(0), value) << channels << "/" << depth;  // 16-bit precision survives
  }
}

// The fixtures are headers without pixel data, so the verdict has to come from the header. The
// size limit is applied first: a side over 512 is invalid, while a size within the limit fails
// because the format cannot be encoded.
TEST(ToolIconFitting, FloatingPointImagesCannotBecomePng) {
  // The height comes before the width in this line, so this one is 64 wide and 32 high.
  std::string hdr_small = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 32 +X 64\n";
  std::string hdr_large = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 600 +X 64\n";
  // Builds a header with the window attribute alone. The window's last column and row are
  // inclusive, so 99 and 49 mean 100 x 50, and 1023 means a width of 1024.
  auto exr = [](std::int32_t xmax, std::int32_t ymax) {
    std::vector<std::uint8_t> d = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
    // Names in this format end with a zero byte, which is added here.
    auto put = [&](std::string_view t) {
      d.insert(d.end(), t.begin(), t.end());
      d.push_back(0);
    };
    auto le = [&](std::int32_t v) {
      for (int b = 0; b < 4; ++b) d.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
    };
    put("dataWindow");
    put("box2i");
    // The attribute's length in bytes: the four 32-bit numbers written next.
    le(16);
    le(0), le(0), le(xmax), le(ymax);
    d.push_back(0);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* code;
  };
  for (const auto& c : {Case{"hdr 64x32", {hdr_small.begin(), hdr_small.end()}, "tool_icon_encode_failed"},
                        Case{"hdr 64x600", {hdr_large.begin(), hdr_large.end()}, "tool_icon_invalid"},
                        Case{"exr 100x50", exr(99, 49), "tool_icon_encode_failed"},
                        Case{"exr 1024x8", exr(1023, 7), "tool_icon_invalid"}}) {
    auto result = fit_icon_png(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
  }
}

// 2 x 2 fixtures whose corners land on the fitted image's corners: top left, top right, bottom left, bottom
// right, as RGBA.
using Rgba = std::array<int, 4>;
// Enlarging 2 x 2 to 48 x 48 leaves each corner an exact copy of one source pixel, with no
// blending. Comparing the corners therefore tests decoding, row order and channel order apart from
// the scaling.
const Rgba kCorners[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};

// Writes the lowest `bytes` bytes of the value, low byte first; higher bytes are dropped.
std::vector<std::uint8_t> le(std::uint32_t v, int bytes) {
  std::vector<std::uint8_t> out;
  for (int b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  return out;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// A 2 x 2 DIB info header and its rows (bottom-up); bpp 24 or 32; `mask`: an AND mask follows (icons).
std::vector<std::uint8_t> dib(int bpp, bool icon, const std::array<Rgba, 4>& px, std::uint8_t mask_top = 0) {
  std::vector<std::uint8_t> d;
  append(d, le(40, 4));
  append(d, le(2, 4));
  // In an icon the height counts the colour rows and the mask rows together, so two rows of pixels
  // are declared as 4.
  append(d, le(icon ? 4 : 2, 4));
  append(d, le(1, 2));
  append(d, le(static_cast<std::uint32_t>(bpp), 2));
  append(d, le(0, 4));
  // Fills the header up to the 40 bytes it declares: 20 are written so far, and five fields of 4
  // make up the rest.
  for (int i = 0; i < 5; ++i) append(d, le(0, 4));
  for (int row : {1, 0}) {  // bottom row first
    // Rows are padded to a multiple of 4 bytes, counted from here. A 24-bit row has 6 bytes and
    // gets 2 more; a 32-bit row has 8 and needs none.
    std::size_t start = d.size();
    for (int x = 0; x < 2; ++x) {
      const auto& c = px[static_cast<std::size_t>(row * 2 + x)];
      // Pixels are stored blue first. The alpha value is written just for 32 bits; a 24-bit image
      // drops it.
      d.push_back(static_cast<std::uint8_t>(c[2]));
      d.push_back(static_cast<std::uint8_t>(c[1]));
      d.push_back(static_cast<std::uint8_t>(c[0]));
      if (bpp == 32) d.push_back(static_cast<std::uint8_t>(c[3]));
    }
    while ((d.size() - start) % 4) d.push_back(0);
  }
  if (icon) {
    // The mask has one bit a pixel, highest bit first, in rows of 4 bytes that also run from the
    // bottom up. With mask_top 0x40 the second bit of the top row is set, which is the top right
    // pixel.
    for (int row : {1, 0}) append(d, {static_cast<std::uint8_t>(row == 0 ? mask_top : 0), 0, 0, 0});
  }
  return d;
}

// Fits the bytes and returns the corner pixels in the order of kCorners. Channels the image does
// not have stay 0: an RGB image shows alpha 0, and a grey one has its value in the first place.
// The optional outputs are not written if fitting fails.
std::array<Rgba, 4> fitted_corners(const std::vector<std::uint8_t>& bytes, int* channels = nullptr,
                                   int* depth = nullptr) {
  auto fitted = fit_icon_png(bytes);
  EXPECT_TRUE(fitted) << fitted.error().text();
  if (!fitted) return {};
  auto out = core::decode_png_native(*fitted);
  EXPECT_TRUE(out);
  EXPECT_EQ(out->width, 48u);
  EXPECT_EQ(out->height, 48u);
  if (channels) *channels = out->channels;
  if (depth) *depth = out->bit_depth;
  std::array<Rgba, 4> corners{};
  const int ch = out->channels;
  std::size_t i = 0;
  for (auto [x, y] : {std::pair{0u, 0u}, std::pair{47u, 0u}, std::pair{0u, 47u}, std::pair{47u, 47u}}) {
    // Samples are stored by channel, so the pixel index is multiplied by the image's own channel
    // count and not by 4.
    const auto* p = &out->samples[(std::size_t{y} * 48 + x) * ch];
    Rgba c{};
    for (int k = 0; k < ch; ++k) c[static_cast<std::size_t>(k)] = p[k];
    corners[i++] = c;
  }
  return corners;
}

TEST(ToolIconFitting, DecodesBmpIcoDibPnmAndFarbfeld) {
  const std::array<Rgba, 4> colours = {kCorners[0], kCorners[1], kCorners[2], kCorners[3]};
  // BMP: file header, then a bottom-up 24-bit DIB.
  auto bmp = std::vector<std::uint8_t>{'B', 'M'};
  auto body = dib(24, false, colours);
  append(bmp, le(static_cast<std::uint32_t>(14 + body.size()), 4));
  append(bmp, le(0, 4));
  // The pixel rows start after the 14-byte file header and the 40-byte info header.
  append(bmp, le(54, 4));
  append(bmp, body);
  // The expected alpha is 255, and a missing channel would read as 0, so this also shows that the
  // image comes out as opaque RGBA.
  EXPECT_EQ(fitted_corners(bmp), colours);

  // ICO with a 32-bit DIB entry: its alpha is kept.
  auto with_alpha = colours;
  with_alpha[1][3] = 64;
  // Wraps one DIB in an icon file; its data starts at 6 + 16 = 22. The directory bytes are the
  // same for the 24-bit and 32-bit cases, so the depth has to be taken from the DIB's own header.
  auto ico_entry = [](const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 32, 0};
    append(ico, le(static_cast<std::uint32_t>(data.size()), 4));
    append(ico, le(22, 4));
    append(ico, data);
    return ico;
  };
  EXPECT_EQ(fitted_corners(ico_entry(dib(32, true, with_alpha))), with_alpha);
  // A 24-bit entry takes its transparency from the mask: the top right pixel is masked out.
  auto masked = colours;
  masked[1][3] = 0;
  EXPECT_EQ(fitted_corners(ico_entry(dib(24, true, colours, 0x40))), masked);

  // PNM, binary colour (P6), 16-bit grey (P5), and a text bitmap (P1, 1 is black).
  std::string p6 = "P6\n# two by two\n2 2\n255\n";
  std::vector<std::uint8_t> ppm(p6.begin(), p6.end());
  for (const auto& c : colours) append(ppm, {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                                              static_cast<std::uint8_t>(c[2])});
  int channels = 0, depth = 0;
  auto rgb = fitted_corners(ppm, &channels, &depth);
  EXPECT_EQ(channels, 3);
  EXPECT_EQ(depth, 8);
  // Alpha is 0 because the image has three channels and the helper leaves the fourth untouched; it
  // does not mean the pixel is transparent.
  EXPECT_EQ(rgb[0], (Rgba{255, 0, 0, 0}));
  EXPECT_EQ(rgb[3], (Rgba{255, 255, 255, 0}));

  std::string p5 = "P5 2 2 65535\n";
  std::vector<std::uint8_t> pgm(p5.begin(), p5.end());
  // With a maximum over 255 each sample takes two bytes, high byte first, so the first is 0x1234.
  // Reading them in the wrong order would give 0x3412.
  append(pgm, {0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00});
  auto grey = fitted_corners(pgm, &channels, &depth);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(depth, 16);
  EXPECT_EQ(grey[0][0], 0x1234);
  EXPECT_EQ(grey[3][0], 0x8000);

  std::string p1 = "P1\n2 2\n1 0\n0 1\n";
  auto bits = fitted_corners({p1.begin(), p1.end()}, &channels, &depth);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(bits[0][0], 0);
  EXPECT_EQ(bits[1][0], 255);
  EXPECT_EQ(bits[3][0], 0);

  // A maximum of 15 means that samples must be stretched to the full range: 15 * 255 / 15 = 255.
  // Without that step the green would come out as 15. The spacing is uneven because any run of
  // blanks separates values.
  std::string p3 = "P3 2 2 15  15 0 0  0 15 0  0 0 15  15 15 15";
  auto scaled = fitted_corners({p3.begin(), p3.end()}, &channels, &depth);
  EXPECT_EQ(scaled[1], (Rgba{0, 255, 0, 0}));

  // farbfeld: 16-bit RGBA, big-endian.
  std::vector<std::uint8_t> ff = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 2, 0, 0, 0, 2};
  for (const auto& c : with_alpha)
    for (int k = 0; k < 4; ++k) append(ff, {static_cast<std::uint8_t>(c[k]), static_cast<std::uint8_t>(c[k])});
  auto wide = fitted_corners(ff, &channels, &depth);
  EXPECT_EQ(channels, 4);
  EXPECT_EQ(depth, 16);
  EXPECT_EQ(wide[1], (Rgba{0, 0xFFFF, 0, 64 * 257}));

  // Broken or oversized headers of each are refused.
  std::string big = "P5 513 1 255\n";
  std::vector<std::uint8_t> big_pgm(big.begin(), big.end());
  // The pixel data is complete, so the width of 513 is the one reason left for refusing it.
  big_pgm.resize(big_pgm.size() + 513, 0);
  std::vector<std::uint8_t> short_ff(ff.begin(), ff.end() - 1);
  auto short_bmp = bmp;
  // 60 bytes hold both headers and the first 6 bytes of pixel data, so the file breaks off within
  // the rows and not in a header.
  short_bmp.resize(60);
  for (const auto& bad : {big_pgm, short_ff, short_bmp}) {
    auto result = fit_icon_png(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "tool_icon_invalid");
  }
}

}  // namespace
}  // namespace tavolet::tools
