// Preparing converter components: the parts of each requested component's package come from the makers'
// service, are verified, staged by the update engine and switched in as the component folder; the receipt,
// written last, is what makes a component count as installed. Verified parts stay in the download folder,
// so an interrupted preparation resumes part by part.
#pragma once

#include <chrono>

#include <span>
#include <string>

#include "conversion/conversion_state.h"
#include "core/file_ops.h"

namespace tavolet::conversion {

inline constexpr std::size_t kComponentDownloadBlockBytes = 131'072;
// A part's body may take as long as the line needs, but never stands still this long; the wait for the
// answer keeps the client's own bound.
inline constexpr std::chrono::seconds kComponentDownloadStall{60};
// The transfer's outer ceiling, beyond every body a slow line brings.
inline constexpr std::chrono::hours kComponentDownloadCeiling{24};

// Checks the request (catalogue, ids, the job slot) and starts the preparation thread; null on start.
core::Status prepare_conversion_components(const ConversionState& state, std::span<const std::string> ids,
                                           shell::ProgressChannel channel,
                                           core::FileOps& fs = core::real_file_ops());

// The body of the preparation thread: installs every component not yet installed, publishes the progress
// and finishes the job with the run's outcome (true on success). fs carries the renames, so that tests can
// make them fail.
bool install_conversion_components(const ConversionState& state, const Catalog& components,
                                   const CancelFlag& cancel, const shell::ProgressChannel& channel,
                                   core::FileOps& fs = core::real_file_ops());

}  // namespace tavolet::conversion
