/*
 * Checks how an update plan is worked out from a target manifest, an optional installed manifest
 * and the files really on disk. Each test fills up to two roots, one for the program and one for
 * the managed components, builds manifests in memory and reads back one entry per planned layer.
 * The disk decides what has to be fetched, while the installed manifest supplies what may have to
 * be removed.
 */
#include <gtest/gtest.h>

#include "update_core/fixture.h"
#include "update_core/lib.h"

namespace tavolet::update_core {
namespace {

using testing::entry_for;
using testing::layer_of;
using testing::write_file;

// Holds the two roots and the manifest builders shared by the tests. dir_ has to stay declared
// before install and components, since members are initialised in declaration order and both paths
// are built from it.
class PlanTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const std::filesystem::path install = dir_ / "install";
  const std::filesystem::path components = dir_ / "managed-tools";

  PlanTest() {
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(components);
  }

  // With installed left null there is no earlier file list to take removals from. The default
  // current version, 0.2.9, is also the base of the delta used further down.
  Result<std::vector<LayerPlan>> plan(const Manifest& target, const Manifest* installed = nullptr,
                                      const std::string& current = "0.2.9",
                                      core::FileOps& fs = core::real_file_ops()) {
    return plan_layered_update(install, components, current, target, installed, fs);
  }

  static Manifest app(const std::map<std::string, std::string>& files,
                      const std::string& version = "0.2.18") {
    return testing::app_manifest(version, files);
  }

  // The paths carry their own components/ prefix below the components root, so a.dll is looked up
  // at managed-tools/components/conversion/core/a.dll.
  static Layer core_layer(const std::map<std::string, std::string>& files, bool optional) {
    std::vector<FileEntry> entries;
    for (const auto& [path, content] : files)
      entries.push_back(entry_for("components/conversion/core/" + path, content));
    Layer layer = layer_of("conversion-core", entries, "core.zip");
    layer.optional = optional;
    return layer;
  }
};

// Keeps the order of the entries, so comparing with a literal list checks the order of the plan as
// well.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.path);
  return out;
}

TEST_F(PlanTest, ComparesListedFilesBySizeThenDigest) {
  write_file(install / "tavolet", "same");
  write_file(install / "LICENSE.txt", "edited");  // same size as "lic-v2", other content
  write_file(install / "THIRD_PARTY_NOTICES.txt", "short");
  std::filesystem::create_directories(install / "licenses/THIRD_PARTY_OCR_NOTICES.txt");  // a folder in place
  // No manifest lists this file, so it must appear neither as a change nor as a removal.
  write_file(install / "user-notes.txt", "mine");
  Manifest target = app({{"tavolet", "same"},
                         {"LICENSE.txt", "lic-v2"},
                         {"THIRD_PARTY_NOTICES.txt", "longer text"},
                         {"licenses/THIRD_PARTY_OCR_NOTICES.txt", "ocr"}});
  // The file of another size is judged without being read.
  testing::StepFileOps ops;
  ops.unreadable_name = "THIRD_PARTY_NOTICES.txt";
  auto result = plan(target, nullptr, "0.2.9", ops);
  ASSERT_TRUE(result) << result.error().code();
  ASSERT_EQ(result->size(), 1u);
  const LayerPlan& entry = (*result)[0];
  EXPECT_EQ(entry.layer_id, "app");
  EXPECT_EQ(paths_of(entry.changes), (std::vector<std::string>{"LICENSE.txt", "THIRD_PARTY_NOTICES.txt",
                                                               "licenses/THIRD_PARTY_OCR_NOTICES.txt"}));
  EXPECT_TRUE(entry.removed.empty());
  // Three of the four files differ, yet the cost is the size of the whole package, not the sum of
  // the changed files.
  EXPECT_EQ(entry.download_bytes, target.layers[0].full.parts[0].bytes);
}

TEST_F(PlanTest, MatchingLayerNeedsNoDownloadButStillRemoves) {
  write_file(install / "tavolet", "v2");
  write_file(install / "LICENSE.txt", "old licence");
  // The disk already holds v2 although this manifest still says v1; the plan compares with the
  // disk, so nothing is fetched.
  Manifest installed = app(
      {{"tavolet", "v1"}, {"LICENSE.txt", "old licence"}, {"THIRD_PARTY_NOTICES.txt", "gone"}}, "0.2.9");
  Manifest target = app({{"tavolet", "v2"}});
  auto result = plan(target, &installed);
  ASSERT_TRUE(result) << result.error().code();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_TRUE((*result)[0].changes.empty());
  EXPECT_EQ((*result)[0].download_bytes, 0u);
  // The notices file is already gone from disk, so only the licence is removed.
  EXPECT_EQ((*result)[0].removed, std::vector<std::string>{"LICENSE.txt"});
}

TEST_F(PlanTest, PathDifferingOnlyInCaseIsNotRemoved) {
  Manifest installed = app({{"tavolet", "v1"}}, "0.2.9");
  installed.layers.push_back(core_layer({{"Foo.dll", "a"}}, false));
  Manifest target = app({{"tavolet", "v1"}});
  target.layers.push_back(core_layer({{"foo.dll", "a"}}, false));
  // On a file system that ignores case both names mean one file, and removing the old spelling
  // would delete the new file. The old spelling is put on disk because absent files are not listed
  // for removal, and the test would then pass without proving anything.
  write_file(components / "components/conversion/core/Foo.dll", "a");
  auto result = plan(target, &installed);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_TRUE((*result)[1].removed.empty());
}

