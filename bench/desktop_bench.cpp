// The program on the desktop beside a bare reference (bare_webviews: seven related WebKit views showing an
// empty page), each on a private Xvfb: start-up from exec to the pet window mapped and the total PSS of the
// process with its web and network processes, as medians of several runs; then invoke round trips per second
// through the real bridge (scheme handler, label from the view, permission check, gate, dispatch, answer)
// beside the raw WebKit round trip to a scheme handler that answers at once.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/desktop_host.h"
#include "platform/linux/gtk/embedded_assets.h"
#include "platform/platform.h"
#include "shell/command_gate.h"
#include "shell/command_registry.h"
#include "shell/startup_state.h"
#include "support/x_harness.h"

namespace {
using namespace tavolet;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::XSession;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parents.emplace_back(pid, ppid);
    }
    ::closedir(proc);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parents)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  return {tree.begin(), tree.end()};
}

struct Memory {
  double pss = 0;
  double anon = 0;  // the private part, which other programs mapping the same libraries do not change
};

Memory memory_mb(pid_t root) {
  Memory total;
  for (pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:" || key == "Pss_Anon:") {
        rollup >> value >> unit;
        (key == "Pss:" ? total.pss : total.anon) += value / 1024.0;
      }
      rollup.ignore(1 << 12, '\n');
    }
  }
  return total;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Run {
  double startup_ms = 0;
  Memory memory;
};

std::optional<Run> measure(const std::string& program) {
  std::string error;
  auto session = XSession::start({}, &error);
  if (!session) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return std::nullopt;
  }
  const auto start = Clock::now();
  auto child = ChildProcess::start({program}, session->environment(), session->root() / "run.log", &error);
  if (!child) return std::nullopt;
  bool mapped = poll_until(
      [&] {
        auto pet = session->window_by_role("pet");
        return pet && pet->viewable;
      },
      60s, 2ms);
  const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!mapped) return std::nullopt;
  // Let every view finish loading before the memory is counted.
  std::this_thread::sleep_for(3s);
  Run run{elapsed, memory_mb(child->pid())};
  child->signal(SIGTERM);
  child->wait_for_exit(20s);
  return run;
}

std::optional<double> raw_round_trips(const std::string& bare) {
  std::string error;
  auto session = XSession::start({}, &error);
  if (!session) return std::nullopt;
  auto child =
      ChildProcess::start({bare, "roundtrip"}, session->environment(), session->root() / "rt.log", &error);
  if (!child || !child->wait_for_exit(120s)) return std::nullopt;
  auto out = child->output();
  auto at = out.find("bench_result ");
  if (at == std::string::npos) return std::nullopt;
  auto json = nlohmann::json::parse(out.substr(at + 13, out.find('\n', at) - at - 13), nullptr, false);
  if (!json.is_object() || !json.contains("perSecond")) return std::nullopt;
  return json["perSecond"].get<double>();
}

// The real bridge in this process: the host serving the benchmark's page, the shell's invocation path behind
// it.
std::optional<double> bridge_round_trips() {
  std::string error;
  auto session = XSession::start({}, &error);
  if (!session) return std::nullopt;
  for (const auto& [key, value] : session->environment()) ::setenv(key.c_str(), value.c_str(), 1);
  auto created = platform::desktop::DesktopHost::create({});
  if (!created) return std::nullopt;
  std::shared_ptr<platform::desktop::DesktopHost> host = std::move(*created);
  shell::AppContext app;
  auto startup = std::make_shared<shell::StartupState>();
  startup->mark_ready();
  app.manage(startup);
  core::ignore_error(app.commands().add(
                         "get_pet_double_click_interval_ms",
                         [raw = host.get()](shell::Caller) -> core::Result<nlohmann::json> {
                           return nlohmann::json(raw->double_click_time().count());
                         },
                         shell::param::window()),
                     "the command is in the table; only a second body could be refused");
  std::optional<double> rate;
  host->set_invoke_handler([&](platform::PageRequest page, platform::PageResponder respond) {
    if (page.command == "bench_result") {
      auto json = nlohmann::json::parse(page.body.begin(), page.body.end(), nullptr, false);
      if (json.is_object() && json.contains("perSecond")) rate = json["perSecond"].get<double>();
      respond({true, "null"});
      host->exit(0);
      return;
    }
    shell::Invocation invocation;
    invocation.command = std::move(page.command);
    invocation.window_label = std::move(page.label);
    invocation.body = nlohmann::json::parse(page.body.begin(), page.body.end(), nullptr, false);
    invocation.responder = [respond](shell::Answer answer) {
      respond(answer ? platform::PageAnswer{true, answer->dump()}
                     : platform::PageAnswer{false, answer.error()});
    };
    shell::handle_invocation(app, std::move(invocation));
  });
  platform::WindowSpec spec;
  spec.label = "pet";
  spec.title = "bench";
  spec.logical_width = spec.logical_height = 150;
  if (!host->create_window(spec)) return std::nullopt;
  if (!host->show_passive("pet")) return std::nullopt;
  host->run();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark's page replaces the front end in this process.
  (void)platform::desktop::embedded_web_files();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> startup[2], memory[2], anon[2];
  const std::string programs[2] = {TAVOLET_PROGRAM_PATH, TAVOLET_BARE_PATH};
  for (int i = 0; i < runs; ++i) {
    for (int p = 0; p < 2; ++p) {
      if (auto run = measure(programs[p])) {
        startup[p].push_back(run->startup_ms);
        memory[p].push_back(run->memory.pss);
        anon[p].push_back(run->memory.anon);
      }
    }
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double s0 = median(startup[0]), s1 = median(startup[1]), m0 = median(memory[0]),
               m1 = median(memory[1]);
  std::printf("desktop: start-up to pet mapped, median of %d: tavolet %.0f ms, bare %.0f ms (%.2fx)\n", runs,
              s0, s1, ratio(s0, s1));
  std::printf(
      "desktop: PSS with web and network processes, median of %d: tavolet %.1f MB, bare %.1f MB (%.2fx)\n",
      runs, m0, m1, ratio(m0, m1));
  // File-backed pages count less while other programs map the same libraries; the anonymous part does not.
  const double a0 = median(anon[0]), a1 = median(anon[1]);
  std::printf("desktop: anonymous part of that PSS, median of %d: tavolet %.1f MB, bare %.1f MB (%.2fx)\n",
              runs, a0, a1, ratio(a0, a1));
  auto raw = raw_round_trips(TAVOLET_BARE_PATH);
  auto bridge = bridge_round_trips();
  std::printf("desktop: sequential round trips per second: bridge %.0f, raw WebKit %.0f (%.0f%%)\n",
              bridge.value_or(0), raw.value_or(0), 100 * ratio(bridge.value_or(0), raw.value_or(0)));
  return 0;
}
