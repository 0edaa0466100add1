/*
 * Exercises the install step of the updater: a check records a release, the install command
 * downloads and stages it, a helper is launched and the program exits. The fixture publishes
 * releases made from real zip archives, swaps the helper launch for a recorder and reads the exit
 * code from a fake UI thread, so a test can tell how far an installation came. An install succeeds
 * only after a check, and the tests follow which refusals keep the checked release and which use
 * it up. The last two tests work without the fixture: one compares signed manifests, the other
 * starts a real script as the helper.
 */
#include "updater/update_install.h"

#include <atomic>
#include <sstream>
#include <thread>

#include "core/http.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_ui_thread.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/recording_event_sink.h"
#include "updater/update_files.h"
#include "updater/updater.h"
#include "updater_fixture.h"

namespace tavolet::updater {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class InstallTest : public testing::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // Both branches return from SetUp, leaving app_ and state_ null, but TearDown still runs. With
    // CI set to exactly "true" a missing tool is a failure, so the tests cannot drop out there as
    // mere skips.
    if (!fs::exists(TAVOLET_ZIP_TOOL)) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "zip tool missing";
      GTEST_SKIP() << "zip tool missing";
    }
    shell::AppServices services;
    services.platform = platform::fake::make_fake_platform();
    services.events = std::make_shared<shell::RecordingEventSink>();
    services.runtime = runtime_;
    app_ = std::make_unique<shell::AppContext>(services);
    state_ = std::make_shared<UpdateState>();
    state_->config = config_;
    state_->environment = env_;
    // Has to follow the copy of env_, which would overwrite it. The pointer is raw; runtime_ in
    // the fixture keeps the object alive.
    state_->environment.runtime = runtime_.get();
    app_->manage(state_);
    app_->emplace<UpdateBusyProbes>();
    app_->emplace<UpdateInstallHooks>();
    hooks_ = app_->find<UpdateInstallHooks>();
    hooks_->executable = install_root_ / "tavolet";
    // The folder is recorded before the failure switch is read, so a failed start still counts as
    // one launch. The switch is read on each call, which lets a test flip it after SetUp.
    hooks_->launch_helper = [this](const fs::path& staging) -> core::Status {
      launched_.push_back(staging);
      if (helper_fails_) return core::fail("spawn_failed");
      return core::ok();
    };
    ASSERT_TRUE(register_updater_commands(registry_));
    publish_release("0.2.19", "program 0.2.19");
  }
  // The runtime is shut down before the base fixture takes its own parts down, so that tasks do
  // not outlive what they use.
  void TearDown() override {
    runtime_->shutdown();
    UpdaterTest::TearDown();
  }

  // The release with a signed layered manifest whose app layer is one real stored archive.
  void publish_release(const std::string& version, const std::string& program, const std::string& sig = "sig") {
    const fs::path source = root_ / ("src-" + version);
    write_file(source / "tavolet", program);
    const fs::path archive = root_ / (version + ".zip");
    // zip updates an archive that already exists, so publishing the same version twice would
    // otherwise start from the old file.
    fs::remove(archive);
    // The cd keeps the entry name a bare "tavolet", -0 stores it without compression and -X leaves
    // out extra file attributes.
    const std::string command =
        "cd '" + source.string() + "' && '" TAVOLET_ZIP_TOOL "' -q -X -0 '" + archive.string() + "' tavolet";
    // A failed assertion here returns from publish_release only; the calling test goes on.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string body = read_file(archive);
    update_core::Layer layer;
    layer.id = "app";
    // Size and hash of the unpacked program, whereas the part below carries those of the archive
    // bytes as downloaded.
    layer.files.push_back({"tavolet", program.size(), core::sha256_hex(program)});
    layer.full.files.push_back("tavolet");
    const std::string name = "app-" + version + ".zip.001";
    // The whole archive is the single part, so its size and hash must be taken from the same body
    // that is published under this name.
    layer.full.parts.push_back({name, name, body.size(), core::sha256_hex(body)});
    update_core::Manifest manifest{1, std::string(update_core::kManifestLayout), version, "notes", {layer}};
    service_->publish_download(version + "/" + name, body);
    service_->publish_download(version + "/update.layers.json",
                               signed_json(update_core::manifest_to_json(manifest).dump(), version));
    json document = release(version, installer_url(version));
    // This signature belongs to the release document and is separate from the manifest's, so a
    // test can change either one alone.
    document["platforms"]["linux-x86_64"]["signature"] = sig;
    service_->set_update_release(document);
    part_bytes_ = body.size();
  }

  core::Result<json> call(const char* label = "launcher") {
    shell::Invocation invocation;
    invocation.command = "install_update";
    invocation.window_label = label;
    invocation.body = json{{"onProgress", 3}};
    // The result of find is dereferenced unchecked, so this relies on SetUp having registered the
    // commands.
    return (*registry_.find("install_update"))(*app_, invocation);
  }
  // Success becomes "ok", so one string comparison covers both outcomes and prints the code when
  // it differs.
  std::string code_of(const core::Result<json>& answer) { return answer ? "ok" : answer.error().code(); }
  bool check() { return run_update_check(*app_, true).has_value(); }
  std::optional<int> exit_code() {
    return std::dynamic_pointer_cast<platform::fake::FakeUiThread>(app_->platform().ui)->exit_code();
  }
  // The lock is a temporary that is released at the end of the statement, so it is not held while
  // a command runs.
  bool checking() { return (*state_->runtime.lock())->checking; }
  std::vector<fs::path> staging_folders() {
    std::vector<fs::path> out;
    // With the error code, a missing updates folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_folder_ / "updates", ec)) out.push_back(e.path());
    return out;
  }

  // Created here and not in SetUp because TearDown uses it even after a skip. Declared before
  // app_, it is also destroyed after it.
  std::shared_ptr<core::TaskRuntime> runtime_ = std::make_shared<core::TaskRuntime>();
  std::unique_ptr<shell::AppContext> app_;
  std::shared_ptr<UpdateState> state_;
  std::shared_ptr<UpdateInstallHooks> hooks_;
  shell::CommandRegistry registry_;
  std::vector<fs::path> launched_;
  bool helper_fails_ = false;
  std::uint64_t part_bytes_ = 0;
};

