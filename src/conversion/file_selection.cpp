/*
 * Replaces the job's selected files with a validated list from the caller or the `ask` callback,
 * and answers the selection as JSON.
 */
#include "conversion/file_selection.h"

namespace tavolet::conversion {

using core::fail;

core::Result<nlohmann::json> select_conversion_files(const ConversionState& state,
                                                     std::optional<std::vector<std::string>> paths,
                                                     const AskForFiles& ask) {
  if (is_conversion_busy(*state.job)) return fail("conversion_busy");
  Paths candidates;
  if (paths) {
    for (auto& text : *paths) candidates.emplace_back(std::move(text));
  } else {
    auto chosen = TRY_OR(ask(), "conversion_file_selection_failed");
    if (!chosen) {
      auto guard = TRY(state.job->lock());
      return selection_json(guard->selected_files);
    }
    for (auto& entry : *chosen)
      if (entry.path && entry.path->is_absolute()) candidates.push_back(std::move(*entry.path));
  }
  // An empty list skips validation and clears the selection below.
  if (!candidates.empty()) TRY(validate_conversion_inputs(candidates));
  auto guard = TRY(state.job->lock());
  // Busy is tested again under the lock because a conversion may have started since the first
  // test, for instance while the dialog was open.
  if (guard->busy) return fail("conversion_busy");
  guard->selected_files = std::move(candidates);
  guard->last_status = nullptr;
  return selection_json(guard->selected_files);
}

}  // namespace tavolet::conversion
