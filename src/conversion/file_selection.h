// Choosing the files of the next conversion: a list from the page, or the desktop's open-file dialog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/conversion_state.h"
#include "platform/open_files_dialog.h"

namespace tavolet::conversion {

inline constexpr std::string_view kSelectionDialogTitle = "选择要转换的文件";

// Asks the user; nothing when cancelled; an error when the dialog task delivered no result.
using AskForFiles = std::function<core::Result<std::optional<std::vector<platform::ChosenFile>>>()>;

core::Result<nlohmann::json> select_conversion_files(const ConversionState& state,
                                                     std::optional<std::vector<std::string>> paths,
                                                     const AskForFiles& ask);

}  // namespace tavolet::conversion
