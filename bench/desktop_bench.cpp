// The program on the desktop beside a bare reference (bare_webviews: seven related WebKit views showing an
// empty page), each alone on a private Xvfb with openbox, the two taking turns: start-up from exec to the pet
// window mapped, the total PSS of the process with its web and network processes once start-up has settled
// (as shared on the machine, and as it would be alone: each resident page of the tree counted once), and the
// idle CPU of that process tree while nothing happens (from the scheduler's run time of each thread) with its
// wake-ups (the threads' context switches), as medians and as the median of the ratios of each pair, each
// run's figures with the load average beside, and the mappings (a library, a font, a process's anonymous
// memory) whose pages differ most in the last pair. The same memory and idle figures follow for the states a
// day of use leaves: after the workbench was opened and closed, and after every page of it was visited once
// and it was closed (15 s after the close, as after start-up), each beside the bare program at the same age
// in the same pair. Then
// invoke round trips per second through the real bridge (scheme handler, label from the view, permission
// check, gate, dispatch, answer) beside the raw WebKit round trip to a scheme handler that answers at once,
// in bursts that take turns on one display, each burst in a fresh process; single bursts vary widely on a
// busy machine, so the median of the ratios of each pair is what to compare.
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/desktop_host.h"
#include "platform/linux/gtk/embedded_assets.h"
#include "platform/platform.h"
#include "shell/command_gate.h"
#include "shell/command_registry.h"
#include "shell/startup_state.h"
#include "support/x_harness.h"
#include "support/x_input.h"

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
  // Every physical page the tree maps, each counted once: its PSS as it would be with no other program
  // sharing its libraries, which on a shared machine moves PSS by tens of megabytes between runs.
  double alone = 0;
  // The same pages by what maps them first: a file by its name, anything else by the process's name and
  // the mapping's ("WebKitWebProces [anon]"); the program's own binary as "(program)", so that two builds
  // compare.
  std::map<std::string, double> alone_by_mapping;
};

// The distinct resident pages of the process tree, read from each process's page map (needs root for the
// frame numbers; without them the figure is 0). Only mappings that have resident pages are read.
double resident_alone_mb(const std::vector<pid_t>& pids, pid_t root,
                         std::map<std::string, double>* by_mapping) {
  std::unordered_set<std::uint64_t> frames;
  const long page = ::sysconf(_SC_PAGESIZE);
  const double page_mb = static_cast<double>(page) / (1024.0 * 1024.0);
  std::error_code no_link;
  const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(root) + "/exe", no_link);
  for (pid_t pid : pids) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    if (pagemap < 0) continue;
    // The program's own process by one name, whichever program it is.
    std::string process = "program";
    if (pid != root)
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> std::ws, process);
    std::string line, mapping;
    std::uint64_t from = 0, to = 0;
    std::vector<std::uint64_t> entries;
    while (std::getline(smaps, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
        from = std::strtoull(line.c_str(), nullptr, 16);
        to = std::strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
        // The sixth field, the mapped file or a name in brackets, when there is one.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5; ++i) fields >> field;
        mapping.clear();
        std::getline(fields >> std::ws, mapping);
        if (pid == root && !mapping.empty() && mapping == program.string())
          mapping = "(program)";
        else if (mapping.empty() || mapping[0] != '/')
          mapping = process + " " + (mapping.empty() ? "[anon]" : mapping);
        continue;
      }
      if (line.rfind("Rss:", 0) != 0 || std::atoll(line.c_str() + 4) == 0 || to <= from) continue;
      entries.resize((to - from) / page);
      const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
      if (::pread(pagemap, entries.data(), bytes, static_cast<off_t>(from / page * sizeof(std::uint64_t))) !=
          bytes)
        continue;
      double* counted = by_mapping ? &(*by_mapping)[mapping] : nullptr;
      for (std::uint64_t entry : entries) {
        const std::uint64_t frame = entry & ((std::uint64_t{1} << 55) - 1);
        if ((entry >> 63) & 1 && frame && frames.insert(frame).second && counted) *counted += page_mb;
      }
    }
    ::close(pagemap);
  }
  return static_cast<double>(frames.size()) * page_mb;
}

