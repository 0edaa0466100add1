/*
 * Stages updates end to end against the fixture's fake HTTP server and inspects what is left on
 * disk. Small zip archives are built on the spot, published beside the installer and described by
 * a manifest and a plan, which the fixture signs and hands to stage_update. The tests then compare
 * the unpacked files, the helper copy, the job, the progress messages and the requests the server
 * saw. The last test skips the staging and gives download_update_part scripted replies, to pin
 * what each kind of answer leaves in the folder and in the running byte count.
 */
#include "updater/layered_update.h"

#include <random>

#include "support/fake_http_server.h"
#include "update_core/packages.h"
#include "updater/update_files.h"
#include "updater_fixture.h"

namespace tavolet::updater {
namespace {

using nlohmann::json;
using test_support::FakeReply;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using update_core::Layer;
using update_core::LayerPlan;
using update_core::Package;
using update_core::Part;

using testing::code_of;

// The same seed gives the same bytes, so a test can build content once and compare it later. Whole
// 8-byte words are filled; for a size not divisible by 8 the last bytes stay zero, for example 20
// bytes get 16 of noise and 4 zeros.
std::string noise(std::size_t bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const auto value = random();
    std::memcpy(out.data() + i, &value, 8);
  }
  return out;
}

// The manifest, envelope and plan are members because StageUpdateInput holds only pointers to
// them: they must outlive the call inside stage().
class StagingTest : public testing::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // A missing zip tool fails the test where CI is exactly "true" and skips it elsewhere. Both
    // macros return from SetUp, and GoogleTest then does not run the test body, so base_ and
    // channel_ are never used unset.
    if (!fs::exists(TAVOLET_ZIP_TOOL)) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "zip tool missing";
      GTEST_SKIP() << "zip tool missing";
    }
    base_ = *core::Url::parse(installer_url("0.2.19"));
    channel_ = shell::ProgressChannel("main", 7, [this](const std::string&, std::uint64_t, const json& m) {
      messages_.push_back(m);
    });
  }

  // A stored (uncompressed) archive of the files, published as one part beside the installer.
  Part publish_archive(const std::string& name, const std::map<std::string, std::string>& files) {
    // Each archive gets its own source tree, named after it, so the full and the delta archive of
    // one layer cannot pick up each other's files. Names and paths go into the shell command
    // between single quotes and must not contain one themselves.
    const fs::path source = root_ / ("src-" + name);
    std::string names;
    for (const auto& [path, content] : files) {
      write_file(source / path, content);
      names += " '" + path + "'";
    }
    const fs::path archive = root_ / (name + ".zip");
    // The cd makes the entry names relative to the source tree, so
    // "components/conversion/core/core.bin" is stored exactly as the layer lists it. -D leaves out
    // directory entries.
    const std::string command = "cd '" + source.string() + "' && '" TAVOLET_ZIP_TOOL "' -q -X -0 -D '" +
                                archive.string() + "'" + names;
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string body = read_file(archive);
    // Size and hash describe the archive, not the files in it, and must be taken before the body
    // is moved into the server. The address is relative: joined to base_ it leads to
    // /downloads/0.2.19/ and the name.
    Part part{name, name, body.size(), core::sha256_hex(body)};
    service_->publish_download("0.2.19/" + name, std::move(body));
    return part;
  }

  static Layer layer_of(const std::string& id, const std::map<std::string, std::string>& files, Part part) {
    Layer layer;
    layer.id = id;
    for (const auto& [path, content] : files) {
      // The hash here is of the unpacked file, while the part carries the hash of the archive, so
      // the two stages of checking have separate values.
      layer.files.push_back({path, content.size(), core::sha256_hex(content)});
      layer.full.files.push_back(path);
    }
    layer.full.parts.push_back(std::move(part));
    return layer;
  }
  static LayerPlan plan_of(const Layer& layer, bool delta = false) {
    // Every file of the layer counts as changed and none as removed.
    LayerPlan plan{layer.id, layer.files, {}, 0, delta};
    // A delta asked of a layer without one keeps the plan's delta flag but sums the full parts.
    // PlanRecordsDecideWhatIsFetched uses such a plan to provoke the refusal.
    for (const auto& part : (delta && layer.delta ? layer.delta->package : layer.full).parts)
      plan.download_bytes += part.bytes;
    return plan;
  }

  core::Result<fs::path> stage(const std::vector<Layer>& layers, const std::vector<LayerPlan>& plan) {
    manifest_ = update_core::Manifest{1, std::string(update_core::kManifestLayout), "0.2.19", "notes", layers};
    // The envelope is signed with the fixture's key over the very JSON of manifest_, so the two
    // inputs agree.
    signed_ = key_.envelope(update_core::manifest_to_json(manifest_).dump(), "version:0.2.19");
    plan_ = plan;
    StageUpdateInput input;
    input.config = &config_;
    input.environment = &env_;
    input.signed_manifest = &signed_;
    input.manifest = &manifest_;
    input.plan = &plan_;
    input.base = base_;
    // The program to copy as the helper. The fixture's file holds the text "program 0.2.18", which
    // the first test finds again in the helper copy.
    input.executable = install_root_ / "tavolet";
    input.parent_pid = 4242;
    input.channel = &channel_;
    return stage_update(input);
  }

  std::size_t part_requests(const std::string& name) const {
    return service_->requests_to("/downloads/0.2.19/" + name).size();
  }

  core::Url base_;
  shell::ProgressChannel channel_;
  std::vector<json> messages_;
  update_core::Manifest manifest_;
  update_core::SignedManifest signed_;
  std::vector<LayerPlan> plan_;
};

