// Files dropped on the pet: the desktop hands their paths to the native side (a page cannot read a dropped
// file's path), which passes them on to the pet page alone. The page decides what a drop means (an audio
// file to import); nothing is done with the files here.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::surfaces {

// Sent to the window labelled "pet" only: {"paths": [absolute paths as text]}.
inline constexpr std::string_view kPetFilesDroppedEvent = "pet-files-dropped";

// A drop reported by the web view host: only the pet's counts. Bytes of a path that are not UTF-8 become
// U+FFFD, so that such a path still counts as a dropped file but names none the pet could import.
void hand_dropped_files_to_pet(shell::AppContext& app, std::string_view label,
                               const std::vector<std::filesystem::path>& paths);

}  // namespace tavolet::surfaces