TEST_F(InstallTest, ALayeredUpdateIsStagedHandedToTheHelperAndTheProgramExits) {
  ASSERT_TRUE(check());
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, nullptr);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_TRUE(fs::exists(launched_[0] / "job.json"));
  EXPECT_EQ(read_file(launched_[0] / "content/tavolet"), "program 0.2.19");
  EXPECT_EQ(exit_code(), 0);
  EXPECT_FALSE(checking());
}

TEST_F(InstallTest, WorkInProgressRefusesAndKeepsTheRelease) {
  ASSERT_TRUE(check());
  auto probes = app_->find<UpdateBusyProbes>();
  probes->recording_session = [] { return std::optional<std::string>("update_recording_active"); };
  EXPECT_EQ(code_of(call()), "update_recording_active");
  EXPECT_TRUE(launched_.empty());
  // Clearing the probe is enough for the next call to succeed without another check, which shows
  // that the refusal kept the release.
  probes->recording_session = nullptr;
  EXPECT_EQ(code_of(call()), "ok");
}

TEST_F(InstallTest, AnAnswerStartedDuringTheDownloadStopsItBeforeTheHelperAndKeepsTheStaging) {
  ASSERT_TRUE(check());
  // The probe is asked more than once per install. The first call sees 0 and allows the start; the
  // next sees 1 and refuses, by which time the staging folder holds its job.json.
  auto asked = std::make_shared<std::atomic<int>>(0);
  app_->find<UpdateBusyProbes>()->quick_ai = [asked]() -> std::optional<std::string> {
    if (asked->fetch_add(1) == 0) return std::nullopt;
    return "update_ai_active";
  };
  EXPECT_EQ(code_of(call()), "update_ai_active");
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(exit_code(), std::nullopt);
  ASSERT_EQ(staging_folders().size(), 1u);
  EXPECT_TRUE(fs::exists(staging_folders()[0] / "job.json"));
  EXPECT_FALSE(checking());
}

