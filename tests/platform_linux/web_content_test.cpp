#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/gtk/desktop_host.h"
#include "platform/linux/gtk/embedded_assets.h"

namespace tavolet::platform::desktop {
namespace {

TEST(NavigationHook, AllowsOnlyTheApplicationsOwnOrigin) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"tavolet://localhost/index.html?label=pet", true},
      {"tavolet://localhost/capture.html#section", true},
      {"tavolet://localhost/other/path?q=1", true},
      {"TAVOLET://localhost/index.html", true},
      {"tavolet://user@localhost/index.html", false},
      {"tavolet://user:secret@localhost/index.html", false},
      {"tavolet://localhost:8080/index.html", false},
      {"tavolet://LOCALHOST/index.html", false},
      {"tavolet://localhost.evil.example/", false},
      {"tavolet:///index.html", false},
      {"https://localhost/index.html", false},
      {"https://example.com/", false},
      {"http://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(navigation_allowed(url), allowed) << url;
}

TEST(ContentSecurityPolicy, KeepsPagesToTheirOwnOrigin) {
  const std::string policy(content_security_policy());
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "connect-src 'self' ipc: tavolet://localhost;",
        "object-src 'none'", "base-uri 'none'", "form-action 'none'", "frame-src 'none'"})
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

std::vector<unsigned char> compress(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, FindsFilesByTheirPathAndRefusesDamagedData) {
  const std::string page = "<!doctype html><title>Tavolet</title>";
  const std::string script = std::string(5000, 'x') + "console.log(1)";
  const auto packed_page = compress(page);
  const auto packed_script = compress(script);
  const std::vector<unsigned char> damaged(packed_script.begin(), packed_script.begin() + 3);
  const EmbeddedFile files[] = {
      {"/index.html", "text/html; charset=utf-8", packed_page, page.size()},
      {"/assets/app.js", "text/javascript; charset=utf-8", packed_script, script.size()},
      {"/assets/broken.js", "text/javascript; charset=utf-8", damaged, script.size()},
      {"/assets/short.js", "text/javascript; charset=utf-8", packed_page, page.size() + 1},
  };
  struct Case {
    const char* path;
    const std::string* expected;
  };
  for (const Case& c : {Case{"/", &page}, Case{"/index.html?label=pet", &page}, Case{"/index.html#x", &page},
                        Case{"/assets/app.js", &script}, Case{"/assets/missing.js", nullptr},
                        Case{"/assets/broken.js", nullptr}, Case{"/assets/short.js", nullptr},
                        Case{"/INDEX.HTML", nullptr}}) {
    auto asset = load_asset(files, c.path);
    if (!c.expected) {
      EXPECT_FALSE(asset) << c.path;
      continue;
    }
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), *c.expected) << c.path;
  }
}

TEST(EmbeddedAssets, TheProgramCarriesBothPagesOfTheFrontEnd) {
  for (const char* path : {"/index.html", "/capture.html"}) {
    auto asset = load_asset(embedded_web_files(), path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->content_type, "text/html; charset=utf-8");
    const std::string html(asset->bytes.begin(), asset->bytes.end());
    // Every script a page loads is a file of its own: the policy runs no inline script.
    EXPECT_EQ(html.find("<script>"), std::string::npos) << path;
    EXPECT_NE(html.find("<script type=\"module\""), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace tavolet::platform::desktop