Memory memory_mb(pid_t root) {
  Memory total;
  const auto tree = process_tree(root);
  total.alone = resident_alone_mb(tree, root, &total.alone_by_mapping);
  for (pid_t pid : tree) {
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

// The run time of each thread of a process tree so far, in nanoseconds, from the scheduler's own count
// (the clock-tick figures of /proc/PID/stat move in 10 ms steps: the reference's whole idle minute is a few
// of them). Keyed by thread id, with the thread's name.
struct ThreadTime {
  std::string name;
  std::uint64_t first = 0, last = 0;
  // Context switches, each a time the thread went to sleep or was put off the processor and woke again.
  std::uint64_t first_switches = 0, last_switches = 0;
};

std::uint64_t context_switches(const std::string& task) {
  std::ifstream status(task + "/status");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  return total;
}

void sample_threads(const std::vector<pid_t>& pids, std::map<pid_t, ThreadTime>& threads, bool start) {
  for (pid_t pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(base.c_str());
    if (!tasks) continue;
    while (dirent* entry = ::readdir(tasks)) {
      const pid_t tid = std::atoi(entry->d_name);
      if (tid <= 0) continue;
      std::ifstream schedstat(base + "/" + entry->d_name + "/schedstat");
      std::uint64_t ran = 0;
      if (!(schedstat >> ran)) continue;
      const std::uint64_t switches = context_switches(base + "/" + entry->d_name);
      auto [it, added] = threads.try_emplace(tid);
      if (added) {
        std::ifstream comm(base + "/" + entry->d_name + "/comm");
        std::getline(comm, it->second.name);
        // A thread born while counting counts from nothing.
        it->second.first = start ? ran : 0;
        it->second.first_switches = start ? switches : 0;
      }
      it->second.last = ran;
      it->second.last_switches = switches;
    }
    ::closedir(tasks);
  }
}

struct IdleCpu {
  double per_second = 0;
  double wakeups = 0;   // context switches per second of the whole tree
  std::string busiest;  // the threads that used most, for reading where it goes
  std::string wakers;   // the threads that woke most
};

// CPU-seconds per second of the tree over the span, sampled every second so that a thread that ends while
// counting loses at most a second of its time.
IdleCpu idle_cpu(pid_t root, std::chrono::seconds span) {
  std::map<pid_t, ThreadTime> threads;
  sample_threads(process_tree(root), threads, true);
  const auto from = Clock::now();
  while (Clock::now() - from < span) {
    std::this_thread::sleep_for(1s);
    sample_threads(process_tree(root), threads, false);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  std::map<std::string, double> by_name, woken_by_name;
  double total = 0, woken = 0;
  for (const auto& [tid, thread] : threads) {
    const double used = static_cast<double>(thread.last - thread.first) / 1e9;
    const double switches = static_cast<double>(thread.last_switches - thread.first_switches) / seconds;
    by_name[thread.name] += used;
    woken_by_name[thread.name] += switches;
    total += used;
    woken += switches;
  }
  auto top = [](const std::map<std::string, double>& values, const char* format) {
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto& [name, value] : values) ranked.emplace_back(value, name);
    std::sort(ranked.rbegin(), ranked.rend());
    std::string listed;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, ranked.size()); ++i) {
      char item[96];
      std::snprintf(item, sizeof item, format, i ? ", " : "", ranked[i].second.c_str(), ranked[i].first);
      listed += item;
    }
    return listed;
  };
  for (auto& [name, used] : by_name) used *= 1e3;
  return {total / seconds, woken, top(by_name, "%s%s %.1f ms"), top(woken_by_name, "%s%s %.1f/s")};
}

double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double one = 0;
  loadavg >> one;
  return one;
}

// The states a run is measured in, in their order; the program is brought to each by using its workbench,
// the reference only grows older meanwhile.
enum class Use { none, open_and_close, every_page };
constexpr std::pair<Use, const char*> kStates[] = {
    {Use::none, "after start-up"},
    {Use::open_and_close, "after the workbench opened and closed"},
    {Use::every_page, "after every page once and closed"},
};
constexpr std::size_t kStateCount = std::size(kStates);

struct StateFigures {
  Memory memory;
  double idle_cpu = 0;  // CPU-seconds per second of the whole tree while nothing happens
  double wakeups = 0;   // context switches per second of the whole tree meanwhile
};

struct Run {
  double startup_ms = 0;
  StateFigures states[kStateCount];
  double load = 0;  // the machine's load average when the run ended
};

struct Timing {
  // After the pet is mapped: every view loads and the start-up work ends, the collection and the return
  // of freed memory after loading seven pages included.
  std::chrono::seconds settle{15};
  // The span over which idle CPU is counted: long enough that the reference's few clock ticks are more
  // than one or two.
  std::chrono::seconds idle{30};
};