TEST_F(InstallTest, OnlyAReleaseCheckedAndUnchangedSinceIsInstalled) {
  // No check yet.
  EXPECT_EQ(code_of(call()), "update_check_required");
  // The signature was swapped between the check and the installation; the next call needs a new check.
  core::log::LogCapture logs;
  ASSERT_TRUE(check());
  // Same version and program, so only the release signature differs from what the check recorded.
  publish_release("0.2.19", "program 0.2.19", "another signature");
  EXPECT_EQ(code_of(call()), "update_check_required");
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::updater",
                            "target:updater;action:install;status:error;code:update_check_required"));
  // Nothing was published in between, so this second refusal shows that the first one discarded
  // the checked release.
  EXPECT_EQ(code_of(call()), "update_check_required");
  // A new installer file under the same signature: the signed manifest differs.
  ASSERT_TRUE(check());
  // The signature equals the one just checked, but the changed program gives new hashes in the
  // manifest, so only the manifest can cause the refusal.
  publish_release("0.2.19", "program 0.2.19 again", "another signature");
  EXPECT_EQ(code_of(call()), "update_check_required");
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(checking());
}

TEST_F(InstallTest, BusyBothWaysAndAFailedStartNeedsANewCheck) {
  ASSERT_TRUE(check());
  (*state_->runtime.lock())->checking = true;
  EXPECT_EQ(code_of(call()), "update_busy");
  auto pass = run_update_check(*app_, true);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().code(), "update_busy");
  (*state_->runtime.lock())->checking = false;

  // No new check is made after the busy refusals, yet this call gets as far as the helper: being
  // busy does not use up the release, while a failed start does.
  helper_fails_ = true;
  EXPECT_EQ(code_of(call()), "update_helper_start_failed");
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_FALSE(checking());
  EXPECT_EQ(exit_code(), std::nullopt);
  EXPECT_EQ(code_of(call()), "update_check_required");
}

// The download client throws once the checks have fetched their manifests: the staging task never
// answers, and the command says so instead of dropping the call.
class ThrowingAfter final : public core::HttpTransport {
 public:
  ThrowingAfter(std::shared_ptr<core::HttpTransport> real, int allowed) : real_(std::move(real)), left_(allowed) {}
  core::HttpResult<core::HttpResponseHead> stream(const core::HttpRequest& request,
                                                  const core::HttpStreamHandler& handler,
                                                  std::stop_token stop) override {
    // The old value is tested: with 2 allowed, calls one and two see 2 and 1 and pass, the third
    // sees 0 and throws, as does each later one.
    if (left_-- <= 0) throw std::runtime_error("broken client");
    return real_->stream(request, handler, stop);
  }

 private:
  std::shared_ptr<core::HttpTransport> real_;
  std::atomic<int> left_;
};

TEST_F(InstallTest, AStagingTaskThatThrowsIsAPrepareFailure) {
  core::HttpClientOptions options;
  options.ca_file = service_->ca_file();
  auto real = core::make_http_client(options);
  ASSERT_TRUE(real);
  // Two requests cover the manifest fetch of the check and that of the install itself, so the
  // throw lands in the staging download. It must be set before check() for the count to hold.
  state_->environment.download_transport = std::make_shared<ThrowingAfter>(*real, 2);
  ASSERT_TRUE(check());
  EXPECT_EQ(code_of(call()), "update_prepare_failed");
  EXPECT_FALSE(checking());
}

TEST_F(InstallTest, ThePetCannotInstall) {
  ASSERT_TRUE(check());
  // The refusal by window label leaves the checked release in place, so the launcher can install
  // it straight afterwards.
  EXPECT_EQ(code_of(call("pet")), "settings_window_required");
  EXPECT_EQ(code_of(call()), "ok");
}

class CountingInstaller final : public InstallerFacility {
 public:
  core::Result<std::uint64_t> download(const ReleaseRecord& release, std::string_view,
                                       const OnBlock& on_block) override {
    url = release.installer_url;
    // The counts are running totals, not block sizes: they appear unchanged as downloadedBytes,
    // and the returned 2500 equals the last one. The missing total becomes null.
    on_block(1000, std::nullopt);
    on_block(2500, std::nullopt);
    return std::uint64_t{2500};
  }
  core::Status install() override {
    ++installs;
    return core::ok();
  }
  std::string url;
  int installs = 0;
};

