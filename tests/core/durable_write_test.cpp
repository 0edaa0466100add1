/*
 * Tests two ways of replacing a file so that a failure leaves the old content whole: text exports,
 * which go through a temporary name and a rename, and JSON state files, which also keep the former
 * content beside them. Most failures are produced by a file-operations object that can be told
 * which step fails and that counts its calls. Each test works in its own temporary folder and
 * looks at the bytes, the names left there and the error code. The last test covers the
 * permissions of what is created.
 */
#include "core/durable_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace tavolet::core {
namespace {

namespace fs = std::filesystem;
using Step = FaultyFileOps::Step;

class DurableWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string of its
    // own, and folder_ is set only once the name is final.
    std::string pattern = (fs::temp_directory_path() / "durable-write-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A file that cannot be opened reads as an empty string, just like an empty file, so tests that
  // care about the difference also check the names or existence.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Every name in the folder, to catch temporary files left behind.
  std::set<std::string> names(const fs::path& folder) const {
    // A set, because directory iteration has no promised order.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    return found;
  }

  fs::path folder_;
};

TEST_F(DurableWriteTest, TextExportReplacesTheTargetWithExactlyTheGivenBytes) {
  // The contents are ones a text-mode write or a C-string length would damage. The zero-byte case
  // passes its length, 3, since the string would otherwise end after "a".
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"mixed line endings stay as given", "one\r\ntwo\nthree\r"},
      {"utf-8 without a byte-order mark", "\xe5\xaf\xbc\xe5\x87\xba \xe2\x9c\x93"},
      {"embedded zero byte", std::string("a\0b", 3)},
      {"larger than one write", std::string(3 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder_ / "export.md";
    // The old text is longer than most of the new ones, so writing over it without truncating
    // would leave a tail behind.
    put(target, "an older and longer export that must vanish completely");
    ASSERT_TRUE(write_text_export(c.content, target));
    EXPECT_EQ(read(target), c.content);
    EXPECT_EQ(names(folder_), std::set<std::string>{"export.md"});
  }
}

TEST_F(DurableWriteTest, TextExportSurvivesShortAndInterruptedWrites) {
  FaultyFileOps ops;
  // With at most 7 bytes taken per write, the 54 bytes need at least eight writes, and two
  // interruptions come on top. Losing count of what was accepted would drop or repeat text.
  ops.limit_writes_to(7);
  ops.interrupt_writes(2);
  const std::string content = "a transcript long enough to need several short writes\n";
  ASSERT_TRUE(write_text_export(content, folder_ / "t.txt", ops));
  EXPECT_EQ(read(folder_ / "t.txt"), content);
}

TEST_F(DurableWriteTest, TextExportRefusesPathsWithoutAParentFolder) {
  // Neither path names a file inside a folder, so there is no place for a temporary file beside
  // the target.
  for (const char* path : {"", "/"}) {
    SCOPED_TRACE(path);
    FaultyFileOps ops;
    const auto result = write_text_export("x", path, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "text_export_path_invalid");
    EXPECT_EQ(ops.calls(Step::create_new), 0) << "nothing may be created";
  }
}

TEST_F(DurableWriteTest, TextExportIntoAMissingFolderFailsWithoutCreatingIt) {
  // Unlike a state file, an export does not make the folder it is sent to.
  const auto result = write_text_export("x", folder_ / "missing" / "a.txt");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "text_export_write_failed");
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(DurableWriteTest, FailedTextExportLeavesTheTargetAndNoTemporaryFile) {
  // Each case breaks one step through a plain function pointer; the lambdas capture nothing, so
  // they convert to it.
  const struct {
    const char* name;
    void (*arrange)(FaultyFileOps&);
  } cases[] = {
      {"create", [](FaultyFileOps& ops) { ops.fail(Step::create_new); }},
      {"write error", [](FaultyFileOps& ops) { ops.fail(Step::write_some); }},
      {"write accepts nothing", [](FaultyFileOps& ops) { ops.accept_no_bytes(); }},
      {"flush", [](FaultyFileOps& ops) { ops.fail(Step::sync); }},
      {"rename", [](FaultyFileOps& ops) { ops.fail(Step::rename); }},
      {"every name taken", [](FaultyFileOps& ops) { ops.fail(Step::create_new, std::errc::file_exists); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder_ / "history.txt";
    put(target, "previous export");
    FaultyFileOps ops;
    c.arrange(ops);
    const auto result = write_text_export("new export", target, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "text_export_write_failed");
    // The old bytes and the single name together show that the target was never opened for writing
    // and that the temporary file was removed.
    EXPECT_EQ(read(target), "previous export");
    EXPECT_EQ(names(folder_), std::set<std::string>{"history.txt"});
  }
}

// The real operations, but a write throws (as a FileOps of another kind might, out of memory).
class ThrowingWrites final : public PassThroughFileOps {
 public:
  std::expected<std::size_t, std::error_code> write_some(int, std::span<const std::byte>) override {
    throw std::bad_alloc();
  }
};

TEST_F(DurableWriteTest, AThrownErrorDuringAnExportLeavesNoTemporaryFile) {
  ThrowingWrites ops;
  // The exception must come back as an ordinary error, with the temporary file removed on the way.
  // The target did not exist before, so the folder has to end up empty.
  const auto result = write_text_export("new export", folder_ / "Screenshot.png", ops);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "text_export_write_failed");
  EXPECT_TRUE(names(folder_).empty());
}

TEST_F(DurableWriteTest, TextExportDrawsAnotherTemporaryNameWhenOneIsTaken) {
  FaultyFileOps ops;
  // The first three names are reported as taken and the fourth is accepted, which makes the four
  // calls checked below. Only file_exists is worth another try.
  ops.fail(Step::create_new, std::errc::file_exists, 3);
  ASSERT_TRUE(write_text_export("ok", folder_ / "a.txt", ops));
  EXPECT_EQ(ops.calls(Step::create_new), 4);
  EXPECT_EQ(read(folder_ / "a.txt"), "ok");
}

TEST_F(DurableWriteTest, StateFileSiblingsReplaceTheLastExtension) {
  const struct {
    const char* target;
    const char* pending;
    const char* previous;
  } cases[] = {
      {"u/journal.json", "u/journal.json.pending", "u/journal.json.previous"},
      {"u/state", "u/state.json.pending", "u/state.json.previous"},
      {"u/state.txt", "u/state.json.pending", "u/state.json.previous"},
      {"u/receipt.v2.json", "u/receipt.v2.json.pending", "u/receipt.v2.json.previous"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_state_pending_path(c.target), fs::path(c.pending));
    EXPECT_EQ(json_state_previous_path(c.target), fs::path(c.previous));
  }
}

TEST_F(DurableWriteTest, StateFileIsCreatedWithItsFolderThenKeepsThePreviousContent) {
  const fs::path target = folder_ / "updates" / "nested" / "installed.json";
  // ordered_json keeps keys in the order they were added, which lets the test compare exact bytes.
  nlohmann::ordered_json first;
  first["version"] = "0.2.18";
  first["layers"] = nlohmann::ordered_json::array({1, 2});
  ASSERT_TRUE(write_json_state_file(target, first));
  EXPECT_EQ(read(target), R"({"version":"0.2.18","layers":[1,2]})");
  // With no earlier content there is nothing to keep, so the first write leaves no .previous file.
  EXPECT_EQ(names(target.parent_path()), std::set<std::string>{"installed.json"});

  ASSERT_TRUE(write_json_state_file(target, nlohmann::ordered_json{{"version", "0.2.19"}}));
  EXPECT_EQ(read(target), R"({"version":"0.2.19"})");
  // The second write saves version 0.2.18 beside the target before 0.2.19 takes its place.
  EXPECT_EQ(read(json_state_previous_path(target)), R"({"version":"0.2.18","layers":[1,2]})");
  EXPECT_EQ(names(target.parent_path()),
            (std::set<std::string>{"installed.json", "installed.json.previous"}));
}

TEST_F(DurableWriteTest, StateFileIsCompactWithStandardEscapesInKeyOrder) {
  nlohmann::ordered_json value;
  value["zeta"] = std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xc3\xa9");
  value["alpha"] = nullptr;
  const fs::path target = folder_ / "job.json";
  ASSERT_TRUE(write_json_state_file(target, value));
  EXPECT_EQ(read(target),
            std::string("{\"zeta\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xc3\xa9\","
                        "\"alpha\":null}"));
}

TEST_F(DurableWriteTest, StateFileRefusesBadInputBeforeWritingAnything) {
  FaultyFileOps ops;
  for (const char* path : {"", "/"}) {
    const auto result = write_json_state_file(path, nlohmann::json::object(), ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "update_state_path_invalid");
  }
  // The path is checked before the first disk step, so not even a folder was made.
  EXPECT_EQ(ops.calls(Step::create_directories), 0);

  const fs::path target = folder_ / "apply-result.json";
  put(target, "{}");
  // The text is not valid UTF-8, so it cannot be turned into JSON. That has to happen before the
  // pending file is opened, which the zero count of open_truncate confirms; ops has counted since
  // the start of the test.
  const auto result = write_json_state_file(target, nlohmann::json{{"detail", "\xff\xfe not utf-8"}}, ops);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "update_state_invalid");
  EXPECT_EQ(ops.calls(Step::open_truncate), 0);
  EXPECT_EQ(names(folder_), std::set<std::string>{"apply-result.json"});
}

TEST_F(DurableWriteTest, FailedStateWriteNeverChangesTheTargetAndTheNextWriteRecovers) {
  const struct {
    const char* name;
    void (*arrange)(FaultyFileOps&);
    // True when the failing step comes after all bytes were written. The steps run in the order
    // folder, open, write, flush, close, copy to .previous, rename, so from the flush onward the
    // pending file is complete.
    bool pending_holds_new_content;
  } cases[] = {
      {"folder", [](FaultyFileOps& ops) { ops.fail(Step::create_directories); }, false},
      {"open", [](FaultyFileOps& ops) { ops.fail(Step::open_truncate); }, false},
      {"write", [](FaultyFileOps& ops) { ops.fail(Step::write_some); }, false},
      {"write accepts nothing", [](FaultyFileOps& ops) { ops.accept_no_bytes(); }, false},
      {"flush", [](FaultyFileOps& ops) { ops.fail(Step::sync); }, true},
      {"close", [](FaultyFileOps& ops) { ops.fail(Step::close); }, true},
      {"previous copy", [](FaultyFileOps& ops) { ops.fail(Step::copy_replace); }, true},
      {"rename", [](FaultyFileOps& ops) { ops.fail(Step::rename); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder_ / c.name / "journal.json";
    fs::create_directories(target.parent_path());
    put(target, R"({"old":true})");
    // Both generations exist beforehand, so the recovery below can tell which one ended up as the
    // previous content.
    put(json_state_previous_path(target), R"({"older":true})");
    FaultyFileOps ops;
    c.arrange(ops);

    const auto result = write_json_state_file(target, nlohmann::json{{"new", 1}}, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "update_state_write_failed");
    EXPECT_EQ(read(target), R"({"old":true})");
    if (c.pending_holds_new_content) {
      EXPECT_EQ(read(json_state_pending_path(target)), R"({"new":1})");
    }

    // This write uses the real operations and meets whatever the failed one left behind. It must
    // overwrite the stale pending file, move {"old":true} into .previous and leave no pending
    // file.
    ASSERT_TRUE(write_json_state_file(target, nlohmann::json{{"new", 2}}));
    EXPECT_EQ(read(target), R"({"new":2})");
    EXPECT_EQ(read(json_state_previous_path(target)), R"({"old":true})");
    EXPECT_FALSE(fs::exists(json_state_pending_path(target)));
  }
}

// The update engine writes its journal through the seam it was given: the seam's own steps make the write,
// and a wrapper hands it on to the operations it wraps, so a fault told to either reaches the journal.
TEST_F(DurableWriteTest, AStateFileWrittenThroughTheSeamTakesItsStepsFromIt) {
  for (const bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped" : "direct");
    const fs::path target = folder_ / (wrapped ? "wrapped" : "direct") / "journal.json";
    fs::create_directories(target.parent_path());
    put(target, R"({"old":true})");
    FaultyFileOps faulty;
    faulty.fail(Step::rename);
    FileOps& inner = faulty;
    PassThroughFileOps wrapper(inner);
    // The cast gives both branches a common type, FileOps&, so the call below goes through the
    // interface in either case.
    FileOps& seam = wrapped ? static_cast<FileOps&>(wrapper) : faulty;

    const auto result = seam.write_state_file(target, nlohmann::ordered_json{{"new", 1}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "update_state_write_failed");
    EXPECT_EQ(read(target), R"({"old":true})");
    // One counted rename shows that the write reached the inner object even through the wrapper,
    // instead of going straight to the real file system.
    EXPECT_EQ(faulty.calls(Step::rename), 1);
  }
}

// Uses lstat, so a link would report itself and not its target. The mask drops the file-type bits
// and keeps the permission bits, giving values such as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What the program keeps for itself is the user's alone whatever the umask; what the user saves where they
// chose follows the umask.
TEST_F(DurableWriteTest, TheProgramsOwnFilesAreTheUsersAloneAndExportsFollowTheUmask) {
  // The umask belongs to the whole process, so it is fixed for this test and restored at the end.
  // With 022 an ordinary folder gets 0777 less 022, that is 0755, and an ordinary file 0666 less
  // 022, that is 0644.
  const mode_t umask_before = ::umask(022);
  // The make_private functions return a value that tests true on failure, so ASSERT_FALSE means
  // success here.
  ASSERT_FALSE(make_private_folder(folder_ / "data" / "app"));
  EXPECT_EQ(mode_of(folder_ / "data" / "app"), 0700u);
  EXPECT_EQ(mode_of(folder_ / "data"), 0755u) << "a folder above is made as usual";
  ASSERT_FALSE(make_private_file(folder_ / "data" / "app" / "store.sqlite3"));
  EXPECT_EQ(mode_of(folder_ / "data" / "app" / "store.sqlite3"), 0600u);

  // Left readable by an older version: narrowed, the owner's access kept.
  fs::create_directories(folder_ / "old");
  fs::permissions(folder_ / "old", fs::perms(0755));
  put(folder_ / "old" / "launcher.sqlite3", "kept");
  fs::permissions(folder_ / "old" / "launcher.sqlite3", fs::perms(0664));
  ASSERT_FALSE(make_private_folder(folder_ / "old"));
  ASSERT_FALSE(make_private_file(folder_ / "old" / "launcher.sqlite3"));
  EXPECT_EQ(mode_of(folder_ / "old"), 0700u);
  // 0664 becomes 0600: group and others lose their access, the owner's stays, and the content is
  // not rewritten.
  EXPECT_EQ(mode_of(folder_ / "old" / "launcher.sqlite3"), 0600u);
  EXPECT_EQ(read(folder_ / "old" / "launcher.sqlite3"), "kept");

  // A link in a folder's place is refused, and one in a file's place left alone.
  fs::create_directory_symlink(folder_ / "old", folder_ / "linked");
  EXPECT_TRUE(make_private_folder(folder_ / "linked"));
  fs::permissions(folder_ / "old", fs::perms(0755));
  fs::create_symlink(folder_ / "old" / "launcher.sqlite3", folder_ / "linked-file");
  // Widened again so that following the link would show: the real file would then be 0600 instead
  // of 0644.
  fs::permissions(folder_ / "old" / "launcher.sqlite3", fs::perms(0644));
  EXPECT_TRUE(make_private_file(folder_ / "linked-file"));
  EXPECT_EQ(mode_of(folder_ / "old" / "launcher.sqlite3"), 0644u);

  ASSERT_TRUE(write_json_state_file(folder_ / "state" / "journal.json", nlohmann::json{{"a", 1}}));
  // The state file comes out as 0600 and the export below as 0644 under the same umask, so the
  // state file's mode is set on purpose and does not come from the umask.
  EXPECT_EQ(mode_of(folder_ / "state" / "journal.json"), 0600u);
  ASSERT_TRUE(write_text_export("saved", folder_ / "export.txt"));
  EXPECT_EQ(mode_of(folder_ / "export.txt"), 0644u);
  ::umask(umask_before);
}

}  // namespace
}  // namespace tavolet::core
