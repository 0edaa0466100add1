// The download address rule and the download client: only the makers' service origin over HTTPS, under
// "/models/", nothing encoded, no credentials, query or fragment; redirects handed back, never followed.
#include <gtest/gtest.h>

#include "core/builtin_settings.h"
#include "ocr/model_download.h"
#include "ocr/ocr_fixture.h"
#include "support/fake_http_server.h"
#include "support/test_pki.h"

namespace tavolet::ocr {
namespace {

TEST(ModelDownloadUrl, AdmitsOnlyTheServiceOriginUnderModels) {
  const std::string origin = "https://makers.example";
  struct Case {
    const char* url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://makers.example/models/ocr/v5/mobile_det.onnx", true},
      {"https://MAKERS.example:443/models/ocr/v5/mobile_det.onnx", true},
      {"https://makers.example/models/a/b/c", true},
      {"http://makers.example/models/ocr/v5/mobile_det.onnx", false},
      {"https://makers.example:8443/models/ocr/v5/mobile_det.onnx", false},
      {"https://makers.example:80/models/x", false},
      {"https://other.example/models/x", false},
      {"https://makers.example.evil/models/x", false},
      {"https://makers.example/models/ocr%2Fv5/mobile_det.onnx", false},
      {"https://makers.example/models/%6dobile_det.onnx", false},
      {"https://makers.example/models/ocr/v5/mobile_det.onnx?", false},
      {"https://makers.example/models/ocr/v5/mobile_det.onnx?v=1", false},
      {"https://makers.example/models/ocr/v5/mobile_det.onnx#", false},
      {"https://makers.example/models/ocr/v5/mobile_det.onnx#top", false},
      {"https://user@makers.example/models/x", false},
      {"https://user:secret@makers.example/models/x", false},
      {"https://:secret@makers.example/models/x", false},
      {"https://@makers.example/models/x", false},
      {"https://makers.example/models", false},
      {"https://makers.example/modelsX/x", false},
      {"https://makers.example/models/../api/v1/x", false},
      {"https://makers.example/", false},
      {"/models/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto url = validate_model_download_url(c.url, origin);
    if (c.accepted) {
      ASSERT_TRUE(url.has_value()) << c.url;
      EXPECT_EQ(url->host(), "makers.example") << c.url;
      EXPECT_FALSE(url->port().has_value()) << c.url;
    } else {
      ASSERT_FALSE(url.has_value()) << c.url;
      EXPECT_EQ(url.error().code(), "model_download_source_invalid") << c.url;
    }
  }
}

TEST(ModelDownloadUrl, NeedsAConfiguredHttpsOrigin) {
  const char* url = "https://makers.example/models/x";
  for (const char* origin : {"", "http://makers.example", "not a url", "https://makers.example/base"})
    EXPECT_EQ(validate_model_download_url(url, origin).error().code(), "model_download_source_invalid")
        << origin;
  // A test service on its own port is its own origin: that port is admitted, another is not.
  EXPECT_TRUE(validate_model_download_url("https://127.0.0.1:4431/models/x", "https://127.0.0.1:4431"));
  EXPECT_FALSE(validate_model_download_url("https://127.0.0.1:4432/models/x", "https://127.0.0.1:4431"));
}

TEST(ModelDownloadClient, HandsBackARedirectAndReachesTheServiceThroughItsCa) {
  testing::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  ASSERT_TRUE(pki);
  auto server = test_support::FakeHttpServer::start_https(*pki);
  ASSERT_TRUE(server);
  test_support::FakeReply moved;
  moved.status = 301;
  moved.headers = {{"Location", server->origin() + "/models/elsewhere"}};
  server->on("GET", "/models/moved", moved);
  test_support::FakeReply file;
  file.content_type = "application/octet-stream";
  file.body = "model bytes";
  server->on("GET", "/models/elsewhere", file);

  auto settings = core::release_builtin_settings();
  settings.service_origin = server->origin();
  settings.service_ca_file = pki->ca_file().string();
  core::install_builtin_settings(settings);

  auto client = build_model_download_client();
  ASSERT_TRUE(client.has_value());
  const auto url = validate_model_download_url(server->origin() + "/models/moved");
  ASSERT_TRUE(url.has_value());
  core::HttpRequest request;
  request.url = url->href();
  const auto moved_reply = (*client)->send(request);
  ASSERT_TRUE(moved_reply.has_value()) << moved_reply.error().detail;
  EXPECT_EQ(moved_reply->head.status, 301);
  request.url = server->origin() + "/models/elsewhere";
  const auto reply = (*client)->send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().detail;
  EXPECT_EQ(reply->body, "model bytes");
  EXPECT_EQ(server->requests().size(), 2u);  // the redirect was not followed on its own

  core::install_builtin_settings(core::release_builtin_settings());
}

}  // namespace
}  // namespace tavolet::ocr
