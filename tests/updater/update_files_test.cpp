/*
 * Pins the small JSON files an update keeps on disk and the marker by which a freshly started
 * program reports itself healthy. State, job and result go through the updater's own writers; the
 * texts are then compared byte for byte, or damaged and read again for the error code. The marker
 * tests pass through the process environment: the variable is set, taken once, and the taken path
 * goes with the data folder to the step that decides whether to write.
 */
#include "updater/update_files.h"

#include <cstdlib>

#include "core/durable_write.h"
#include "updater_fixture.h"

namespace tavolet::updater {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::UpdaterTest;
using testing::write_file;
namespace fs = std::filesystem;

TEST_F(UpdaterTest, TheInstalledStateIsWrittenThroughItsCompanionsAndReadOnlyWhenItVerifies) {
  const fs::path installed = data_folder_ / "updates" / "installed.json";
  // A missing file is a success that holds no value, so the result and the optional inside it are
  // checked apart.
  auto absent = read_installed_state(installed, key_.public_key_text());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  const auto first = key_.envelope(manifest_json("0.2.18", "program 0.2.18"), "version:0.2.18");
  const auto second = key_.envelope(manifest_json("0.2.19", "program 0.2.19"), "version:0.2.19");
  // The first write finds no former state, so no previous companion appears; the second keeps the
  // 0.2.18 text there and leaves no pending companion behind.
  ASSERT_TRUE(write_signed_manifest_file(installed, first));
  EXPECT_FALSE(fs::exists(core::json_state_previous_path(installed)));
  ASSERT_TRUE(write_signed_manifest_file(installed, second));
  EXPECT_EQ(read_file(core::json_state_previous_path(installed)),
            signed_json(manifest_json("0.2.18", "program 0.2.18"), "0.2.18"));
  EXPECT_FALSE(fs::exists(core::json_state_pending_path(installed)));
  auto read = read_installed_state(installed, key_.public_key_text());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->version, "0.2.19");

  // The first three texts fail on their form; the last is well formed and so gets as far as the
  // signature.
  const struct {
    const char* what;
    std::string content;
    std::string code;
  } cases[] = {
      {"extra member", R"({"manifest":"a","signature":"b","x":1})", "update_state_invalid"},
      {"repeated member", R"({"manifest":"a","manifest":"a","signature":"b"})", "update_state_invalid"},
      {"trailing text", R"({"manifest":"a","signature":"b"} x)", "update_state_invalid"},
      {"not signed by the key", R"({"manifest":"a","signature":"b"})", "update_signature_invalid"},
  };
  for (const auto& c : cases) {
    // Only the main file is damaged. The previous companion still holds the signed 0.2.18, yet the
    // reader answers an error instead of falling back on it.
    write_file(installed, c.content);
    auto state = read_installed_state(installed, key_.public_key_text());
    EXPECT_EQ(state ? std::string() : state.error().text(), c.code) << c.what;
  }
}

TEST_F(UpdaterTest, AJobIsReadOnlyInItsStrictForm) {
  // The signed content is a bare {}: reading a job checks its form and takes no key, so neither
  // manifest nor signature is judged here.
  ApplyJob job{key_.envelope("{}", "version:0.2.19"),
               install_root_,
               data_folder_ / "managed-tools",
               data_folder_ / "updates",
               "0.2.18",
               4242,
               std::string(64, 'c')};
  const fs::path path = data_folder_ / "updates" / "staging-0.2.19-x" / "job.json";
  ASSERT_TRUE(write_apply_job_file(path, job));
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with(R"({"signed":{"manifest":)"));
  EXPECT_EQ(read_apply_job_file(path), job);
  EXPECT_EQ(read_apply_job(text + "  \n"), job);

  json object = json::parse(text);
  // The same members by position are accepted too, which makes this order part of the format.
  json array =
      json::array({object["signed"], object["installRoot"], object["componentRoot"], object["stateRoot"],
                   object["currentVersion"], object["parentPid"], object["helperHash"]});
  EXPECT_EQ(read_apply_job(array.dump()), job);

  json extra = object;
  extra["x"] = 1;
  json missing = object;
  missing.erase("helperHash");
  std::string repeated = text;
  // Inserted just before the closing brace, and as text, because a json object cannot hold one key
  // twice.
  repeated.insert(repeated.size() - 1, R"(,"parentPid":1)");
  // Exactly one byte over the limit: n bytes of text plus kMaxJobFileBytes + 1 - n spaces.
  // Trailing blanks alone are accepted above, so only the length can refuse it.
  const std::string padded = text + std::string(kMaxJobFileBytes + 1 - text.size(), ' ');
  for (const auto& bad : {extra.dump(), missing.dump(), repeated, padded, text + "x"})
    EXPECT_EQ(read_apply_job(bad).error().text(), "update_state_invalid");
  write_file(path, padded);
  EXPECT_EQ(read_apply_job_file(path).error().text(), "update_state_invalid");

  // The byte 0xff never occurs in UTF-8, so this path has no JSON text; the writer must answer a
  // code.
  job.install_root = std::string("/opt/\xff");
  EXPECT_EQ(write_apply_job_file(path, job).error().text(), "update_state_invalid");
}

