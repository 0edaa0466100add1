// Thread names: the full name is kept for log records, while the kernel (ps, top, gdb) gets at most the
// 15 bytes Linux allows, cut on a character boundary.
#pragma once

#include <string>
#include <string_view>

namespace tavolet::core {

// Names the calling thread.
void name_current_thread(std::string_view full_name);

// The full name given to the calling thread, or empty when it was never named.
const std::string& current_thread_name();

// The longest prefix of the name that fits the kernel's 15 bytes without splitting a UTF-8 sequence.
std::string kernel_thread_name(std::string_view full_name);

}  // namespace tavolet::core
