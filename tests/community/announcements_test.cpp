/*
 * Drives the community announcement functions against a fake service, a fake opener and, for the
 * deadline, a fake clock. The usual path is to publish notices with set_announcements, then call
 * get_public_announcements, which stores the accepted list in the state and empties its image
 * cache. Link and image calls check their URL against that stored list, so the fetch has to come
 * first. Two tests skip the fetch and write the notices into a state of their own, so that they
 * can swap parts of its fetcher. Expected failures are compared by error code, and some by the
 * whole error text.
 */
#include <atomic>
#include <future>
#include <thread>

#include "community/announcement_images.h"
#include "community/announcements.h"
#include "community/community_fixture.h"
#include "core/encoding.h"
#include "platform/fake/fake_shell_services.h"

namespace tavolet::community::testing {
namespace {

using nlohmann::json;
using test_support::FakeReply;

// Here n counts copies of the unit, not bytes: repeat("公", 121) gives 121 characters but 363 bytes
// of UTF-8. The length limit tests depend on that difference.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(CommunityTest, NoticesReachThePageAsSentAndDecideTheAllowedLinks) {
  // The body holds a plain link and a Markdown image, so the comparison below also shows that the
  // text comes through unaltered.
  json full = notice(1, "见 https://example.com/a/b 与 ![图](https://example.com/i.png)");
  full["contentKind"] = "news";
  // Sent in snake_case on purpose; the page must get it back as startsAt.
  full["starts_at"] = "2026-12-01";
  service().set_announcements(json::array({full, notice(2, "二")}));
  auto list = get_public_announcements(*account_, *state_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // Comparing dumps checks the whole object, so an extra or missing field fails too. Key order in
  // the literal does not matter, because nlohmann::json sorts object keys.
  EXPECT_EQ((*list)[0].dump(),
            json::parse(R"x({"id":1,"title":"通知","body":"见 https://example.com/a/b 与 ![图](https://example.com/i.png)",
              "severity":"info","contentKind":"news","startsAt":"2026-12-01","endsAt":null,
              "updatedAt":"2026-12-01T00:00:00Z"})x").dump());
  EXPECT_EQ((*list)[1]["contentKind"], "announcement");
  EXPECT_TRUE((*list)[1]["startsAt"].is_null());

  struct Case {
    std::string url;
    const char* code;
  };
  for (const auto& c : {Case{"https://example.com/a/b", "ok"}, Case{"https://example.com/a", "ok"},
                        Case{"https://EXAMPLE.com/a/b", "announcement_url_not_in_notice"},
                        Case{"http://example.com/a/b", "announcement_url_invalid"},
                        Case{"https://user@example.com/a/b", "announcement_url_invalid"},
                        Case{"https://example.com/" + std::string(2049 - 20, 'x'), "announcement_url_invalid"},
                        Case{"not a url", "announcement_url_invalid"}}) {
    auto checked = validate_announcement_url(*state_, c.url);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().code(), c.code) << c.url;
  }

  // A plain-web link or one with user information stays refused even where a body holds it.
  const std::string long_link = "https://example.com/" + std::string(2049 - 20, 'x');
  ASSERT_EQ(long_link.size(), 2049u);
  // This fetch replaces the first list. Three of the links now do occur in the body, so their
  // refusal can only come from the form check, which wins over the lookup. The fourth stands in
  // the title alone, and titles do not permit links.
  service().set_announcements(json::array(
      {notice(3, "http://plain.example/ https://u:p@example.com/x " + long_link, "https://title.example/only")}));
  ASSERT_TRUE(get_public_announcements(*account_, *state_));
  for (const auto& [url, code] : {std::pair<std::string, const char*>{"http://plain.example/", "announcement_url_invalid"},
                                  {"https://u:p@example.com/x", "announcement_url_invalid"},
                                  {long_link, "announcement_url_invalid"},
                                  {"https://title.example/only", "announcement_url_not_in_notice"}}) {
    auto checked = validate_announcement_url(*state_, url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().code(), code) << url;
  }
}

TEST_F(CommunityTest, AnEmptyListEmptiesTheNoticesAndTheImageCache) {
  service().set_announcements(json::array({notice(1, "https://example.com/x")}));
  ASSERT_TRUE(get_public_announcements(*account_, *state_));
  (**state_->image_cache().lock())["https://example.com/x"] = "data:image/png;base64,AAAA";
  // An empty array is a valid reply, so it replaces the stored list, unlike the refused replies in
  // the next test. The cache entry was planted by hand, which makes its disappearance the work of
  // this refresh alone.
  service().set_announcements(json::array());
  auto list = get_public_announcements(*account_, *state_);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, json::array());
  EXPECT_TRUE((**state_->image_cache().lock()).empty());
  EXPECT_EQ(validate_announcement_url(*state_, "https://example.com/x").error().code(),
            "announcement_url_not_in_notice");
}

