#include "core/thread_name.h"

#include <pthread.h>

namespace tavolet::core {
namespace {

constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string full_thread_name;

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string kernel_thread_name(std::string_view full_name) {
  if (full_name.size() <= kKernelNameBytes) return std::string(full_name);
  std::size_t end = kKernelNameBytes;
  // Step back from a cut inside a sequence to the start of that character.
  while (end > 0 && is_continuation_byte(full_name[end])) --end;
  return std::string(full_name.substr(0, end));
}

void name_current_thread(std::string_view full_name) {
  full_thread_name = std::string(full_name);
  // A failure only leaves the kernel's name as it was; the full name still reaches the logs.
  (void)::pthread_setname_np(::pthread_self(), kernel_thread_name(full_name).c_str());
}

const std::string& current_thread_name() {
  return full_thread_name;
}

}  // namespace tavolet::core
