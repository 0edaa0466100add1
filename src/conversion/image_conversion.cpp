/*
 * Converts pictures one after another to PNG, JPEG or WebP files placed beside their sources.
 * convert_images drives the run: a file is read whole under a size bound, decoded by the format
 * its extension names, encoded in memory, written to a temporary file and renamed to a free name.
 * PNG has its own path with a header check before decoding; the other formats go through
 * decode_shared. Errors travel as core::Result codes, and the first one ends the run with earlier
 * outputs left in place. Nothing is written to the folder until a picture has been decoded and
 * encoded.
 */
#include "conversion/image_conversion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <webp/encode.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/image_decode.h"
#include "core/uuid.h"

namespace tavolet::conversion {

using core::fail;
using nlohmann::json;

namespace {

constexpr std::size_t kReadBuffer = 8192;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text after the last "." of the name; nothing for a name without one, with only a leading one, with
// nothing after it, or "..".
std::optional<std::string> usable_extension(const std::filesystem::path& source) {
  const std::string name = source.filename().native();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  // "a.PNG" gives "png" and "pack.tar.gz" gives "gz", while ".png" (dot at 0) and "photo." (dot
  // last) have already returned nothing.
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

enum class SourceFormat { png, jpeg, gif, webp, tiff, tga, dds, bmp, ico, hdr, exr, pnm, farbfeld, none };

// Expects a lowercased extension, as usable_extension returns it, since rows are compared byte for
// byte. A row does not mean that the format converts: "tga", "hdr" and "exr" have values of their
// own, which decode_shared then refuses.
SourceFormat format_of(std::string_view extension) {
  struct Row {
    std::string_view extension;
    SourceFormat format;
  };
  static constexpr std::array<Row, 23> kTable{{{"png", SourceFormat::png},   {"apng", SourceFormat::png},
                                               {"jpg", SourceFormat::jpeg},  {"jpeg", SourceFormat::jpeg},
                                               {"jfif", SourceFormat::jpeg}, {"gif", SourceFormat::gif},
                                               {"webp", SourceFormat::webp}, {"tif", SourceFormat::tiff},
                                               {"tiff", SourceFormat::tiff}, {"tga", SourceFormat::tga},
                                               {"dds", SourceFormat::dds},   {"bmp", SourceFormat::bmp},
                                               {"ico", SourceFormat::ico},   {"hdr", SourceFormat::hdr},
                                               {"exr", SourceFormat::exr},   {"pbm", SourceFormat::pnm},
                                               {"pam", SourceFormat::pnm},   {"ppm", SourceFormat::pnm},
                                               {"pgm", SourceFormat::pnm},   {"pnm", SourceFormat::pnm},
                                               {"ff", SourceFormat::farbfeld}, {"avif", SourceFormat::none},
                                               {"qoi", SourceFormat::none}}};
  for (const auto& row : kTable)
    if (row.extension == extension) return row.format;
  return SourceFormat::none;
}

// Big-endian, as PNG stores its numbers: the bytes 00 00 04 00 give 1024. The four reads are
// unchecked, so the caller must have tested the length.
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

// What the header says the decoded image needs, before anything is decoded.
struct HeaderSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t decoded_bytes = 0;
};

// IHDR has to be the first chunk: 8 signature bytes, 4 of chunk length, the type at 12, width at
// 16, height at 20, depth at 24 and colour type at 25. The 29 bytes asked for reach the end of the
// chunk's 13 data bytes, so the reads below stay inside the span.
std::optional<HeaderSize> png_header_size(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 29 || std::memcmp(bytes.data(), kSignature, 8) != 0 || std::memcmp(&bytes[12], "IHDR", 4) != 0)
    return std::nullopt;
  HeaderSize size;
  size.width = be32(bytes, 16);
  size.height = be32(bytes, 20);
  const int depth = bytes[24];
  const int colour = bytes[25];
  // Colour type 0 is grey, 4 grey with alpha and 6 RGBA; the others, RGB and palette, count as
  // three channels.
  const std::uint64_t channels = colour == 0 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 3;
  // A 16-bit RGBA picture of 1000 by 1000 needs 1000 * 1000 * 4 * 2 = 8,000,000 bytes. Depths
  // below 8 count as a whole byte per sample.
  size.decoded_bytes = size.width * size.height * channels * (depth == 16 ? 2 : 1);
  return size;
}

// 16-bit and floating-point samples to 8 bits; the channels stay.
core::PngImage to_8_bit(const ConversionImage& source) {
  core::PngImage out = source.image;
  out.bit_depth = 8;
  // Adding half the divisor rounds to the nearest value: 65535 gives 255, 32768 gives 128, 128
  // gives 0 and 129 gives 1. The samples stay in 16-bit slots but now hold 0 to 255, which
  // interleave_rgb relies on when it narrows them to bytes.
  if (source.image.bit_depth == 16)
    for (auto& sample : out.samples) sample = static_cast<std::uint16_t>((sample * 255u + 32767u) / 65535u);
  return out;
}

// Grey and grey-with-alpha widened to RGB and RGBA, alpha dropped or kept.
std::vector<std::uint8_t> interleave_rgb(const core::PngImage& image, bool keep_alpha) {
  const int channels = image.channels;
  // The channel count alone tells the layout: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA, with alpha
  // last. Dropped alpha is not blended with a background, so a transparent pixel shows its stored
  // colour.
  const bool has_alpha = channels == 2 || channels == 4;
  const std::size_t out_channels = keep_alpha && has_alpha ? 4 : 3;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> out(pixels * out_channels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint16_t* in = &image.samples[i * static_cast<std::size_t>(channels)];
    std::uint8_t* to = &out[i * out_channels];
    if (channels <= 2) {
      to[0] = to[1] = to[2] = static_cast<std::uint8_t>(in[0]);
    } else {
      to[0] = static_cast<std::uint8_t>(in[0]);
      to[1] = static_cast<std::uint8_t>(in[1]);
      to[2] = static_cast<std::uint8_t>(in[2]);
    }
    if (out_channels == 4) to[3] = static_cast<std::uint8_t>(in[channels - 1]);
  }
  return out;
}

// libjpeg knows only the manager, which must stay the first member because jpeg_fail casts its
// address back to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// error_exit must not return, and libjpeg's default one ends the process; this one jumps back to
// the setjmp in encode_jpeg instead.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

core::Result<std::vector<std::uint8_t>> encode_jpeg(const core::PngImage& image8) {
  // Built before setjmp, so that no jump crosses the construction of an object with a destructor.
  const std::vector<std::uint8_t> rgb = interleave_rgb(image8, false);
  jpeg_compress_struct info{};
  JpegError error{};
  // jpeg_std_error fills in the default handlers, so error_exit is replaced after it. Both steps
  // precede jpeg_create_compress, which can already report an error.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return fail("conversion_image_write_failed");
  }
  jpeg_create_compress(&info);
  // Given a null buffer, libjpeg allocates the output with malloc and grows it as needed, which is
  // why std::free releases it.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image8.width;
  info.image_height = image8.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs in_color_space already set, and resets quality and sampling, so those two are set only
  // after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 75, TRUE);
  // Every component at full resolution: no chroma subsampling.
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{image8.width} * 3;
  while (info.next_scanline < info.image_height) {
    // libjpeg only reads the row, though its type is not const; the write call advances
    // next_scanline, which ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[info.next_scanline * stride]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Owned from here (no jump can follow): a copy the machine has no memory for still frees libjpeg's buffer.
  const std::unique_ptr<unsigned char, decltype(&std::free)> encoded(buffer, &std::free);
  return std::vector<std::uint8_t>(encoded.get(), encoded.get() + size);
}

core::Result<std::vector<std::uint8_t>> encode_webp(const core::PngImage& image8) {
  // Must agree with has_alpha in interleave_rgb, which decides between 4 and 3 bytes per pixel;
  // otherwise the stride passed below would not match the data.
  const bool alpha = image8.channels == 2 || image8.channels == 4;
  const std::vector<std::uint8_t> pixels = interleave_rgb(image8, true);
  std::uint8_t* output = nullptr;
  const int width = static_cast<int>(image8.width);
  const int height = static_cast<int>(image8.height);
  const std::size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output)
                                 : WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &output);
  const std::unique_ptr<std::uint8_t, decltype(&WebPFree)> encoded(output, &WebPFree);
  // The encoder signals failure with size 0, for example for a side above WebP's limit of 16383
  // pixels.
  if (size == 0 || !output) return fail("conversion_image_write_failed");
  return std::vector<std::uint8_t>(encoded.get(), encoded.get() + size);
}