TEST_F(CommunityTest, RefusedRepliesKeepTheListBefore) {
  service().set_announcements(json::array({notice(1, "https://kept.example/")}));
  ASSERT_TRUE(get_public_announcements(*account_, *state_));

  json fifty = json::array(), fifty_one = json::array();
  // Ids 0 to 49 go to fifty and id 50 to fifty_one; the insert below then puts the fifty in front,
  // giving exactly one item over the limit.
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fifty_one).push_back(notice(i, "b"));
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  json unknown_kind = notice(1, "b");
  unknown_kind["contentKind"] = "promotion";
  // One field under two spellings makes the reply malformed; neither value silently wins.
  json both_spellings = notice(1, "b");
  both_spellings["updated_at"] = "2026";
  struct Case {
    const char* name;
    json items;
    const char* code;
  };
  // Two codes are kept apart here: going over a count or length limit gives
  // announcement_response_invalid, while an item of the wrong shape gives
  // client_account_response_invalid.
  for (const auto& c : {Case{"51 items", fifty_one, "announcement_response_invalid"},
                        Case{"121 CJK title", json::array({notice(1, "b", repeat("公", 121))}),
                             "announcement_response_invalid"},
                        Case{"4001 body", json::array({notice(1, repeat("字", 4001))}), "announcement_response_invalid"},
                        Case{"unknown kind", json::array({unknown_kind}), "client_account_response_invalid"},
                        Case{"both spellings", json::array({both_spellings}), "client_account_response_invalid"}}) {
    service().set_announcements(c.items);
    EXPECT_EQ(code_of(get_public_announcements(*account_, *state_)), c.code) << c.name;
    // The link from the first list still validates after each refusal, so a bad reply must leave
    // the stored notices untouched rather than half replaced.
    EXPECT_TRUE(validate_announcement_url(*state_, "https://kept.example/")) << c.name;
  }
  // The largest accepted values: 50 items, and a title of 120 characters. That title takes 360
  // bytes, so the limit counts characters and not bytes.
  for (const auto& items : {fifty, json::array({notice(1, "b", repeat("公", 120))})}) {
    service().set_announcements(items);
    EXPECT_TRUE(get_public_announcements(*account_, *state_));
  }
}

TEST_F(CommunityTest, LinksOpenThroughTheOpenerOnlyWhenPublished) {
  platform::fake::FakeOpener opener;
  service().set_announcements(json::array({notice(1, "[站点](https://example.com/page?q=1)")}));
  ASSERT_TRUE(get_public_announcements(*account_, *state_));
  EXPECT_TRUE(open_announcement_link(*state_, opener, "https://example.com/page?q=1"));
  EXPECT_EQ(code_of(open_announcement_link(*state_, opener, "https://example.com/other")),
            "announcement_url_not_in_notice");
  // Exactly one recorded call means the unpublished link was turned away before it reached the
  // opener.
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"open_url https://example.com/page?q=1"});
  // The opener's own code, xdg_open_failed, must not reach the caller; it is replaced by
  // announcement_link_failed.
  opener.failures().fail_once("open_url", "xdg_open_failed");
  EXPECT_EQ(code_of(open_announcement_link(*state_, opener, "https://example.com/page?q=1")),
            "announcement_link_failed");
}

// ---- Images ---------------------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& data_url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(data_url.starts_with(prefix));
  auto bytes = core::base64_decode(data_url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  if (!bytes) return {0, 0};
  auto image = core::decode_png_native(*bytes);
  EXPECT_TRUE(image);
  return image ? std::pair{image->width, image->height} : std::pair{0u, 0u};
}

