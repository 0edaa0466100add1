// Preparing components against the fake makers' service over HTTPS, with the parts the build laid out:
// the installed layout and receipt, parts kept and never fetched again, resuming after a cancel, every
// download fault, and the folder switch's failures (injected: Linux renames over running programs).
#include <fcntl.h>

#include <atomic>
#include <map>

#include "conversion/catalog.h"
#include "conversion/component_install.h"
#include "conversion/tests_catalog.h"
#include "conversion_fixture.h"
#include "core/builtin_settings.h"
#include "support/fake_makers_service.h"

namespace tavolet::conversion {
namespace {

using namespace std::chrono_literals;

using namespace testing;
using test_support::FakeReply;

// Slashes at both ends let it stand between the service origin and a part's name, and let the same
// text match the path of a recorded request.
constexpr std::string_view kPrefix = "/models/components/";

// The real file system, except that a rename to a chosen name fails.
class FailingRenames final : public core::PassThroughFileOps {
 public:
  // Decides by source and target which renames fail; left empty, every rename goes through.
  std::function<bool(const fs::path& from, const fs::path& to)> fails;

  // A chosen rename reports text_file_busy without touching the disk, so the installer meets the
  // error with both folders as they were.
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (fails && fails(from, to)) return std::make_error_code(std::errc::text_file_busy);
    return PassThroughFileOps::rename(from, to);
  }
};

class ComponentInstall : public ::testing::Test {
 protected:
  // The service has to run before the settings are installed, because they take its origin and CA
  // file, and before the catalogue is rewritten to its port. A failed assertion ends the setup at
  // that point and the test body does not run.
  void SetUp() override {
    fs::create_directories(fx_.dir.path() / "service");
    service_ = test_support::FakeMakersService::start(fx_.dir.path() / "service");
    ASSERT_TRUE(service_);
    // These settings are global to the process, not part of the fixture, which is why TearDown
    // puts the release ones back for the tests that follow.
    auto settings = core::release_builtin_settings();
    settings.service_origin = service_->origin();
    settings.service_ca_file = service_->ca_file().string();
    core::install_builtin_settings(settings);

    const fs::path built = TAVOLET_COMPONENTS_FOLDER;
    service_->serve_components(built / "parts");
    auto catalog = parse_conversion_catalog(read_bytes(built / "catalog.json"));
    ASSERT_TRUE(catalog);
    // Keeps four components and points their parts at the fake. Only the URLs change: sizes and
    // digests stay those of the built catalogue, so a download is checked against the real values.
    for (auto& component : *catalog) {
      // LibreOffice and its Java runtime are served from the parts on disk, not held here.
      const bool held = component.id == "core" || component.id == "7zip";
      if (!held && component.id != "libreoffice" && component.id != "jre") continue;
      for (auto& part : component.layer.full.parts) {
        part.url = service_->origin() + std::string(kPrefix) + part.name;
        if (held) bodies_[part.name] = read_bytes(built / "parts" / part.name);
      }
      components_[component.id] = component;
    }
    // Catches a built catalogue that lacks one of the four ids; otherwise the map's operator[]
    // would quietly hand a test an empty component.
    ASSERT_EQ(components_.size(), 4u);
    // 7zip again, its archive cut into two parts, for what happens between parts.
    auto split = components_["7zip"];
    // Taken before the parts are cleared, since the cut below needs both the name and the bytes of
    // the first part.
    const auto whole = bodies_[split.layer.full.parts[0].name];
    const std::string stem = "7zip-00000000000000000000.zip.";  // names of their own, beside the real part
    split.layer.full.parts.clear();
    // Half-open ranges that meet in the middle, so no byte is lost or doubled: an archive of 101
    // bytes becomes part 001 with 50 bytes and part 002 with 51.
    for (auto [index, from, to] : {std::tuple{1, std::size_t(0), whole.size() / 2},
                                   std::tuple{2, whole.size() / 2, whole.size()}}) {
      update_core::Part part;
      part.name = stem + "00" + std::to_string(index);
      part.bytes = to - from;
      part.sha256 = core::sha256_hex(std::string_view(whole).substr(from, to - from));
      part.url = service_->origin() + std::string(kPrefix) + part.name;
      // These halves do not exist in the build's parts folder, so they are scripted as answers of
      // their own.
      serve(part.name, whole.substr(from, to - from));
      split.layer.full.parts.push_back(part);
    }
    // Only the map key differs. The component's id is still "7zip", so its downloads, folder and
    // receipt are those of the unsplit one.
    components_["7zip-split"] = split;
  }
  void TearDown() override { core::install_builtin_settings(core::release_builtin_settings()); }