// The workbench shown (its shortcut, pressed again until it shows) and settled, or nothing.
std::optional<test_support::x::XWindowInfo> open_workbench(XSession& session, test_support::x::XInput& input) {
  const auto shown = [&]() -> std::optional<test_support::x::XWindowInfo> {
    auto wb = session.window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  };
  if (!poll_until(
          [&] {
            if (shown()) return true;
            input.chord({XK_Control_L, XK_Shift_L, XK_L});
            return poll_until([&] { return shown().has_value(); }, 3s);
          },
          60s))
    return std::nullopt;
  std::optional<test_support::x::XWindowInfo> settled;
  poll_until(
      [&] {
        auto before = shown();
        std::this_thread::sleep_for(300ms);
        settled = shown();
        return before && settled && before->x == settled->x && before->y == settled->y;
      },
      30s);
  return settled;
}

// Hides the workbench by its shortcut; true once it is no longer viewable.
bool close_workbench(XSession& session, test_support::x::XInput& input) {
  const auto shown = [&] {
    auto wb = session.window_by_role("launcher");
    return wb && wb->viewable;
  };
  return poll_until(
      [&] {
        if (!shown()) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return !shown(); }, 3s);
      },
      60s);
}

// Brings the program to a state by using its workbench as a person would; false when it could not.
bool use_workbench(XSession& session, Use use) {
  if (use == Use::none) return true;
  test_support::x::XInput input(session.display());
  if (!input.ok()) return false;
  auto wb = open_workbench(session, input);
  if (!wb) return false;
  if (use == Use::every_page) {
    // The rail's eight tabs side by side across the top of the workbench; each page is given the time a
    // person would look at it, enough for its first reads to be answered and drawn.
    constexpr int kRailY = 68;
    constexpr int kTabs = 8;
    for (int tab = 0; tab < kTabs; ++tab) {
      input.click({wb->x + wb->width * (2 * tab + 1) / (2 * kTabs), wb->y + kRailY});
      std::this_thread::sleep_for(2s);
    }
  } else {
    std::this_thread::sleep_for(2s);
  }
  return close_workbench(session, input);
}