TEST(AnnouncementImageFitting, SizesLayoutsAndRefusals) {
  // The span only views the string and copies nothing. Passing a temporary, as the 16-bit case
  // below does, works because the temporary lives until the end of the full call expression.
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  struct Case {
    const char* name;
    std::string image;
    const char* code;
    std::uint32_t width, height;
  };
  std::string exr = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  auto put = [&](std::string_view t) { exr.append(t), exr.push_back('\0'); };
  // Writes the value lowest byte first, so 99 becomes 63 00 00 00 in hex. The cast to unsigned
  // keeps the shift free of sign bits.
  auto le = [&](std::int32_t v) {
    for (int b = 0; b < 4; ++b) exr.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * b)));
  };
  // The attribute is a name, a type, a length of 16 bytes and four 32-bit corners. The corners are
  // inclusive, so 0,0 to 99,49 describes 100x50, the same size as the accepted PNG; the refusal is
  // therefore about the format and not the dimensions.
  put("dataWindow"), put("box2i"), le(16), le(0), le(0), le(99), le(49), exr.push_back('\0');
  // Accepted images are scaled up or down until the longer side is 1024: 100x50 grows by 10.24 to
  // 1024x512, and 2048x1024 is halved to the same size.
  for (const auto& c : {Case{"100x50", png_text(100, 50), "ok", 1024, 512},
                        Case{"2048x1024", png_text(2048, 1024), "ok", 1024, 512},
                        Case{"4000x100", png_text(4000, 100), "announcement_image_invalid", 0, 0},
                        Case{"exr", exr, "announcement_image_invalid", 0, 0},
                        Case{"text", "<svg/>", "announcement_image_invalid", 0, 0}}) {
    auto png = fit_announcement_png(bytes(c.image));
    ASSERT_EQ(png ? std::string("ok") : png.error().code(), c.code) << c.name;
    if (!png) continue;
    auto image = core::decode_png_native(*png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
  }
  // 16-bit grey with alpha stays 16-bit grey with alpha.
  auto deep = fit_announcement_png(bytes(png_text(30, 60, 2, 16)));
  ASSERT_TRUE(deep);
  auto image = core::decode_png_native(*deep);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->channels, 2);
  EXPECT_EQ(image->bit_depth, 16);
  // For a portrait image the height is the longer side: 30x60 scales to 512x1024.
  EXPECT_EQ(image->width, 512u);
}

