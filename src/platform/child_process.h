// A child program with piped standard input and output, confined so that ending it ends everything it
// started, and sandboxed: it sees the system's programs and libraries and the paths the launch names, and
// nothing else of the machine (no descriptor of the program but its pipes, no capability), no network, and
// runs under bounds of file size, memory and processes. On
// Linux it runs under bubblewrap in namespaces of its own (the PID namespace ends with its init, whatever
// a descendant does with sessions or groups), and the sandbox dies with the thread that started it
// (PR_SET_PDEATHSIG): the thread that spawns the child must therefore live as long as the child. A launch
// that cannot be sandboxed never runs unconfined.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Limits the child and everything it starts run under; 0 leaves a limit as the program's own.
struct ChildBounds {
  std::uint64_t file_bytes = 0;  // the largest file a process may write
  std::uint64_t data_bytes = 0;  // each process's data (heap) memory; address space merely reserved is free
  std::uint64_t processes = 0;   // processes alive at once inside the sandbox
};

// What the child may see besides the system's programs and libraries, each at its own path.
struct ChildSandbox {
  std::vector<std::filesystem::path> read_only;  // folders or single files (a file's folder stays hidden)
  std::vector<std::filesystem::path> writable;   // folders
  std::filesystem::path working_folder;          // the child's current folder, also its temporary folder
  ChildBounds bounds;
};

struct ChildLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::string> removed_environment;  // variables the child does not inherit
  ChildSandbox sandbox;
};

class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // Starts the program with its arguments in the sandbox, standard error to the null device.
  // "child_sandbox_unavailable" when the sandbox cannot be set up (no bubblewrap, no user namespaces): the
  // program has not run. "child_start_failed" when it cannot be started otherwise, "child_confine_failed"
  // when it could not be confined (the child is then ended and reaped before the answer).
  virtual core::Result<std::shared_ptr<ChildProcess>> launch(const ChildLaunch& launch) = 0;
};

// The real one (fork and exec on the calling thread), with the bubblewrap program it runs the child under.
std::shared_ptr<ChildLauncher> posix_child_launcher(std::filesystem::path bubblewrap = "/usr/bin/bwrap");

}  // namespace tavolet::platform
