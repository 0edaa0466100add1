// The converter worker: the program "pet-converter" of the component "core", verified before every start,
// run in the sandbox of the child launcher (the components and the run's files read-only, a fresh work
// folder writable, no network), given one request line and read line by line until its output ends; every
// answer line becomes a conversion status, its outputs moved from the work folder to free names beside
// their sources.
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

// Removes the work folders that the records under `work_root` name, except this program's own runs (those
// whose names start with `own_mark`): what runs killed with an earlier program left.
void sweep_conversion_work(const std::filesystem::path& work_root, const std::string& own_mark);

}  // namespace tavolet::conversion
