/*
 * Passes the paths of files dropped on the pet window to the pet page as one event, in the order
 * they came. Each path is first made valid UTF-8 text.
 */
#include "surfaces/pet_file_drops.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"

namespace tavolet::surfaces {
namespace {

// A default dump throws on broken UTF-8, so the replacing handler has to run before the path joins
// the payload.
std::string as_text(const std::filesystem::path& path) {
  // The JSON writer's replacement of broken UTF-8, read back as the text it wrote.
  return nlohmann::json::parse(
             nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

}  // namespace

void hand_dropped_files_to_pet(shell::AppContext& app, std::string_view label,
                               const std::vector<std::filesystem::path>& paths) {
  // A drop on another window, or one without paths, sends no event.
  if (label != platform::kPetLabel || paths.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& path : paths) list.push_back(as_text(path));
  core::log::info("pet_surface").kv("target", "pet").kv("action", "file_drop").kv("count", paths.size());
  app.events().emit_to(platform::kPetLabel, kPetFilesDroppedEvent,
                       nlohmann::json{{"paths", std::move(list)}});
}

}  // namespace tavolet::surfaces
