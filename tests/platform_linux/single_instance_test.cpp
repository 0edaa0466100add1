/*
 * Checks the launch handoff at two levels: the byte encoding by itself, then whole launches
 * against a lock and a folder on disk. The fixture gives each test its own temporary root, and the
 * options in it are what both launches share, so one process can play the first and the second
 * instance. A launch ends in one of three ways here: it holds a guard, it succeeds with a null
 * guard because its arguments were handed over, or it fails with an error code.
 */
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tavolet::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The separators, empty strings and embedded zero byte would break a format that joins fields with
// a delimiter or stops at a terminator.
TEST(HandoffEncoding, KeepsEveryFieldWhole) {
  const std::vector<LaunchHandoff> cases = {
      {"/home/u", {"/usr/bin/tavolet"}},
      {"/a|b", {"/usr/bin/tavolet", "x|y", "|", ""}},
      {"", {}},
      {"/tmp", {std::string("nul\0inside", 10), "中文参数", "--from-autostart"}},
  };
  for (const auto& handoff : cases) {
    auto decoded = decode_handoff(encode_handoff(handoff));
    ASSERT_TRUE(decoded) << handoff.working_directory;
    EXPECT_EQ(decoded->working_directory, handoff.working_directory);
    EXPECT_EQ(decoded->arguments, handoff.arguments);
  }
}

TEST(HandoffEncoding, RefusesBytesThatAreNotExactlyOneMessage) {
  const std::string good = encode_handoff({"/w", {"prog", "arg"}});
  // Explicit lengths keep the zero bytes, at which construction from a plain C string would stop.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"no fields", std::string("\0\0\0\0", 4)},
      {"a length past the end", std::string("\1\0\0\0\xff\xff\xff\x7f", 8)},
      {"a count larger than the bytes can hold", std::string("\xff\xff\xff\xff\0\0\0\0", 8)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_handoff(bytes)) << name;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tavolet-si-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only named here, not created: the first test relies on acquire making it with mode 0700.
    options_.folder = root_ / "app.tavolet.pet";
    options_.deadline = 3000ms;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  SingleInstanceGuard::Options options_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  UnixSingleInstance first(options_);
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> received;
  const std::vector<std::string> first_arguments{"prog"};
  auto role =
      first.acquire(first_arguments, "/first", [&](std::vector<std::string> arguments, std::string folder) {
        // The handler runs on the polling thread below, not on the thread that owns the vector.
        std::lock_guard lock(mutex);
        received.emplace_back(std::move(arguments), std::move(folder));
      });
  ASSERT_EQ(role, core::Result<SingleInstance::Role>(SingleInstance::Role::kFirst));
  struct stat st {};
  ASSERT_EQ(::stat(options_.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The UI loop's watch, played by a thread that polls the descriptor.
  int fd = -1;
  std::function<void()> readable;
  first.attach([&](int watched, std::function<void()> callback) {
    fd = watched;
    readable = std::move(callback);
  });
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      // The 20 ms timeout lets the loop notice the stop flag even when nothing arrives.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) readable();
    }
  });
  auto second = SingleInstanceGuard::acquire(options_, {"/w|d", {"prog", "a|b", "--x"}});
  // Joined before any assertion: a fatal one returns early, and destroying a joinable thread
  // terminates the process. After the join the vector can be read without the mutex.
  stop = true;
  loop.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, nullptr) << "the second launch must not become an instance";
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, (std::vector<std::string>{"prog", "a|b", "--x"}));
  EXPECT_EQ(received[0].second, "/w|d");
}

TEST_F(SingleInstanceTest, TakesOverWhenTheFirstInstanceHasEnded) {
  auto first = SingleInstanceGuard::acquire(options_, {"/", {"prog"}});
  ASSERT_TRUE(first && *first);
  // Destroys the guard while the result object stays in scope, which stands for the first process
  // ending.
  first->reset();
  auto next = SingleInstanceGuard::acquire(options_, {"/", {"prog"}});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(*next, nullptr);
}

TEST_F(SingleInstanceTest, FailsWhenTheRunningInstanceNeverAnswers) {
  // Someone holds the lock but serves no socket: a hung or half-started instance.
  fs::create_directories(options_.folder);
  // Owner-only, so that the folder's permissions are not what makes acquire fail.
  fs::permissions(options_.folder, fs::perms::owner_all);
  int held = ::open((options_.folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file description, so this one conflicts with another open of
  // the file even within one process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Nobody will answer, so the wait is cut from the fixture's 3000 ms.
  options_.deadline = 200ms;
  auto second = SingleInstanceGuard::acquire(options_, {"/", {"prog"}});
  ::close(held);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "single_instance_handoff_failed");
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanReach) {
  fs::create_directories(options_.folder);
  ::chmod(options_.folder.c_str(), 0755);
  auto guard = SingleInstanceGuard::acquire(options_, {"/", {"prog"}});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().code(), "single_instance_folder_unsafe");
}

}  // namespace
}  // namespace tavolet::platform
