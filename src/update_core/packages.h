// Staging a package: verify its downloaded parts, join them into one ZIP archive and extract exactly the
// listed files, each checked against its manifest entry.
#pragma once

#include <filesystem>
#include <vector>

#include "update_core/lib.h"

namespace tavolet::update_core {

inline constexpr std::string_view kJoinedArchiveName = "joined.zip";

Status stage_package(const Package& package, const std::vector<FileEntry>& layer_files,
                     const std::filesystem::path& parts_folder, const std::filesystem::path& content_folder,
                     core::FileOps& fs = core::real_file_ops());

}  // namespace tavolet::update_core
