// The front end compiled into the program: each file of the built pages, Brotli-compressed, found by its path
// on the application's own origin ("/index.html", "/assets/index-XXXX.js").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::platform::desktop {

struct EmbeddedFile {
  std::string_view path;          // absolute path on the origin
  std::string_view content_type;
  std::span<const unsigned char> compressed;
  std::size_t size;               // bytes after decompression
};

// The generated table of the built front end.
std::span<const EmbeddedFile> embedded_web_files();

struct Asset {
  std::string content_type;
  std::vector<unsigned char> bytes;
};

// The file for a request path (query and fragment ignored, "/" means "/index.html"), decompressed; nullopt
// when the table has no such file or its data does not decompress to the recorded size.
std::optional<Asset> load_asset(std::span<const EmbeddedFile> files, std::string_view request_path);

}  // namespace tavolet::platform::desktop
