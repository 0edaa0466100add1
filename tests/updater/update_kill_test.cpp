// A kill -9 of any of the three processes of an installation (the program staging and starting the helper,
// the helper, the new version it starts) at any step leaves an installation that starts: byte for byte the
// old version or the new one. The processes are the program's stand-in built at 0.2.18 and 0.2.19 with
// the updater's real code, stopped at the dev build's stop points and killed there.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "updater_fixture.h"

extern char** environ;

namespace tavolet::updater {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Files = std::map<std::string, std::string>;

template <class F>
bool poll_until(F done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class KillTest : public testing::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    if (!fs::exists(TAVOLET_ZIP_TOOL)) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "zip tool missing";
      GTEST_SKIP() << "zip tool missing";
    }
    // The program file runs the stand-in of its version under the file's own name, so that every step
    // moves a few bytes.
    auto runner = [](const char* program) {
      return std::string("#!/bin/bash\nexec -a \"$0\" '") + program + "' \"$@\"\n";
    };
    old_ = {{"tavolet", runner(TAVOLET_UPDATE_PROBE)}, {"LICENSE.txt", "notes of 0.2.18"},
            {"THIRD_PARTY_NOTICES.txt", "readme of 0.2.18"}};
    new_ = {{"tavolet", runner(TAVOLET_UPDATE_PROBE_NEXT)}, {"LICENSE.txt", "notes of 0.2.19, longer"},
            {"THIRD_PARTY_NOTICES.txt", "readme of 0.2.19"}};
    put_back_old_version();

