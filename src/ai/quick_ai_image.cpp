/*
 * Screens a PNG by its header before decoding it in full, stages one image in the shared
 * QuickAiState, and builds a small preview of it on demand. Staging swaps the image, drops the
 * cached preview and raises attachment_generation under both locks. The preview is made from a
 * copy with no lock held, so the generation is compared again before the result is cached. Where
 * both locks are held, staged_png is taken before staged_preview; the opposite order on another
 * thread could deadlock.
 */
#include "ai/quick_ai_image.h"

#include <cmath>
#include <vector>

#include "core/png.h"

namespace tavolet::ai {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kMaxSide = 32767;
constexpr std::uint64_t kMaxDecodedPixels = 100'000'000;

// Most significant byte first, as PNG stores integers: 00 00 01 40 gives 320. There is no bounds
// check, so has_png_header must have passed before.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The 24 bytes are the signature (8), the first chunk's length (4) and type (4), then width and
// height, so success also means that offsets 16 to 23 can be read.
bool has_png_header(std::span<const std::uint8_t> png) {
  if (png.size() < 24) return false;
  for (int i = 0; i < 8; ++i)
    if (png[i] != kPngSignature[i]) return false;
  return png[12] == 'I' && png[13] == 'H' && png[14] == 'D' && png[15] == 'R';
}

// The capture pages' PNG check: header, sides of 1 to 32767 within the caller's maximums, at most 100
// million pixels, and a complete decode.
core::Result<core::RgbaImage> decode_checked_png(std::span<const std::uint8_t> png, std::uint32_t max_width,
                                                 std::uint32_t max_height) {
  if (!has_png_header(png)) return core::fail("invalid_export_png");
  const auto width = read_be32(png.data() + 16);
  const auto height = read_be32(png.data() + 20);
  // The sides alone are not enough: 20000 x 6000 passes the side limit but has 120 million pixels.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      std::uint64_t{width} * height > kMaxDecodedPixels || width > max_width || height > max_height)
    return core::fail("invalid_export_dimensions");
  return TRY_OR(core::decode_png_rgba(png, {max_width, max_height, kMaxDecodedPixels}), "invalid_export_png");
}

// For each target index along one axis, the source indices it covers with their share of the target pixel.
struct Tap {
  std::uint32_t source;
  double weight;
};
// Going from 3 to 2, scale is 1.5: target 0 takes source 0 with weight 0.667 and source 1 with
// 0.333, target 1 takes source 1 with 0.333 and source 2 with 0.667. Each target's weights add up
// to 1 apart from rounding, which keeps brightness unchanged.
std::vector<std::vector<Tap>> box_taps(std::uint32_t source_size, std::uint32_t target_size) {
  std::vector<std::vector<Tap>> taps(target_size);
  const double scale = static_cast<double>(source_size) / target_size;
  for (std::uint32_t t = 0; t < target_size; ++t) {
    const double begin = t * scale;
    const double end = (t + 1) * scale;
    auto first = static_cast<std::uint32_t>(std::floor(begin));
    // The source_size bound matters when rounding puts end slightly past the last source index.
    for (std::uint32_t s = first; s < source_size && s < end; ++s) {
      const double covered = std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s));
      if (covered > 0) taps[t].push_back({s, covered / scale});
    }
  }
  return taps;
}

