// The program's controls as the session's accessibility bus shows them, each look by the probe
// (accessibility_probe.cpp) in a process of its own, since a client of the bus cannot start again in one
// process: the first node of an AT-SPI role ("push button", "*" for any) whose name is the text, or contains
// it, or whose name or shown words (a paragraph's, a field's) contain it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/x_harness.h"

namespace tavolet::test_support {

class AccessibilityTree {
 public:
  AccessibilityTree(x::XSession& session, std::map<std::string, std::string> environment)
      : session_(session), environment_(std::move(environment)) {
    // The probe is a tool of the test: what the bus client keeps until its exit is not the program's.
    environment_["ASAN_OPTIONS"] += ":detect_leaks=0";
  }
  bool has(const std::string& role, const std::string& name) { return run("has", role, name); }
  bool contains(const std::string& role, const std::string& text) { return run("contains", role, text); }
  bool shows(const std::string& role, const std::string& text) { return run("shows", role, text); }
  bool press(const std::string& role, const std::string& name) { return run("press", role, name); }

 private:
  bool run(const std::string& verb, const std::string& role, const std::string& name) {
    auto probe = x::ChildProcess::start({TAVOLET_ACCESSIBILITY_PROBE, verb, role, name}, environment_,
                                        session_.root() / "accessibility-probe.log");
    return probe && probe->wait_for_exit(std::chrono::seconds(30)) == std::optional<int>(0);
  }
  x::XSession& session_;
  std::map<std::string, std::string> environment_;
};

}  // namespace tavolet::test_support