// Reads the whole source through the small buffer into one allocation of its size. A file larger than
// any image within the decoding limit could be (even stored without compression) is refused before a byte
// is read, and one that grows while it is read stops at that bound.
core::Result<std::vector<std::uint8_t>> read_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("conversion_image_read_failed");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImageSourceBytes) {
    ::close(fd);
    return fail("conversion_image_unsupported");
  }
  std::vector<std::uint8_t> bytes;
  try {
    // The reported size only sets the first allocation. The loop below reads until read returns 0,
    // so a file that changed length meanwhile is taken as it is found, up to the bound.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return fail("conversion_image_unsupported");
  }
  std::array<std::uint8_t, kReadBuffer> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // n < 0 is tested first, as a negative n cast to size_t would be huge. The sum is checked
    // before the insert, so bytes stays within the bound.
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxImageSourceBytes) {
      ::close(fd);
      // A folder opens but does not read; other files that fail to read are damaged for the decoder.
      return fail("conversion_image_unsupported");
    }
    if (n == 0) break;
    try {
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return fail("conversion_image_unsupported");
    }
  }
  ::close(fd);
  return bytes;
}

// A hidden file beside the source that nobody else names: the output is written here in full before it
// takes its name, so a run ended mid-write never leaves a truncated picture under a real name.
core::Result<std::filesystem::path> write_temporary(const std::filesystem::path& folder,
                                                   std::span<const std::uint8_t> bytes) {
  const std::string unique = TRY_OR(core::uuid_v4(), "conversion_output_unwritable");
  const auto temporary = folder / (".tavolet-convert-" + unique + ".partial");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("conversion_output_unwritable");
  std::size_t done = 0;
  bool failed = false;
  // write may take less than it is offered: if it accepts 4096 of 10000 bytes, the next pass goes
  // on at 4096 with the remaining 5904.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) failed = true;
  if (failed) {
    ::unlink(temporary.c_str());
    return fail("conversion_image_write_failed");
  }
  return temporary;
}