  // The body is stored before it is moved into the reply; the other order would store an empty
  // string.
  void serve(const std::string& name, std::string body) {
    bodies_[name] = body;
    FakeReply reply;
    reply.content_type = "application/octet-stream";
    reply.body = std::move(body);
    service_->script("GET", std::string(kPrefix) + name, reply);
  }
  // Counts since the fixture started and whatever the answer was, so a faulty or cancelled
  // download counts too. Tests compare with an earlier count or know how many runs came before.
  std::size_t part_requests(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& r : service_->requests())
      if (r.path == std::string(kPrefix) + name) ++n;
    return n;
  }
  // One preparation run on this thread, as the preparation thread runs it.
  std::vector<json> run(const Catalog& components, core::FileOps& fs = core::real_file_ops(),
                        std::function<void(const json&)> on_message = {}) {
    // The installer expects a slot that is already claimed, and takes its cancel flag from the
    // claim.
    auto claim = claim_conversion_job(*fx_.state.job);
    EXPECT_TRUE(claim);
    std::vector<json> messages;
    // Messages arrive as a JSON string holding JSON text, hence the second parse.
    shell::ProgressChannel channel("launcher", 1, [&](const std::string&, std::uint64_t, const json& text) {
      messages.push_back(json::parse(text.get<std::string>()));
      // Called while the installation is still under way, so a test can act at an exact point of
      // the progress, such as raising the cancel flag.
      if (on_message) on_message(messages.back());
    });
    install_conversion_components(fx_.state, components, claim->cancel, channel, fs);
    // The claim is still in scope here, so the slot must have been freed by the installation
    // itself and not by the claim's end.
    EXPECT_FALSE(is_conversion_busy(*fx_.state.job));
    return messages;
  }
  // Looks at the last message alone, because an error has to end the run. "none" also covers a run
  // that sent nothing, so tests that need a proper end check for "prepared" as well.
  static std::string error_of(const std::vector<json>& messages) {
    return !messages.empty() && messages.back()["kind"] == "error" ? messages.back()["code"].get<std::string>()
                                                                    : "none";
  }
  fs::path root() const { return fx_.state.root; }
  fs::path downloads(const std::string& id) const { return root() / "downloads" / id; }
  // A folder that cannot be opened gives an empty list, not an exception. The order is whatever
  // the file system returns, so tests rely on the count or on a single entry.
  std::vector<std::string> names_in(const fs::path& folder, std::string_view prefix) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename());
    return names;
  }

  // First member and so destroyed last: the service keeps its files in a folder inside this
  // fixture's temporary directory.
  StateFixture fx_;
  std::unique_ptr<test_support::FakeMakersService> service_;
  std::map<std::string, Component> components_;
  // Part contents by file name, for the core, 7zip and the two halves; the tests build damaged or
  // slow answers from them.
  std::map<std::string, std::string> bodies_;
};