// Two changed layers of 30 MB and 50 MB: one total throughout, the count rising across both, the files
// unpacked, the helper copy beside them and the job naming it.
TEST_F(StagingTest, TwoLayersStageWithOneRisingCountAndTheJobLast) {
  const std::map<std::string, std::string> app{{"tavolet", noise(30'000'000, 1)}};
  const std::map<std::string, std::string> core{{"components/conversion/core/core.bin", noise(50'000'000, 2)}};
  const Layer app_layer = layer_of("app", app, publish_archive("app-0.2.19.zip.001", app));
  const Layer core_layer = layer_of("conversion-core", core, publish_archive("core-0.2.19.zip.001", core));
  const auto staging = stage({app_layer, core_layer}, {plan_of(app_layer), plan_of(core_layer)});
  ASSERT_TRUE(staging) << staging.error().text();

  const std::uint64_t total = app_layer.full.parts[0].bytes + core_layer.full.parts[0].bytes;
  // With two parts, more than two messages prove that progress is also told within a part and not
  // just at its end.
  ASSERT_GT(messages_.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& m : messages_) {
    ASSERT_EQ(m["event"], "downloading");
    EXPECT_EQ(m["data"]["totalBytes"].get<std::uint64_t>(), total);
    const auto downloaded = m["data"]["downloadedBytes"].get<std::uint64_t>();
    // Strictly greater, starting from 0: no message may repeat a count, report zero or start again
    // at the second layer. The first message of the 50 MB layer has to lie above the 30 MB already
    // counted.
    EXPECT_GT(downloaded, last);
    last = downloaded;
  }
  EXPECT_EQ(last, total);

  EXPECT_EQ(staging->parent_path(), data_folder_ / "updates");
  EXPECT_TRUE(staging->filename().string().starts_with("staging-0.2.19-"));
  // The prefix is 15 characters long, so the whole folder name has 51.
  EXPECT_EQ(staging->filename().string().size(), std::string("staging-0.2.19-").size() + 36);
  EXPECT_EQ(read_file(*staging / "content/tavolet"), app.begin()->second);
  EXPECT_EQ(read_file(*staging / "content/components/conversion/core/core.bin"), core.begin()->second);
  // The partial file carries the part's name without its number, and must be gone once the layer
  // is unpacked.
  EXPECT_FALSE(fs::exists(*staging / "downloads/app/app-0.2.19.zip.partial"));

  const auto job = read_apply_job_file(*staging / "job.json");
  ASSERT_TRUE(job) << job.error().text();
  // The job's hash is compared with the helper on disk, and the next line shows that this helper
  // is a copy of the installed program rather than of the new one.
  EXPECT_EQ(job->helper_hash, core::sha256_hex(read_file(*staging / "pet-update-helper")));
  EXPECT_EQ(read_file(*staging / "pet-update-helper"), "program 0.2.18");
  EXPECT_EQ(job->install_root, install_root_);
  EXPECT_EQ(job->component_root, data_folder_ / "managed-tools");
  EXPECT_EQ(job->state_root, data_folder_ / "updates");
  EXPECT_EQ(job->current_version, "0.2.18");
  EXPECT_EQ(job->parent_pid, 4242u);
  EXPECT_EQ(job->signed_manifest, signed_);
}

