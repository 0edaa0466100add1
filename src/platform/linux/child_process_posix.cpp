// Children in process groups of their own. fork and exec run on the calling thread, because the death
// signal set with PR_SET_PDEATHSIG follows the thread that forked, not the process: the caller's thread
// must outlive the child, which the conversion run's own thread does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/child_process.h"

extern char** environ;

namespace tavolet::platform {

namespace {

class FdInput final : public ChildInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  ~FdInput() override { ::close(fd_); }
  core::Status write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return core::fail("child_write_failed");
        continue;
      }
      return core::fail("child_write_failed");
    }
    return core::ok();
  }
  core::Status write_now(std::string_view bytes) override {
    for (;;) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n == static_cast<ssize_t>(bytes.size())) return core::ok();
      if (n < 0 && errno == EINTR) continue;
      return core::fail("child_write_failed");
    }
  }

 private:
  int fd_;
};

class FdOutput final : public ChildOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override { ::close(fd_); }
  core::Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return core::fail("child_read_failed");
    }
  }

 private:
  int fd_;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~PosixChild() override {
    end_group();
    wait();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  std::unique_ptr<ChildInput> take_input() override {
    std::lock_guard lock(mutex_);
    if (in_ < 0) return nullptr;
    return std::make_unique<FdInput>(std::exchange(in_, -1));
  }
  std::unique_ptr<ChildOutput> take_output() override {
    std::lock_guard lock(mutex_);
    if (out_ < 0) return nullptr;
    return std::make_unique<FdOutput>(std::exchange(out_, -1));
  }
  void end_group() override {
    // The group's id is the child's pid until the child is reaped; after that the id may be reused.
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  void wait() override {
    std::lock_guard lock(wait_mutex_);
    if (reaped_.load()) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard state(mutex_);
    reaped_.store(true);
  }

 private:
  pid_t pid_;
  int in_;
  int out_;
  std::mutex mutex_;
  std::mutex wait_mutex_;
  std::atomic<bool> reaped_{false};
};

class PosixLauncher final : public ChildLauncher {
 public:
  core::Result<std::shared_ptr<ChildProcess>> launch(const ChildLaunch& launch) override {
    // A child that ends while we write to it must not end the program.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> kept;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      bool removed = false;
      for (const auto& drop : launch.removed_environment) removed = removed || name == drop;
      if (!removed) kept.emplace_back(text);
    }
    std::vector<char*> envp;
    for (auto& entry : kept) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = launch.program.string();
    char* argv[] = {program.data(), nullptr};

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return core::fail("child_start_failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return core::fail("child_start_failed");
    }
    // The exec status pipe: the child writes errno when exec fails; a close without bytes means it ran.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return core::fail("child_start_failed");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {in[0], in[1], out[0], out[1], status_pipe[0], status_pipe[1]}) ::close(fd);
      return core::fail("child_start_failed");
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent thread is already gone
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || null < 0 || ::dup2(null, 2) < 0) {
        int e = errno;
        (void)!::write(status_pipe[1], &e, sizeof e);
        ::_exit(127);
      }
      ::execve(argv[0], argv, envp.data());
      int e = errno;
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    // The group exists from the parent's side too, so that ending it cannot race the child's own call.
    ::setpgid(pid, pid);
    ::close(in[0]);
    ::close(out[1]);
    ::close(status_pipe[1]);
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(status_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    ::close(status_pipe[0]);
    auto child = std::make_shared<PosixChild>(pid, in[1], out[0]);
    if (n > 0) {
      child->end_group();
      child->wait();
      return core::fail("child_start_failed");
    }
    // The cancel line is written from the UI thread and must never wait on a full pipe.
    const int flags = ::fcntl(in[1], F_GETFL);
    if (flags < 0 || ::fcntl(in[1], F_SETFL, flags | O_NONBLOCK) != 0) {
      child->end_group();
      child->wait();
      return core::fail("child_confine_failed");
    }
    return child;
  }
};

}  // namespace

std::shared_ptr<ChildLauncher> posix_child_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace tavolet::platform
