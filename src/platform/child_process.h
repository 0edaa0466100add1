// A child program with piped standard input and output, confined so that ending it ends everything it
// started. On Linux the child leads a process group of its own and dies with the thread that started it
// (PR_SET_PDEATHSIG); ending the confinement is a SIGKILL to the whole group. The thread that spawns the
// child must therefore live as long as the child.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {

// The write end of the child's standard input.
class ChildInput {
 public:
  virtual ~ChildInput() = default;
  // Writes every byte, waiting while the pipe is full; fails when the child closed its end.
  virtual core::Status write_all(std::string_view bytes) = 0;
  // Writes what fits now and never waits; a full or closed pipe fails.
  virtual core::Status write_now(std::string_view bytes) = 0;
};

// The read end of the child's standard output.
class ChildOutput {
 public:
  virtual ~ChildOutput() = default;
  // Up to buffer.size() bytes; 0 at the end of the output (a closed pipe). Interrupted reads are repeated.
  virtual core::Result<std::size_t> read(std::span<char> buffer) = 0;
};

// One started child and its confinement.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Moves the pipes out (each once; later calls answer null).
  virtual std::unique_ptr<ChildInput> take_input() = 0;
  virtual std::unique_ptr<ChildOutput> take_output() = 0;
  // Ends every process of the confinement at once; safe from any thread, at any time, repeatedly.
  virtual void end_group() = 0;
  // Waits for the child itself to end and reaps it; repeated calls return at once.
  virtual void wait() = 0;
};

struct ChildLaunch {
  std::filesystem::path program;
  std::vector<std::string> removed_environment;  // variables the child does not inherit
};

class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // Starts the program without arguments in the current folder, standard error to the null device.
  // "child_start_failed" when it cannot be started, "child_confine_failed" when it could not be confined
  // (the child is then ended and reaped before the answer).
  virtual core::Result<std::shared_ptr<ChildProcess>> launch(const ChildLaunch& launch) = 0;
};

// The real one (fork and exec on the calling thread).
std::shared_ptr<ChildLauncher> posix_child_launcher();

}  // namespace tavolet::platform
