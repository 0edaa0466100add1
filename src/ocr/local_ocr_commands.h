// The workbench's commands on the local OCR models (status, install, remove), the stored pause flag of
// the automatic preparation, and the start-up preparation's OCR part.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/error.h"
#include "ocr/local_ocr_state.h"

namespace tavolet::settings {
struct SettingsState;
}
namespace tavolet::shell {
class AppContext;
}

namespace tavolet::ocr {

// {"phase", "installed", "modelId", "downloadBytes", "downloadedBytes", "diskBytes", "autoPreparePaused",
// "failureReason"} in this order.
nlohmann::ordered_json local_ocr_status_view(const LocalOcrStatus& status);

core::Result<nlohmann::json> get_local_ocr_status(LocalOcrState& state);
core::Result<nlohmann::json> install_local_ocr_models(LocalOcrState& state,
                                                      settings::SettingsState& settings);
core::Result<nlohmann::json> remove_local_ocr_models(LocalOcrState& state, settings::SettingsState& settings);

// The singleton row of "local_ocr_preference"; "local_ocr_preference_write_failed" when it cannot be stored.
core::Status write_local_ocr_paused(settings::SettingsState& settings, bool paused);
// The stored flag (false without a row); "local_ocr_preference_read_failed" when it cannot be read.
core::Result<bool> read_local_ocr_paused(settings::SettingsState& settings);

// Once per start: unless already settled, copies the stored flag into the status and, when it is clear and
// the models are not both installed and ready, queues a preparation that nobody waits for.
void prepare_local_ocr_at_startup(LocalOcrState& state, settings::SettingsState& settings);

}  // namespace tavolet::ocr
