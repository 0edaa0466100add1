// Images converted in the program: names, pixels kept as the targets need them, limits, errors and progress.
#include <cstdio>
#include <cstddef>
#include <jpeglib.h>
#include <webp/decode.h>

#include <csetjmp>

#include "conversion/image_conversion.h"
#include "core/image_decode.h"
#include "conversion/tests_catalog.h"
#include "conversion_fixture.h"

namespace tavolet::conversion {
namespace {

using namespace testing;

struct ImageRun {
  StateFixture f;
  Recorder recorder;
  std::string code;
  std::string convert(const Paths& paths, const std::string& target, bool cancel_after_first = false) {
    auto claim = claim_conversion_job(*f.state.job);
    EXPECT_TRUE(claim.has_value());
    auto channel = recorder.channel();
    if (cancel_after_first) {
      // The cancel arrives while the second file is converted: it is seen before the third.
      channel = shell::ProgressChannel("launcher", 7, [this, inner = recorder.channel()](const std::string& l, std::uint64_t id,
                                                                                        const json& m) {
        inner.send(m);
        if (json::parse(m.get<std::string>()).value("progress", 0.0) > 0.5) (void)cancel_conversion_job(*f.state.job);
        (void)l;
        (void)id;
      });
    }
    auto status = convert_images(paths, target, *f.state.job, channel, claim->cancel);
    code = status ? "ok" : status.error().text();
    finish_conversion_job(*f.state.job, shell::ProgressChannel(), std::nullopt);
    return code;
  }
};

std::vector<std::uint8_t> decode_jpeg(const std::string& bytes, int& width, int& height) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  EXPECT_EQ(info.comp_info[0].h_samp_factor, 1);
  EXPECT_EQ(info.comp_info[0].v_samp_factor, 1);
  jpeg_start_decompress(&info);
  width = static_cast<int>(info.output_width);
  height = static_cast<int>(info.output_height);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &pixels[info.output_scanline * static_cast<std::size_t>(width) * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

TEST(ImageConversion, NamesTheOutputBesideTheSourceWithoutReplacingAnything) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  const std::string png = png_bytes(flat_image(4, 4, 3, 8, 200));
  write_bytes(dir / "a.png", png);
  ASSERT_EQ(run.convert({dir / "a.png"}, "png"), "ok");
  EXPECT_TRUE(fs::exists(dir / "a (2).png"));
  ASSERT_EQ(run.convert({dir / "a.png"}, "png"), "ok");
  EXPECT_TRUE(fs::exists(dir / "a (3).png"));
  EXPECT_EQ(read_bytes(dir / "a.png"), png);  // the source is never touched
  write_bytes(dir / "photo.JPEG.png", png);
  ASSERT_EQ(run.convert({dir / "photo.JPEG.png"}, "webp"), "ok");
  EXPECT_TRUE(fs::exists(dir / "photo.JPEG.webp"));
  // No hidden temporary is left beside the sources.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST(ImageConversion, RefusesWhatItCannotReadOrDecode) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  const std::string png = png_bytes(flat_image(2, 2, 1, 8, 9));
  write_bytes(dir / "README", png);
  write_bytes(dir / "named.jpg", png);
  write_bytes(dir / ".png", png);
  write_bytes(dir / "trailing.", png);
  write_bytes(dir / "photo.avif", png);
  write_bytes(dir / "damaged.png", png.substr(0, png.size() / 2));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"README", "conversion_image_unsupported"},
      {"missing-README", "conversion_image_read_failed"},
      {"named.jpg", "conversion_image_unsupported"},  // a PNG named .jpg: chosen by the name, fails to decode
      {".png", "conversion_image_unsupported"},
      {"trailing.", "conversion_image_unsupported"},
      {"photo.avif", "conversion_image_unsupported"},
      {"damaged.png", "conversion_image_unsupported"},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(run.convert({dir / name}, "png"), code) << name;
  for (const std::string target : {"jpeg", "PNG", "gif"})
    EXPECT_EQ(run.convert({dir / "README"}, target), "conversion_target_invalid") << target;
}

// The largest memory this process has held so far, in KiB.
std::uint64_t peak_kib() {
  const std::string status = read_bytes("/proc/self/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// A file far larger than any picture within the decoding limit (here 3 GiB, sparse, behind a real PNG
// header) is refused by its size: nothing of it is read into memory, and the run of the whole job ends
// with the code, the program alive.
TEST(ImageConversion, AFileLargerThanAnyPictureIsRefusedBeforeItIsRead) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"sparse.png", 3ULL << 30}, {"just-over.png", kMaxImageSourceBytes + 1}}) {
    write_bytes(dir / name, png_bytes(flat_image(2, 2, 1, 8, 9)));
    fs::resize_file(dir / name, bytes);
  }
  const auto before = peak_kib();
  EXPECT_EQ(run.convert({dir / "sparse.png"}, "png"), "conversion_image_unsupported");
  EXPECT_EQ(run.convert({dir / "just-over.png"}, "webp"), "conversion_image_unsupported");
  Recorder recorder;
  ASSERT_TRUE(start_file_conversion(run.f.state, Paths{dir / "sparse.png"}, "jpg", false, recorder.channel()));
  ASSERT_TRUE(wait_idle(*run.f.state.job));
  EXPECT_EQ((*run.f.state.job->lock())->last_status["code"], "conversion_image_unsupported");
  EXPECT_LT(peak_kib() - before, 64u * 1024) << "the file was read into memory";
  EXPECT_FALSE(fs::exists(dir / "sparse (2).png"));
}

