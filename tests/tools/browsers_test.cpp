/*
 * Feeds desktop entries, program files and menu candidates to the browser search and checks which
 * ones count as browsers, under what name and with what id. The fixture owns a temporary folder
 * with two entry folders and a program folder, and passes their paths to the search in place of
 * the desktop's own. Ids and command lines are checked by direct calls. The cache tests open a
 * launcher database on disk, save browsers into it and read the rows back, also after a search
 * that failed.
 */
#include "tools/browsers.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "core/text.h"
#include "desktop_programs/program_fixtures.h"
#include "desktop_programs/tool_state.h"
#include "support/temp_dir.h"

namespace tavolet::tools {
namespace {

namespace fs = std::filesystem;

}  // namespace

// GoogleTest finds this by argument-dependent lookup when a comparison of browsers fails. It
// therefore stands in the namespace of the type and outside the unnamed one, where that lookup
// would not see it.
void PrintTo(const DetectedBrowser& browser, std::ostream* out) {
  *out << "{" << browser.id << ", " << browser.name << ", " << browser.executable_path << "}";
}

namespace {
using desktop_programs::test::write_entry;
using desktop_programs::test::write_program;
using test_support::TempDir;

// A plain C string: where an entry's text is otherwise made of literals, it must be wrapped in
// std::string first, since two C strings cannot be joined with +.
constexpr const char* kBothSchemes = "MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n";

// GoogleTest makes a new fixture for each test, so entries and programs written by one test are
// not there for the next.
class Browsers : public ::testing::Test {
 protected:
  fs::path apps() const { return dir.path() / "apps"; }
  fs::path program(const std::string& name) { return write_program(dir.path() / "bin" / name); }
  // Searches the user's entry folder before the system's, with the bin folder as the program
  // search path, so that a bare name in Exec such as mybrowser is found there. A failed search is
  // reported and gives an empty list, so the caller still has a value to compare.
  std::vector<DetectedBrowser> found() {
    auto browsers = enumerate_registered_browsers(std::vector<fs::path>{dir.path() / "user", apps()},
                                                  (dir.path() / "bin").string());
    EXPECT_TRUE(browsers) << browsers.error().text();
    return browsers.value_or(std::vector<DetectedBrowser>{});
  }
  TempDir dir;
};

TEST_F(Browsers, EntriesForBothSchemesAreBrowsersAndTheOthersAreNot) {
  const auto chromium = program("chromium");
  const auto mine = program("mybrowser");
  // The opener and the installer exist as programs, so their entries are left out for what they
  // are and not for a missing file.
  program("xdg-open");
  program("setup-web");
  // At 81 characters the name is too long to show. The entry of a known program then takes the
  // known name, Chromium, while the same name on mybrowser drops the entry.
  const std::string long_name(81, 'n');
  write_entry(apps() / "a-chromium.desktop",
              "Type=Application\nName=Chromium\nName[zh_CN]=Chromium 网页浏览器\nExec=" + chromium.string() +
                  " %U\n" + kBothSchemes);
  write_entry(apps() / "b-http-only.desktop",
              "Type=Application\nName=Half\nExec=mybrowser %u\nMimeType=x-scheme-handler/http;\n");
  write_entry(apps() / "c-opener.desktop",
              "Type=Application\nName=Opener\nExec=xdg-open %u\n" + std::string(kBothSchemes));
  write_entry(apps() / "d-installer.desktop",
              "Type=Application\nName=Setup\nExec=setup-web\n" + std::string(kBothSchemes));
  write_entry(apps() / "e-long-known.desktop", "Type=Application\nName=" + long_name + "\nExec=\"" +
                                                   chromium.string() + "\"\n" + kBothSchemes);
  write_entry(apps() / "f-long-unknown.desktop",
              "Type=Application\nName=" + long_name + "\nExec=mybrowser\n" + std::string(kBothSchemes));
  write_entry(apps() / "g-indirect.desktop",
              "Type=Application\nName=@res\nExec=mybrowser\n" + std::string(kBothSchemes));
  write_entry(apps() / "h-hidden.desktop",
              "Type=Application\nName=Mine\nHidden=true\nExec=mybrowser\n" + std::string(kBothSchemes));
  write_entry(apps() / "i-link.desktop",
              "Type=Link\nName=Mine\nExec=mybrowser\n" + std::string(kBothSchemes));
  write_entry(apps() / "j-mine.desktop",
              "Type=Application\nName= Mine \nExec=mybrowser %U\n" + std::string(kBothSchemes));
  // The user's folder comes first and its entry of an id hides the system's.
  write_entry(dir.path() / "user/j-mine.desktop",
              "Type=Application\nName=Mine (user)\nExec=mybrowser\n" + std::string(kBothSchemes));

  const auto browsers = found();
  // The temporary folder's name may hold capitals: the id hashes the path lower-cased.
  const std::string chromium_id = "browser:" + core::sha256_hex(core::to_lower(chromium.string()));
  // The order is that of the search: the user's folder, then the system's by file name. Two
  // entries of one program both stay here with the same id; saving is what reduces them to one.
  EXPECT_EQ(browsers,
            (std::vector<DetectedBrowser>{
                {"browser:" + core::sha256_hex(core::to_lower(mine.string())), "Mine (user)", mine.string()},
                {chromium_id, "Chromium 网页浏览器", chromium.string()},
                {chromium_id, "Chromium", chromium.string()},
            }));
}

TEST_F(Browsers, TheSameProgramInAnotherCaseHasTheSameId) {
  EXPECT_EQ(browser_id_for_path("/Opt/Browser/Zen"), browser_id_for_path("/opt/browser/zen"));
  // The prefix "browser:" has 8 characters and a SHA-256 digest in hex has 64.
  EXPECT_EQ(browser_id_for_path("/opt/x").size(), 8u + 64u);
  EXPECT_EQ(known_browser_name("/usr/lib/firefox-esr/firefox-esr"),
            std::optional<std::string_view>("Firefox ESR"));
  EXPECT_EQ(known_browser_name("/usr/bin/CHROMIUM"), std::optional<std::string_view>("Chromium"));
  EXPECT_EQ(known_browser_name("/usr/bin/xterm"), std::nullopt);
  // Blanks before the command are skipped, quotes let the path hold a space, and the arguments are
  // cut off. The three lines below give no path: a percent code inside the path, a tab after it,
  // and a quote that is not closed.
  EXPECT_EQ(executable_from_command_line("  \"/opt/my browser/run\" --new %U "), "/opt/my browser/run");
  EXPECT_EQ(executable_from_command_line("/opt/%x/run"), std::nullopt);
  EXPECT_EQ(executable_from_command_line("/opt/run\t--x"), std::nullopt);
  EXPECT_EQ(executable_from_command_line("\"/opt/run"), std::nullopt);
}

TEST_F(Browsers, MenuCandidatesAddOnlyKnownBrowsers) {
  const auto firefox = program("firefox-esr");
  const auto editor = program("editor");
  // The two arguments are joined by candidate id. Number 2 has a program that is no known browser
  // and number 3 has no program, so one is left, under its menu name rather than the known name
  // Firefox ESR.
  const auto browsers =
      collect_browser_candidates({{"1", "Firefox ESR 网页"}, {"2", "Editor"}, {"3", "No target"}},
                                 {{"1", firefox.string()}, {"2", editor.string()}});
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_EQ(browsers[0].name, "Firefox ESR 网页");
}

TEST_F(Browsers, AnUnlistableFolderFailsTheWalkAndTheCacheStays) {
  auto state = desktop_programs::open_launcher_store(dir.path() / "launcher.sqlite3");
  ASSERT_TRUE(state);
  auto& db = *(*state)->connection.lock().value()->get();
  const auto chromium = program("chromium");
  // The saved row has an id that no path hashes to, so it shows later whether the failed search
  // left the cache alone or replaced it.
  ASSERT_TRUE(save_detected_browsers(db, {{"browser:old", "Old", chromium.string()}}));
  write_entry(apps() / "chromium.desktop",
              "Type=Application\nName=Chromium\nExec=chromium\n" + std::string(kBothSchemes));
  // A folder that exists but cannot be read (root reads every mode, so a link loop stands for it).
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  // The readable folder comes first and holds a good entry. The failure of the second folder must
  // still discard that result, or a partial list would replace the cache.
  auto detected = detect_browsers({}, {}, std::vector<fs::path>{apps(), dir.path() / "loop"},
                                  (dir.path() / "bin").string());
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().text(), "browser_registry_unavailable");
  EXPECT_EQ(desktop_programs::load_detected_browser_paths(db).value(),
            (std::map<std::string, std::string>{{"browser:old", chromium.string()}}));
  // A missing folder is no failure.
  detected = detect_browsers({}, {}, std::vector<fs::path>{apps(), dir.path() / "absent"},
                             (dir.path() / "bin").string());
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->size(), 1u);
}