TEST_F(ComponentInstall, InstallsExactlyTheLayerAndItsReceiptThenOnlyAnswersPrepared) {
  const auto& core = components_["core"];
  const auto& zip = components_["7zip"];
  const auto messages = run({core, zip});
  ASSERT_EQ(error_of(messages), "none");
  // Both components count into one total from the first message on, so the page can show one bar
  // for the whole run. Parts of 1000 and 2500 bytes would give 3500 in each "preparing" message.
  const std::uint64_t total = component_download_bytes(core) + component_download_bytes(zip);
  std::vector<std::string> kinds;
  std::uint64_t last_done = 0;
  for (const auto& m : messages) {
    kinds.push_back(m["kind"]);
    if (m["kind"] == "preparing") {
      EXPECT_EQ(m["totalBytes"], total);
      // Equal values are allowed, falling ones are not: the count must carry on from one component
      // to the next and not restart at zero.
      EXPECT_GE(m["downloadedBytes"].get<std::uint64_t>(), last_done);
      last_done = m["downloadedBytes"];
    }
  }
  EXPECT_EQ(last_done, total);
  EXPECT_EQ(kinds.back(), "prepared");
  // One check for each of the two components.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "verifying"), 2);
  EXPECT_EQ(messages[0]["component"], "高级转换核心");  // the display name, in catalogue order
  // The page's fake answers carry the same shapes.
  const json fixture = json::parse(read_bytes(TAVOLET_PAGE_FIXTURE));
  for (const char* kind : {"preparing", "verifying", "prepared"}) {
    const auto found = std::find_if(messages.begin(), messages.end(), [&](const json& m) { return m["kind"] == kind; });
    ASSERT_NE(found, messages.end()) << kind;
    // Compares the number of members and their JSON types, not the values, which differ between
    // the page's examples and a real run.
    EXPECT_EQ(fixture[kind].size(), found->size()) << kind;
    for (const auto& [key, member] : found->items()) EXPECT_EQ(fixture[kind][key].type(), member.type()) << kind << key;
  }

  for (const auto* component : {&core, &zip}) {
    EXPECT_TRUE(is_component_installed(root(), *component));
    std::size_t files = 0;
    // A recursive count equal to the catalogue's also shows that nothing extra was left in the
    // folder. The receipt does not disturb it, as it lies outside the component's folder.
    for (const auto& entry : fs::recursive_directory_iterator(root() / "components/conversion" / component->id))
      if (entry.is_regular_file()) ++files;
    EXPECT_EQ(files, component->layer.files.size());
    // Compared byte for byte, so member order and the lack of spaces matter. The version is
    // written out here and has to follow the built catalogue's.
    EXPECT_EQ(read_bytes(root() / component_receipt_path(*component)),
              R"({"id":")" + component->id + R"(","version":"1.11.0-1"})");
    // The verified part stays for a later preparation; the joined archive does not.
    EXPECT_TRUE(fs::exists(downloads(component->id) / component->layer.full.parts[0].name));
    EXPECT_FALSE(fs::exists(downloads(component->id) / "joined.zip"));
  }

  // Installed already: nothing is fetched, only the end is announced.
  const auto again = run({core, zip});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], json({{"kind", "prepared"}}));
  // Still one request over both runs: the one the first installation made.
  EXPECT_EQ(part_requests(core.layer.full.parts[0].name), 1u);

  // Without its receipt the component is installed anew from the kept part; the old folder moves aside.
  fs::remove(root() / component_receipt_path(zip));
  // The receipt decides whether a component counts as installed. With it gone, the complete folder
  // still on disk does not prevent a new installation.
  const auto reinstall = run({zip});
  ASSERT_EQ(error_of(reinstall), "none");
  EXPECT_EQ(part_requests(zip.layer.full.parts[0].name), 1u);
  const auto aside = names_in(root() / "components/conversion", "7zip.previous-");
  ASSERT_EQ(aside.size(), 1u);
  // The prefix has 14 characters, so with its suffix of 36 the whole name has 50.
  EXPECT_EQ(aside[0].size(), std::string("7zip.previous-").size() + 36);
  EXPECT_TRUE(is_component_installed(root(), zip));
}

// LibreOffice with the Java runtime the page brings along for it: one preparation from the build's parts
// installs both whole program folders, their programs still runnable.
TEST_F(ComponentInstall, OnePreparationInstallsLibreOfficeWithItsJavaRuntime) {
  const auto& jre = components_["jre"];
  const auto& office = components_["libreoffice"];
  // Both go into one call, as a single failure or cancel would end the preparation of the pair.
  const auto messages = run({jre, office});
  ASSERT_EQ(error_of(messages), "none");
  EXPECT_EQ(messages.back()["kind"], "prepared");
  for (const auto* component : {&jre, &office}) {
    EXPECT_TRUE(is_component_installed(root(), *component)) << component->id;
    EXPECT_EQ(read_bytes(root() / component_receipt_path(*component)),
              R"({"id":")" + component->id + R"(","version":"1.11.0-1"})");
  }
  // Asks whether this process may execute the file, which fails for a missing program and also for
  // one unpacked without its execute permission.
  for (const char* program : {"components/conversion/libreoffice/program/soffice.bin",
                              "components/conversion/jre/bin/java"})
    EXPECT_EQ(::access((root() / program).c_str(), X_OK), 0) << program;
}