TEST(ImageConversion, RefusesMoreThanAHundredMillionPixelsFromTheHeader) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  // Only the header is read for the check: a 10,001 x 10,000 grey PNG whose data is cut short.
  std::string header = png_bytes(flat_image(1, 1, 1, 8, 0));
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, 10'001);
  put32(20, 10'000);
  write_bytes(dir / "huge.png", header);
  EXPECT_EQ(run.convert({dir / "huge.png"}, "png"), "conversion_image_too_large");
  put32(16, 10'000);
  write_bytes(dir / "large.png", header);
  // Within the pixel limit it goes on to decode (and this one is damaged).
  EXPECT_EQ(run.convert({dir / "large.png"}, "png"), "conversion_image_unsupported");
  // 16-bit RGBA of 10,000 x 10,000 needs 800 MB to decode: over the allocation limit.
  header[24] = 16;
  header[25] = 6;
  write_bytes(dir / "deep.png", header);
  EXPECT_EQ(run.convert({dir / "deep.png"}, "png"), "conversion_image_unsupported");
}

TEST(ImageConversion, JpegDropsAlphaWithoutBlendingAndPngKeepsSixteenBits) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  // Transparent red beside opaque blue: the JPEG keeps the hidden red, not a white background.
  std::vector<std::uint16_t> samples;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      if (x < 8) samples.insert(samples.end(), {250, 10, 10, 0});
      else samples.insert(samples.end(), {10, 10, 250, 255});
    }
  write_bytes(dir / "clear.png", png_bytes(rgba_image(16, 16, samples)));
  ASSERT_EQ(run.convert({dir / "clear.png"}, "jpg"), "ok");
  int width = 0;
  int height = 0;
  auto pixels = decode_jpeg(read_bytes(dir / "clear.jpg"), width, height);
  ASSERT_EQ(width, 16);
  ASSERT_EQ(height, 16);
  EXPECT_GT(pixels[(4 * 16 + 2) * 3 + 0], 200);  // red where the source was transparent
  EXPECT_LT(pixels[(4 * 16 + 2) * 3 + 2], 60);
  EXPECT_GT(pixels[(4 * 16 + 13) * 3 + 2], 200);

  write_bytes(dir / "deep.png", png_bytes(flat_image(3, 3, 2, 16, 40000)));
  ASSERT_EQ(run.convert({dir / "deep.png"}, "png"), "ok");
  const std::string out = read_bytes(dir / "deep (2).png");
  std::vector<std::uint8_t> bytes(out.begin(), out.end());
  auto decoded = core::decode_png_native(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->bit_depth, 16);
  EXPECT_EQ(decoded->channels, 2);
  EXPECT_EQ(decoded->samples[0], 40000);

  // WebP is lossless and takes the 16-bit image reduced to 8 bits with its alpha.
  ASSERT_EQ(run.convert({dir / "deep.png"}, "webp"), "ok");
  const std::string webp = read_bytes(dir / "deep.webp");
  int w = 0;
  int h = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size(), &w, &h);
  ASSERT_NE(rgba, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(rgba[0], (40000u * 255 + 32767) / 65535);
  EXPECT_EQ(rgba[3], (40000u * 255 + 32767) / 65535);
  WebPFree(rgba);
}

