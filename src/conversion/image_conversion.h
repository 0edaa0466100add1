// Images converted to PNG, JPEG or WebP inside the program, each written as a new file beside its source.
#pragma once

#include <filesystem>
#include <string>

#include "conversion/conversion_state.h"
#include "core/error.h"
#include "core/png.h"

namespace tavolet::conversion {

inline constexpr std::uint64_t kDecodeAllocationLimit = 268'435'456ULL;
inline constexpr std::uint64_t kMaxConvertedPixels = 100'000'000ULL;
// The largest source file read: twice the decoding limit, beyond what any image within that limit takes
// even stored without compression (or LZW at its worst), so a larger file is refused before it is read.
inline constexpr std::uint64_t kMaxImageSourceBytes = 2 * kDecodeAllocationLimit;

// A decoded image: 1 to 4 channels (grey, grey and alpha, RGB, RGBA) of 8 or 16 bits, or of floating-point
// samples (kept as 32-bit floats; none of the decoders here produce them yet).
struct ConversionImage {
  core::PngImage image;
  bool floating_point = false;
};

// The one seam to the program's image decoders: picks the decoder by the file name's extension (ASCII
// lower case) and decodes the first image of the bytes. Answers "conversion_image_unsupported" for a name
// without a usable extension, an extension without a decoder, damaged contents or more than the allocation
// limit needed for the decoded image.
core::Result<ConversionImage> decode_conversion_input(const std::filesystem::path& source,
                                                      std::span<const std::uint8_t> bytes);

// Encodes the image for the target ("png", "jpg", "webp"); "conversion_image_write_failed" when the target
// cannot store it.
core::Result<std::vector<std::uint8_t>> encode_conversion_output(const ConversionImage& image,
                                                                 std::string_view target);

// The first free name beside the source ("photo.png", "photo (2).png" ... up to 10000), claimed by moving the
// finished temporary there without replacing anything: answers the name taken, or
// "conversion_output_unwritable".
core::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& temporary,
                                                      const std::filesystem::path& source,
                                                      std::string_view target);

core::Status convert_images(const Paths& paths, const std::string& target, JobRecord& job,
                            const shell::ProgressChannel& channel, const CancelFlag& cancel);

}  // namespace tavolet::conversion