std::optional<Run> measure(const std::vector<std::string>& argv, const Timing& timing, bool uses_workbench) {
  std::string error;
  test_support::x::XSessionOptions options;
  options.window_manager = true;
  auto session = XSession::start(options, &error);
  if (!session) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return std::nullopt;
  }
  const auto start = Clock::now();
  auto child = ChildProcess::start(argv, session->environment(), session->root() / "run.log", &error);
  if (!child) return std::nullopt;
  bool mapped = poll_until(
      [&] {
        auto pet = session->window_by_role("pet");
        return pet && pet->viewable;
      },
      60s, 2ms);
  const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!mapped) {
    std::fprintf(stderr, "bench: %s never mapped its pet window\n%s\n", argv[0].c_str(),
                 child->output().c_str());
    return std::nullopt;
  }
  Run run{elapsed, {}};
  for (std::size_t state = 0; state < kStateCount; ++state) {
    const auto [use, name] = kStates[state];
    if (uses_workbench && !use_workbench(*session, use)) {
      std::fprintf(stderr, "bench: the workbench could not be used to reach the state %s\n%s\n", name,
                   child->output().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(timing.settle);
    auto& figures = run.states[state];
    figures.memory = memory_mb(child->pid());
    const IdleCpu idle = idle_cpu(child->pid(), timing.idle);
    figures.idle_cpu = idle.per_second;
    figures.wakeups = idle.wakeups;
    run.load = load_average();
    std::printf(
        "desktop: run of %s, %s: start-up %.0f ms, PSS %.1f MB (alone %.1f, anonymous %.1f), idle %.4f CPU-s/s "
        "(%s), %.1f wake-ups/s (%s), load %.1f\n",
        std::filesystem::path(argv[0]).filename().c_str(), name, run.startup_ms, figures.memory.pss,
        figures.memory.alone, figures.memory.anon, figures.idle_cpu, idle.busiest.c_str(), figures.wakeups,
        idle.wakers.c_str(), run.load);
    std::fflush(stdout);
  }
  child->signal(SIGTERM);
  child->wait_for_exit(20s);
  return run;
}

// The rate a round-trip child prints as "bench_result {"perSecond": ...}" before it ends.
std::optional<double> burst(const XSession& session, const std::vector<std::string>& argv,
                            const std::string& log) {
  std::string error;
  auto child = ChildProcess::start(argv, session.environment(), session.root() / log, &error);
  if (!child || !child->wait_for_exit(120s)) return std::nullopt;
  auto out = child->output();
  auto at = out.find("bench_result ");
  if (at == std::string::npos) return std::nullopt;
  auto json = nlohmann::json::parse(out.substr(at + 13, out.find('\n', at) - at - 13), nullptr, false);
  if (!json.is_object() || !json.contains("perSecond")) return std::nullopt;
  return json["perSecond"].get<double>();
}

// One burst through the real bridge in this process (started as "bridge" on the display it is given): the
// host serving the benchmark's page, the shell's invocation path behind it.
std::optional<double> bridge_round_trips() {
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

template <class T>
std::vector<double> column(const std::vector<T>& rows, double T::*field) {
  std::vector<double> out;
  for (const auto& row : rows) out.push_back(row.*field);
  return out;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}

struct Pair {
  double program = 0, reference = 0, ratio = 0;
};

// Medians of each side and of the ratio of each pair.
Pair summary(const std::vector<double>& program, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(program.size(), reference.size()); ++i)
    ratios.push_back(ratio(program[i], reference[i]));
  return {median(program), median(reference), median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark's page replaces the front end in this process.
  (void)platform::desktop::embedded_web_files();
  if (argc > 1 && std::string_view(argv[1]) == "bridge") {
    auto rate = bridge_round_trips();
    if (!rate) return 1;
    std::printf("bench_result %s\n", nlohmann::json{{"perSecond", *rate}}.dump().c_str());
    return 0;
  }
  // Arguments: pairs of program runs, pairs of round-trip bursts, seconds of idle counted in each run,
  // seconds of settling before.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  Timing timing;
  if (argc > 3) timing.idle = std::chrono::seconds(std::max(1, std::atoi(argv[3])));
  if (argc > 4) timing.settle = std::chrono::seconds(std::max(0, std::atoi(argv[4])));

  // The pet alone, as after a start with the session: the reference shows one window too.
  // TAVOLET_BENCH_PROGRAM measures another build of the program (an earlier one, for a figure before a
  // change) beside the same reference.
  const char* other = std::getenv("TAVOLET_BENCH_PROGRAM");
  const std::vector<std::string> programs[2] = {
      {other && *other ? other : TAVOLET_PROGRAM_PATH, "--from-autostart"}, {TAVOLET_BARE_PATH}};
  std::vector<Run> results[2];
  for (int i = 0; i < runs; ++i) {
    std::optional<Run> pair[2];
    for (int p = 0; p < 2; ++p) pair[p] = measure(programs[p], timing, p == 0);
    // Only whole pairs, so that each ratio compares runs made side by side.
    if (pair[0] && pair[1])
      for (int p = 0; p < 2; ++p) results[p].push_back(*pair[p]);
  }
  const int pairs = static_cast<int>(results[0].size());
  auto report = [&](const char* what, const char* unit, const char* format, double Run::*field) {
    const Pair m = summary(column(results[0], field), column(results[1], field));
    std::string line = std::string("desktop: %s, median of %d pairs: tavolet ") + format + " %s, bare " +
                       format + " %s (%.2fx; median ratio of the pairs %.2fx)\n";
    std::printf(line.c_str(), what, pairs, m.program, unit, m.reference, unit, ratio(m.program, m.reference),
                m.ratio);
  };
  report("start-up to pet mapped", "ms", "%.0f", &Run::startup_ms);
  for (std::size_t state = 0; state < kStateCount; ++state) {
    const char* name = kStates[state].second;
    std::vector<double> pss[2], alone[2], anon[2], idle[2], woken[2];
    for (int p = 0; p < 2; ++p)
      for (const auto& run : results[p]) {
        const auto& figures = run.states[state];
        pss[p].push_back(figures.memory.pss);
        alone[p].push_back(figures.memory.alone);
        anon[p].push_back(figures.memory.anon);
        idle[p].push_back(figures.idle_cpu);
        woken[p].push_back(figures.wakeups);
      }
    for (auto [what, values] :
         {std::pair{"PSS with web and network processes, as shared on this machine", pss},
          std::pair{"PSS alone (each resident page of the tree counted once)", alone},
          std::pair{"anonymous part of the PSS", anon}}) {
      const Pair m = summary(values[0], values[1]);
      std::printf(
          "desktop: %s, %s, median of %d pairs: tavolet %.1f MB, bare %.1f MB (%.2fx; median ratio %.2fx)\n",
          name, what, pairs, m.program, m.reference, ratio(m.program, m.reference), m.ratio);
    }
    const Pair cpu = summary(idle[0], idle[1]);
    std::printf(
        "desktop: %s, idle CPU over %lld s, median of %d pairs: tavolet %.4f CPU-s/s, bare %.4f CPU-s/s (%.2fx; "
        "median ratio %.2fx)\n",
        name, static_cast<long long>(timing.idle.count()), pairs, cpu.program, cpu.reference,
        ratio(cpu.program, cpu.reference), cpu.ratio);
    const Pair wake = summary(woken[0], woken[1]);
    std::printf(
        "desktop: %s, wake-ups over %lld s, median of %d pairs: tavolet %.1f/s, bare %.1f/s (%.2fx; median ratio "
        "%.2fx)\n",
        name, static_cast<long long>(timing.idle.count()), pairs, wake.program, wake.reference,
        ratio(wake.program, wake.reference), wake.ratio);
    if (state > 0) {
      // What a state kept beside the program's own start-up, the figure that should come back to nothing.
      std::vector<double> kept;
      for (const auto& run : results[0]) kept.push_back(run.states[state].memory.alone - run.states[0].memory.alone);
      std::printf("desktop: %s, PSS alone beside after start-up, median of %d runs: tavolet %+.1f MB\n", name,
                  pairs, median(kept));
    }
  }
  // Where the difference lives, from the last pair after start-up and after every page: the mappings that
  // differ most between the two.
  for (std::size_t state : {std::size_t{0}, kStateCount - 1}) {
    if (pairs == 0) break;
    const auto& mine = results[0].back().states[state].memory.alone_by_mapping;
    const auto& bare = results[1].back().states[state].memory.alone_by_mapping;
    std::vector<std::pair<double, std::string>> differences;
    auto add = [&](const std::string& name) {
      const auto a = mine.find(name), b = bare.find(name);
      const double difference = (a == mine.end() ? 0 : a->second) - (b == bare.end() ? 0 : b->second);
      differences.emplace_back(difference, name);
    };
    for (const auto& [name, mb] : mine) add(name);
    for (const auto& [name, mb] : bare)
      if (!mine.count(name)) add(name);
    std::sort(differences.begin(), differences.end(),
              [](const auto& x, const auto& y) { return std::abs(x.first) > std::abs(y.first); });
    std::string listed;
    for (std::size_t i = 0; i < std::min<std::size_t>(10, differences.size()); ++i) {
      char item[320];
      std::snprintf(item, sizeof item, "%s%+.1f %s", i ? ", " : "", differences[i].first,
                    differences[i].second.c_str());
      listed += item;
    }
    std::printf("desktop: %s, PSS alone by mapping, tavolet minus bare in the last pair, MB: %s\n",
                kStates[state].second, listed.c_str());
  }
  {
    auto loads = column(results[0], &Run::load);
    for (double load : column(results[1], &Run::load)) loads.push_back(load);
    std::printf("desktop: load average while measuring: %.1f to %.1f\n",
                loads.empty() ? 0 : *std::min_element(loads.begin(), loads.end()),
                loads.empty() ? 0 : *std::max_element(loads.begin(), loads.end()));
  }

  // Round trips: bridge and raw bursts take turns on one display.
  std::string error;
  auto session = XSession::start({}, &error);
  if (!session) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  std::vector<double> bridge, raw;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int i = 0; i < bursts; ++i) {
    // A log of its own for each burst: the first result in a reused one would be read again.
    auto b = burst(*session, {self, "bridge"}, "bridge-" + std::to_string(i) + ".log");
    auto r = burst(*session, {TAVOLET_BARE_PATH, "roundtrip"}, "raw-" + std::to_string(i) + ".log");
    if (b && r) {
      bridge.push_back(*b);
      raw.push_back(*r);
    }
  }
  const Pair m = summary(bridge, raw);
  std::string each;
  for (std::size_t i = 0; i < bridge.size(); ++i)
    each += (i ? ", " : "") + std::to_string(static_cast<int>(100 * ratio(bridge[i], raw[i]) + 0.5)) + "%";
  std::printf(
      "desktop: sequential round trips per second, median of %zu interleaved pairs: bridge %.0f, raw WebKit "
      "%.0f "
      "(median ratio %.0f%%; pairs in turn: %s)\n",
      bridge.size(), m.program, m.reference, 100 * m.ratio, each.c_str());
  return 0;
}
