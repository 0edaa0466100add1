/*
 * Checks the desktop services against real files and processes: where the application's folders
 * lie, how a command is quoted for a desktop entry, how the autostart entry is switched on and
 * off, and how addresses and files are handed to an opener program. The folder and quoting tests
 * are plain tables of input and expected output. The others work in a temporary folder of their
 * own, and a small shell script written there stands in for xdg-open. Launches are not waited for
 * by the opener's caller, so those tests poll with a time limit for what the script wrote or for
 * its process to vanish.
 */
#include "platform/linux/desktop_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/x_harness.h"

namespace tavolet::platform {
namespace {
namespace fs = std::filesystem;

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavolet-ds-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path root_;
};

TEST(ApplicationFolders, FollowTheXdgRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    ApplicationFolders expected;
  };
  // Expected values stand in the order data, cache, logs. Only the logs folder gets a further
  // "logs" below the application's name.
  const Case cases[] = {
      {"set",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
       {"/d/app.tavolet.pet", "/c/app.tavolet.pet", "/s/app.tavolet.pet/logs"}},
      {"unset",
       {{"HOME", "/h"}},
       {"/h/.local/share/app.tavolet.pet", "/h/.cache/app.tavolet.pet",
        "/h/.local/state/app.tavolet.pet/logs"}},
      {"relative or empty values are ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", "./s"}},
       {"/h/.local/share/app.tavolet.pet", "/h/.cache/app.tavolet.pet",
        "/h/.local/state/app.tavolet.pet/logs"}},
  };
  for (const auto& c : cases) {
    auto folders = application_folders("app.tavolet.pet", c.environment);
    ASSERT_TRUE(folders) << c.name;
    EXPECT_EQ(folders->roaming, c.expected.roaming) << c.name;
    EXPECT_EQ(folders->local, c.expected.local) << c.name;
    EXPECT_EQ(folders->logs, c.expected.logs) << c.name;
  }
  // One absolute XDG path is not enough: without HOME the cache and state folders have no base, so
  // the whole call fails.
  EXPECT_FALSE(application_folders("app.tavolet.pet", {{"XDG_DATA_HOME", "/d"}}));
}

TEST(DesktopEntryExec, QuotesEveryArgumentSoThatNoCharacterChangesTheCommand) {
  // Two layers of escaping add up here. Quoting puts a backslash before $, ` and ", and the entry
  // file's string rules double every backslash. So $ gets two in front, and a single backslash
  // becomes two, then four. A percent sign is doubled because it would start a field code.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/opt/Tavolet/tavolet", "--from-autostart"}, R"("/opt/Tavolet/tavolet" "--from-autostart")"},
      {{"/home/a b/tavolet"}, R"("/home/a b/tavolet")"},
      {{"/p/$HOME/`id`"}, R"("/p/\\$HOME/\\`id\\`")"},
      {{"/p/\"q\""}, R"("/p/\\"q\\"")"},
      {{"/p/back\\slash"}, R"("/p/back\\\\slash")"},
      {{"/p/100%"}, R"("/p/100%%")"},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(desktop_entry_exec(command), expected) << command[0];
}

TEST_F(TempFolderTest, AutostartEntryStartsTheProgramQuietlyAndGoesAwayWhenDisabled) {
  XdgAutostart autostart(root_ / "config", "app.tavolet.pet", "/opt/tavolet/tavolet");
  const std::vector<std::string> arguments{"--from-autostart"};
  ASSERT_TRUE(autostart.configure(arguments));
  // Configuring only stores the arguments; nothing is enabled until set_enabled(true).
  EXPECT_EQ(autostart.is_enabled(), core::Result<bool>(false));
  ASSERT_TRUE(autostart.set_enabled(true));
  EXPECT_EQ(autostart.entry_path(), root_ / "config/autostart/app.tavolet.pet.desktop");
  EXPECT_EQ(autostart.is_enabled(), core::Result<bool>(true));
  const std::string entry = read(autostart.entry_path());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  // The line breaks at both ends make this match the whole Exec line, so an extra argument would
  // fail it.
  EXPECT_NE(entry.find("\nExec=\"/opt/tavolet/tavolet\" \"--from-autostart\"\n"), std::string::npos) << entry;
  ASSERT_TRUE(autostart.set_enabled(true)) << "enabling twice is not an error";
  ASSERT_TRUE(autostart.set_enabled(false));
  EXPECT_EQ(autostart.is_enabled(), core::Result<bool>(false));
  EXPECT_TRUE(autostart.set_enabled(false)) << "disabling twice is not an error";
}

TEST_F(TempFolderTest, OpenerHandsOnlyWebAddressesAndExistingPathsToTheDesktop) {
  const fs::path log = root_ / "opened.txt";
  const fs::path program = root_ / "fake-xdg-open";
  {
    // The inner scope closes the stream before the launch: the script must be fully written, and
    // Linux refuses to execute a file still open for writing.
    std::ofstream script(program);
    // Prints one line per argument, so an address split at its spaces would show up as several
    // lines.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  }
  ::chmod(program.c_str(), 0700);
  XdgOpener opener(program.string());

  const std::vector<std::string> refused = {"file:///etc/passwd", "javascript:alert(1)",
                                            "ftp://example.com/", "tavolet://localhost/",
                                            "not a url",          ""};
  for (const auto& url : refused) EXPECT_FALSE(opener.open_url(url)) << url;
  EXPECT_FALSE(opener.open_path("relative/file"));
  EXPECT_FALSE(opener.open_path((root_ / "missing").string()));

  ASSERT_TRUE(opener.open_url("https://example.com/a?b=1; rm -rf ~"));
  // Spaces arrive as %20, while the semicolon and the tilde pass unchanged.
  const std::string expected = "https://example.com/a?b=1;%20rm%20-rf%20~\n";
  std::string seen;
  // Waits at most 600 × 10 ms, about 6 seconds plus reading time, and stops once enough bytes have
  // come.
  for (int i = 0; i < 600 && seen.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = read(log);
  }
  EXPECT_EQ(seen, expected) << "one argument, no shell in between";
}

// The children of this process, running or ended and never waited for ("Z").
std::vector<int> child_processes() {
  std::vector<int> children;
  for (const auto& process : test_support::x::process_stats())
    if (process.parent == ::getpid()) children.push_back(process.pid);
  return children;
}

TEST_F(TempFolderTest, AnOpenedFilesProgramIsReapedWhenItEndsWithoutWaitingForTheNextLaunch) {
  const fs::path file = root_ / "meeting.wav";
  std::ofstream(file) << "RIFF";
  const fs::path program = root_ / "fake-xdg-open";
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  ::chmod(program.c_str(), 0700);
  XdgOpener opener(program.string());
  ASSERT_TRUE(opener.open_path(file.string()));
  // The second launch matters: reaping done only at the next launch would clear the first child
  // and leave this one.
  ASSERT_TRUE(opener.open_path(file.string()));
  // Both end at once; a child that ended unreaped stays listed (as a zombie) for good.
  bool clean = false;
  // The opener is not called again in this loop, so the children must be reaped without its help,
  // within about 10 seconds.
  for (int i = 0; i < 1000 && !clean; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clean = child_processes().empty();
  }
  EXPECT_TRUE(clean) << "children left: " << child_processes().size();
}

}  // namespace
}  // namespace tavolet::platform