// The program's one decoder set serves every other format. The format is the extension's: contents of another
// format (a PNG named .jpg) are refused, as are TGA (no decoder here) and Radiance HDR and OpenEXR, whose
// floating-point samples the shared decoders do not keep.
core::Result<ConversionImage> decode_shared(SourceFormat format, std::span<const std::uint8_t> bytes) {
  core::ImageFormat expected = core::ImageFormat::unknown;
  switch (format) {
    case SourceFormat::jpeg: expected = core::ImageFormat::jpeg; break;
    case SourceFormat::gif: expected = core::ImageFormat::gif; break;
    case SourceFormat::webp: expected = core::ImageFormat::webp; break;
    case SourceFormat::tiff: expected = core::ImageFormat::tiff; break;
    case SourceFormat::dds: expected = core::ImageFormat::dds; break;
    case SourceFormat::bmp: expected = core::ImageFormat::bmp; break;
    case SourceFormat::ico: expected = core::ImageFormat::ico; break;
    case SourceFormat::pnm: expected = core::ImageFormat::pnm; break;
    case SourceFormat::farbfeld: expected = core::ImageFormat::farbfeld; break;
    default: return fail("conversion_image_unsupported");
  }
  if (core::sniff_image_format(bytes) != expected) return fail("conversion_image_unsupported");
  core::ImageLimits limits;
  // The sides are left open up to the largest signed 32-bit value, so a long thin picture is not
  // refused for its shape; the decoded size is what limits it.
  limits.max_width = 0x7FFFFFFF;
  limits.max_height = 0x7FFFFFFF;
  limits.max_decoded_bytes = kDecodeAllocationLimit;
  core::Result<core::PngImage> image = fail("conversion_image_unsupported");
  try {
    image = core::decode_image(bytes, limits);
  } catch (const std::exception&) {
    return fail("conversion_image_unsupported");  // an allocation beyond what the machine gives
  }
  if (!image) return fail("conversion_image_unsupported");
  // Here the pixel count is checked only after decoding, so the allocation limit above bounds the
  // decoder's work. Widening to 64 bits matters: 65536 * 65536 would wrap to 0 in 32 bits.
  if (std::uint64_t{image->width} * image->height > kMaxConvertedPixels) return fail("conversion_image_too_large");
  return ConversionImage{std::move(*image), false};
}

}  // namespace