TEST_F(StagingTest, ABrokenDeltaFallsBackToTheFullPackageAndTheTotalGrows) {
  const std::map<std::string, std::string> app{{"tavolet", "program 0.2.19"}};
  Layer layer = layer_of("app", app, publish_archive("app-0.2.19.zip.001", app));
  Part delta_part = publish_archive("app-delta.zip.001", app);
  const std::uint64_t delta_bytes = delta_part.bytes;
  // The size stays right and only the hash is replaced, so the delta is downloaded in full before
  // it is refused.
  delta_part.sha256 = std::string(64, 'b');
  layer.delta = update_core::DeltaPackage{"0.2.18", Package{{delta_part}, {"tavolet"}}};
  const auto staging = stage({layer}, {plan_of(layer, true)});
  ASSERT_TRUE(staging) << staging.error().text();
  EXPECT_EQ(read_file(*staging / "content/tavolet"), "program 0.2.19");
  ASSERT_FALSE(messages_.empty());
  // The bytes spent on the delta stay in the total and the full package is added: with 130 bytes
  // for each archive, the total would end at 260. One request for each part shows that the delta
  // is not tried again.
  EXPECT_EQ(messages_.back()["data"]["totalBytes"].get<std::uint64_t>(),
            delta_bytes + layer.full.parts[0].bytes);
  EXPECT_EQ(part_requests("app-delta.zip.001"), 1u);
  EXPECT_EQ(part_requests("app-0.2.19.zip.001"), 1u);
  EXPECT_TRUE(fs::exists(*staging / "job.json"));
}

TEST_F(StagingTest, PlanRecordsDecideWhatIsFetched) {
  const std::map<std::string, std::string> app{{"tavolet", "program 0.2.19"}};
  const Layer layer = layer_of("app", app, publish_archive("app-0.2.19.zip.001", app));

  // A delta asked of a layer without one.
  auto staging = stage({layer}, {plan_of(layer, true)});
  // A plan that asks for an absent delta is an error; it does not fall back to the full package as
  // a broken delta does.
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error().code(), "update_delta_invalid");

  // A record of a layer the manifest does not have.
  LayerPlan stray = plan_of(layer);
  stray.layer_id = "conversion-core";
  staging = stage({layer}, {stray});
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error().code(), "update_plan_invalid");
  EXPECT_EQ(part_requests("app-0.2.19.zip.001"), 0u);

  // Nothing to write: nothing fetched, whatever the record would download; the job still follows.
  LayerPlan idle = plan_of(layer);
  // download_bytes keeps the value from plan_of, so an empty list of changes alone is what
  // prevents the fetch.
  idle.changes.clear();
  idle.removed = {"LICENSE.txt"};
  staging = stage({layer}, {idle});
  ASSERT_TRUE(staging) << staging.error().text();
  EXPECT_EQ(part_requests("app-0.2.19.zip.001"), 0u);
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(fs::exists(*staging / "job.json"));
}

TEST_F(StagingTest, AProgramThatCannotBeCopiedLeavesNoJob) {
  const std::map<std::string, std::string> app{{"tavolet", "program 0.2.19"}};
  const Layer layer = layer_of("app", app, publish_archive("app-0.2.19.zip.001", app));
  // Removes the source of the helper copy; the archive itself is still fine, so downloading and
  // unpacking succeed first.
  fs::remove(install_root_ / "tavolet");
  const auto staging = stage({layer}, {plan_of(layer)});
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error().code(), "update_helper_prepare_failed");
  // The empty braces are the end iterator of the directory walk. Exactly one staging folder is
  // left, with its content but without job.json, since the job is written after the helper copy.
  const auto folders = std::vector<fs::directory_entry>(fs::directory_iterator(data_folder_ / "updates"), {});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0].path() / "content/tavolet"));
  EXPECT_FALSE(fs::exists(folders[0].path() / "job.json"));
}