    // The app layer of 0.2.19 as one stored archive in two parts beside the installer.
    const fs::path source = root_ / "next";
    for (const auto& [path, content] : new_) write_file(source / path, content);
    fs::permissions(source / "tavolet", fs::perms(0755));
    const fs::path archive = root_ / "app.zip";
    const std::string command = "cd '" + source.string() + "' && '" TAVOLET_ZIP_TOOL "' -q -X -0 -D '" +
                                archive.string() + "' tavolet LICENSE.txt THIRD_PARTY_NOTICES.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string body = read_file(archive);
    update_core::Layer layer;
    layer.id = "app";
    for (const auto& [path, content] : new_) {
      layer.files.push_back({path, content.size(), core::sha256_hex(content)});
      layer.full.files.push_back(path);
    }
    const std::size_t half = body.size() / 2;
    for (const auto& [index, piece] :
         {std::pair{1, body.substr(0, half)}, std::pair{2, body.substr(half)}}) {
      const std::string name = "app-0.2.19.zip.00" + std::to_string(index);
      layer.full.parts.push_back({name, name, piece.size(), core::sha256_hex(piece)});
      service_->publish_download("0.2.19/" + name, piece);
    }
    const update_core::Manifest manifest{1, std::string(update_core::kManifestLayout), "0.2.19", "notes", {layer}};
    write_file(root_ / "signed.json", signed_json(update_core::manifest_to_json(manifest).dump(), "0.2.19"));
    fs::create_directories(data_folder_ / "managed-tools");
  }

  void TearDown() override {
    end_every_process();
    UpdaterTest::TearDown();
  }

  // The old version installed again, as a user reinstalling it would.
  void put_back_old_version() {
    fs::remove_all(install_root_);
    for (const auto& [path, content] : old_) write_file(install_root_ / path, content);
    fs::permissions(install_root_ / "tavolet", fs::perms(0755));
    std::error_code ec;
    fs::remove(data_folder_ / "updates/installed.json", ec);
  }

  std::optional<std::string> installed_version() const {
    Files now;
    for (const auto& entry : fs::directory_iterator(install_root_))
      now[entry.path().filename().string()] = read_file(entry.path());
    if (now == old_) return "0.2.18";
    if (now == new_) return "0.2.19";
    return std::nullopt;
  }

  pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["TAVOLET_PROBE_DATA"] = data_folder_.string();
    env["TAVOLET_PROBE_KEY"] = key_.public_key_text();
    env["TAVOLET_PROBE_ORIGIN"] = service_->origin();
    env["TAVOLET_PROBE_CA"] = service_->ca_file().string();
    env["TAVOLET_STOP_REPORT"] = (root_ / "stops.log").string();
    // Killed processes leave what they hold; a leak report at a normal end is no finding here.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    env.erase("TAVOLET_STOP_AT");
    env.erase("TAVOLET_PROBE_FAILING");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
  }

  // A process as /proc names it: its id and its start time, so that an id used again by a later process is
  // not taken for it.
  struct Process {
    pid_t pid = 0;
    std::string start;
    bool operator==(const Process&) const = default;
  };
  // The fields after the command's closing parenthesis: the state first, the start time 20th.
  static std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields.size() > 19 ? fields : std::vector<std::string>{};
  }
  static std::optional<Process> process_of(pid_t pid) {
    const auto fields = stat_fields(pid);
    if (fields.empty()) return std::nullopt;
    return Process{pid, fields[19]};
  }
  // Finished: gone, or a zombie. An ending process loses its environment and command line in /proc as soon
  // as its memory is released, before it closes its files: a killed helper in that state still holds its
  // lock on the state root, and a program started then takes its apply for one in progress and skips the
  // recovery.
  static bool finished(const Process& process) {
    const auto fields = stat_fields(process.pid);
    return fields.empty() || fields[19] != process.start || fields[0] == "Z" || fields[0] == "X";
  }

  // The running processes of this test (their environment names its data folder), found through /proc.
  std::vector<Process> own_processes(const std::string& with_argument = "") const {
    std::vector<Process> found;
    const std::string mark = std::string("TAVOLET_PROBE_DATA=") + data_folder_.string() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if ((read_file(entry.path() / "environ") + '\0').find(mark) == std::string::npos) continue;
      if (!with_argument.empty() && read_file(entry.path() / "cmdline").find(with_argument) == std::string::npos)
        continue;
      const auto process = process_of(std::stoi(name));
      if (process && !finished(*process)) found.push_back(*process);
    }
    return found;
  }
  // Every process of the test killed, and each one seen finished before the next step starts one.
  void end_every_process() {
    std::vector<Process> ending = helpers_;
    const bool ended = poll_until(
        [&] {
          for (const Process& process : own_processes()) {
            ::kill(process.pid, SIGKILL);
            if (std::find(ending.begin(), ending.end(), process) == ending.end()) ending.push_back(process);
          }
          std::erase_if(ending, finished);
          return ending.empty();
        },
        10s);
    EXPECT_TRUE(ended) << "a process of the test outlived its kill";
    helpers_.clear();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::map<std::string, pid_t> stops() const {
    std::map<std::string, pid_t> out;
    std::istringstream lines(read_file(root_ / "stops.log"));
    std::string name;
    pid_t pid;
    while (lines >> name >> pid) out[name] = pid;
    return out;
  }
  std::vector<std::pair<std::string, pid_t>> started() const {
    std::vector<std::pair<std::string, pid_t>> out;
    std::istringstream lines(read_file(root_ / "started.log"));
    std::string version;
    pid_t pid;
    while (lines >> version >> pid) out.emplace_back(version, pid);
    return out;
  }
  std::string result() const {
    const auto text = read_file(data_folder_ / "updates/apply-result.json");
    return text.empty() ? "" : nlohmann::json::parse(text)["status"].get<std::string>();
  }
  // A helper once seen counts until it has finished, its lock on the state root closed with its files.
  bool helper_running() {
    for (const Process& process : own_processes("--pet-apply-update"))
      if (std::find(helpers_.begin(), helpers_.end(), process) == helpers_.end()) helpers_.push_back(process);
    std::erase_if(helpers_, finished);
    return !helpers_.empty();
  }

  pid_t start_install(const std::map<std::string, std::string>& extra) {
    return spawn({(install_root_ / "tavolet").string(), "--install", (root_ / "signed.json").string(),
                  installer_url("0.2.19")},
                 extra);
  }

  // One installation held at the named points (the last one's process is killed, the others go on):
  // answers whether it stopped there; false when the run ended without reaching it.
  bool install_killed_at(const std::vector<std::string>& points, const std::string& failing = "") {
    std::error_code ec;
    fs::remove(root_ / "stops.log", ec);
    fs::remove(data_folder_ / "updates/apply-result.json", ec);
    std::string at;
    for (const auto& p : points) at += (at.empty() ? "" : ",") + p;
    std::map<std::string, std::string> extra{{"TAVOLET_STOP_AT", at}};
    if (!failing.empty()) extra["TAVOLET_PROBE_FAILING"] = failing;
    const pid_t program = start_install(extra);
    auto name_of = [](const std::string& point) { return point.substr(0, point.find('#')); };
    const std::string last = name_of(points.back());
    int status = -1;
    bool reaped = false;
    bool reached = poll_until(
        [&] {
          if (stops().contains(last)) return true;
          if (!reaped && ::waitpid(program, &status, WNOHANG) == program) reaped = true;
          // Ended without the stop: the helper's outcome is written and no helper runs any more.
          if (reaped && status != 0) return true;
          return !result().empty() && !helper_running();
        },
        120s);
    EXPECT_TRUE(reached) << at << ": neither the stop nor an end; the helper: " << read_file(root_ / "helper.log");
    EXPECT_TRUE(!reaped || status == 0) << at << ": the installing program ended with " << status;
    const auto held = stops();
    if (!held.contains(last)) return false;
    const auto killed = process_of(held.at(last));
    ::kill(held.at(last), SIGKILL);
    for (const auto& [name, pid] : held)
      if (name != last) ::kill(pid, SIGCONT);
    // What the others do after the kill runs to its end (a helper rolls back or gives up), and the killed
    // process has finished.
    EXPECT_TRUE(poll_until([&] { return !helper_running() && (!killed || finished(*killed)); }, 120s)) << at;
    if (!reaped) ::waitpid(program, nullptr, 0);
    return true;
  }

  // After the kill: the program started from the folder (recovering what was interrupted) runs, and the
  // folder is one version whole.
  void expect_the_installation_starts(const std::string& what) {
    end_every_process();
    const auto before = started().size();
    const pid_t program = spawn({(install_root_ / "tavolet").string()}, {});
    ASSERT_TRUE(poll_until([&] { return started().size() > before; }, 60s)) << what << ": it did not start";
    const auto version = installed_version();
    ASSERT_TRUE(version) << what << ": the installation is neither version whole";
    EXPECT_EQ(started().back().first, *version) << what;
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    end_every_process();
    if (*version == "0.2.19") put_back_old_version();
  }

  Files old_;
  Files new_;
  std::vector<Process> helpers_;
};

