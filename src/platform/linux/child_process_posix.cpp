// Children sandboxed by bubblewrap. fork and exec run on the calling thread, because the death signal set
// with PR_SET_PDEATHSIG follows the thread that forked, not the process: the caller's thread must outlive
// the child, which the conversion run's own thread does.
//
// The child runs as `bwrap <view> -- [prlimit --nproc=N --] program arguments`: bubblewrap leads a process
// group of ours, and its sandbox (new user, PID, network, IPC and UTS namespaces, a session of its own)
// dies with it (--die-with-parent); the PID namespace's init takes every descendant with it, also one that
// left our group with setsid(). The process bound is set inside the new user namespace, where the count
// starts from the sandbox's own processes rather than from every process of the user. (The kernel exempts
// root's processes from that bound: a program run as root has the other bounds only.)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
  // `status` is bubblewrap's status stream, held open until the end so that its last report never meets
  // a closed pipe.
  PosixChild(pid_t pid, int in, int out, int status) : pid_(pid), in_(in), out_(out), status_(status) {}
  ~PosixChild() override {
    end_group();
    wait();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (status_ >= 0) ::close(status_);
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
  int status_;
  std::mutex mutex_;
  std::mutex wait_mutex_;
  std::atomic<bool> reaped_{false};
};

// The descriptor bubblewrap reports its sandbox on, inside the child before exec.
constexpr int kStatusFd = 3;
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// bubblewrap's arguments: the system's programs and libraries read-only, the launch's paths, the bounds.
std::vector<std::string> sandbox_arguments(const std::filesystem::path& bubblewrap, const ChildLaunch& launch) {
  const ChildSandbox& box = launch.sandbox;
  // No capability inside either: bubblewrap started by root would leave the sandbox all of them in its user
  // namespace, enough to mount its read-only views writable again and, as root's files are its own, change
  // the system's files or the sources through them.
  std::vector<std::string> args{bubblewrap.string(), "--unshare-all", "--unshare-user", "--die-with-parent",
                                "--new-session", "--cap-drop", "ALL", "--ro-bind", "/usr", "/usr"};
  // The merged top folders are links into /usr on Debian; a system with real folders gets them bound.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(top, ec);
    if (ec) continue;
    if (std::filesystem::is_symlink(status)) {
      args.insert(args.end(), {"--symlink", std::filesystem::read_symlink(top, ec).string(), top});
    } else if (std::filesystem::is_directory(status)) {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  // Of /etc only what programs need to load and run: Debian's alternatives links, the loader's cache.
  for (const char* entry : {"/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
                            "/etc/localtime", "/etc/fonts"})
    args.insert(args.end(), {"--ro-bind-try", entry, entry});
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--size", "67108864", "--tmpfs", "/tmp"});
  // A path gone since the caller looked is simply absent inside, as it is outside.
  for (const auto& path : box.read_only) args.insert(args.end(), {"--ro-bind-try", path.string(), path.string()});
  for (const auto& path : box.writable) args.insert(args.end(), {"--bind", path.string(), path.string()});
  args.insert(args.end(), {"--chdir", box.working_folder.empty() ? std::string("/") : box.working_folder.string(),
                           "--json-status-fd", std::to_string(kStatusFd), "--"});
  if (box.bounds.processes > 0)
    args.insert(args.end(), {kPrlimit, "--nproc=" + std::to_string(box.bounds.processes), "--"});
  args.push_back(launch.program.string());
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  return args;
}

// Reads bubblewrap's first status report: it names the sandbox's process once the namespaces exist. An
// end of the stream without it means bubblewrap gave up (no user namespaces, a path it could not bind).
bool sandbox_started(int fd) {
  std::string report;
  char buffer[512];
  while (report.find('\n') == std::string::npos && report.size() < 65536) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  return report.find("\"child-pid\"") != std::string::npos;
}

// Closes every descriptor from `first` on but `keep`, in the child between fork and exec (so only system
// calls).
void close_descriptors_from(int first, int keep) {
  auto close_between = [](unsigned low, unsigned high) {
    if (low > high || ::close_range(low, high, 0) == 0) return;
    // A kernel older than close_range: every number the descriptor limit allows.
    rlimit open_files{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY
                            ? open_files.rlim_cur
                            : 1 << 20;
    for (rlim_t fd = low; fd <= high && fd < last; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < first) return close_between(static_cast<unsigned>(first), ~0U);
  close_between(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1);
  close_between(static_cast<unsigned>(keep) + 1, ~0U);
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) ::close(fd);
}

class PosixLauncher final : public ChildLauncher {
 public:
  explicit PosixLauncher(std::filesystem::path bubblewrap) : bubblewrap_(std::move(bubblewrap)) {}

  core::Result<std::shared_ptr<ChildProcess>> launch(const ChildLaunch& launch) override {
    // A child that ends while we write to it must not end the program.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> kept;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      bool removed = name == "TMPDIR";
      for (const auto& drop : launch.removed_environment) removed = removed || name == drop;
      if (!removed) kept.emplace_back(text);
    }
    // Temporary files go to the working folder, which the run bounds and removes, not to the small /tmp.
    if (!launch.sandbox.working_folder.empty()) kept.push_back("TMPDIR=" + launch.sandbox.working_folder.string());
    std::vector<char*> envp;
    for (auto& entry : kept) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = sandbox_arguments(bubblewrap_, launch);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const ChildBounds bounds = launch.sandbox.bounds;

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return core::fail("child_start_failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      close_all({in[0], in[1]});
      return core::fail("child_start_failed");
    }
    // The exec status pipe: the child writes errno when exec fails; a close without bytes means it ran.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
      close_all({in[0], in[1], out[0], out[1]});
      return core::fail("child_start_failed");
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      close_all({in[0], in[1], out[0], out[1], status_pipe[0], status_pipe[1]});
      return core::fail("child_start_failed");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      close_all({in[0], in[1], out[0], out[1], status_pipe[0], status_pipe[1], report[0], report[1]});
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
      auto give_up = [&] {
        int e = errno;
        (void)!::write(status_pipe[1], &e, sizeof e);
        ::_exit(127);
      };
      int null = ::open("/dev/null", O_WRONLY);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || null < 0 || ::dup2(null, 2) < 0) give_up();
      // dup2 onto itself keeps close-on-exec: clear it by hand then.
      if (report[1] == kStatusFd ? ::fcntl(kStatusFd, F_SETFD, 0) < 0 : ::dup2(report[1], kStatusFd) < 0) give_up();
      // bubblewrap passes every open descriptor through to the sandbox, and one a library of the program
      // opened without close-on-exec (a folder, the database) would be a way out of it: none goes along.
      // The exec status pipe stays until exec closes it.
      close_descriptors_from(kStatusFd + 1, status_pipe[1]);
      // Bounds that are each process's own are set here and inherited by everything the sandbox starts.
      if (bounds.file_bytes > 0) {
        const rlimit limit{bounds.file_bytes, bounds.file_bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) give_up();
      }
      if (bounds.data_bytes > 0) {
        const rlimit limit{bounds.data_bytes, bounds.data_bytes};
        if (::setrlimit(RLIMIT_DATA, &limit) != 0) give_up();
      }
      ::execve(argv[0], argv.data(), envp.data());
      give_up();
    }
    // The group exists from the parent's side too, so that ending it cannot race the child's own call.
    ::setpgid(pid, pid);
    close_all({in[0], out[1], status_pipe[1], report[1]});
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(status_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    ::close(status_pipe[0]);
    auto child = std::make_shared<PosixChild>(pid, in[1], out[0], report[0]);
    if (n > 0) {
      child->end_group();
      child->wait();
      // bubblewrap itself could not be run: the program must not run without it.
      return core::fail("child_sandbox_unavailable");
    }
    if (!sandbox_started(report[0])) {
      child->end_group();
      child->wait();
      return core::fail("child_sandbox_unavailable");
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

 private:
  std::filesystem::path bubblewrap_;
};

}  // namespace

std::shared_ptr<ChildLauncher> posix_child_launcher(std::filesystem::path bubblewrap) {
  return std::make_shared<PosixLauncher>(std::move(bubblewrap));
}

}  // namespace tavolet::platform
