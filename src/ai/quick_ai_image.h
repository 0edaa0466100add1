// The one screenshot staged for the next quick AI question: its checks, storing it, the capture's request to
// send it at once, and its small preview (made once per staged image, kept only for the image it came from).
#pragma once

#include <cstdint>
#include <span>

#include "ai/quick_ai_state.h"

namespace tavolet::ai {

inline constexpr std::size_t kMaxStagedImageBytes = 16'777'216;
inline constexpr std::uint64_t kMaxStagedImagePixels = 16'000'000;
inline constexpr std::uint32_t kPreviewWidth = 320;
inline constexpr std::uint32_t kPreviewHeight = 180;

struct ValidatedImage {
  PngBytes png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Size, signature and IHDR, pixel count, then a full decode within the maximums. Blocking.
core::Result<ValidatedImage> validate_quick_ai_image(PngBytes png, std::uint32_t max_width,
                                                     std::uint32_t max_height);

core::Status store_staged_image(QuickAiState& state, PngBytes png);
core::Status request_capture_send(QuickAiState& state);

// The preview's size: the image scaled to fit 320 x 180 (small images are enlarged), at least 1 x 1.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height);
// Decodes, scales with an area-averaging filter and encodes. Blocking.
core::Result<PngBytes> make_attachment_preview(std::span<const std::uint8_t> png);

// The cached preview, or one made now and kept when the image did not change meanwhile
// ("quick_ai_image_changed" otherwise).
core::Result<PngBytes> quick_ai_attachment_preview(QuickAiState& state);

}  // namespace tavolet::ai
