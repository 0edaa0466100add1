// The desktop host with a page that sends a 200 MB body to a small command while the pet's page pings the
// native side. Prints one line "probe_result {...}": the answer the launcher got, how far the resident set's
// peak rose while that body was read and refused, and the longest pause of the UI thread's loop and the
// pings answered meanwhile, beside the same figures for the same body sent to a path the host answers
// without reading it: what WebKit itself costs, as it hands the whole body over (twice its size, in this
// process) before any handler runs. A program of its own: GTK starts once in a process, and the resident
// set's peak is the process's.
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/desktop_host.h"
#include "shell/command_table.h"

namespace {

using namespace tavolet;

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  return -1;
}

struct Phase {
  gint64 last_tick = 0;
  gint64 longest_pause_us = 0;
  int pings = 0;
};

}  // namespace

int main() {
  platform::desktop::DesktopHost::prepare_engine_environment();
  auto created = platform::desktop::DesktopHost::create({});
  if (!created) {
    std::fprintf(stderr, "no host: %s\n", created.error().text().c_str());
    return 3;
  }
  std::unique_ptr<platform::desktop::DesktopHost> host = std::move(*created);
  Phase phase;
  nlohmann::json result;
  long peak_at_mark = 0;
  // The peak starts again from the resident set of now ("5" resets it).
  auto reset_peak = [&] {
    std::ofstream("/proc/self/clear_refs") << "5";
    peak_at_mark = status_kib("VmRSS:");
  };
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Phase*>(data);
        const gint64 now = g_get_monotonic_time();
        if (p->last_tick) p->longest_pause_us = std::max(p->longest_pause_us, now - p->last_tick);
        p->last_tick = now;
        return G_SOURCE_CONTINUE;
      },
      &phase);
  host->set_body_limit([](std::string_view command) { return shell::body_bound(command).max_bytes; });
  host->set_invoke_handler([&](platform::PageRequest page, platform::PageResponder respond) {
    if (page.command == "get_pet_double_click_interval_ms") {
      ++phase.pings;
      respond({true, "250"});
    } else if (page.command == "probe_reset") {
      reset_peak();
      phase = Phase{g_get_monotonic_time(), 0, 0};
      respond({true, "null"});
    } else if (page.command == "probe_mark") {
      result["reference"] = {{"longestPauseMs", phase.longest_pause_us / 1000},
                             {"pings", phase.pings},
                             {"residentGrowthKib", status_kib("VmHWM:") - peak_at_mark}};
      reset_peak();
      phase = Phase{g_get_monotonic_time(), 0, 0};
      respond({true, "null"});
    } else if (page.command == "save_capture_settings") {
      respond({false, page.body_too_large ? "body_too_large" : "read " + std::to_string(page.body.size())});
    } else if (page.command == "probe_done") {
      auto reported = nlohmann::json::parse(page.body.begin(), page.body.end(), nullptr, false);
      result["answer"] = reported.is_object() ? reported.value("answer", "") : "";
      result["small"] = {{"longestPauseMs", phase.longest_pause_us / 1000},
                         {"pings", phase.pings},
                         {"residentGrowthKib", status_kib("VmHWM:") - peak_at_mark}};
      respond({true, "null"});
      host->exit(0);
    } else {
      respond({false, "unknown_command"});
    }
  });
  for (const char* label : {"pet", "launcher"}) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.logical_width = spec.logical_height = 150;
    if (!host->create_window(spec) || !host->show_passive(label)) return 4;
  }
  g_timeout_add_seconds(
      240,
      [](gpointer data) -> gboolean {
        static_cast<platform::desktop::DesktopHost*>(data)->exit(5);
        return G_SOURCE_REMOVE;
      },
      host.get());
  const int code = host->run();
  std::printf("probe_result %s\n", result.dump().c_str());
  std::fflush(stdout);
  return code;
}
