/*
 * Checks how desktop menu entries become candidates to offer, first through the bare scan and then
 * through a full run. Each test writes .desktop files and programs into a temporary directory, and
 * the scan turns them into names and ids plus a map from id to program. A run checks the account
 * generation, takes a lock, marks the programs the database already knows and keeps the result as
 * the stored set. That set resolves an id to its program, so a failed run must leave it as it was.
 */
#include "navigation/desktop_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "catalogue_fixture.h"
#include "desktop_programs/desktop_detection.h"
#include "desktop_programs/program_fixtures.h"
#include "desktop_programs/tool_state.h"

namespace tavolet::navigation {
namespace {

namespace fs = std::filesystem;
using desktop_programs::test::write_entry;
using desktop_programs::test::write_program;

std::vector<std::string> names_of(const std::vector<DesktopCandidate>& candidates) {
  std::vector<std::string> names;
  for (const auto& candidate : candidates) names.push_back(candidate.name);
  return names;
}

class DesktopDiscovery : public testing::CatalogueTest {
 protected:
  // The base set-up comes first because the launcher store is opened over its database. A failed
  // ASSERT here makes gtest skip the test body, so tests use tools_ unchecked.
  void SetUp() override {
    CatalogueTest::SetUp();
    auto opened = desktop_programs::open_launcher_store(database());
    ASSERT_TRUE(opened);
    tools_ = *opened;
  }
  fs::path root() const { return dir_.path() / "apps"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  std::string program(const std::string& name) { return write_program(bin() / name).string(); }
  void entry(const std::string& file, const std::string& name, const std::string& exec,
             const std::string& more = "") {
    write_entry(root() / file, "Type=Application\nName=" + name + "\nExec=" + exec + "\n" + more);
  }
  // Bare program names are looked up in bin() alone, so what is installed on the machine running
  // the tests does not change the result.
  core::Result<ShortcutScan> scan(const ScanLimits& limits = {}) {
    return scan_start_menu_shortcuts({{root(), 5}}, bin().string(), limits);
  }
  ShortcutScanner scanner() {
    return [this] { return scan(); };
  }
  // An empty scanner selects the real scan, which happens when the run calls it, so entries
  // written after the context is built still count.
  DiscoveryContext context(ShortcutScanner scan = {}) {
    return DiscoveryContext{*navigation_, *tools_, *account_, scan ? std::move(scan) : scanner()};
  }
  // Returns a shared pointer, so a test can keep one set and compare it with what later runs leave
  // stored.
  std::shared_ptr<const DesktopCandidateSet> stored() {
    return *navigation_->desktop_candidates.lock().value();
  }

  test_support::TempDir dir_;
  std::shared_ptr<desktop_programs::ToolState> tools_;
};

TEST_F(DesktopDiscovery, OffersTheMenusProgramsByNameAndLeavesTheOthersOut) {
  program("editor");
  program("viewer");
  program("term");
  program("gone-later");
  write_entry(bin() / "notes.txt", "text");
  // The editor program is named only by entries that must be left out, so one that got through
  // would show as an extra candidate.
  entry("a.desktop", "Editor Uninstall", "editor");
  entry("b.desktop", "编辑器卸载", "editor");
  entry("c.desktop", std::string(81, 'x'), "viewer");
  entry("d.desktop", std::string(80, 'v'), "viewer");
  entry("e.desktop", "Hidden", "term", "NoDisplay=true\n");
  entry("f.desktop", "Console", "term", "Terminal=true\n");
  entry("g.desktop", "No program", "missing-program");
  entry("h.desktop", "Not a program", (bin() / "notes.txt").string());
  write_entry(root() / "i.desktop", "Type=Link\nName=Link\nExec=term\n");
  // Its action's name is no candidate's, nor another group's keys.
  write_entry(root() / "j.desktop",
              "Type=Application\nName=Terminal\nName[zh_CN]=终端\nExec=term\n[Desktop Action new]\nName=New "
              "window\n");
  write_entry(root() / "k.desktop", "Name=Other group\nExec=term\n", "[Other Group]");
  // Five levels below the root is read; six is not.
  entry("1/2/3/4/5/deep.desktop", "Deep", "gone-later");
  entry("1/2/3/4/5/6/deeper.desktop", "Deeper", "editor");
  fs::create_directory_symlink(root() / "1", root() / "z-link");

  auto found = scan();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(names_of(found->candidates), (std::vector<std::string>{"Deep", std::string(80, 'v'), "终端"}));
  for (const auto& candidate : found->candidates) {
    // The scan does not look at the applications already added; the mark is set later, by a run.
    EXPECT_FALSE(candidate.added);
    ASSERT_TRUE(found->executables.contains(candidate.id));
  }
  EXPECT_EQ(found->executables.size(), 3u);
}

TEST_F(DesktopDiscovery, OneProgramTwiceIsOneCandidateNamedByTheEntryWithoutArguments) {
  program("pad");
  // All three Exec lines name one program. This entry passes --preferences, so it does not name
  // the candidate. %U is a placeholder for addresses and does not count as an argument, so
  // b.desktop does, ahead of c.desktop.
  entry("a-settings.desktop", "Pad settings", "pad --preferences");
  entry("b.desktop", "Pad", "pad %U");
  entry("c.desktop", "Pad again", (bin() / "pad").string());
  auto found = scan();
  ASSERT_TRUE(found);
  EXPECT_EQ(names_of(found->candidates), std::vector<std::string>{"Pad"});
}

// The program an entry's Exec line names, as the scan stores it: a leading env with its options and
// NAME=value words is no program, and an entry that starts its program through another launcher is none.
TEST_F(DesktopDiscovery, TheProgramOfAnExecLineIsTheOneItStartsNotItsWrapper) {
  const auto xterm = program("xterm");
  const auto spaced = program("my editor");
  // The wrappers exist in bin() too, so a flatpak or snap case has no candidate because it is a
  // launcher, not because its program was not found.
  for (const auto* wrapper : {"env", "flatpak", "snap", "gtk-launch", "xdg-open"}) program(wrapper);
  struct Case {
    std::string exec;
    std::optional<std::string> program;  // none: no candidate
  };
  // In env -u NAME A=1 xterm the option takes NAME with it, A=1 is an assignment, and xterm is the
  // first word left, so it is the program. With no word left, as in env A=1, there is no
  // candidate; env -S gives none either, although its quoted string names xterm.
  const Case cases[] = {
      {"xterm %F", xterm},
      {"env GTK_THEME=Adwaita xterm %F", xterm},
      {"env -u NAME A=1 xterm", xterm},
      {"env -i -- xterm -e top", xterm},
      {"/usr/bin/env --unset=NAME A_1=x B= xterm", xterm},
      {"\"" + spaced + "\" %U", spaced},
      {"env \"" + spaced + "\"", spaced},
      {"flatpak run org.example.App", std::nullopt},
      {"env A=1 flatpak run org.example.App", std::nullopt},
      {"snap run app", std::nullopt},
      {"gtk-launch app.desktop", std::nullopt},
      {"env A=1", std::nullopt},
      {"env -S \"xterm -e top\"", std::nullopt},
      {"env -u", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, scanned at depth 0, so entries of earlier cases cannot mix
    // with its result.
    const auto folder = dir_.path() / ("case" + std::to_string(n++));
    write_entry(folder / "app.desktop", "Type=Application\nName=App\nExec=" + c.exec + "\n");
    auto found = scan_start_menu_shortcuts({{folder, 0}}, bin().string(), {});
    ASSERT_TRUE(found) << c.exec;
    if (!c.program) {
      EXPECT_TRUE(found->candidates.empty()) << c.exec;
      continue;
    }
    ASSERT_EQ(found->candidates.size(), 1u) << c.exec;
    EXPECT_EQ(found->executables.at(found->candidates[0].id), *c.program) << c.exec;
  }
  // Two programs wrapped in env are two candidates, each named by its own entry.
  program("viewer");
  // Had env counted as the program, both entries would shrink to one candidate, as the three pad
  // entries do.
  entry("a.desktop", "Term", "env GTK_THEME=Adwaita xterm %F");
  entry("b.desktop", "Viewer", "env GDK_BACKEND=x11 viewer");
  auto both = scan();
  ASSERT_TRUE(both);
  EXPECT_EQ(names_of(both->candidates), (std::vector<std::string>{"Term", "Viewer"}));
}

TEST_F(DesktopDiscovery, TheEntryCounterEndsTheScanQuietly) {
  ScanLimits limits;
  limits.max_entries = 5;  // the entry that brings the count to 5 is not looked at
  for (int i = 0; i < 9; ++i) program("q" + std::to_string(i));
  for (int i = 0; i < 9; ++i)
    entry("e" + std::to_string(i) + ".desktop", "Q" + std::to_string(i), "q" + std::to_string(i));
  auto found = scan(limits);
  ASSERT_TRUE(found);
  // Of the nine entries on disk the first four give candidates; the fifth ends the scan, which
  // still answers success.
  EXPECT_EQ(found->candidates.size(), 4u);
  limits.max_entries = 1500;
  limits.max_candidates = 2;
  found = scan(limits);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->candidates.size(), 2u);
}

TEST_F(DesktopDiscovery, ARunMarksKnownProgramsAndKeepsTheProgramsForItsIdentity) {
  const auto editor = program("editor");
  const auto code = program("code");
  program("viewer");
  entry("a.desktop", "Editor", "editor");
  entry("b.desktop", "Code", "code %F");
  entry("c.desktop", "Viewer", "viewer");
  {
    // The block destroys the statement and the handle before the run begins. The row matches
    // Editor by its program path, although it is called Mine there.
    auto db = file();
    SQLite::Statement insert(db,
                             "INSERT INTO navigation_desktop_apps VALUES('guest','app:x','Mine','其他',?)");
    insert.bind(1, editor);
    insert.exec();
  }
  auto candidates = run_desktop_discovery(context(), account_->generation());
  ASSERT_TRUE(candidates) << candidates.error().text();
  ASSERT_EQ(candidates->size(), 3u);
  EXPECT_EQ((*candidates)[0].name, "Code");
  EXPECT_TRUE((*candidates)[0].added) << "linked to the built-in \"vscode\" by its program name";
  EXPECT_TRUE((*candidates)[1].added) << "already a desktop application";
  EXPECT_FALSE((*candidates)[2].added);
  EXPECT_EQ(one("SELECT executable_path FROM desktop_tool_paths WHERE tool_id='vscode'"), code);
  auto set = stored();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->identity, identity());
  EXPECT_EQ(find_candidate_executable(*set, (*candidates)[2].id),
            std::optional<std::string>(bin() / "viewer"));
  EXPECT_EQ(find_candidate_executable(*set, "never-offered"), std::nullopt);
  // Compared as text because key order counts here: a plain nlohmann::json object would print
  // added before id and name.
  const auto json_text = desktop_candidates_json(*candidates).dump();
  EXPECT_NE(json_text.find(R"({"id":")" + (*candidates)[0].id + R"(","name":"Code","added":true})"),
            std::string::npos)
      << json_text;
}

TEST_F(DesktopDiscovery, FailuresAnswerTheirCodesAndLeaveTheStoredSet) {
  program("editor");
  entry("a.desktop", "Editor", "editor");
  ASSERT_TRUE(run_desktop_discovery(context(), account_->generation()));
  const auto before = stored();
  ASSERT_TRUE(before);

  EXPECT_EQ(run_desktop_discovery(context(), account_->generation() + 1).error().text(),
            "navigation_identity_changed");
  {
    // While this guard is held a run answers busy instead of waiting, so it has to be gone before
    // the next run.
    auto held = navigation_->desktop_candidates.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(run_desktop_discovery(context(), account_->generation()).error().text(),
              "desktop_discovery_busy");
  }
  auto throwing = context([]() -> core::Result<ShortcutScan> { throw std::runtime_error("scanner broke"); });
  EXPECT_EQ(list_desktop_app_candidates(throwing, account_->generation()).error().text(),
            "desktop_discovery_failed");
  auto failing =
      context([]() -> core::Result<ShortcutScan> { return core::fail("desktop_discovery_failed"); });
  EXPECT_EQ(run_desktop_discovery(failing, account_->generation()).error().text(),
            "desktop_discovery_failed");
  // Compares pointers, so even an equal set stored anew would fail.
  EXPECT_EQ(stored(), before);

  // The lock stays usable after a run that threw; with nothing in the menu the answer is [].
  fs::remove_all(root());
  // The menu folder is gone, which counts as an empty menu and not as a failure. The run replaces
  // the earlier set with an empty one tied to the current identity.
  auto none = list_desktop_app_candidates(context(), account_->generation());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, nlohmann::json::array());
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->executables.empty());
  EXPECT_EQ(stored()->identity, identity());
}

}  // namespace
}  // namespace tavolet::navigation
