/*
 * Finds a request path in the table by exact, case-sensitive comparison and decompresses the entry
 * in one call.
 */
#include "platform/linux/gtk/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tavolet::platform::desktop {

std::optional<Asset> load_asset(std::span<const EmbeddedFile> files, std::string_view request_path) {
  // Without a query or fragment, npos keeps the whole path; "/a.js?v=1#top" becomes "/a.js".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& file) { return file.path == path; });
  if (it == files.end()) return std::nullopt;
  Asset asset{std::string(it->content_type), std::vector<unsigned char>(it->size)};
  // Goes in as the buffer's capacity and comes back as the bytes written, which exposes short
  // data.
  std::size_t decoded = asset.bytes.size();
  if (BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &decoded, asset.bytes.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != it->size) {
    return std::nullopt;
  }
  return asset;
}

}  // namespace tavolet::platform::desktop
