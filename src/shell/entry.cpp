/*
 * Picks the process's role from the argument after the program path and turns the helper's status
 * into an exit code; an empty helper is replaced by a function that always fails, so that run
 * prints its error and returns 1.
 */
#include "shell/entry.h"

namespace tavolet::shell {

ProgramRole program_role(std::span<const std::string> arguments) {
  if (arguments.size() >= 2 && arguments[1] == "--pet-apply-update") return ProgramRole::kUpdateHelper;
  return ProgramRole::kApplication;
}

core::Status unavailable_update_helper(std::span<const std::string>) {
  return core::fail("update_helper_unavailable");
}

int run_update_helper_role(std::span<const std::string> arguments, const UpdateHelper& helper,
                           std::FILE* err) {
  auto status = helper ? helper(arguments) : unavailable_update_helper(arguments);
  if (status) return 0;
  std::fprintf(err, "update_helper:%s\n", status.error().text().c_str());
  std::fflush(err);
  return 1;
}

}  // namespace tavolet::shell
