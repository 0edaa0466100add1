// The model installation against the fake makers' service over HTTPS, with the PP-OCRv4 test models under
// /models/ocr/...: correct files are never fetched again, a damaged one is fetched alone, a body of the
// wrong length or a redirect fails, and the probe must read exactly its three lines.
#include <gtest/gtest.h>

#include "core/builtin_settings.h"
#include "ocr/local_ocr/install.h"
#include "ocr/local_ocr_state.h"
#include "ocr/ocr_fixture.h"
#include "support/fake_makers_service.h"

namespace tavolet::ocr {
namespace {

namespace fs = std::filesystem;
using test_support::FakeReply;

constexpr const char* kPrefix = "/models/ocr/paddle-v5-mobile-20261007/";

// Keeps three places apart under one temporary folder: the service's own files, the hosted
// originals, and the installation target. Tests change what is served through serve() and what is
// installed through folder_.
class ModelInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_DET_MODEL);
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_REC_MODEL);
    TAVOLET_REQUIRE_FILE(TAVOLET_TEST_KEYS);
    fs::create_directories(dir_.path() / "service");
    service_ = test_support::FakeMakersService::start(dir_.path() / "service");
    ASSERT_TRUE(service_);
    // The service has to run first, since its origin and certificate file are known only then. The
    // remaining settings keep their release values.
    auto settings = core::release_builtin_settings();
    settings.service_origin = service_->origin();
    settings.service_ca_file = service_->ca_file().string();
    core::install_builtin_settings(settings);
    // The hosted files: the test models as the product lays them out, described by their own manifest.
    auto [source, models] = testing::install_test_models(dir_.path() / "hosted");
    models_ = models;
    for (auto& file : models_.files) {
      // The manifest from install_test_models has empty addresses. They are filled with the same
      // prefix that serve() scripts, so that a request finds its reply.
      file.url = service_->origin() + kPrefix + file.file;
      bodies_[file.file] = testing::read_file(source / file.file);
      serve(file.file, bodies_[file.file]);
    }
    // Not created here: a first installation has to make the folder itself.
    folder_ = dir_.path() / "roaming" / "ocr-models" / kOcrModelId;
  }
  // The settings are shared by the whole process, so later tests would otherwise keep pointing at
  // a service that is gone. This also runs when SetUp skipped or failed.
  void TearDown() override { core::install_builtin_settings(core::release_builtin_settings()); }

  // Scripting a path again replaces its reply, which lets a test spoil one file and restore it
  // later. The body is a copy, so bodies_ keeps the correct bytes.
  void serve(const std::string& file, std::string body) {
    FakeReply reply;
    reply.content_type = "application/octet-stream";
    reply.body = std::move(body);
    service_->script("GET", std::string(kPrefix) + file, reply);
  }
  core::Status install(std::vector<InstallProgress>* events = nullptr) {
    // A new slot for each call, so no engine from an earlier installation is carried into the next
    // one.
    EngineSlot slot;
    return install_ocr_models(
        slot, folder_, models_,
        [&](const InstallProgress& e) {
          if (events) events->push_back(e);
        },
        core::system_clock());
  }
  // Counts since the service started and is never reset, so the expected numbers within a test add
  // up.
  std::size_t model_requests() const {
    std::size_t n = 0;
    for (const auto& r : service_->requests())
      if (r.path.starts_with("/models/")) ++n;
    return n;
  }
  // The folder must exist, because the iterator throws otherwise.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().filename().string().starts_with(".tmp")) names.push_back(entry.path().filename());
    return names;
  }

  testing::TempDir dir_;
  std::unique_ptr<test_support::FakeMakersService> service_;
  OcrModelSet models_;
  std::map<std::string, std::string> bodies_;
  fs::path folder_;
};

TEST_F(ModelInstall, DownloadsEveryFileThenFetchesOnlyADamagedOne) {
  std::vector<InstallProgress> events;
  // The second install() belongs to the failure message and runs only if the assertion fails, so a
  // good run makes just one installation.
  ASSERT_TRUE(install(&events)) << install().error().text();
  EXPECT_EQ(model_requests(), 3u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, InstallProgress::Kind::verifying);
  // The last event is the probe, so the one before it is the final download event; its total
  // covers all three files.
  EXPECT_EQ(events[events.size() - 2].total, ocr_download_bytes(models_));
  EXPECT_TRUE(temporary_files().empty());

  // All present: no request, only the probe.
  events.clear();
  ASSERT_TRUE(install(&events));
  EXPECT_EQ(model_requests(), 3u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, InstallProgress::Kind::verifying);
  EXPECT_EQ(events[0].total, 0u);

  // One changed byte in the recognition configuration: that file alone comes again, and progress restarts.
  std::string damaged = bodies_["mobile_rec.yml"];
  // Flips the lowest bit of the middle byte. The size stays the same, so the digest alone can
  // reveal the damage.
  damaged[damaged.size() / 2] ^= 1;
  testing::write_file(folder_ / "mobile_rec.yml", damaged);
  events.clear();
  ASSERT_TRUE(install(&events));
  const auto requests = service_->requests();
  // Three requests from the first installation plus this one.
  EXPECT_EQ(model_requests(), 4u);
  EXPECT_EQ(requests.back().path, std::string(kPrefix) + "mobile_rec.yml");
  EXPECT_EQ(events[events.size() - 2].total, bodies_["mobile_rec.yml"].size());
  EXPECT_EQ(testing::read_file(folder_ / "mobile_rec.yml"), bodies_["mobile_rec.yml"]);
}