core::Result<ConversionImage> decode_conversion_input(const std::filesystem::path& source,
                                                      std::span<const std::uint8_t> bytes) {
  auto extension = usable_extension(source);
  if (!extension) return fail("conversion_image_unsupported");
  switch (format_of(*extension)) {
    case SourceFormat::png: {
      auto header = png_header_size(bytes);
      if (!header) return fail("conversion_image_unsupported");
      // Pixels are tested before bytes, so a picture over both limits is reported as too large and
      // not as unsupported. Both tests come before the decoder runs.
      if (header->width * header->height > kMaxConvertedPixels) return fail("conversion_image_too_large");
      if (header->decoded_bytes > kDecodeAllocationLimit) return fail("conversion_image_unsupported");
      core::PngBounds bounds;
      bounds.max_width = 0x7FFFFFFF;
      bounds.max_height = 0x7FFFFFFF;
      bounds.max_pixels = kMaxConvertedPixels;
      auto image = TRY_OR(core::decode_png_native(bytes, bounds), "conversion_image_unsupported");
      return ConversionImage{std::move(image), false};
    }
    case SourceFormat::none:
      return fail("conversion_image_unsupported");
    default:
      return decode_shared(format_of(*extension), bytes);
  }
}

// PNG is given the samples at their decoded depth, while JPEG and WebP first go through to_8_bit.
// An unknown target fails here as well, for callers other than convert_images, which tests it up
// front.
core::Result<std::vector<std::uint8_t>> encode_conversion_output(const ConversionImage& image,
                                                                 std::string_view target) {
  if (target == "png") {
    if (image.floating_point) return fail("conversion_image_write_failed");
    return TRY_OR(core::encode_png(image.image), "conversion_image_write_failed");
  }
  if (target == "jpg") return encode_jpeg(to_8_bit(image));
  if (target == "webp") return encode_webp(to_8_bit(image));
  return fail("conversion_target_invalid");
}

core::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& temporary,
                                                      const std::filesystem::path& source,
                                                      std::string_view target) {
  auto claimed = claim_free_name(source.parent_path(), path_text(source.stem()), std::string(target),
                                 [&](const std::filesystem::path& candidate) {
                                   // RENAME_NOREPLACE makes the test and the rename one step: if
                                   // another program takes the candidate name first, the call
                                   // fails with EEXIST instead of replacing that file.
                                   // claim_free_name gets 0 or the errno.
                                   return ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(),
                                                      RENAME_NOREPLACE) == 0
                                              ? 0
                                              : errno;
                                 });
  // After a successful rename the temporary name is gone, so only a failure leaves something to
  // remove.
  if (!claimed) ::unlink(temporary.c_str());
  return claimed;
}

namespace {

// One file's conversion, from its bytes to the finished output beside it.
core::Result<std::filesystem::path> convert_image_file(const std::filesystem::path& source,
                                                       const std::string& target) {
  auto bytes = TRY(read_source(source));
  auto image = TRY(decode_conversion_input(source, bytes));
  bytes = {};
  auto encoded = TRY(encode_conversion_output(image, target));
  image = {};
  const auto temporary = TRY(write_temporary(source.parent_path(), encoded));
  return move_to_free_name(temporary, source, target);
}

}  // namespace

core::Status convert_images(const Paths& paths, const std::string& target, JobRecord& job,
                            const shell::ProgressChannel& channel, const CancelFlag& cancel) {
  if (target != "png" && target != "jpg" && target != "webp") return fail("conversion_target_invalid");
  json entries = json::array();
  const std::size_t n = paths.size();
  for (std::size_t k = 0; k < n; ++k) {
    // Looked at between files only: a picture already begun is finished, and outputs made before
    // the cancel stay.
    if (cancel->load()) return fail("conversion_cancelled");
    const auto& source = paths[k];
    core::Result<std::filesystem::path> converted = fail("conversion_image_unsupported");
    try {
      converted = convert_image_file(source, target);
    } catch (const std::bad_alloc&) {
      // Memory the machine could not give for one picture ends that picture's conversion, not the program.
      converted = fail("conversion_image_unsupported");
    }
    // A failed picture returns from here: it gets no entry, later files are not tried and no
    // "complete" status is sent.
    const auto output = TRY(std::move(converted));
    entries.push_back(json{{"source", path_text(source)},
                           {"state", "done"},
                           {"progress", 1},
                           {"outputs", json::array({path_text(output)})},
                           {"errorCode", nullptr}});
    // The status carries the entries of all files finished so far, not just the newest. With 4
    // files, the second one reports 2 / 4 = 0.5.
    publish_conversion_status(job, channel,
                              json{{"kind", "progress"},
                                   {"progress", static_cast<double>(k + 1) / static_cast<double>(n)},
                                   {"files", entries}});
  }
  // Also sent for an empty list of paths, then with no file entries.
  publish_conversion_status(job, channel, json{{"kind", "complete"}, {"progress", 1}, {"files", entries}});
  return core::ok();
}

}  // namespace tavolet::conversion
