// The account client against the fake makers' service, the notices state with the site-icon downloader
// pointed at the fake under the name icons.test, and small image fixtures.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account_fixture.h"
#include "community/announcements.h"
#include "core/png.h"
#include "core/task_runtime.h"

namespace tavolet::community::testing {

// Fills the samples with a fixed pattern, so equal arguments give equal pixels: at depth 8, index
// 7 holds 7 * 37 = 259, wrapped to 3. A failed encoding is recorded as a test failure and yields
// an empty string instead of stopping the caller.
inline std::string png_text(std::uint32_t w, std::uint32_t h, int channels = 4, int depth = 8) {
  core::PngImage image{w, h, channels, depth, {}};
  image.samples.resize(std::size_t{w} * h * channels);
  for (std::size_t i = 0; i < image.samples.size(); ++i)
    image.samples[i] = static_cast<std::uint16_t>((i * 37) % (depth == 16 ? 65536 : 256));
  auto png = core::encode_png(image);
  EXPECT_TRUE(png);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

inline nlohmann::json notice(std::int64_t id, std::string body, std::string title = "通知") {
  return nlohmann::json{{"id", id},         {"title", std::move(title)},
                        {"body", std::move(body)}, {"severity", "info"},
                        {"updatedAt", "2026-12-01T00:00:00Z"}};
}

class CommunityTest : public account::testing::AccountTest {
 protected:
  void SetUp() override {
    account_ = connect();
    ASSERT_TRUE(account_);
    state_ = make_state(runtime_);
  }
  void TearDown() override { runtime_.shutdown(); }

  // A downloader that cannot be built fails the test but is replaced by a default one, so the
  // caller still gets a state. The given runtime is the one the downloads use, so it has to
  // outlive them.
  std::shared_ptr<AnnouncementState> make_state(core::TaskRuntime& runtime) {
    auto downloader = tools::icon_downloader_from_settings(runtime, "icons.test 127.0.0.1", service().ca_file().string());
    EXPECT_TRUE(downloader);
    AnnouncementImageFetcher fetcher;
    fetcher.downloader = downloader.value_or(tools::IconDownloader{});
    return std::make_shared<AnnouncementState>(std::move(fetcher));
  }

  // The address of path on the fake under its image host name.
  std::string image_at(const std::string& path) {
    return "https://icons.test:" + std::to_string(service().server().port()) + path;
  }

  std::string code_of(const core::Result<nlohmann::json>& result) {
    return result ? std::string("ok") : result.error().code();
  }

  // Declared first and so destroyed last; TearDown already shuts it down while the account and the
  // state still exist.
  core::TaskRuntime runtime_;
  std::shared_ptr<account::ClientAccountState> account_;
  std::shared_ptr<AnnouncementState> state_;
};

}  // namespace tavolet::community::testing
