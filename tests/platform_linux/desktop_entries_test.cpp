// The launcher's program rules and the application menu's entries on this machine: Debian's own programs
// are judged as the user would expect, and copies of Debian's desktop entries give the candidates and the
// browser the menu shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop_programs/desktop_detection.h"
#include "navigation/desktop_discovery.h"
#include "support/temp_dir.h"
#include "tools/browsers.h"

namespace tavolet {
namespace {

namespace fs = std::filesystem;

// Under CI a missing program fails; elsewhere the case is skipped.
bool present(const std::string& path) {
  if (!path.empty() && fs::exists(path)) return true;
  if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
    ADD_FAILURE() << "missing: " << path;
  return false;
}

TEST(ExecutableFiles, DebiansProgramsAreProgramsAndItsLibraryIsNot) {
  test_support::TempDir dir;
  struct Case {
    std::string path;
    std::string expected;  // "" accepted, else the code
  };
  std::vector<Case> cases = {
      {TAVOLET_XTERM_PROGRAM_PATH, ""},
      {TAVOLET_MOUSEPAD_PATH, ""},
      {TAVOLET_CHROMIUM_PATH, ""},  // a "#!/bin/sh" script
      {TAVOLET_ZLIB_PATH, "desktop_invalid_executable"},
      {"usr/bin/xterm", "desktop_invalid_executable"},
      {"/usr/bin/no-such-program", "desktop_missing_executable"},
  };
  // The library with the run bit set is still a library: no interpreter, no program.
  const auto library = dir.path() / "libz.so.1";
  if (present(TAVOLET_ZLIB_PATH)) {
    fs::copy_file(fs::canonical(TAVOLET_ZLIB_PATH), library);
    fs::permissions(library, fs::perms::owner_all);
    cases.push_back({library.string(), "desktop_invalid_executable"});
  }
  for (const auto& c : cases) {
    if (c.path.starts_with("/usr/bin/no-such") || c.path.front() != '/' || present(c.path)) {
      auto result = desktop_programs::validate_desktop_executable(c.path);
      EXPECT_EQ(result ? "" : result.error().text(), c.expected) << c.path;
      if (result) {
        EXPECT_EQ(*result, fs::canonical(c.path).string());
      }
    }
  }
  // A console program picked by path passes: nothing marks it on Linux.
  if (present(TAVOLET_VIM_PATH)) {
    EXPECT_TRUE(desktop_programs::validate_desktop_executable(TAVOLET_VIM_PATH));
  }
}

TEST(DesktopEntries, DebiansEntriesGiveTheMenusCandidatesAndItsBrowser) {
  const fs::path debian = TAVOLET_DEBIAN_ENTRIES;
  const char* entries[] = {"chromium.desktop", "debian-xterm.desktop", "vim.desktop",
                           "org.xfce.mousepad.desktop", "org.xfce.mousepad-settings.desktop"};
  test_support::TempDir dir;
  const auto root = dir.path() / "applications";
  fs::create_directories(root);
  for (const char* entry : entries) {
    if (!present((debian / entry).string())) return;
    fs::copy_file(debian / entry, root / entry);
  }
  const std::string path_variable = "/usr/local/bin:/usr/bin:/bin";
  auto scan = navigation::scan_start_menu_shortcuts({{root, 5}}, path_variable);
  ASSERT_TRUE(scan) << scan.error().text();
  std::vector<std::string> names;
  for (const auto& candidate : scan->candidates) names.push_back(candidate.name);
  // Chromium is a program of the menu too; vim runs in a terminal; the settings entry and the action name
  // the same program as Mousepad, which the entry without arguments names.
  EXPECT_EQ(names, (std::vector<std::string>{"Chromium 网页浏览器", "Mousepad", "XTerm"}));
  for (const auto& candidate : scan->candidates)
    if (candidate.name == "Mousepad") {
      EXPECT_EQ(scan->executables.at(candidate.id), fs::canonical(TAVOLET_MOUSEPAD_PATH).string());
    }

  auto browsers = tools::enumerate_registered_browsers(std::vector<fs::path>{root}, path_variable);
  ASSERT_TRUE(browsers) << browsers.error().text();
  ASSERT_EQ(browsers->size(), 1u);
  EXPECT_EQ((*browsers)[0].name, "Chromium 网页浏览器");
  EXPECT_EQ((*browsers)[0].executable_path, "/usr/bin/chromium");
  EXPECT_EQ((*browsers)[0].id, tools::browser_id_for_path("/usr/bin/chromium"));
}

}  // namespace
}  // namespace tavolet