TEST_F(Browsers, SavingKeepsTheFirst128DistinctIdsSortedByName) {
  auto state = desktop_programs::open_launcher_store(dir.path() / "launcher.sqlite3");
  ASSERT_TRUE(state);
  auto& db = *(*state)->connection.lock().value()->get();
  std::vector<DetectedBrowser> browsers;
  // The first of two equal ids wins. Its name sorts after all the B names, so it would be lost if
  // the list were sorted before being cut to 128.
  browsers.push_back({"browser:dup", "Zed first", "/a"});
  browsers.push_back({"browser:dup", "Aardvark again", "/b"});
  for (int i = 0; i < 200; ++i)
    browsers.push_back(
        {"browser:" + std::to_string(1000 + i), "B" + std::to_string(1000 + i), "/p" + std::to_string(i)});
  ASSERT_TRUE(save_detected_browsers(db, browsers));
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM detected_browser_apps").getInt(), 128);
  EXPECT_EQ(db.execAndGet("SELECT name FROM detected_browser_apps WHERE id='browser:dup'").getString(),
            "Zed first");
  // The duplicate id takes one of the 128 places, which leaves 127 for the numbered ones: 1000 to
  // 1126 are kept and 1127 is the first left out.
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM detected_browser_apps WHERE id='browser:1127'").getInt(), 0);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM detected_browser_apps WHERE id='browser:1126'").getInt(), 1);
  // Without its table the save must answer with its error code and not let the SQLite exception
  // out.
  db.exec("DROP TABLE detected_browser_apps");
  EXPECT_EQ(save_detected_browsers(db, browsers).error().text(), "browser_cache_failed");
}

}  // namespace
}  // namespace tavolet::tools
