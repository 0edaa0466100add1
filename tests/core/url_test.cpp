#include "core/url.h"

#include <gtest/gtest.h>

namespace tavolet::core {
namespace {

struct Serialised {
  const char* input;
  const char* href;  // nullptr: refused
};

class UrlSerialisation : public ::testing::TestWithParam<Serialised> {};

TEST_P(UrlSerialisation, ParsesToTheStandardForm) {
  auto url = Url::parse(GetParam().input);
  if (GetParam().href == nullptr) {
    ASSERT_FALSE(url) << "accepted as " << url->href();
    EXPECT_EQ(url.error().code(), "url_invalid");
  } else {
    ASSERT_TRUE(url) << GetParam().input;
    EXPECT_EQ(url->href(), GetParam().href);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlSerialisation,
    ::testing::Values(
        // Case, blanks and controls.
        Serialised{"HTTPS://Example.COM", "https://example.com/"},
        Serialised{"  \t https://example.com/a \n\x01", "https://example.com/a"},
        Serialised{"https://exa\tmple.com/p\na\rth", "https://example.com/path"},
        Serialised{"https://example.com/A/B?Q#F", "https://example.com/A/B?Q#F"},
        // Default ports elided, others kept, bad ports refused.
        Serialised{"https://example.com:443/", "https://example.com/"},
        Serialised{"http://example.com:80", "http://example.com/"},
        Serialised{"https://example.com:80/", "https://example.com:80/"},
        Serialised{"https://example.com:0443/", "https://example.com/"},
        Serialised{"https://example.com:/", "https://example.com/"},
        Serialised{"https://example.com:65536/", nullptr}, Serialised{"https://example.com:8a/", nullptr},
        // IPv4 in every legacy form, and what is not one.
        Serialised{"http://127.1/", "http://127.0.0.1/"}, Serialised{"http://0x7f.1/", "http://127.0.0.1/"},
        Serialised{"http://017700000001/", "http://127.0.0.1/"},
        Serialised{"http://2130706433/", "http://127.0.0.1/"},
        Serialised{"http://127.0.0.1./", "http://127.0.0.1/"}, Serialised{"http://256.0.0.1/", nullptr},
        Serialised{"http://1.2.3.4.5/", nullptr}, Serialised{"http://1.2.3.09/", nullptr},
        Serialised{"http://example.123/", nullptr},
        // IPv6, canonical and compressed.
        Serialised{"http://[::1]:8080/", "http://[::1]:8080/"},
        Serialised{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        Serialised{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        Serialised{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        Serialised{"http://[1:2:3:4:5:6:7:8:9]/", nullptr}, Serialised{"http://[::1/", nullptr},
        Serialised{"http://[:1]/", nullptr},
        // International and percent-encoded hosts, forbidden host characters.
        Serialised{"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
        Serialised{"https://ex%41mple.com/", "https://example.com/"},
        Serialised{"https://exa mple.com/", nullptr}, Serialised{"https://exa%20mple.com/", nullptr},
        Serialised{"https://ex<ample.com/", nullptr}, Serialised{"https://a%/", nullptr},
        // Authority forms.
        Serialised{"https:example.com/x", "https://example.com/x"},
        Serialised{"https:\\\\example.com\\a\\b", "https://example.com/a/b"}, Serialised{"https://", nullptr},
        Serialised{"https://user@", nullptr},
        Serialised{"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
        Serialised{"https://a@b@example.com/", "https://a%40b@example.com/"},
        // Paths: dot segments (also encoded) and percent-encoding.
        Serialised{"https://example.com/a/./b/../c", "https://example.com/a/c"},
        Serialised{"https://example.com/a/%2e%2E/b", "https://example.com/b"},
        Serialised{"https://example.com/../../x", "https://example.com/x"},
        Serialised{"https://example.com/a/..", "https://example.com/"},
        Serialised{"https://example.com/sp ace/\"q\"/{x}", "https://example.com/sp%20ace/%22q%22/%7Bx%7D"},
        Serialised{"https://example.com/%2F", "https://example.com/%2F"},
        Serialised{"https://example.com/é", "https://example.com/%C3%A9"},
        // Query and fragment.
        Serialised{"https://example.com?", "https://example.com/?"},
        Serialised{"https://example.com#", "https://example.com/#"},
        Serialised{"https://example.com/?a b'c", "https://example.com/?a%20b%27c"},
        // Other schemes.
        Serialised{"ftp://LOCALHOST/file", "ftp://localhost/file"},
        Serialised{"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        Serialised{"foo://Host/Path", "foo://Host/Path"}, Serialised{"example.com", nullptr},
        Serialised{"://example.com", nullptr}, Serialised{"", nullptr},
        Serialised{"1http://example.com", nullptr}));

TEST(Url, ReportsItsParts) {
  auto url = Url::parse("https://user:secret@Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "secret");
  EXPECT_TRUE(url->has_userinfo());
  EXPECT_EQ(url->host_kind(), HostKind::domain);
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->origin(), "https://example.com:8443");

  auto bare = Url::parse("https://example.com");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_userinfo());
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->port_or_default(), 443);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_EQ(bare->origin(), "https://example.com");
}

TEST(Url, DetectsEmptyQueryFragmentAndUserinfo) {
  // An empty "?" or "#" is still a query or fragment, and a bare "@" still carries (empty) credentials.
  auto query = Url::parse("https://example.com/?");
  auto fragment = Url::parse("https://example.com/#");
  ASSERT_TRUE(query && fragment);
  EXPECT_EQ(query->query(), "");
  EXPECT_EQ(fragment->fragment(), "");
  for (const char* text : {"https://@example.com/", "https://:@example.com/", "https://:pw@example.com/"}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_TRUE(url->has_userinfo()) << text;
  }
}

TEST(Url, OriginIsNullForSchemesWithoutOne) {
  for (const char* text : {"mailto:a@b.c", "foo://host/x", "file:///etc/hosts"}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->origin(), "null") << text;
  }
}

TEST(Url, HostSetterValidatesLikeTheParser) {
  auto url = Url::parse("https://www.example.com/a?b");
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->set_host("Example.COM"));
  EXPECT_EQ(url->href(), "https://example.com/a?b");
  EXPECT_FALSE(url->set_host(""));
  EXPECT_FALSE(url->set_host("bad host"));
  EXPECT_EQ(url->href(), "https://example.com/a?b");
}

TEST(Url, Loopback) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (auto [text, loopback] : {Case{"http://localhost:8080/v1", true}, Case{"http://LOCALHOST/", true},
                                Case{"http://127.0.0.5/", true}, Case{"http://127.1/", true},
                                Case{"http://[::1]/", true}, Case{"http://[0::1]/", true},
                                Case{"http://192.168.1.10/", false}, Case{"http://localhost.example/", false},
                                Case{"http://128.0.0.1/", false}, Case{"http://[::2]/", false}}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_loopback(*url), loopback) << text;
  }
}

TEST(Url, AppendPathConcatenatesAndNeverMovesTheHost) {
  auto origin = Url::parse("https://service.example:8443");
  ASSERT_TRUE(origin);
  struct Case {
    const char* path;
    const char* href;
  };
  for (auto [path, href] :
       {Case{"/api/v1/client/me", "https://service.example:8443/api/v1/client/me"},
        Case{"api/v1/updates/latest", "https://service.example:8443/api/v1/updates/latest"},
        Case{"/x?y=1", "https://service.example:8443/x?y=1"},
        Case{"//evil.example/x", "https://service.example:8443//evil.example/x"},
        Case{"\\\\evil.example/x", "https://service.example:8443///evil.example/x"},
        Case{"/../x", "https://service.example:8443/x"},
        Case{"@evil.example/x", "https://service.example:8443/@evil.example/x"}}) {
    auto url = append_path(*origin, path);
    ASSERT_TRUE(url) << path;
    EXPECT_EQ(url->href(), href);
    EXPECT_EQ(url->host(), "service.example");
  }
  // The origin's own path never leaks into the result.
  auto with_path = Url::parse("https://service.example/base/");
  ASSERT_TRUE(with_path);
  EXPECT_EQ(append_path(*with_path, "/x")->href(), "https://service.example/x");
  EXPECT_FALSE(append_path(*Url::parse("mailto:a@b.c"), "/x"));
}

}  // namespace
TEST(Url, ResolvesReferencesAgainstTheirBase) {
  auto base = Url::parse("https://icons.example:8443/a/b/page.html?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* href;  // nullptr: refused
  };
  for (auto [reference, href] :
       {Case{"https://other.example/x", "https://other.example/x"},
        Case{"http://other.example/x", "http://other.example/x"},
        Case{"//cdn.example/i.png", "https://cdn.example/i.png"},
        Case{"/favicon.ico", "https://icons.example:8443/favicon.ico"},
        Case{"icon.png", "https://icons.example:8443/a/b/icon.png"},
        Case{"../up.png", "https://icons.example:8443/a/up.png"},
        Case{"?v=2", "https://icons.example:8443/a/b/page.html?v=2"},
        Case{"#top", "https://icons.example:8443/a/b/page.html?q=1#top"},
        Case{"  /spaced.png\t", "https://icons.example:8443/spaced.png"},
        Case{"", nullptr},
        Case{"https://", nullptr}}) {
    auto url = resolve_reference(*base, reference);
    if (!href) {
      EXPECT_FALSE(url) << reference;
      continue;
    }
    ASSERT_TRUE(url) << reference;
    EXPECT_EQ(url->href(), href) << reference;
  }
}

}  // namespace tavolet::core
