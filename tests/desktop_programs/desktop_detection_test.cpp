/*
 * Exercises the search for installed desktop programs, from judging one file up to choosing among
 * many places. Files are written into a temporary folder, and the search is steered by a
 * DetectionEnvironment, so the expected answers do not depend on the programs of the machine. The
 * Windows header rules and the package rule run on bytes and answers built in memory. The later
 * tests put a real launcher store beside the search, where a saved path that still holds wins over
 * detection.
 */
#include "desktop_programs/desktop_detection.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "support/temp_dir.h"
#include "desktop_programs/program_fixtures.h"
#include "desktop_programs/tool_state.h"

namespace tavolet::desktop_programs {
namespace {

namespace fs = std::filesystem;
using test::elf_bytes;
using test::ElfKind;
using test::text_bytes;
using test::write_file;
using test::write_program;
using test_support::TempDir;

// The id must name a built-in desktop tool: an unknown id gives a null pointer, and both
// dereferences happen unchecked.
const DesktopToolSpec& spec_of(std::string_view id) {
  return *builtin_tool_by_id(id)->desktop_spec();
}

TEST(ExecutableFiles, AcceptsProgramsAndScriptsAndRefusesTheRestWithItsCode) {
  TempDir dir;
  const auto root = dir.path();
  fs::create_directories(root / "folder");
  write_file(root / "program", elf_bytes(ElfKind::program));
  write_file(root / "pie", elf_bytes(ElfKind::pie_program));
  write_file(root / "library.so", elf_bytes(ElfKind::shared_object));
  // A 64-bit ELF header takes 64 bytes, so a file of 40 ends inside it, while one of 70 has the
  // whole header but not what it points to.
  write_file(root / "truncated", elf_bytes(ElfKind::pie_program, 40));
  write_file(root / "cut-tables", elf_bytes(ElfKind::pie_program, 70));
  write_file(root / "text", text_bytes("just words\n"));
  write_file(root / "script", text_bytes("#!/bin/sh\necho hi\n"));
  // The interpreter after "#!" is not an absolute path here, which is the only difference that
  // matters from the accepted script.
  write_file(root / "relative-script", text_bytes("#!sh\necho hi\n"));
  // The content is that of the accepted "pie", so only the missing execute bit can cause the
  // refusal.
  write_file(root / "not-runnable", elf_bytes(ElfKind::pie_program), 0644);
  fs::create_symlink(root / "pie", root / "link");
  // A link by the file's own name stands for that file; one by another name is a program of its own
  // (snap's /snap/bin/X all reach /usr/bin/snap) and is kept as given.
  fs::create_directories(root / "bin");
  fs::create_symlink(root / "pie", root / "bin" / "pie");
  // This link reaches "pie" through "link". Its own name matches neither, so the path stays as
  // given, while bin/pie above is replaced by its target.
  fs::create_symlink(root / "link", root / "bin" / "chained");

  struct Case {
    std::string path;
    std::string expected;  // the path to store and start, or the code
  };
  // Dots and doubled slashes inside a path are cleaned away before it is returned, but a path
  // opening with "//" is refused: substr(1) drops the original slash so that exactly two remain. A
  // path with nothing behind it has its own code, apart from files that exist and are unfit.
  const Case cases[] = {
      {(root / "program").string(), (root / "program").string()},
      {(root / "pie").string(), (root / "pie").string()},
      {(root / "script").string(), (root / "script").string()},
      {(root / "link").string(), (root / "link").string()},
      {(root / "folder/.//../link").string(), (root / "link").string()},
      {(root / "bin/pie").string(), (root / "pie").string()},
      {(root / "bin/chained").string(), (root / "bin/chained").string()},
      {(root / "folder/../pie").string(), (root / "pie").string()},
      {(root / "library.so").string(), "desktop_invalid_executable"},
      {(root / "truncated").string(), "desktop_invalid_executable"},
      {(root / "cut-tables").string(), "desktop_invalid_executable"},
      {(root / "text").string(), "desktop_invalid_executable"},
      {(root / "relative-script").string(), "desktop_invalid_executable"},
      {(root / "not-runnable").string(), "desktop_invalid_executable"},
      {(root / "folder").string(), "desktop_invalid_executable"},
      {"pie", "desktop_invalid_executable"},
      {"//" + (root / "pie").string().substr(1), "desktop_invalid_executable"},
      {"", "desktop_invalid_executable"},
      {(root / "missing").string(), "desktop_missing_executable"},
  };
  for (const auto& c : cases) {
    auto result = validate_desktop_executable(c.path);
    EXPECT_EQ(result ? *result : result.error().text(), c.expected) << c.path;
    // The yes-or-no form must agree with the full validation in each case, so the two cannot drift
    // apart.
    EXPECT_EQ(is_windows_executable(c.path), result.has_value()) << c.path;
  }
}

// Builds the smallest DOS header, 64 bytes, with the offset of the PE header stored little-endian
// in its last four. For 0x400000 only byte 62 is set, to 0x40.
std::vector<std::uint8_t> dos_header(std::uint32_t offset) {
  std::vector<std::uint8_t> bytes(64, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  return bytes;
}

// The 94 bytes are the 4-byte signature, the 20-byte file header and the optional header up to the
// end of its subsystem field, which starts at 24 + 68 = 92. Only the low byte of the subsystem is
// written, enough for the values used here.
std::vector<std::uint8_t> pe_headers(std::uint16_t characteristics, std::uint16_t magic,
                                     std::uint16_t subsystem) {
  std::vector<std::uint8_t> bytes(94, 0);
  bytes[0] = 'P';
  bytes[1] = 'E';
  bytes[20] = 240;  // SizeOfOptionalHeader
  bytes[22] = static_cast<std::uint8_t>(characteristics);
  bytes[23] = static_cast<std::uint8_t>(characteristics >> 8);
  bytes[24] = static_cast<std::uint8_t>(magic);
  bytes[25] = static_cast<std::uint8_t>(magic >> 8);
  bytes[92] = static_cast<std::uint8_t>(subsystem);
  return bytes;
}

TEST(WindowsImageRules, BoundTheHeaderOffsetAndTakeOnlyGuiPrograms) {
  // Both ends of the range are inclusive: 64, just behind the DOS header, and 0x400000 pass, and
  // one step outside either gives nothing.
  EXPECT_EQ(pe_header_offset(dos_header(0x400000)), std::optional<std::uint32_t>(0x400000));
  EXPECT_EQ(pe_header_offset(dos_header(64)), std::optional<std::uint32_t>(64));
  EXPECT_EQ(pe_header_offset(dos_header(0x400001)), std::nullopt);
  EXPECT_EQ(pe_header_offset(dos_header(63)), std::nullopt);
  auto no_mz = dos_header(128);
  no_mz[0] = 'Z';
  EXPECT_EQ(pe_header_offset(no_mz), std::nullopt);
  const auto header = dos_header(128);
  // The stored offset is good here; the header itself is one byte short of 64.
  EXPECT_EQ(pe_header_offset(std::span(header).first(63)), std::nullopt);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> headers;
    bool gui;
  };
  // In the characteristics, 0x0002 marks an executable image and 0x2000 a DLL. So 0x2022 fails
  // through the added DLL bit and 0x0020 through the lacking image bit. Subsystem 2 is the
  // graphical one, 3 the console.
  const Case cases[] = {
      {"a GUI program (PE32+)", pe_headers(0x0022, 0x20B, 2), true},
      {"a GUI program (PE32)", pe_headers(0x0102, 0x10B, 2), true},
      {"a console program", pe_headers(0x0022, 0x20B, 3), false},
      {"a DLL", pe_headers(0x2022, 0x20B, 2), false},
      {"not an executable image", pe_headers(0x0020, 0x20B, 2), false},
      {"another magic", pe_headers(0x0022, 0x30B, 2), false},
      {"cut short", std::vector<std::uint8_t>(93, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pe_is_gui_program(c.headers), c.gui) << c.name;
  auto bad_signature = pe_headers(0x0022, 0x20B, 2);
  // The signature is "PE" and two zero bytes. The remaining fields are those of an accepted
  // program, so this byte alone decides.
  bad_signature[2] = 1;
  EXPECT_FALSE(pe_signature_valid(bad_signature));
  EXPECT_FALSE(pe_is_gui_program(bad_signature));
}

TEST(CodexPackages, NothingHereAndTheRuleOverAnAnswer) {
  EXPECT_TRUE(detect_codex_package_paths().empty());
  // Takes each path it is asked about, which leaves the outcome to the rule over the answer
  // itself.
  auto accept = [](std::string_view) { return true; };
  CodexPackageAnswer answer{.count = 1,
                            .buffer_length = 40,
                            .second_query_failed = false,
                            .install_folders = {std::string("C:\\Pkg"), std::nullopt}};
  // A folder yields two candidates, ChatGPT.exe before Codex.exe, and the entry without a folder
  // adds none.
  EXPECT_EQ(codex_package_paths(answer, accept),
            (std::vector<std::string>{"C:\\Pkg\\app/ChatGPT.exe", "C:\\Pkg\\app/Codex.exe"}));
  // From here one field at a time is put out of line and then restored, so each empty result has a
  // single cause.
  answer.count = 33;
  EXPECT_TRUE(codex_package_paths(answer, accept).empty());
  answer.count = 1;
  answer.buffer_length = 65537;
  EXPECT_TRUE(codex_package_paths(answer, accept).empty());
  answer.buffer_length = 40;
  answer.second_query_failed = true;
  EXPECT_TRUE(codex_package_paths(answer, accept).empty());
}

// The members are initialised in the order they are declared, so dir must stay first: the folders
// below and the environment are built from it.
class Detection : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path local = dir.path() / "home/.local/bin";
  fs::path opt = dir.path() / "opt";
  DetectionEnvironment environment{
      {}, {local, dir.path() / "home/.local/share"}, {opt, dir.path() / "share"}, {}};
};

// Each step adds a program at a place of higher rank and leaves the earlier ones there, so the
// changed answer shows the order and not a mere lack of rivals.
TEST_F(Detection, PerUserInstallsComeBeforeMachineInstalls) {
  write_program(opt / "cursor/cursor");
  EXPECT_EQ(detect_builtin_tool_path(spec_of("cursor"), environment), (opt / "cursor/cursor").string());
  write_program(local / "cursor");
  EXPECT_EQ(detect_builtin_tool_path(spec_of("cursor"), environment), (local / "cursor").string());
  // A registered program (a desktop entry's) comes first of all.
  const auto registered = write_program(dir.path() / "apps/cursor");
  // The first entry has another name and no file, so the search must go on to the second.
  environment.registered_programs = {(dir.path() / "apps/other").string(), registered.string()};
  EXPECT_EQ(detect_builtin_tool_path(spec_of("cursor"), environment), registered.string());
  // A file of the name that is no program is passed over.
  write_file(local / "code", text_bytes("not a program"));
  write_program(dir.path() / "share/code/code");
  EXPECT_EQ(detect_builtin_tool_path(spec_of("vscode"), environment),
            (dir.path() / "share/code/code").string());
  // Outside Windows the tool has no executable names, so nothing can match.
  EXPECT_EQ(detect_builtin_tool_path(spec_of("word"), environment), std::nullopt);
}

TEST_F(Detection, SearchesOnlyTheFirst256AbsolutePartsOfThePath) {
  struct Case {
    std::size_t at;
    bool found;
  };
  // Parts count from 0, so index 255 is the 256th and last one searched, and 256 is the first left
  // out.
  for (auto [at, found] : {Case{255, true}, Case{256, false}}) {
    std::string path_variable;
    fs::path holder;
    for (std::size_t i = 0; i < 300; ++i) {
      // The folder name carries the tested index, so the program written in the first round cannot
      // be found in the second. Folders without a program still use up places in the limit.
      const auto folder = dir.path() / ("path" + std::to_string(at)) / std::to_string(i);
      if (i == at) holder = folder;
      if (!path_variable.empty()) path_variable += ':';
      path_variable += folder.string();
    }
    write_program(holder / "windsurf");
    environment.path_variable = path_variable;
    EXPECT_EQ(detect_builtin_tool_path(spec_of("windsurf"), environment).has_value(), found) << at;
  }
  // Relative and "//" parts are not searched.
  write_program(dir.path() / "rel/qoder");
  // The second part does lead to the folder holding qoder, so only its leading "//" keeps the
  // program from being found.
  environment.path_variable = "relative/part://" + (dir.path() / "rel").string().substr(1);
  EXPECT_EQ(detect_builtin_tool_path(spec_of("qoder"), environment), std::nullopt);
  // Quotes around a part are taken off before the folder is searched.
  environment.path_variable = "\"" + (dir.path() / "rel").string() + "\"";
  EXPECT_EQ(detect_builtin_tool_path(spec_of("qoder"), environment), (dir.path() / "rel/qoder").string());
}

TEST_F(Detection, ProbesTwoSpellingsOfOnePathOnce) {
  const auto folder = dir.path() / "bin";
  // With both lists of base folders empty, the candidates can come only from the path variable,
  // whose three parts name one folder. No mubu file is written: a candidate is a place to look,
  // not a program found.
  environment.local_bases = {};
  environment.program_bases = {};
  environment.path_variable =
      folder.string() + ":" + folder.string() + "/./:" + dir.path().string() + "//bin//";
  const auto candidates = detection_candidates(spec_of("mubu"), environment);
  EXPECT_EQ(candidates, (std::vector<std::string>{(folder / "mubu").string()}));
}

// Opens a fresh store for each test. The state is declared after dir, so it is released before the
// temporary folder goes.
class SavedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_launcher_store(dir.path() / "launcher.sqlite3");
    ASSERT_TRUE(opened);
    state = *opened;
  }
  SQLite::Database& db() { return *state->connection.lock().value()->get(); }
  TempDir dir;
  std::shared_ptr<ToolState> state;
  // Has no folders to search until a test sets some.
  DetectionEnvironment nowhere{};
};

TEST_F(SavedPaths, SavingChecksTheToolAndItsProgram) {
  const auto cursor = write_program(dir.path() / "bin/cursor");
  const auto code = write_program(dir.path() / "bin/code");
  struct Case {
    std::string tool;
    std::string path;
    std::string expected;
  };
  // The first and third cases pass a proper program, so the refusal comes from the tool. The last
  // must stay at index 3, since its path is read back below.
  const Case cases[] = {
      {"chatgpt", cursor.string(), "tool_not_relinkable"},
      {"cursor", code.string(), "app_path_mismatch"},
      {"no_such_tool", cursor.string(), "tool_not_found"},
      {"cursor", (dir.path() / "bin/../bin/cursor").string(), ""},
  };
  for (const auto& c : cases) {
    auto saved = save_desktop_tool_path(db(), c.tool, c.path, 1234);
    EXPECT_EQ(saved ? "" : saved.error().text(), c.expected) << c.tool;
  }
  // The caller's text is kept as it was given.
  EXPECT_EQ(load_desktop_tool_path(db(), "cursor").value(), std::optional<std::string>(cases[3].path));
  // A tool without a saved path is a success holding an empty optional, not an error.
  EXPECT_EQ(load_desktop_tool_path(db(), "vscode").value(), std::nullopt);
}

TEST_F(SavedPaths, TheSavedPathComesFirstAndBrowsersJoinTheKnownPrograms) {
  const auto saved = write_program(dir.path() / "Saved/cursor");
  const auto detected = write_program(dir.path() / "bin/cursor");
  nowhere.path_variable = (dir.path() / "bin").string();
  // Two programs fit cursor now, one saved and one on the path, and only the saved one may enter
  // the set.
  ASSERT_TRUE(save_desktop_tool_path(db(), "cursor", saved.string(), 1));
  db().exec("INSERT INTO detected_browser_apps VALUES('browser:1','Ünï','/Usr/Bin/Ünï')");
  auto known = collect_builtin_tool_executables(db(), nowhere);
  ASSERT_TRUE(known) << known.error().text();
  // Paths are kept in lower case, accented letters included: "/Usr/Bin/Ünï" becomes
  // "/usr/bin/ünï".
  EXPECT_EQ(*known, (std::set<std::string>{core::to_lower(saved.string()), "/usr/bin/ünï"}));
  // A saved path that stopped matching is passed over for detection.
  fs::remove(saved);
  known = collect_builtin_tool_executables(db(), nowhere);
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (std::set<std::string>{core::to_lower(detected.string()), "/usr/bin/ünï"}));
  const auto missing = missing_builtin_desktop_tools(db(), builtin_tools(), nowhere);
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing.front().id, "vscode");  // cursor is found, and web tools are never listed
  // An unreadable browser table fails the whole collection, so the caller does not take a partial
  // set for a full one.
  db().exec("DROP TABLE detected_browser_apps");
  EXPECT_EQ(collect_builtin_tool_executables(db(), nowhere).error().text(), "browser_cache_failed");
}

TEST(DesktopAppStatus, InstalledWhileItsProgramIsThere) {
  TempDir dir;
  const auto program = write_program(dir.path() / "app");
  EXPECT_EQ(desktop_app_tool_status(program.string()).status, "installed");
  EXPECT_TRUE(desktop_app_tool_status(program.string()).available);
  // The same path gives another status once the file is gone, so the disk is asked on each call.
  fs::remove(program);
  EXPECT_EQ(desktop_app_tool_status(program.string()).status, "missing_path");
  EXPECT_FALSE(desktop_app_tool_status(program.string()).available);
  const std::map<std::string, std::string> targets{{"browser:a", "/Opt/Ä/b"}};
  // A target is dropped when its path, in lower case, is among the given ones: "/Opt/Ä/b" matches
  // "/opt/ä/b". An id without a recorded path cannot match and is kept.
  EXPECT_FALSE(keep_unlisted_target("browser:a", targets, {"/opt/ä/b"}));
  EXPECT_TRUE(keep_unlisted_target("browser:a", targets, {"/opt/other"}));
  EXPECT_TRUE(keep_unlisted_target("browser:b", targets, {"/opt/ä/b"}));
}

}  // namespace
}  // namespace tavolet::desktop_programs