TEST_F(KillTest, AKillOfAnyProcessAtAnyStepLeavesAnInstallationThatStarts) {
  // A point reached once, or a pass of a point reached several times.
  const std::vector<std::vector<std::string>> single = {
      {"program-part#1"},
      {"program-part#2"},
      {"program-before-job"},
      {"program-after-helper-spawn"},
      // The program held after the spawn, so that the helper waits for it.
      {"program-after-helper-spawn", "helper-parent-wait"},
      {"helper-before-apply"},
      {"helper-after-restart"},
      {"program-before-marker"},
      {"program-after-marker"},
      {"helper-health-wait"},
      {"helper-watch#1"},
      {"helper-watch#12"},
      {"helper-watch#24"},
      {"helper-before-result"},
  };
  for (const auto& points : single) {
    const std::string what = points.back();
    SCOPED_TRACE(what);
    EXPECT_TRUE(install_killed_at(points)) << what << " was never reached";
    expect_the_installation_starts(what);
  }
  // Every file operation of the apply, until an installation runs through without reaching the next.
  int operations = 0;
  for (int pass = 1; pass < 200; ++pass) {
    const std::string point = "helper-file-op#" + std::to_string(pass);
    SCOPED_TRACE(point);
    if (!install_killed_at({point})) break;
    ++operations;
    expect_the_installation_starts(point);
  }
  EXPECT_GT(operations, 5);

  // And a new installation afterwards goes through: the new version starts by itself and stays.
  end_every_process();
  EXPECT_FALSE(install_killed_at({"none"}));
  EXPECT_EQ(result(), "applied") << read_file(root_ / "helper.log");
  EXPECT_EQ(installed_version(), "0.2.19");
  ASSERT_FALSE(started().empty());
  EXPECT_EQ(started().back().first, "0.2.19");
  EXPECT_EQ(::kill(started().back().second, 0), 0) << "the new version stays";
}

TEST_F(KillTest, AKillDuringTheRollbackOfANewVersionThatDiesLeavesTheOldOne) {
  // Unkilled first: the new version dies a second after its start and the old one comes back.
  EXPECT_FALSE(install_killed_at({"none"}, "0.2.19"));
  EXPECT_EQ(result(), "failed-rolled-back") << read_file(root_ / "helper.log");
  EXPECT_EQ(installed_version(), "0.2.18");
  ASSERT_TRUE(poll_until([&] { return started().size() >= 2; }, 30s)) << "the old version came back";
  EXPECT_EQ(started().back().first, "0.2.18");
  end_every_process();

  // Every file operation of the rollback.
  int operations = 0;
  for (int pass = 1; pass < 200; ++pass) {
    const std::string point = "helper-rollback-op#" + std::to_string(pass);
    SCOPED_TRACE(point);
    if (!install_killed_at({point}, "0.2.19")) break;
    ++operations;
    expect_the_installation_starts(point);
  }
  EXPECT_GT(operations, 2);
}

}  // namespace
}  // namespace tavolet::updater