core::RgbaImage box_resize(const core::RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  const auto columns = box_taps(source.width, width);
  const auto rows = box_taps(source.height, height);
  // Horizontal pass into floating rows, then the vertical pass.
  std::vector<double> horizontal(std::size_t{width} * source.height * 4, 0.0);
  for (std::uint32_t y = 0; y < source.height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (const auto& tap : columns[x])
        for (int c = 0; c < 4; ++c)
          horizontal[(std::size_t{y} * width + x) * 4 + c] +=
              tap.weight * source.pixels[(std::size_t{y} * source.width + tap.source) * 4 + c];
  core::RgbaImage target{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (const auto& tap : rows[y])
          sum += tap.weight * horizontal[(std::size_t{tap.source} * width + x) * 4 + c];
        // Rounding happens once, here, because the horizontal pass keeps doubles.
        target.pixels[(std::size_t{y} * width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
  return target;
}

}  // namespace

core::Result<ValidatedImage> validate_quick_ai_image(PngBytes png, std::uint32_t max_width,
                                                     std::uint32_t max_height) {
  if (png.size() > kMaxStagedImageBytes) return core::fail("quick_ai_image_too_large");
  if (!has_png_header(png)) return core::fail("invalid_export_png");
  // Refuses before the costly decode: 5000 x 4000 is 20 million pixels, too many here though
  // decode_checked_png would allow it. A zero side gives 0 and is left to that function.
  if (std::uint64_t{read_be32(png.data() + 16)} * read_be32(png.data() + 20) > kMaxStagedImagePixels)
    return core::fail("quick_ai_image_too_many_pixels");
  auto decoded = TRY(decode_checked_png(png, max_width, max_height));
  return ValidatedImage{std::move(png), decoded.width, decoded.height};
}

// Does not validate the bytes. Both locks are held to the end, so no reader sees the new image
// with the old preview, and a send requested for the previous image is withdrawn.
core::Status store_staged_image(QuickAiState& state, PngBytes png) {
  auto image = TRY(state.staged_png.lock());
  auto preview = TRY(state.staged_preview.lock());
  *image = std::move(png);
  preview->reset();
  state.capture_send_requested.store(false);
  state.attachment_generation.fetch_add(1);
  return core::ok();
}

// Must follow store_staged_image, which clears the flag. Holding the image lock keeps the image
// from changing between the check and the store.
core::Status request_capture_send(QuickAiState& state) {
  auto image = TRY(state.staged_png.lock());
  if (!image->has_value()) return core::fail("quick_ai_image_missing");
  state.capture_send_requested.store(true);
  return core::ok();
}

// Both sides must be nonzero. 3000 x 100 has ratio 0.1067 and becomes 320 x 11; 10000 x 10 would
// round to a height of 0 and gets 1.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height) {
  const double ratio =
      std::min(static_cast<double>(kPreviewWidth) / width, static_cast<double>(kPreviewHeight) / height);
  const auto scaled = [ratio](std::uint32_t side) {
    return static_cast<std::uint32_t>(std::max<long long>(std::llround(side * ratio), 1));
  };
  return {scaled(width), scaled(height)};
}

core::Result<PngBytes> make_attachment_preview(std::span<const std::uint8_t> png) {
  auto decoded = core::decode_png_rgba(png, {kMaxSide, kMaxSide, kMaxStagedImagePixels});
  if (!decoded || decoded->width == 0 || decoded->height == 0) return core::fail("invalid_export_png");
  const auto [width, height] = preview_size(decoded->width, decoded->height);
  return TRY_OR(core::encode_rgba_png(box_resize(*decoded, width, height)), "quick_ai_preview_failed");
}

core::Result<PngBytes> quick_ai_attachment_preview(QuickAiState& state) {
  {
    auto image = TRY(state.staged_png.lock());
    if (image->has_value()) {
      auto preview = TRY(state.staged_preview.lock());
      if (preview->has_value()) return **preview;
    }
  }
  PngBytes snapshot;
  std::uint64_t generation = 0;
  {
    auto image = TRY(state.staged_png.lock());
    if (!image->has_value()) return core::fail("quick_ai_image_missing");
    snapshot = **image;
    // Read under the same lock as the copy, so the number belongs to exactly these bytes.
    generation = state.attachment_generation.load();
  }
  auto preview = TRY(make_attachment_preview(snapshot));
  auto image = TRY(state.staged_png.lock());
  // A replacement during the encoding shows as a different generation, a removal as an empty slot;
  // either way the finished preview is discarded.
  if (!image->has_value() || state.attachment_generation.load() != generation)
    return core::fail("quick_ai_image_changed");
  auto cached = TRY(state.staged_preview.lock());
  *cached = preview;
  return preview;
}

}  // namespace tavolet::ai