TEST_F(PlanTest, OptionalLayerIsPlannedOnlyWhereInstalled) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::optional<std::vector<std::string>> changes;  // none: no entry for the layer
  };
  const std::vector<Case> cases = {
      {"nothing on disk", [] {}, std::nullopt},
      {"only the receipt", [&] { write_file(components / "component-receipts/conversion-core.json", "{}"); },
       std::vector<std::string>{"components/conversion/core/a.dll", "components/conversion/core/b.dll"}},
      {"one listed file", [&] { write_file(components / "components/conversion/core/b.dll", "b"); },
       std::vector<std::string>{"components/conversion/core/a.dll"}},
  };
  for (const Case& c : cases) {
    // Wiped for each case, since a receipt or file left by the previous one would make the layer
    // look installed.
    std::filesystem::remove_all(components);
    std::filesystem::create_directories(components);
    write_file(install / "tavolet", "v1");
    c.prepare();
    Manifest target = app({{"tavolet", "v1"}});
    target.layers.push_back(core_layer({{"a.dll", "a"}, {"b.dll", "b"}}, true));
    auto result = plan(target);
    ASSERT_TRUE(result) << c.name;
    if (!c.changes) {
      // The app layer keeps its entry even with nothing to do, hence one entry and not none.
      EXPECT_EQ(result->size(), 1u) << c.name;
    } else {
      ASSERT_EQ(result->size(), 2u) << c.name;
      EXPECT_EQ(paths_of((*result)[1].changes), *c.changes) << c.name;
    }
  }
}

TEST_F(PlanTest, DroppedLayersComeLastWithTheirRemainingFiles) {
  Manifest installed = app({{"tavolet", "v1"}}, "0.2.9");
  installed.layers.push_back(core_layer({{"a.dll", "a"}, {"b.dll", "b"}}, false));
  installed.layers.push_back(
      layer_of("conversion-jre", {entry_for("components/conversion/jre/java", "j")}, "jre.zip"));
  write_file(install / "tavolet", "v1");
  write_file(components / "components/conversion/core/b.dll", "b");
  auto result = plan(app({{"tavolet", "v2"}}), &installed);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 3u);
  // a.dll is absent from disk, so only b.dll is left to remove. The jre layer has no files left at
  // all and still gets its entry.
  EXPECT_EQ((*result)[1], (LayerPlan{"conversion-core", {}, {"components/conversion/core/b.dll"}, 0, false}));
  EXPECT_EQ((*result)[2], (LayerPlan{"conversion-jre", {}, {}, 0, false}));
}

TEST_F(PlanTest, ChoosesDeltaOnlyWhenItCarriesEveryChange) {
  write_file(install / "tavolet", "v1");
  write_file(install / "LICENSE.txt", "lic");
  struct Case {
    std::string name;
    std::string current;
    std::vector<std::string> delta_files;
    std::map<std::string, std::string> target_files;
    bool use_delta;
    std::uint64_t download;
  };
  const std::uint64_t full = 1000, delta = 30;
  // The delta is built on 0.2.9 and is chosen only if the current version equals that and its file
  // list covers each changed file. In the fourth case tavolet is covered but LICENSE.txt is not,
  // so the full 1000 bytes are needed. With no change at all the delta is chosen but costs 0.
  const std::vector<Case> cases = {
      {"base differs, nothing changed",
       "0.2.8",
       {},
       {{"tavolet", "v1"}, {"LICENSE.txt", "lic"}},
       false,
       0},
      {"base matches, nothing changed",
       "0.2.9",
       {},
       {{"tavolet", "v1"}, {"LICENSE.txt", "lic"}},
       true,
       0},
      {"delta carries the change",
       "0.2.9",
       {"tavolet"},
       {{"tavolet", "v2"}, {"LICENSE.txt", "lic"}},
       true,
       delta},
      {"delta misses a change",
       "0.2.9",
       {"tavolet"},
       {{"tavolet", "v2"}, {"LICENSE.txt", "lic2"}},
       false,
       full},
      {"empty delta with a change",
       "0.2.9",
       {},
       {{"tavolet", "v2"}, {"LICENSE.txt", "lic"}},
       false,
       full},
  };
  for (const Case& c : cases) {
    Manifest target = app(c.target_files);
    target.layers[0].full.parts[0].bytes = full;
    target.layers[0].delta = DeltaPackage{
        "0.2.9", {{{"d.zip", "https://updates.example/d.zip", delta, std::string(64, 'e')}}, c.delta_files}};
    auto result = plan(target, nullptr, c.current);
    ASSERT_TRUE(result) << c.name << ": " << result.error().code();
    EXPECT_EQ((*result)[0].use_delta, c.use_delta) << c.name;
    EXPECT_EQ((*result)[0].download_bytes, c.download) << c.name;
  }
}

TEST_F(PlanTest, RefusesLinksAndInvalidManifests) {
  write_file(dir_ / "elsewhere/tavolet", "v1");
  // The link's target holds exactly the content the manifest wants, so the link itself is what
  // gets refused.
  std::filesystem::create_symlink(dir_ / "elsewhere/tavolet", install / "tavolet");
  auto linked = plan(app({{"tavolet", "v1"}}));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), "update_reparse_point_forbidden");

  // Taken away first, or the next plan could be refused for this link and say nothing about the
  // receipt folder.
  std::filesystem::remove(install / "tavolet");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", install / "component-receipts");
  auto receipt_linked = plan(app({{"tavolet", "v1"}}));
  ASSERT_FALSE(receipt_linked);
  EXPECT_EQ(receipt_linked.error().code(), "update_reparse_point_forbidden");

  Manifest bad_installed = app({{"tavolet", "v1"}}, "0.2");
  // The receipt folder is still a link here, so getting the version error shows that the manifests
  // are checked before the disk.
  auto invalid = plan(app({{"tavolet", "v1"}}), &bad_installed);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), "update_version_invalid");
}

}  // namespace
}  // namespace tavolet::update_core
