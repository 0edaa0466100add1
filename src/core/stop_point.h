// Stop points: named steps at which a test build stops its own process (SIGSTOP) so that a test can kill it
// there with SIGKILL and check what the kill leaves behind. Only the dev build compiles them in
// (TAVOLET_STOP_POINTS); in every other build a stop point is an empty inline function.
//
// A test build stops when TAVOLET_STOP_AT names the point, "name" for its first pass or "name#n" for its
// n-th pass in this process, after appending "name pid" as one line to the file TAVOLET_STOP_REPORT names.
// Several points are given separated by commas (one process held at one step while another reaches its).
#pragma once

#include <string_view>

namespace tavolet::core {

#ifdef TAVOLET_STOP_POINTS
void stop_point(std::string_view name);
#else
inline void stop_point(std::string_view) {}
#endif

}  // namespace tavolet::core