TEST_F(ComponentInstall, ACancelInTheSecondPartResumesFromThatPart) {
  const auto& split = components_["7zip-split"];
  const auto& first = split.layer.full.parts[0];
  const auto& second = split.layer.full.parts[1];
  // Strictly more than the first part means that bytes of the second have arrived. With halves of
  // 50 and 51 bytes, a count of 50 does nothing and 51 raises the flag. Later messages may raise
  // it again without effect.
  auto cancel_in_second = [&](const json& m) {
    if (m["kind"] == "preparing" && m["downloadedBytes"].get<std::uint64_t>() > first.bytes)
      fx_.state.job->lock().value()->cancel_flag->store(true);
  };
  const auto cancelled = run({split}, core::real_file_ops(), cancel_in_second);
  EXPECT_EQ(error_of(cancelled), "conversion_cancelled");
  // The cancel message carries a file list even here, where no file was being converted, and it is
  // empty.
  EXPECT_EQ(cancelled.back()["files"], json::array());
  EXPECT_TRUE(fs::exists(downloads("7zip") / first.name));
  EXPECT_FALSE(fs::exists(downloads("7zip") / second.name));
  // Replacing the three digits gives "7zip-00000000000000000000.zip.partial". The name holds no
  // part number, so both halves would use the same partial file.
  EXPECT_TRUE(fs::exists(downloads("7zip") / (second.name.substr(0, second.name.size() - 3) + "partial")));
  EXPECT_FALSE(is_component_installed(root(), split));

  const auto resumed = run({split});
  ASSERT_EQ(error_of(resumed), "none");
  ASSERT_EQ(resumed[0]["kind"], "preparing");
  // The first message must already count the finished part and the saved piece of the second.
  // Exactly first.bytes would mean that the second part began again from zero.
  EXPECT_GT(resumed[0]["downloadedBytes"].get<std::uint64_t>(), first.bytes);
  EXPECT_EQ(part_requests(first.name), 1u);
  // One request that was cancelled and one that resumed it.
  EXPECT_EQ(part_requests(second.name), 2u);
  EXPECT_TRUE(is_component_installed(root(), split));
}

TEST_F(ComponentInstall, DownloadFaultsEndTheRunWithTheirCodes) {
  const auto& zip = components_["7zip"];
  const auto& part = zip.layer.full.parts[0];
  const std::string body = bodies_[part.name];
  // One fault: the answer to give, the error code to expect, and whether the partial file outlives
  // the run.
  struct Case {
    const char* name;
    FakeReply reply;
    const char* code;
    bool partial_left;
  };
  FakeReply missing;
  missing.status = 404;
  missing.body = "{}";
  // One byte more than the catalogue says, both declared and sent. It is refused for its size, and
  // no partial file remains.
  FakeReply longer;
  longer.content_type = "application/octet-stream";
  longer.chunks = {body + "x"};
  longer.declared_length = part.bytes + 1;
  // Flipping one bit keeps the length, so the answer passes the size check and only the digest can
  // reject it. All bytes have been written by then, which is why this case leaves a partial file.
  FakeReply changed;
  changed.content_type = "application/octet-stream";
  changed.body = body;
  changed.body[changed.body.size() / 2] ^= 0x01;
  const std::vector<Case> cases = {
      {"404", missing, "conversion_download_failed", false},
      {"a length one byte long", longer, "conversion_download_size_invalid", false},
      {"a changed byte", changed, "update_content_hash_mismatch", true},
  };
  const auto partial = downloads("7zip") / (part.name.substr(0, part.name.size() - 3) + "partial");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to start with an empty download folder. A file kept from the case before could
    // change what is requested and would blur the check on the partial file.
    fs::remove_all(downloads("7zip"));
    // Replaces the answer to the next request for this part; later requests get the real part
    // again, which the last run of this test relies on.
    service_->fail_next("GET", std::string(kPrefix) + part.name, c.reply);
    EXPECT_EQ(error_of(run({zip})), c.code);
    EXPECT_EQ(fs::exists(partial), c.partial_left);
    // A faulty download must not take the part's final name, since a later run would look for a
    // finished part there.
    EXPECT_FALSE(fs::exists(downloads("7zip") / part.name));
    EXPECT_FALSE(is_component_installed(root(), zip));
  }
  // An address off the service origin is never asked.
  auto elsewhere = zip;
  // The part's name, size and digest are still right, so the refusal can only come from the host
  // in the address.
  elsewhere.layer.full.parts[0].url = "https://elsewhere.test/models/components/" + part.name;
  EXPECT_EQ(error_of(run({elsewhere})), "model_download_source_invalid");

  // A kept part of the right size but a wrong digest is fetched again and replaced.
  fs::create_directories(downloads("7zip"));
  auto damaged = body;
  // Again the length stays equal, so a check of the size alone would accept the damaged file.
  damaged[0] ^= 0x01;
  write_bytes(downloads("7zip") / part.name, damaged);
  const auto before = part_requests(part.name);
  ASSERT_EQ(error_of(run({zip})), "none");
  // One request more than before shows that the damaged file was neither used nor asked for twice.
  EXPECT_EQ(part_requests(part.name), before + 1);
  EXPECT_EQ(read_bytes(downloads("7zip") / part.name), body);
}

