// The program's two roles: "--pet-apply-update" as the first argument after the program path runs the
// update helper, which never opens a window; anything else is the application.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"

namespace tavolet::shell {

enum class ProgramRole { kUpdateHelper, kApplication };

ProgramRole program_role(std::span<const std::string> arguments);

// The helper with the whole command line, program path first.
using UpdateHelper = std::function<core::Status(std::span<const std::string> arguments)>;

// Until the updater lands, the helper only reports that it cannot apply anything.
core::Status unavailable_update_helper(std::span<const std::string> arguments);

// Runs the helper role and answers the exit code. An error is written to `err` as "update_helper:" and the
// text, and the process then exits with 1: a helper that failed must not report success to whoever waits
// for it.
int run_update_helper_role(std::span<const std::string> arguments, const UpdateHelper& helper,
                           std::FILE* err);

}  // namespace tavolet::shell
