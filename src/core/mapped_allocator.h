// An allocator that takes its memory straight from the system, page by page, and gives it back on every
// free. For the few buffers of several megabytes that live only a moment (a monitor's picture): the C
// library serves such a size from its heaps once a buffer as large has been freed, and keeps what it served
// there for good, so each short-lived buffer left the program megabytes larger.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace tavolet::core {

template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t count) {
    if (count == 0) count = 1;
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* memory = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t count) noexcept { munmap(memory, (count ? count : 1) * sizeof(T)); }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tavolet::core
