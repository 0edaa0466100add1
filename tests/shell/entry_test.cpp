/*
 * Checks how the program picks its role from the command line, and how the update helper role
 * turns its outcome into an exit code and an error line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/entry.h"

namespace tavolet::shell {
namespace {

TEST(ProgramRoleTest, TheHelperSwitchCountsOnlyAsTheFirstArgument) {
  struct Case {
    std::vector<std::string> arguments;
    ProgramRole role;
  };
  // The switch counts at index 1 alone, after the program name. It selects the helper even without
  // a job path, but not at index 0, behind another switch or in other letter case. An empty list
  // falls back to the application.
  const Case cases[] = {
      {{"tavolet", "--pet-apply-update", "/tmp/job.json"}, ProgramRole::kUpdateHelper},
      {{"tavolet", "--pet-apply-update"}, ProgramRole::kUpdateHelper},
      {{"tavolet", "--from-autostart", "--pet-apply-update", "/tmp/job.json"}, ProgramRole::kApplication},
      {{"--pet-apply-update"}, ProgramRole::kApplication},
      {{"tavolet", "--Pet-Apply-Update"}, ProgramRole::kApplication},
      {{"tavolet"}, ProgramRole::kApplication},
      {{}, ProgramRole::kApplication},
  };
  for (const auto& c : cases) EXPECT_EQ(program_role(c.arguments), c.role) << c.arguments.size();
}

TEST(UpdateHelperRoleTest, AnErrorIsPrintedAndTheExitCodeIsNotZero) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const std::vector<std::string> arguments = {"tavolet", "--pet-apply-update", "job.json"};
  std::vector<std::string> seen;

  // A null helper is reported as unavailable and does not crash.
  EXPECT_EQ(run_update_helper_role(arguments, nullptr, err), 1);
  EXPECT_EQ(run_update_helper_role(
                arguments,
                [](std::span<const std::string>) -> core::Status {
                  return core::fail("update_helper_arguments_invalid");
                },
                err),
            1);
  EXPECT_EQ(run_update_helper_role(
                arguments,
                [&](std::span<const std::string> args) -> core::Status {
                  seen.assign(args.begin(), args.end());
                  return core::ok();
                },
                err),
            0);
  // The helper receives the full list, program name and switch included.
  EXPECT_EQ(seen, arguments);

  // A stream opened for update needs repositioning between writing and reading.
  std::rewind(err);
  char buffer[256] = {};
  std::string written(buffer, std::fread(buffer, 1, sizeof buffer - 1, err));
  std::fclose(err);
  // Three runs but two lines: the successful one prints nothing.
  EXPECT_EQ(written,
            "update_helper:update_helper_unavailable\nupdate_helper:update_helper_arguments_invalid\n");
}

}  // namespace
}  // namespace tavolet::shell
