/*
 * Matches the name against TAVOLET_STOP_AT, counts passes under a lock shared by all threads and,
 * at the chosen one, writes the report line before raising SIGSTOP, since a stopped process could
 * not write it.
 */
#include "core/stop_point.h"

#ifdef TAVOLET_STOP_POINTS

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace tavolet::core {

void stop_point(std::string_view name) {
  const char* wanted = std::getenv("TAVOLET_STOP_AT");
  if (wanted == nullptr) return;
  std::string_view specs = wanted;
  long pass = 0;
  while (!specs.empty() && pass == 0) {
    const auto comma = specs.find(',');
    std::string_view spec = specs.substr(0, comma);
    specs = comma == std::string_view::npos ? std::string_view() : specs.substr(comma + 1);
    long n = 1;
    if (const auto hash = spec.find('#'); hash != std::string_view::npos) {
      n = std::strtol(std::string(spec.substr(hash + 1)).c_str(), nullptr, 10);
      spec = spec.substr(0, hash);
    }
    // A count of 0 leaves pass at 0, the same as no match, so the search goes on.
    if (spec == name) pass = n;
  }
  if (pass == 0) return;
  static std::mutex mutex;
  static std::map<std::string, long, std::less<>> passes;
  {
    std::lock_guard lock(mutex);
    // Equality, not a minimum: with name#2 the first and third passes both return here.
    if (++passes[std::string(name)] != pass) return;
  }
  if (const char* report = std::getenv("TAVOLET_STOP_REPORT")) {
    const std::string line = std::string(name) + " " + std::to_string(::getpid()) + "\n";
    const int fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  ::raise(SIGSTOP);
}

}  // namespace tavolet::core

#endif