TEST_F(UpdaterTest, TheApplyResultKeepsItsMembersInNameOrder) {
  const fs::path path = data_folder_ / "updates" / "apply-result.json";
  ASSERT_TRUE(write_apply_result_file(path, ApplyOutcome::applied, "0.2.19"));
  EXPECT_EQ(read_file(path),
            R"({"applying":null,"readyVersion":null,"status":"applied","version":"0.2.19"})");
  // Only the applied result carries the two null members; a rollback leaves them out.
  ASSERT_TRUE(write_apply_result_file(path, ApplyOutcome::failed_rolled_back, "0.2.19"));
  EXPECT_EQ(read_file(path), R"({"status":"failed-rolled-back","version":"0.2.19"})");
}

class HealthMarkerTest : public UpdaterTest {
 protected:
  // Sets the variable, takes it as main() does and runs the start-up step.
  void confirm(const fs::path& marker, const fs::path& data_folder) {
    ::setenv(kHealthFileVariable, marker.c_str(), 1);
    // Taking the path also clears the variable, so a process started later does not inherit it.
    auto taken = take_update_health_file();
    EXPECT_EQ(std::getenv(kHealthFileVariable), nullptr);
    confirm_update_health(taken, data_folder, "0.2.19", 777);
  }
};

TEST_F(HealthMarkerTest, TheMarkerIsWrittenOnlyDirectlyInAStagingFolderOfThisDataFolder) {
  const fs::path updates = data_folder_ / "updates";
  const fs::path staging = updates / "staging-0.2.19-abc";
  fs::create_directories(staging);
  confirm(staging / "healthy.json", data_folder_);
  EXPECT_EQ(read_file(staging / "healthy.json"), R"({"pid":777,"version":"0.2.19"})");
  EXPECT_TRUE(health_marker_confirms(staging / "healthy.json", "0.2.19", 777));
  EXPECT_FALSE(health_marker_confirms(staging / "healthy.json", "0.2.19", 778));

  // A folder named only "staging-" is one.
  fs::create_directories(updates / "staging-");
  confirm(updates / "staging-" / "healthy.json", data_folder_);
  EXPECT_TRUE(fs::exists(updates / "staging-" / "healthy.json"));

  // Through a link to the data folder higher up: the canonical folders decide.
  fs::create_symlink(data_folder_, root_ / "linked-data");
  fs::create_directories(updates / "staging-linked");
  confirm(root_ / "linked-data" / "updates" / "staging-linked" / "healthy.json", data_folder_);
  EXPECT_TRUE(fs::exists(updates / "staging-linked" / "healthy.json"));

  const fs::path other_data = root_ / "other-data";
  fs::create_directories(other_data / "updates" / "staging-1");
  // The inner folder has the right prefix, but its parent is staging-2 and not updates itself.
  fs::create_directories(updates / "staging-2" / "staging-3");
  fs::create_directories(updates / "plain");
  fs::create_directories(updates / "staging-4");
  write_file(root_ / "elsewhere.json", "{}");
  // Writing through this link would replace the {} outside the data folder, which is read again
  // after the loop.
  fs::create_symlink(root_ / "elsewhere.json", updates / "staging-4" / "healthy.json");
  const struct {
    const char* what;
    fs::path marker;
  } refused[] = {
      {"another name", staging / "health.json"},
      {"nested deeper", updates / "staging-2" / "staging-3" / "healthy.json"},
      {"not a staging folder", updates / "plain" / "healthy.json"},
      {"another data folder", other_data / "updates" / "staging-1" / "healthy.json"},
      {"a symbolic link as the marker", updates / "staging-4" / "healthy.json"},
      {"a folder that does not exist", updates / "staging-9" / "healthy.json"},
  };
  for (const auto& c : refused) {
    confirm(c.marker, data_folder_);
    // symlink_status does not follow links; a plain status would see the regular file behind the
    // link and fail the case wrongly.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(c.marker))) << c.what;
  }
  EXPECT_EQ(read_file(root_ / "elsewhere.json"), "{}");

  // Without a data folder nothing is written, and the variable is gone all the same.
  fs::remove(staging / "healthy.json");
  ::setenv(kHealthFileVariable, (staging / "healthy.json").c_str(), 1);
  confirm_update_health(take_update_health_file(), std::nullopt, "0.2.19", 777);
  EXPECT_EQ(std::getenv(kHealthFileVariable), nullptr);
  EXPECT_FALSE(fs::exists(staging / "healthy.json"));
}

}  // namespace
}  // namespace tavolet::updater
