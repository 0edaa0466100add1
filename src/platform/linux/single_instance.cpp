/*
 * Lets one process per folder act as the first instance and hands the arguments of later launches
 * to it. A file lock decides who is first: its holder listens on a Unix socket, while the others
 * send their working folder and arguments there and wait for a one-byte acknowledgement, trying
 * again until a deadline. On the first instance, attach hands the listening descriptor to a watch,
 * whose callback accepts, decodes and passes on what has arrived. acquire has to come before
 * attach, which does nothing without a guard.
 */
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tavolet::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Upper bound for a body the receiver reads, 1,048,576 bytes, checked before any of it is
// buffered.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kDelivered = 1;

// Lowest byte first: 258 becomes 02 01 00 00. get_u32 reads the same order.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Takes the number off the front of the view, so calls in a row walk through a message; with fewer
// than 4 bytes the view stays as it was.
std::optional<std::uint32_t> get_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  // Without the cast to unsigned char, a byte such as 0xff could be sign-extended and fill the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return v;
}

// Reads errno, so it has to be called before a clean-up call such as close() can change it.
core::Error system_error(std::string_view what) {
  return core::Error("single_instance_failed", std::string(what) + ": " + std::strerror(errno));
}

// The folder must be ours alone: made 0700 if missing, refused when it is a link, someone else's or open to others.
core::Status ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  // The error is not looked at: if the parent is still missing, the mkdir below fails and reports
  // it.
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error("mkdir"));
  struct stat st {};
  // lstat looks at a link itself, not its target, so a link fails the S_ISDIR test. The mask 077
  // covers group and others: 0700 passes, 0750 leaves 050 and is refused.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(system_error("lstat"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return core::fail("single_instance_folder_unsafe", folder.string());
  return core::ok();
}

