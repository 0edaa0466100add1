// One running instance per user: a lock file and a Unix socket in a 0700 folder of the user's runtime folder,
// named by the application identifier. A second launch hands its working folder and arguments to the running
// instance over the socket and ends; when the first instance has died, the second takes over.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/shell_services.h"

namespace tavolet::platform {

struct LaunchHandoff {
  std::string working_directory;
  std::vector<std::string> arguments;  // the program path first
};

// Length-prefixed fields, so that no byte of a folder or an argument can split or join them: a 32-bit
// little-endian field count, then for each field its 32-bit little-endian length and its bytes.
std::string encode_handoff(const LaunchHandoff& handoff);
// nullopt when the bytes are not exactly one well-formed message.
std::optional<LaunchHandoff> decode_handoff(std::string_view bytes);

// The folder of the lock and the socket: <runtime folder>/<application identifier>, the runtime folder being
// $XDG_RUNTIME_DIR, or the temporary folder with the user id when that is unset.
std::filesystem::path single_instance_folder(std::string_view application_id);

class SingleInstanceGuard {
 public:
  struct Options {
    std::filesystem::path folder;
    std::chrono::milliseconds deadline{5000};        // for the whole hand-off
    std::chrono::milliseconds send_timeout{1000};    // for one delivery to a running instance
  };

  // Becomes the first instance (a guard), or hands `mine` to the running instance (null). Fails when the
  // folder is unsafe or cannot be made, or when the hand-off could not be delivered within the deadline.
  static core::Result<std::unique_ptr<SingleInstanceGuard>> acquire(const Options& options, const LaunchHandoff& mine);

  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Readable when a second launch is knocking; watch it on the UI loop and call accept_pending.
  int listen_fd() const { return listen_fd_; }
  // Serves every waiting connection: only peers of the same user are heard; each well-formed hand-off reaches
  // `on_launch`, and the sender is told it was delivered.
  void accept_pending(const std::function<void(LaunchHandoff)>& on_launch);

 private:
  SingleInstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

// The platform's SingleInstance on the guard above. Second launches are served once a watch on the UI loop
// is attached (the loop does not exist yet when the guard is taken, before any window).
class UnixSingleInstance final : public SingleInstance {
 public:
  using WatchFd = std::function<void(int fd, std::function<void()> readable)>;
  explicit UnixSingleInstance(SingleInstanceGuard::Options options) : options_(std::move(options)) {}
  core::Result<Role> acquire(std::span<const std::string> arguments, std::string_view working_folder,
                             SecondLaunch on_second_launch) override;
  void release() override { guard_.reset(); }
  // Starts serving second launches on the UI loop through `watch`.
  void attach(const WatchFd& watch);

 private:
  SingleInstanceGuard::Options options_;
  std::unique_ptr<SingleInstanceGuard> guard_;
  SecondLaunch on_second_launch_;
};

}  // namespace tavolet::platform
