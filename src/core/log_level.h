// Replacing the log's level filter, for the program's entry alone (kept apart from log.h, which every file
// includes).
#pragma once

#include "core/log.h"

namespace tavolet::core::log {

// Replaces the standard filter, for the one who looks into a run (every debug record written too). Called
// once before any other thread exists: the filter is read without a lock.
void set_level_filter(LevelFilter filter);

}  // namespace tavolet::core::log