TEST_F(ComponentInstall, ABodyMayTakeLongButNeverStandStillForAMinute) {
  const auto& zip = components_["7zip"];
  const auto& part = zip.layer.full.parts[0];
  const std::string body = bodies_[part.name];
  // The time limits are measured on the state's fake clock, so minutes pass in moments and the
  // test decides how fast.
  auto clock = std::static_pointer_cast<core::FakeClock>(fx_.state.desktop.clock);
  // Runs the preparation while the clock moves `step` every 100 ms, until it ends.
  auto run_while_time_passes = [&](std::chrono::seconds step) {
    std::atomic<bool> ended{false};
    // The loop watches its own flag and not the thread's stop token. The flag must therefore be
    // set before the lambda returns, or the join in the thread's destructor would wait forever.
    std::jthread ticker([&] {
      while (!ended.load()) {
        std::this_thread::sleep_for(100ms);
        clock->advance(step);
      }
    });
    const auto code = error_of(run({zip}));
    ended.store(true);
    return code;
  };
  // Stalled after half its body: ended once no byte came for more than 60 s.
  FakeReply stalled;
  stalled.content_type = "application/octet-stream";
  stalled.chunks = {body.substr(0, body.size() / 2)};
  // The full length is declared but half of it is sent, so the client goes on waiting for the rest
  // and the answer does not end as a short body.
  stalled.declared_length = part.bytes;
  stalled.stall_after_chunks = true;
  fs::remove_all(downloads("7zip"));
  service_->fail_next("GET", std::string(kPrefix) + part.name, stalled);
  // A single step of 61 s already passes the 60 s limit.
  EXPECT_EQ(run_while_time_passes(61s), "conversion_download_failed");
  EXPECT_FALSE(fs::exists(downloads("7zip") / part.name));
  // A slow line: pieces keep coming for far longer than the 600 s the answer may take, never 60 s apart.
  FakeReply slow;
  slow.content_type = "application/octet-stream";
  slow.declared_length = part.bytes;
  slow.pause = 20ms;
  // Gives about 150 pieces for a large body: 1,500,000 bytes make pieces of 10,001. The added one
  // keeps the piece above zero for a body under 150 bytes, where the loop below would not advance.
  const std::size_t piece = body.size() / 150 + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) slow.chunks.push_back(body.substr(at, piece));
  const auto before = clock->now();
  service_->fail_next("GET", std::string(kPrefix) + part.name, slow);
  // Pieces follow each other after 20 ms while the clock moves 20 s every 100 ms, so the gap
  // between two pieces stays well below 60 s although the whole download passes 600 s.
  EXPECT_EQ(run_while_time_passes(20s), "none");
  // Proves that the run really outlasted the limit; a download that finished too soon would pass
  // the other checks without testing anything.
  EXPECT_GT(clock->now() - before, std::chrono::seconds(600));
  EXPECT_EQ(read_bytes(downloads("7zip") / part.name), body);
}

