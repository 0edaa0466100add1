// The opening fields of a line about one step of a capture's window work.
#pragma once

#include <string_view>
#include <utility>

#include "core/log.h"

namespace tavolet::capture {

// Every such line names the capture target, the step and how it went, in that order, before its own fields:
// the log's readers (and the tests that read the log) find a step by these three.
inline core::log::Line step_log(core::log::Line line, std::string_view action, std::string_view status) {
  line.kv("target", "capture").kv("action", action).kv("status", status);
  return line;
}

}  // namespace tavolet::capture