// Releases below 0.2.0 carry no layered manifest: the installer facility fetches and starts the installer.
TEST_F(InstallTest, AReleaseWithoutLayersGoesThroughTheInstallerFacility) {
  // The running version has to lie below 0.1.9 for that release to count as an update.
  state_->environment.running_version = "0.1.5";
  service_->set_update_release(release("0.1.9", installer_url("0.1.9")));
  std::vector<json> messages;
  const shell::ProgressChannel channel("launcher", 3, [&](const std::string&, std::uint64_t, const json& m) {
    messages.push_back(m);
  });

  // This platform has no installer to start.
  ASSERT_TRUE(check());
  // Called directly rather than through the registry, so that the test's own channel collects the
  // progress messages.
  EXPECT_EQ(code_of(install_update(*app_, "launcher", channel)), "update_install_failed");
  EXPECT_EQ(exit_code(), std::nullopt);

  auto installer = std::make_shared<CountingInstaller>();
  hooks_->installer = installer;
  // Drops whatever the failed attempt reported, since the list is compared as a whole below.
  messages.clear();
  ASSERT_TRUE(check());
  auto answer = install_update(*app_, "launcher", channel);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(installer->url, installer_url("0.1.9"));
  EXPECT_EQ(installer->installs, 1);
  EXPECT_EQ(messages, (std::vector<json>{
                          {{"event", "downloading"}, {"data", {{"downloadedBytes", 1000}, {"totalBytes", nullptr}}}},
                          {{"event", "downloading"}, {"data", {{"downloadedBytes", 2500}, {"totalBytes", nullptr}}}},
                          {{"event", "installing"}}}));
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(launched_.empty());
}

TEST(InstallHelpersTest, SignedManifestsCompareByBothTexts) {
  using update_core::SignedManifest;
  const SignedManifest a{"m", "s"};
  EXPECT_TRUE(same_signed_manifest(std::nullopt, std::nullopt));
  EXPECT_TRUE(same_signed_manifest(a, SignedManifest{"m", "s"}));
  EXPECT_FALSE(same_signed_manifest(a, std::nullopt));
  EXPECT_FALSE(same_signed_manifest(std::nullopt, a));
  // One pair differs only in the second text and the next only in the first, so a comparison that
  // ignored either would fail here.
  EXPECT_FALSE(same_signed_manifest(a, SignedManifest{"m", "t"}));
  EXPECT_FALSE(same_signed_manifest(a, SignedManifest{"n", "s"}));
}

// The real launch: the helper copy runs in a session of its own with the job's path, its streams on
// /dev/null; a folder without a helper cannot start.
TEST(LaunchHelperTest, StartsTheCopyDetachedWithTheJobPath) {
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array.
  char pattern[] = "/tmp/tavolet-launch-XXXXXX";
  const fs::path staging = ::mkdtemp(pattern);
  const fs::path out = staging / "out.txt";
  // The script reads its streams through $$, the shell's own id, because inside a command
  // substitution stdout is a pipe. It does so before echo redirects stdout. Writing to a .tmp file
  // and renaming it means the wait below never sees a half-written report.
  write_file(staging / "pet-update-helper",
             "#!/bin/sh\nstreams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
             "echo \"$1 $2 $(ps -o sid= -p $$) $$ $streams\" > '" + out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" +
                 out.string() + "'\n");
  fs::permissions(staging / "pet-update-helper", fs::perms::owner_all);
  ASSERT_TRUE(launch_update_helper(staging));
  // The launch does not wait for the helper, so the report is polled for up to 200 times 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = read_file(out);
  std::istringstream words(text);
  std::string flag, job, sid, pid;
  words >> flag >> job >> sid >> pid;
  EXPECT_EQ(flag, "--pet-apply-update");
  EXPECT_EQ(job, (staging / "job.json").string());
  // A session's id is the process id of its leader, so equal numbers prove that the helper was
  // started in a new session.
  EXPECT_EQ(sid, pid) << "the helper leads a session of its own";
  std::string in, output, error;
  words >> in >> output >> error;
  EXPECT_EQ(in + output + error, "/dev/null/dev/null/dev/null") << text;

  const fs::path empty = staging / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(launch_update_helper(empty).error().code(), "update_helper_start_failed");
  fs::remove_all(staging);
}

}  // namespace
}  // namespace tavolet::updater