TEST_F(ComponentInstall, AFolderSwitchThatCannotHappenKeepsTheFormerComponent) {
  const auto& zip = components_["7zip"];
  ASSERT_EQ(error_of(run({zip})), "none");
  const auto folder = root() / "components/conversion/7zip";
  const auto receipt = read_bytes(root() / component_receipt_path(zip));
  fs::remove(root() / component_receipt_path(zip));
  write_bytes(root() / component_receipt_path(zip), receipt);
  // This file is not in the layer, so finding it later proves that the folder is the former one
  // and not a fresh copy.
  write_bytes(folder / "marker", "the former folder");

  FailingRenames in_use;
  // Blocks the first step of the switch, moving the present folder aside, as when one of its
  // programs is in use.
  in_use.fails = [&](const fs::path& from, const fs::path&) { return from == folder; };
  // Without this the component would count as installed and no switch would be tried.
  fs::remove(root() / component_receipt_path(zip));
  EXPECT_EQ(error_of(run({zip}, in_use)), "conversion_component_in_use");
  EXPECT_EQ(read_bytes(folder / "marker"), "the former folder");
  const auto staging = names_in(root(), "staging-7zip-");
  ASSERT_EQ(staging.size(), 2u);  // the first install's emptied one and the new one

  FailingRenames cannot_place;
  // Blocks the second step, but lets the return through. Moving 7zip to 7zip.previous-X passes
  // because the target differs, staging to 7zip fails, and 7zip.previous-X back to 7zip passes
  // because of the name check.
  cannot_place.fails = [&](const fs::path& from, const fs::path& to) { return to == folder && from != folder &&
                                                                               !from.filename().string().starts_with("7zip.previous-"); };
  EXPECT_EQ(error_of(run({zip}, cannot_place)), "conversion_component_install_failed");
  EXPECT_EQ(read_bytes(folder / "marker"), "the former folder");  // put back
  // The folder set aside was renamed back and not copied, so nothing is left under that name.
  EXPECT_TRUE(names_in(root() / "components/conversion", "7zip.previous-").empty());
  // The former files are back but the receipt stays away, so the next preparation installs again.
  EXPECT_FALSE(fs::exists(root() / component_receipt_path(zip)));
}

TEST(ComponentPreparation, RefusesBadRequestsAndABusySlot) {
  StateFixture fx;
  shell::ProgressChannel channel("launcher", 1, [](const std::string&, std::uint64_t, const json&) {});
  // In turn: nothing asked for, a wrong letter case, an unknown id, and more ids than the
  // catalogue has. In the last list the repetition alone is not the fault, as the next test passes
  // "core" twice.
  const std::vector<std::vector<std::string>> invalid = {
      {}, {"Core"}, {"ocr"}, std::vector<std::string>(3, "core")};  // the scripted catalogue has two
  for (const auto& ids : invalid) {
    const auto outcome = prepare_conversion_components(fx.state, ids, channel);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), "conversion_component_invalid");
  }
  // The returned claim is gone at the end of this statement, yet the slot stays busy: a claim does
  // not release it by being destroyed.
  ASSERT_TRUE(claim_conversion_job(*fx.state.job));
  const std::vector<std::string> ids = {"core"};
  // The ids are valid here, so the refusal can only come from the busy slot.
  const auto busy = prepare_conversion_components(fx.state, ids, channel);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "conversion_busy");
}

TEST(ComponentPreparation, AnInstalledComponentIsOnlyAnnouncedAndTheFormatsWarmUp) {
  StateFixture fx;
  install_scripted_core(fx.state.root);
  Recorder recorder;
  // A repeated id is accepted, and the single message expected below shows that it is not
  // announced twice.
  const std::vector<std::string> ids = {"core", "core"};
  ASSERT_TRUE(prepare_conversion_components(fx.state, ids, recorder.channel()));
  // The preparation works on a thread of its own, so the call returning says nothing about its
  // end.
  ASSERT_TRUE(wait_idle(*fx.state.job));
  // The warm-up may still be running when the slot is already idle, so its trace is polled for, up
  // to 3000 * 5 ms = 15 s.
  for (int i = 0; i < 3000 && !fs::exists(fx.state.root / "log" / "inspections"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::exists(fx.state.root / "log" / "inspections")) << "the warm-up asked the worker";
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{R"({"kind":"prepared"})"});
  // Lets the warm-up finish before fx takes the state and its temporary folder away.
  for (int i = 0; i < 3000 && fx.state.format_cache->warming.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace tavolet::conversion