// Every format but PNG goes through the program's shared decoders, chosen by the extension in any case: the
// program's own JPEG and WebP outputs convert back, and contents of another format than the name says fail.
TEST(ImageConversion, OtherFormatsDecodeByTheirExtensionInAnyCase) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  write_bytes(dir / "source.png", png_bytes(flat_image(6, 4, 3, 8, 120)));
  ASSERT_EQ(run.convert({dir / "source.png"}, "jpg"), "ok");
  ASSERT_EQ(run.convert({dir / "source.png"}, "webp"), "ok");
  fs::rename(dir / "source.jpg", dir / "photo.JPEG");
  fs::copy_file(dir / "source.webp", dir / "named.jpg");
  EXPECT_EQ(run.convert({dir / "photo.JPEG"}, "png"), "ok");
  EXPECT_EQ(run.convert({dir / "source.webp"}, "jpg"), "ok");
  EXPECT_EQ(run.convert({dir / "named.jpg"}, "png"), "conversion_image_unsupported");
  for (const auto& [name, width] : {std::pair{"photo.png", 6u}, std::pair{"source.jpg", 6u}}) {
    const std::string out = read_bytes(dir / name);
    std::vector<std::uint8_t> bytes(out.begin(), out.end());
    auto decoded = core::decode_image(bytes, {4096, 4096, 1u << 20});
    ASSERT_TRUE(decoded.has_value()) << name;
    EXPECT_EQ(decoded->width, width) << name;
    EXPECT_EQ(decoded->height, 4u) << name;
  }
}

TEST(ImageConversion, PublishesProgressPerFileAndStopsAtTheFirstError) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  const std::string png = png_bytes(flat_image(2, 2, 3, 8, 1));
  for (const char* name : {"one.png", "two.png", "three.png"}) write_bytes(dir / name, png);
  ASSERT_EQ(run.convert({dir / "one.png", dir / "two.png", dir / "three.png"}, "jpg"), "ok");
  auto messages = run.recorder.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_DOUBLE_EQ(messages[0]["progress"].get<double>(), 1.0 / 3);
  EXPECT_DOUBLE_EQ(messages[1]["progress"].get<double>(), 2.0 / 3);
  EXPECT_EQ(messages[2]["progress"], 1.0);
  EXPECT_EQ(messages[3], (json{{"kind", "complete"}, {"progress", 1}, {"files", messages[2]["files"]}}));
  EXPECT_EQ(messages[0]["files"][0],
            (json{{"source", (dir / "one.png").string()}, {"state", "done"}, {"progress", 1},
                  {"outputs", json::array({(dir / "one.jpg").string()})}, {"errorCode", nullptr}}));
  // The text is compact with its members in alphabetical order.
  EXPECT_EQ(run.recorder.texts()[3].substr(0, 17), "{\"files\":[{\"error");

  ImageRun second;
  const fs::path d2 = second.f.dir.path();
  write_bytes(d2 / "one.png", png);
  write_bytes(d2 / "two.png", "damaged");
  write_bytes(d2 / "three.png", png);
  const Paths three{d2 / "one.png", d2 / "two.png", d2 / "three.png"};
  auto claim = claim_conversion_job(*second.f.state.job);
  ASSERT_TRUE(claim.has_value());
  run_conversion_job(second.f.state, three, "jpg", false, second.recorder.channel(), claim->cancel);
  auto last = (*second.f.state.job->lock())->last_status;
  EXPECT_EQ(last["kind"], "error");
  EXPECT_EQ(last["code"], "conversion_image_unsupported");
  ASSERT_EQ(last["files"].size(), 1u);
  EXPECT_TRUE(fs::exists(d2 / "one.jpg"));
  EXPECT_FALSE(fs::exists(d2 / "three.jpg"));
  EXPECT_FALSE(is_conversion_busy(*second.f.state.job));
  EXPECT_EQ(second.recorder.kinds(), (std::vector<std::string>{"starting", "progress", "error"}));
}

TEST(ImageConversion, ACancelDuringTheSecondFileLetsItFinish) {
  ImageRun run;
  const fs::path dir = run.f.dir.path();
  const std::string png = png_bytes(flat_image(2, 2, 3, 8, 1));
  for (const char* name : {"one.png", "two.png", "three.png"}) write_bytes(dir / name, png);
  EXPECT_EQ(run.convert({dir / "one.png", dir / "two.png", dir / "three.png"}, "png", true), "conversion_cancelled");
  EXPECT_TRUE(fs::exists(dir / "two (2).png"));
  EXPECT_FALSE(fs::exists(dir / "three (2).png"));
}

TEST(ImageConversion, AnOutputThatCannotTakeItsNameIsRemoved) {
  // CI runs as root, which writes anywhere: a folder that is gone stands in for one it may not write.
  test_support::TempDir dir;
  const fs::path temporary = dir.path() / ".partial";
  write_bytes(temporary, "encoded");
  auto moved = move_to_free_name(temporary, dir.path() / "gone" / "a.png", "jpg");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "conversion_output_unwritable");
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace tavolet::conversion
