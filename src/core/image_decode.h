// Image files from outside (site icons, the service's notice and contact images): the format recognised by
// the leading bytes alone, the size read from the header and checked against the caller's limits before
// any pixel is allocated, the decode into the image's own channels and depth, and the area-average
// resampling into a box. One decoder set for every caller.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "core/error.h"
#include "core/png.h"

namespace tavolet::core {

enum class ImageFormat { png, ico, bmp, jpeg, gif, webp, tiff, pnm, farbfeld, dds, hdr, exr, unknown };

// By the signature alone; a body's declared type and an address's extension say nothing.
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes);

struct ImageLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  // The decoded pixels (width x height x channels x bytes a sample) may take at most this much.
  std::uint64_t max_decoded_bytes = 0;
};

// "image_invalid" for an unrecognised format, a header or raster the decoder refuses, or a size beyond the
// limits (decided from the header, before decoding); "image_floating_point" for Radiance HDR and OpenEXR
// within the limits, whose samples no PNG can hold. A decoder may throw (an allocation failure): callers
// that must answer for that catch it themselves.
Result<PngImage> decode_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits);

// The size of width x height scaled by the smaller of box / width and box / height (small images grow),
// each side rounded half away from zero and at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_into_box(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t box);

// Each output pixel is the rounded mean of the source pixels under its footprint (alpha averaged like
// colour); where a footprint holds no whole column or row (enlargement) the two neighbours are blended.
// The channels and depth stay the source's.
PngImage resample_area(const PngImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace tavolet::core