TEST_F(ModelInstall, RefusesABodyOfTheWrongLengthOrARedirect) {
  const std::string yml = bodies_["mobile_rec.yml"];
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"one byte long, announced", [&] { serve("mobile_rec.yml", yml + "x"); },
       "local_ocr_download_size_invalid"},
      {"one byte long, chunked",
       [&] {
         FakeReply reply;
         reply.content_type = "application/octet-stream";
         // The first chunk is already the complete file. No length is announced, so the surplus
         // has to be noticed while the body arrives.
         reply.chunks = {yml, "x"};
         service_->script("GET", std::string(kPrefix) + "mobile_rec.yml", reply);
       },
       "local_ocr_download_size_invalid"},
      {"one byte short, chunked",
       [&] {
         FakeReply reply;
         reply.content_type = "application/octet-stream";
         // A chunked body may end early without any transport error, so the missing byte shows up
         // only as a wrong digest.
         reply.chunks = {yml.substr(0, yml.size() - 1)};
         service_->script("GET", std::string(kPrefix) + "mobile_rec.yml", reply);
       },
       "local_ocr_hash_mismatch"},
      {"a redirect",
       [&] {
         FakeReply reply;
         reply.status = 301;
         reply.headers = {{"Location", service_->origin() + "/models/elsewhere"}};
         service_->script("GET", std::string(kPrefix) + "mobile_rec.yml", reply);
         // The target serves the correct bytes, so an installer that followed the redirect would
         // succeed and the case would fail.
         FakeReply target;
         target.content_type = "application/octet-stream";
         target.body = yml;
         service_->script("GET", "/models/elsewhere", target);
       },
       "local_ocr_download_failed"},
      {"not found",
       [&] { service_->script("GET", std::string(kPrefix) + "mobile_rec.yml", FakeReply::json(404, "{}")); },
       "local_ocr_download_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier correct file of that name stays as it was.
    fs::create_directories(folder_);
    // These bytes do not match the manifest, so the file must be fetched; until a download has
    // passed its checks they must not be replaced.
    testing::write_file(folder_ / "mobile_rec.yml", "older content");
    c.arrange();
    const auto outcome = install();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), c.code);
    EXPECT_EQ(testing::read_file(folder_ / "mobile_rec.yml"), "older content");
    EXPECT_TRUE(temporary_files().empty());
    // Restores the good reply, so that the next case starts clean and the installation after the
    // loop can succeed.
    serve("mobile_rec.yml", yml);
  }
  EXPECT_TRUE(install());
}

TEST_F(ModelInstall, RefusesAFolderBelowALinkAndAnAddressOffTheService) {
  fs::create_directories(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  EngineSlot slot;
  const auto linked = install_ocr_models(slot, dir_.path() / "link" / "ocr-models" / kOcrModelId, models_, {},
                                         core::system_clock());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), "local_ocr_cache_path_invalid");
  // No request was made, so the path is judged before the first download.
  EXPECT_EQ(model_requests(), 0u);

  // The origin is right and only the path lies outside /models/, so matching the origin is not
  // enough.
  models_.files[0].url = service_->origin() + "/api/v1/mobile_det.onnx";
  const auto outcome = install();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "model_download_source_invalid");
  // The count covers /models/ paths, so zero means that the two files with good addresses were not
  // fetched either.
  EXPECT_EQ(model_requests(), 0u);
}

TEST(OcrProbe, AcceptsOnlyItsThreeLinesInOrder) {
  const auto line = [](const char* text) { return OcrTextLine{text, 0, 0, 1, 1}; };
  OcrRecognitionView exact;
  for (const char* text : kOcrProbeLines) exact.lines.push_back(line(text));
  EXPECT_TRUE(check_ocr_probe_result(exact));
  auto four = exact;
  four.lines.push_back(line("多余的一行"));
  auto reordered = exact;
  // The same three texts in another order: comparing them as a set would accept this.
  std::swap(reordered.lines[0], reordered.lines[2]);
  auto spaced = exact;
  spaced.lines[1].text = "未支付 请勿发货";
  for (const auto* view : {&four, &reordered, &spaced}) {
    const auto outcome = check_ocr_probe_result(*view);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), "local_ocr_probe_failed");
  }
  // The built-in probe picture must decode; no recognition runs here, only its dimensions are
  // checked.
  const auto image = core::decode_png_rgba(ocr_probe_png());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 260u);
}

}  // namespace
}  // namespace tavolet::ocr