// What one part's download makes of the server's answers.
TEST_F(StagingTest, APartIsWrittenOnlyWhenItsBytesAreExactlyRight) {
  const std::string body = noise(600'000, 3);
  const Part part{"app-0.2.19.zip.003", "app-0.2.19.zip.003", body.size(), core::sha256_hex(body)};
  const std::string route = "/downloads/0.2.19/app-0.2.19.zip.003";
  const fs::path downloads = root_ / "downloads";
  const fs::path partial = downloads / "app-0.2.19.zip.partial";
  auto chunked = [](std::vector<std::string> chunks) {
    FakeReply reply;
    reply.content_type = "application/octet-stream";
    reply.chunks = std::move(chunks);
    return reply;
  };
  struct Case {
    const char* what;
    FakeReply reply;
    std::string code;
    bool partial_left;
  };
  // Stated and sent length agree at 600,001, one more than the part's 600,000, so the refusal
  // comes from the stated length alone, before a partial file exists.
  FakeReply wrong_length = chunked({body + "x"});
  wrong_length.declared_length = body.size() + 1;
  FakeReply missing = FakeReply::json(404, "{}");
  std::vector<Case> cases;
  cases.push_back({"stated length differs", wrong_length, "update_download_size_invalid", false});
  // No length is stated here. The second chunk brings the count to 600,002, and by then the
  // partial file has been created, so it remains.
  cases.push_back({"more bytes than stated", chunked({body.substr(0, 300'000), body.substr(300'000) + "xy"}),
                   "update_download_size_invalid", true});
  // Too few bytes are reported as a wrong hash, not as a wrong size.
  cases.push_back({"an early end", chunked({body.substr(0, 300'000)}), "update_content_hash_mismatch", true});
  cases.push_back({"an error status", missing, "update_download_failed", false});
  cases.push_back({"the whole part", chunked({body.substr(0, 100'000), body.substr(100'000)}), "ok", false});
  for (const auto& c : cases) {
    std::error_code ec;
    // Starts each case with an empty folder; a partial file or finished part of the case before
    // would falsify the checks below.
    fs::remove_all(downloads, ec);
    service_->script("GET", route, c.reply);
    // Stands for 10 bytes counted by earlier parts. Success makes it 600,010, while a failure must
    // put it back to 10 so that a fallback does not count lost bytes.
    std::uint64_t received = 10;
    const auto status =
        download_update_part(part, base_, downloads, received, 5'000'000, config_, env_, &channel_);
    EXPECT_EQ(code_of(status), c.code) << c.what;
    EXPECT_EQ(fs::exists(partial), c.partial_left) << c.what;
    EXPECT_EQ(received, c.code == "ok" ? 10 + body.size() : 10u) << c.what;
    EXPECT_EQ(fs::exists(downloads / part.name), c.code == "ok") << c.what;
  }
  // The successful case has to stay last in the list: its file must still be on disk here and for
  // the repeated download below.
  EXPECT_EQ(read_file(downloads / part.name), body);
  EXPECT_EQ(messages_.back()["data"]["downloadedBytes"].get<std::uint64_t>(), 10 + body.size());
  EXPECT_EQ(messages_.back()["data"]["totalBytes"].get<std::uint64_t>(), 5'000'000u);

  // A complete part on disk is not fetched again, and says nothing.
  const auto requests = service_->requests_to(route).size();
  const auto said = messages_.size();
  std::uint64_t received = 0;
  EXPECT_EQ(code_of(download_update_part(part, base_, downloads, received, 1, config_, env_, &channel_)), "ok");
  // A part already on disk still counts as received, so its 600,000 bytes are not missing from the
  // running count.
  EXPECT_EQ(received, body.size());
  EXPECT_EQ(service_->requests_to(route).size(), requests);
  EXPECT_EQ(messages_.size(), said);

  // An address outside the rule is refused before any request; a name that climbs out, before anything.
  Part foreign = part;
  // A new name, so that the finished part on disk cannot answer in place of the address check.
  foreign.name = "other.zip.001";
  foreign.url = "https://example.com/app.zip.001";
  EXPECT_EQ(code_of(download_update_part(foreign, base_, downloads, received, 1, config_, env_, &channel_)),
            "update_asset_origin_invalid");
  Part climbing = part;
  climbing.name = "../escape.zip";
  EXPECT_EQ(code_of(download_update_part(climbing, base_, downloads, received, 1, config_, env_, &channel_)),
            "update_path_invalid");
  EXPECT_EQ(service_->requests_to(route).size(), requests);
}

}  // namespace
}  // namespace tavolet::updater
