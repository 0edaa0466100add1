// Polls a condition that another thread makes true. The bound is only there so that a fault fails the test
// instead of hanging it; nothing is measured.
#pragma once

#include <chrono>
#include <thread>

namespace tavolet::core::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavolet::core::testing