TEST_F(CommunityTest, ImagesComeOnceFromTheCacheUntilItFillsOrTheListChanges) {
  service().add_image("/img/a.png", png_text(100, 50));
  std::string body;
  for (int i = 0; i < 11; ++i) {
    service().add_image("/img/" + std::to_string(i) + ".png", png_text(8, 8));
    body += "![](" + image_at("/img/" + std::to_string(i) + ".png") + ") ";
  }
  body += "![](" + image_at("/img/a.png") + ")";
  service().set_announcements(json::array({notice(1, body)}));
  ASSERT_TRUE(get_public_announcements(*account_, *state_));

  auto first = get_announcement_image(*state_, image_at("/img/a.png"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(png_size(first->get<std::string>()), (std::pair{1024u, 512u}));
  auto second = get_announcement_image(*state_, image_at("/img/a.png"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // One request after two calls shows that the second answer came from the cache.
  EXPECT_EQ(service().requests_to("/img/a.png").size(), 1u);

  // a.png and nine more fill the cache; the eleventh empties it before it is stored.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(get_announcement_image(*state_, image_at("/img/" + std::to_string(i) + ".png")));
  EXPECT_EQ((**state_->image_cache().lock()).size(), 1u);
  ASSERT_TRUE(get_announcement_image(*state_, image_at("/img/9.png")));
  EXPECT_EQ(service().requests_to("/img/9.png").size(), 1u);
  ASSERT_TRUE(get_announcement_image(*state_, image_at("/img/0.png")));
  EXPECT_EQ(service().requests_to("/img/0.png").size(), 2u);
  ASSERT_TRUE(get_announcement_image(*state_, image_at("/img/a.png")));
  EXPECT_EQ(service().requests_to("/img/a.png").size(), 2u);

  // The service still publishes the same notices, yet the cache is emptied: a successful refresh
  // clears it whether or not the list differs.
  ASSERT_TRUE(get_public_announcements(*account_, *state_));
  EXPECT_TRUE((**state_->image_cache().lock()).empty());
}

TEST_F(CommunityTest, ARefreshDuringADownloadCachesNothing) {
  const auto url = image_at("/img/gone.png");
  service().set_announcements(json::array({notice(1, "![](" + url + ")")}));
  ASSERT_TRUE(get_public_announcements(*account_, *state_));
  const auto png = png_text(10, 10);
  // The handler refreshes to an empty list while the image request is still open. The reply is a
  // valid PNG, so the expected error shows that the URL is checked against the notices again after
  // the download. Holding the notices lock across the download would block the refresh in here.
  service().server().on("GET", "/img/gone.png", [&](const test_support::RecordedRequest&) {
    service().set_announcements(json::array());
    EXPECT_TRUE(get_public_announcements(*account_, *state_));
    FakeReply reply;
    reply.content_type = "image/png";
    reply.body = png;
    return reply;
  });
  EXPECT_EQ(code_of(get_announcement_image(*state_, url)), "announcement_url_not_in_notice");
  EXPECT_TRUE((**state_->image_cache().lock()).empty());
}

TEST_F(CommunityTest, DownloadFailuresAndAThrowingDecoder) {
  const std::string big = image_at("/img/big.png"), plain = "http://icons.test/x.png", broken = image_at("/img/t.png"),
                    svg = image_at("/img/s.png");
  // These bytes are no PNG either, but the svg case shows that undecodable data gives
  // announcement_image_invalid. Getting announcement_image_failed instead means the download
  // itself was refused.
  service().add_image("/img/big.png", std::string(300'000, 'x'));
  service().add_image("/img/t.png", png_text(4, 4));
  service().add_image("/img/s.png", "<svg/>");
  service().set_announcements(json::array({notice(1, big + " " + plain + " " + broken + " " + svg)}));
  ASSERT_TRUE(get_public_announcements(*account_, *state_));
  // The page receives the bare code: the downloader's and the decoder's words stay in the log.
  const auto text_of = [](const core::Result<json>& result) { return result ? std::string("ok") : result.error().text(); };
  EXPECT_EQ(text_of(get_announcement_image(*state_, big)), "announcement_image_failed");
  EXPECT_EQ(code_of(get_announcement_image(*state_, plain)), "announcement_url_invalid");
  EXPECT_EQ(text_of(get_announcement_image(*state_, svg)), "announcement_image_invalid");

  auto fetcher = state_->fetcher();
  // Changes a copy of the fetcher, so state_ keeps its working decoder. The exception must come
  // back as an ordinary error result and not escape to the caller.
  fetcher.fit = [](std::span<const std::uint8_t>) -> core::Result<std::vector<std::uint8_t>> {
    throw std::bad_alloc();
  };
  AnnouncementState throwing(fetcher);
  {
    // A new state has no notices, so one whose body is the image URL is stored directly. The
    // enclosing block releases the lock before get_announcement_image needs the same notices.
    auto notices = throwing.notices().lock();
    ASSERT_TRUE(notices);
    **notices = {Announcement{1, "t", broken, "info", "announcement", {}, {}, "2026"}};
  }
  EXPECT_EQ(text_of(get_announcement_image(throwing, broken)), "announcement_image_failed");
  EXPECT_TRUE((**throwing.image_cache().lock()).empty());
}

TEST_F(CommunityTest, AStalledImageEndsAtTheDeadlineOnTheClock) {
  auto clock = std::make_shared<core::FakeClock>();
  core::TaskRuntime runtime(clock);
  auto state = make_state(runtime);
  auto fetcher = state->fetcher();
  fetcher.downloader.request_timeout = std::chrono::milliseconds(60'000);  // the deadline, not the client, ends it
  AnnouncementState stalled(fetcher);
  const auto url = image_at("/img/stall.png");
  {
    auto notices = stalled.notices().lock();
    ASSERT_TRUE(notices);
    **notices = {Announcement{1, "t", url, "info", "announcement", {}, {}, "2026"}};
  }
  std::promise<void> arrived;
  std::atomic<bool> once{false};
  service().server().on("GET", "/img/stall.png", [&](const test_support::RecordedRequest&) {
    // A promise can be set only once and throws on a second attempt, so the flag guards against a
    // repeated request.
    if (!once.exchange(true)) arrived.set_value();
    FakeReply reply;
    reply.delay = std::chrono::milliseconds(20'000);
    return reply;
  });
  // The call blocks until it has a result, so it runs on another thread while this one moves the
  // clock.
  auto pending = std::async(std::launch::async, [&] { return get_announcement_image(stalled, url); });
  // Waiting until the request has reached the server ensures the call is under way before the
  // clock moves; time advanced earlier might not count towards its deadline.
  arrived.get_future().wait();
  clock->advance(std::chrono::milliseconds(14'999));
  // The 200 ms are real time, giving a deadline that fires too early the chance to show itself. At
  // 14,999 ms the call must still be pending; one more millisecond reaches 15,000 and ends it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto result = pending.get();
  EXPECT_EQ(code_of(result), "announcement_image_timeout");
  runtime.shutdown();
}

}  // namespace
}  // namespace tavolet::community::testing
