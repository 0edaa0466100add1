#include "core/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <thread>

namespace tavolet::core {
namespace {

TEST(ThreadNameTest, KernelNameIsCutToFifteenBytesOnACharacterBoundary) {
  const struct {
    const char* full;
    const char* kernel;
  } cases[] = {
      {"runtime-worker", "runtime-worker"},
      {"voice-right-alt", "voice-right-alt"},  // exactly 15 bytes
      {"local-model-preparation", "local-model-pre"},
      // five three-byte characters fill 15 bytes exactly
      {"\xe8\xaf\xad\xe9\x9f\xb3\xe8\xbe\x93\xe5\x85\xa5\xe7\xba\xbf\xe7\xa8\x8b",
       "\xe8\xaf\xad\xe9\x9f\xb3\xe8\xbe\x93\xe5\x85\xa5\xe7\xba\xbf"},
      // the fifth character would end at byte 16, so it is left out whole
      {"ab\xe8\xaf\xad\xe9\x9f\xb3\xe8\xbe\x93\xe5\x85\xa5\xe7\xba\xbf",
       "ab\xe8\xaf\xad\xe9\x9f\xb3\xe8\xbe\x93\xe5\x85\xa5"},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.full), c.kernel) << c.full;
}

TEST(ThreadNameTest, NamingKeepsTheFullNameForLogsAndGivesTheKernelTheShortOne) {
  std::string seen_full;
  std::array<char, 16> seen_kernel{};
  std::jthread([&] {
    name_current_thread("local-ocr-deadline");
    seen_full = current_thread_name();
    ::pthread_getname_np(::pthread_self(), seen_kernel.data(), seen_kernel.size());
  }).join();
  EXPECT_EQ(seen_full, "local-ocr-deadline");
  EXPECT_STREQ(seen_kernel.data(), "local-ocr-deadl");
  EXPECT_EQ(current_thread_name(), "") << "names belong to their own thread";
}

}  // namespace
}  // namespace tavolet::core
