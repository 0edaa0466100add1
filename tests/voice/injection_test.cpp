#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "clock_fixture.h"
#include "platform/fake/fake_shell_services.h"
#include "voice/injection.h"

namespace tavolet::voice {
namespace {

using std::chrono::milliseconds;
using testing::InstantClock;

TEST(WriteClipboardText, TriesFourTimesWhileTheClipboardIsBusyThenGivesUp) {
  struct Case {
    int busy_attempts;
    std::string answer;
    std::vector<milliseconds> waits;
  };
  const std::vector<Case> cases{
      {0, "", {}},
      {1, "", {milliseconds(20)}},
      {3, "", {milliseconds(20), milliseconds(40), milliseconds(80)}},
      {4, "clipboard_busy", {milliseconds(20), milliseconds(40), milliseconds(80)}},
  };
  for (const auto& c : cases) {
    platform::fake::FakeClipboard clipboard;
    InstantClock clock;
    clipboard.set_text("before");
    int busy = c.busy_attempts;
    clipboard.failures().observe([&](std::string_view operation, std::string_view) {
      if (operation == "write_text" && busy-- > 0)
        clipboard.failures().fail_once("write_text", "clipboard_busy");
    });
    auto written = write_clipboard_text(clipboard, clock, "dictated");
    EXPECT_EQ(written ? std::string() : written.error().text(), c.answer) << c.busy_attempts;
    EXPECT_EQ(clock.waits(), c.waits) << c.busy_attempts;
    EXPECT_EQ(clipboard.text(), c.answer.empty() ? "dictated" : "before") << c.busy_attempts;
  }
}

TEST(WriteClipboardText, AnyOtherFailureIsAWriteFailureWithoutRetrying) {
  platform::fake::FakeClipboard clipboard;
  InstantClock clock;
  clipboard.failures().fail_once("write_text", "clipboard_busy");
  clipboard.failures().observe([&](std::string_view, std::string_view) {
    if (clipboard.failures().calls().size() == 1)
      clipboard.failures().fail("write_text", "ui_dispatch_failed");
  });
  EXPECT_EQ(write_clipboard_text(clipboard, clock, "x"), core::fail("clipboard_write_failed"));
  EXPECT_EQ(clipboard.failures().calls().size(), 2u);
  EXPECT_EQ(clock.waits(), std::vector<milliseconds>{milliseconds(20)});
}

TEST(WriteClipboardText, AnEmptyTextIsWrittenUnchanged) {
  platform::fake::FakeClipboard clipboard;
  InstantClock clock;
  clipboard.set_text("before");
  EXPECT_TRUE(write_clipboard_text(clipboard, clock, ""));
  EXPECT_EQ(clipboard.text(), "");
}

}  // namespace
}  // namespace tavolet::voice
