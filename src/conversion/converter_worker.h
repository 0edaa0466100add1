// The converter worker: the program "pet-converter" of the component "core", verified before every start,
// confined in a process group of its own, given one request line and read line by line until its output
// ends; every answer line becomes a conversion status.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "conversion/conversion_state.h"
#include "core/error.h"

namespace tavolet::conversion {

inline constexpr std::size_t kMaxAnswerLineBytes = 1'048'576;
inline constexpr std::chrono::seconds kWorkerDeadline{1800};
inline constexpr std::chrono::seconds kCancelGrace{2};
inline constexpr std::chrono::milliseconds kWatchdogPoll{100};
inline constexpr std::string_view kWorkerProgram = "components/conversion/core/bin/pet-converter";

// The request line (compact JSON and "\n").
std::string worker_request_line(const std::filesystem::path& root, const Paths& paths, const std::string& target);

core::Status run_converter_worker(const ConversionState& state, JobRecord& job, const Paths& paths,
                                  const std::string& target, const shell::ProgressChannel& channel);

}  // namespace tavolet::conversion