bool fill_address(sockaddr_un& address, const fs::path& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero has to fit too: with Linux's 108-byte sun_path, the longest path is 107
  // bytes.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Waits until the descriptor is ready or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Worked out anew each round, so a poll interrupted by a signal does not lengthen the wait.
    // Less than a whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or socket error also ends the poll with r > 0; the caller learns of it from its
    // next send or recv.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; a plain send would raise
    // SIGPIPE, which ends the process by default.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Never reads past count, so the body stays in the socket while the 4-byte header is fetched. What
// out already holds counts towards count, and a count of 0 succeeds without waiting. A peer that
// closes early makes it fail.
bool receive_exact(int fd, std::string& out, std::size_t count, Clock::time_point deadline) {
  while (out.size() < count) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Delivers one framed message and waits for the receiver's acknowledgement.
bool deliver(const fs::path& socket_path, const std::string& message, Clock::time_point deadline) {
  sockaddr_un address;
  if (!fill_address(address, socket_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool delivered = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc == 0 || errno == EINPROGRESS || errno == EAGAIN) {
    // A non-blocking connect may finish later; its outcome is then read from SO_ERROR. If the wait
    // times out, rc stays -1 and nothing is sent.
    if (rc != 0 && wait_ready(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      rc = error == 0 ? 0 : -1;
    }
    std::string framed;
    put_u32(framed, static_cast<std::uint32_t>(message.size()));
    framed += message;
    std::string ack;
    // ack[0] is read only after receive_exact has succeeded, so the string holds its one byte.
    delivered = rc == 0 && send_all(fd, framed, deadline) && receive_exact(fd, ack, 1, deadline) && ack[0] == kDelivered;
  }
  ::close(fd);
  return delivered;
}

// Returns the descriptor that holds the lock, or -1 both when the file can't be opened and when
// another holds the lock. The kernel drops the lock once the descriptor is closed, also when the
// process crashes, and O_CLOEXEC keeps started programs from inheriting it.
int try_lock(const fs::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Layout: field count, then each field as length and bytes, the working folder first. Folder "/a"
// with the one argument "x" gives count 2 and 4 + (4 + 2) + (4 + 1) = 15 bytes.
std::string encode_handoff(const LaunchHandoff& handoff) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(handoff.arguments.size() + 1));
  auto field = [&](const std::string& text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  };
  field(handoff.working_directory);
  for (const auto& argument : handoff.arguments) field(argument);
  return out;
}

std::optional<LaunchHandoff> decode_handoff(std::string_view bytes) {
  auto count = get_u32(bytes);
  // Each field needs at least its 4-byte length, so a larger count can't be true and is refused
  // before the loop. With 11 bytes left, 2 fields pass and 3 do not. Refusing 0 makes sure that
  // fields.front() exists below.
  if (!count || *count == 0 || *count > bytes.size() / 4) return std::nullopt;
  std::vector<std::string> fields;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto length = get_u32(bytes);
    if (!length || *length > bytes.size()) return std::nullopt;
    fields.emplace_back(bytes.substr(0, *length));
    bytes.remove_prefix(*length);
  }
  // Bytes left over mean that the counts and the content disagree, so the whole message is
  // refused.
  if (!bytes.empty()) return std::nullopt;
  LaunchHandoff handoff;
  handoff.working_directory = std::move(fields.front());
  handoff.arguments.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return handoff;
}

fs::path single_instance_folder(std::string_view application_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / std::string(application_id);
  // The user id keeps users who share a temporary folder apart: id "app" and user 1000 give
  // "app-1000".
  return fs::temp_directory_path() / (std::string(application_id) + "-" + std::to_string(::getuid()));
}

// Three outcomes: a guard for the first instance, a null pointer when a running instance has
// acknowledged the message, or an error.
core::Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(const Options& options,
                                                                                 const LaunchHandoff& mine) {
  TRY(ensure_private_folder(options.folder));
  const fs::path lock_path = options.folder / "instance.lock";
  const fs::path socket_path = options.folder / "instance.sock";
  const auto deadline = Clock::now() + options.deadline;
  const std::string message = encode_handoff(mine);

  while (true) {
    // Only the lock's holder may unlink and bind; otherwise a second launch could remove the
    // socket of a running instance. The unlink has to come first, as bind fails on an existing
    // file.
    if (int lock_fd = try_lock(lock_path); lock_fd >= 0) {
      // First instance (or the one that ran before has ended): a socket left behind by it is stale.
      ::unlink(socket_path.c_str());
      sockaddr_un address;
      if (!fill_address(address, socket_path)) {
        ::close(lock_fd);
        return core::fail("single_instance_failed", "socket path too long");
      }
      // Non-blocking, so that accept_pending ends its loop when no connection waits instead of
      // hanging in accept4.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        auto error = system_error("listen");
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return std::unexpected(error);
      }
      return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(lock_fd, fd, socket_path));
    }
    // An instance that hangs uses up one attempt, not the whole time. With 5 s in all and 2 s per
    // attempt, a try begun after 4 s gets 1 s.
    const auto attempt_deadline = std::min(deadline, Clock::now() + options.send_timeout);
    if (deliver(socket_path, message, attempt_deadline)) return std::unique_ptr<SingleInstanceGuard>();
    if (Clock::now() >= deadline) {
      // One last look: the running instance may have ended while we knocked.
      if (int lock_fd = try_lock(lock_path); lock_fd >= 0) {
        ::close(lock_fd);
        // Goes back to the top, which takes the lock again and sets up the socket there; if
        // another process gets it in between, the loop ends up here once more.
        continue;
      }
      return core::fail("single_instance_handoff_failed", "the running instance did not answer");
    }
    // The other process may hold the lock but not listen yet, and a connect then fails at once;
    // the pause keeps this from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The lock goes last: were it freed before the unlink, a new instance could bind its socket and
// this unlink would remove it.
SingleInstanceGuard::~SingleInstanceGuard() {
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

void SingleInstanceGuard::accept_pending(const std::function<void(LaunchHandoff)>& on_launch) {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
    if (same_user) {
      // One deadline for header, body and acknowledgement together, so a silent client holds up
      // the calling thread for about a second at most.
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      std::string header, body;
      if (receive_exact(fd, header, 4, deadline)) {
        std::string_view view(header);
        auto size = get_u32(view);
        if (size && *size <= kMaxMessage && receive_exact(fd, body, *size, deadline)) {
          if (auto handoff = decode_handoff(body)) {
            // Acknowledged before on_launch runs, so the sender's timeout does not depend on how
            // long the callback takes.
            send_all(fd, std::string_view(&kDelivered, 1), deadline);
            ::close(fd);
            on_launch(std::move(*handoff));
            // The descriptor is closed already; falling through would close it a second time.
            continue;
          }
        }
      }
    }
    ::close(fd);
  }
}

core::Result<SingleInstance::Role> UnixSingleInstance::acquire(std::span<const std::string> arguments,
                                                              std::string_view working_folder,
                                                              SecondLaunch on_second_launch) {
  LaunchHandoff mine{std::string(working_folder), std::vector<std::string>(arguments.begin(), arguments.end())};
  auto guard = SingleInstanceGuard::acquire(options_, mine);
  if (!guard) return std::unexpected(guard.error());
  // A null guard means that the message was delivered; the callback is not kept, as this process
  // won't listen.
  if (!*guard) return Role::kHandedOver;
  guard_ = std::move(*guard);
  on_second_launch_ = std::move(on_second_launch);
  return Role::kFirst;
}

void UnixSingleInstance::attach(const WatchFd& watch) {
  if (!guard_) return;
  SingleInstanceGuard* guard = guard_.get();
  // The callback holds this object and its guard as plain pointers, so the watch must end before
  // either is destroyed.
  watch(guard->listen_fd(), [this, guard] {
    guard->accept_pending([this](LaunchHandoff handoff) {
      if (on_second_launch_) on_second_launch_(std::move(handoff.arguments), std::move(handoff.working_directory));
    });
  });
}

}  // namespace tavolet::platform
