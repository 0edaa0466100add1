/*
 * Holds the marked thread's id in one atomic, so any thread can compare itself with it without a
 * data race.
 */
#include "platform/linux/gtk/ui_thread_check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavolet::platform::desktop {
namespace {

// A default id names no thread: nothing is marked yet.
std::atomic<std::thread::id> ui_thread_id{};

}  // namespace

void mark_ui_thread() {
  ui_thread_id.store(std::this_thread::get_id());
}

bool is_marked_ui_thread() {
  // Loaded once, so both tests below judge the same value even if a mark lands between them.
  const auto marked = ui_thread_id.load();
  return marked != std::thread::id() && marked == std::this_thread::get_id();
}

#ifndef NDEBUG
void assert_ui_thread(const char* operation) {
  const auto marked = ui_thread_id.load();
  // With nothing marked this passes, whereas is_marked_ui_thread answers false.
  if (marked == std::thread::id() || marked == std::this_thread::get_id()) return;
  std::fprintf(stderr, "tavolet: GTK operation \"%s\" called off the UI thread\n", operation);
  // abort() need not flush open streams.
  std::fflush(stderr);
  std::abort();
}
#endif

}  // namespace tavolet::platform::desktop
