// "get_announcement_image" end to end (an uncached notice image downloaded from a local HTTPS host,
// decoded, fitted into 1024 x 1024 and answered as a PNG data URL) for a 2048 x 1536 JPEG photograph and a
// 100 x 50 PNG, beside ImageMagick's convert making the same fitted PNG from the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "community/announcement_images.h"
#include "community/announcements.h"
#include "core/task_runtime.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace tavolet;

struct Fixture {
  test_support::TempDir dir;
  std::unique_ptr<test_support::TestPki> pki;
  std::unique_ptr<test_support::FakeHttpServer> server;
  core::TaskRuntime runtime;
  std::unique_ptr<community::AnnouncementState> state;
  std::string jpeg_url, png_url;

  Fixture() {
    const auto convert = std::string(TAVOLET_BENCH_CONVERT);
    // A smooth photograph-like picture (about 180 KB as JPEG) and a small gradient.
    std::system((convert + " -size 2048x1536 plasma:fractal -blur 0x2 -quality 80 '" + (dir.path() / "photo.jpg").string() +
                 "'").c_str());
    std::system((convert + " -size 100x50 gradient:red-blue '" + (dir.path() / "small.png").string() + "'").c_str());
    pki = test_support::TestPki::create(dir.path());
    server = test_support::FakeHttpServer::start_https(*pki);
    for (const char* name : {"photo.jpg", "small.png"}) {
      std::ifstream in(dir.path() / name, std::ios::binary);
      test_support::FakeReply reply;
      reply.content_type = "application/octet-stream";
      reply.body.assign(std::istreambuf_iterator<char>(in), {});
      server->on("GET", std::string("/") + name, [reply](const test_support::RecordedRequest&) { return reply; });
    }
    const auto base = "https://icons.test:" + std::to_string(server->port());
    jpeg_url = base + "/photo.jpg";
    png_url = base + "/small.png";
    community::AnnouncementImageFetcher fetcher;
    fetcher.downloader = *tools::icon_downloader_from_settings(runtime, "icons.test 127.0.0.1", pki->ca_file().string());
    state = std::make_unique<community::AnnouncementState>(std::move(fetcher));
    **state->notices().lock() = {community::Announcement{1, "t", jpeg_url + " " + png_url, "info", "announcement", {}, {}, "x"}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void GetAnnouncementImage(benchmark::State& state, bool jpeg) {
  auto& f = fixture();
  const auto& url = jpeg ? f.jpeg_url : f.png_url;
  for (auto _ : state) {
    (**f.state->image_cache().lock()).clear();  // every round downloads and fits again
    auto answer = community::get_announcement_image(*f.state, url);
    if (!answer) state.SkipWithError(answer.error().text().c_str());
    benchmark::DoNotOptimize(answer);
  }
}

void ImageMagickConvert(benchmark::State& state, bool jpeg) {
  auto& f = fixture();
  const auto in = f.dir.path() / (jpeg ? "photo.jpg" : "small.png");
  const auto out = f.dir.path() / "convert-out.png";
  // The same box and the same averaging filter; the file written is the same kind of PNG.
  const auto command = std::string(TAVOLET_BENCH_CONVERT) + " '" + in.string() + "' -filter Box -resize 1024x1024 '" +
                       out.string() + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("convert failed");
}

BENCHMARK_CAPTURE(GetAnnouncementImage, jpeg_2048x1536, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(ImageMagickConvert, jpeg_2048x1536, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(GetAnnouncementImage, png_100x50, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(ImageMagickConvert, png_100x50, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
