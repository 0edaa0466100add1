/*
 * Checks how dictated text reaches another program through the clipboard, using in-memory fakes
 * and a clock that records waits. The first tests drive the clipboard write alone with its retry
 * delays. The rest run a whole injection through PasteDesk: check the focused control against the
 * captured target, save the clipboard, write the text, check the focus again, send the paste, wait
 * for the text to be read, then restore. Failures and focus changes are planted at chosen
 * clipboard operations, so a test fixes the step at which things go wrong.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "clock_fixture.h"
#include "platform/fake/fake_desktop_input.h"
#include "platform/fake/fake_focus_probe.h"
#include "platform/fake/fake_shell_services.h"
#include "voice/injection.h"

namespace tavolet::voice {
namespace {

using std::chrono::milliseconds;
using testing::InstantClock;

// There are four attempts with pauses only between them, so the last failure is not followed by a
// wait. With busy_attempts 3, the waits are 20, 40 and 80 ms and the fourth write succeeds; with
// 4, the same 140 ms pass and the error is clipboard_busy.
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
    // The failure is armed from inside the observer, one write at a time. The operation is
    // compared first, so other clipboard calls do not use up the busy count.
    clipboard.failures().observe([&](std::string_view operation, std::string_view) {
      if (operation == "write_text" && busy-- > 0)
        clipboard.failures().fail_once("write_text", "clipboard_busy");
    });
    auto written = write_clipboard_text(clipboard, clock, "dictated");
    EXPECT_EQ(written ? std::string() : written.error().text(), c.answer) << c.busy_attempts;
    EXPECT_EQ(clock.waits(), c.waits) << c.busy_attempts;
    // A write that gave up must leave the old text in place, not an empty clipboard.
    EXPECT_EQ(clipboard.text(), c.answer.empty() ? "dictated" : "before") << c.busy_attempts;
  }
}

TEST(WriteClipboardText, AnyOtherFailureIsAWriteFailureWithoutRetrying) {
  platform::fake::FakeClipboard clipboard;
  InstantClock clock;
  // The first attempt meets a busy clipboard and is retried after 20 ms. Once one call is
  // recorded, a standing failure of another kind takes over, so the second attempt ends the loop:
  // two calls, one wait, and the platform's own code replaced by clipboard_write_failed.
  clipboard.failures().fail_once("write_text", "clipboard_busy");
  clipboard.failures().observe([&](std::string_view, std::string_view) {
    if (clipboard.failures().calls().size() == 1)
      clipboard.failures().fail("write_text", "ui_dispatch_failed");
  });
  EXPECT_EQ(write_clipboard_text(clipboard, clock, "x"), core::fail("clipboard_write_failed"));
  EXPECT_EQ(clipboard.failures().calls().size(), 2u);
  EXPECT_EQ(clock.waits(), std::vector<milliseconds>{milliseconds(20)});
}

// Blank text is refused by the injection, not by this function, which has to store an empty string
// as given.
TEST(WriteClipboardText, AnEmptyTextIsWrittenUnchanged) {
  platform::fake::FakeClipboard clipboard;
  InstantClock clock;
  clipboard.set_text("before");
  EXPECT_TRUE(write_clipboard_text(clipboard, clock, ""));
  EXPECT_EQ(clipboard.text(), "");
}

}  // namespace
}  // namespace tavolet::voice

namespace tavolet::voice {
namespace {

using platform::ClipboardRepresentation;
using std::chrono::milliseconds;
using testing::InstantClock;

// The defaults describe the control that counts as the original target. Tests pass another control
// id or the password flag to get a focus that differs in just that respect, with window and
// process unchanged.
platform::FocusedControl editor(std::vector<std::int32_t> control = {1, 2, 3}, bool password = false) {
  return {.window = 0x400007,
          .process_id = 4242,
          .image_path = "/usr/bin/mousepad",
          .control_process_id = 4242,
          .control_id = std::move(control),
          .is_password = password};
}

// Captures from a probe of its own, so the target is the original editor even when a test has
// already changed the focus on its desk.
VoiceTarget editor_target() {
  platform::fake::FakeFocusProbe probe;
  probe.set(editor());
  return *capture_focused_target(probe);
}

// A paste on the in-memory desktop: the focused editor "receives" whatever the clipboard holds when Ctrl+V
// arrives.
struct PasteDesk {
  platform::fake::FakeClipboard clipboard;
  platform::fake::FakePasteKeystroke keys;
  platform::fake::FakeFocusProbe focus;
  InstantClock clock;
  std::vector<std::string> pasted;

  // The paste handler captures this, so a PasteDesk must stay where it was built and not be copied
  // or moved. Tests that need a target slow to read, or one that does not read, replace the
  // handler.
  PasteDesk() {
    focus.set(editor());
    keys.on_paste([this] { pasted.push_back(clipboard.serve_text().value_or("<no text>")); });
  }
  InjectionDesk desk() { return InjectionDesk{clipboard, keys, focus, clock}; }
  // Folds the result into one string, "ok" or the error code, so that each outcome can be compared
  // directly.
  std::string inject(std::string_view text = "dictated") {
    auto done = inject_text_into_target(desk(), editor_target(), text);
    return done ? "ok" : done.error().text();
  }
};

// The PNG bytes need the explicit length of 10: they end in two zero bytes, and a string built
// from the literal alone would stop after 8.
const std::vector<ClipboardRepresentation> kRich{
    {"text/html", "text/html", 8, "<b>bold</b>"},
    {"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
};

TEST(TextInjection, PastesTheTextAndPutsBackEveryRepresentationTheUserHad) {
  PasteDesk d;
  d.clipboard.set_text("earlier text");
  d.clipboard.set_others(kRich);
  EXPECT_EQ(d.inject(), "ok");
  EXPECT_EQ(d.pasted, std::vector<std::string>{"dictated"});
  EXPECT_EQ(d.clipboard.text(), "earlier text");
  EXPECT_EQ(d.clipboard.others(), kRich);
  EXPECT_TRUE(d.clock.waits().empty()) << "the user's content is back as soon as the editor read the text";
}

TEST(TextInjection, TheClipboardGoesBackOnlyAfterTheTargetReadTheTextOrTheBound) {
  // A target that asks for the text only after a while still gets the dictated text, not the user's.
  PasteDesk slow;
  slow.clipboard.set_text("mine");
  // The keystroke itself reads nothing here; the text is handed over only after 30 looks.
  // Restoring right after the paste would deliver "mine" instead of the dictated text.
  slow.keys.on_paste([] {});
  slow.clipboard.serve_text_after_looks(30, [&slow](std::optional<std::string> text) {
    slow.pasted.push_back(text.value_or("<no text>"));
  });
  EXPECT_EQ(slow.inject(), "ok");
  EXPECT_EQ(slow.pasted, std::vector<std::string>{"dictated"});
  EXPECT_EQ(slow.clipboard.text(), "mine");

  // A target that never asks for it has not pasted: the user's content goes back after the bound.
  PasteDesk deaf;
  deaf.clipboard.set_text("mine");
  deaf.keys.on_paste([] {});
  EXPECT_EQ(deaf.inject(), "voice_input_rejected");
  EXPECT_EQ(deaf.clipboard.text(), "mine");
  // Only the sum is checked, so the length of a single wait can change as long as the bound stays
  // at 1500 ms.
  auto waited = milliseconds(0);
  for (const auto w : deaf.clock.waits()) waited += w;
  EXPECT_EQ(waited, milliseconds(1500));

  // A clipboard that cannot tell whether it was read gives the target 80 ms.
  PasteDesk blind;
  blind.clipboard.set_text("mine");
  // Without a request count there is no proof of reading, so a single fixed wait takes its place
  // and the paste counts as done.
  blind.clipboard.set_counts_requests(false);
  EXPECT_EQ(blind.inject(), "ok");
  EXPECT_EQ(blind.clock.waits(), std::vector<milliseconds>{milliseconds(80)});
  EXPECT_EQ(blind.clipboard.text(), "mine");
}

TEST(TextInjection, FilesAloneOnTheClipboardComeBackAndAnEmptyClipboardIsEmptiedAgain) {
  PasteDesk files;
  const std::vector<ClipboardRepresentation> uris{
      {"text/uri-list", "text/uri-list", 8, "file:///home/user/report.pdf\r\n"},
      {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8,
       "copy\nfile:///home/user/report.pdf"}};
  // No text is a different state from empty text. The restore must not leave the dictated text, or
  // an empty string, beside the files.
  files.clipboard.set_text(std::nullopt);
  files.clipboard.set_others(uris);
  EXPECT_EQ(files.inject(), "ok");
  EXPECT_EQ(files.clipboard.text(), std::nullopt);
  EXPECT_EQ(files.clipboard.others(), uris);

  PasteDesk empty;
  empty.clipboard.set_text(std::nullopt);
  EXPECT_EQ(empty.inject(), "ok");
  EXPECT_EQ(empty.pasted, std::vector<std::string>{"dictated"});
  EXPECT_EQ(empty.clipboard.text(), std::nullopt);
  EXPECT_TRUE(empty.clipboard.others().empty());
}

TEST(TextInjection, ContentThatCannotBeSavedWholeIsLeftUntouchedAndThePasteRefused) {
  PasteDesk d;
  d.clipboard.set_others({{"text/uri-list", "text/uri-list", 8, "file:///tmp/a"}});
  d.clipboard.set_unsaveable(true);
  EXPECT_EQ(d.inject(), "voice_clipboard_unavailable");
  EXPECT_TRUE(d.pasted.empty());
  EXPECT_EQ(d.clipboard.others().size(), 1u);
  // Saving comes before writing: if the content cannot be saved, no write may be attempted, since
  // nothing could bring it back.
  for (const auto& call : d.clipboard.failures().calls()) EXPECT_NE(call, "write_text");
}

TEST(TextInjection, RefusalsBeforeThePasteLeaveTheClipboardAsItWas) {
  struct Case {
    std::string name;
    std::function<void(PasteDesk&)> arrange;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"blank text", [](PasteDesk&) {}, "voice_injection_empty_text"},
      {"other window",
       [](PasteDesk& d) {
         d.focus.set(platform::FocusedControl{.window = 0x500001,
                                              .process_id = 77,
                                              .image_path = "/usr/bin/xterm",
                                              .control_process_id = 77,
                                              .control_id = {9}});
       },
       "voice_target_changed"},
      {"focus unreadable", [](PasteDesk& d) { d.focus.set(core::fail("voice_target_automation_failed")); },
       "voice_target_control_unknown"},
      {"program on the bus without a focused control",
       [](PasteDesk& d) { d.focus.set(core::fail("voice_target_control_unknown")); },
       "voice_target_control_unknown"},
      {"other control",
       [](PasteDesk& d) {
         // Same window and process, but the last number of the control id differs, which is enough
         // to refuse.
         d.focus.set(editor({1, 2, 4}));
       },
       "voice_control_changed"},
      {"password field now",
       [](PasteDesk& d) {
         // The control id differs here as well, so this case also fixes the precedence: a password
         // field is reported as sensitive rather than as a changed control.
         d.focus.set(editor({1, 2, 4}, true));
       },
       "voice_target_sensitive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteDesk d;
    d.clipboard.set_text("mine");
    c.arrange(d);
    // The case name selects the text, so renaming "blank text" would break that case. Its text
    // includes the ideographic space U+3000, which must count as blank too.
    EXPECT_EQ(d.inject(c.name == "blank text" ? " \u3000\n" : "dictated"), c.answer);
    EXPECT_TRUE(d.pasted.empty());
    EXPECT_EQ(d.clipboard.text(), "mine");
    EXPECT_TRUE(d.clipboard.failures().calls().empty()) << "the clipboard was not even read";
  }
}

TEST(TextInjection, AHeldModifierRejectsTheInputAndTheClipboardIsRestored) {
  PasteDesk d;
  d.clipboard.set_text("mine");
  d.clipboard.set_others(kRich);
  d.keys.set_modifier_held(true);
  EXPECT_EQ(d.inject(), "voice_input_rejected");
  EXPECT_EQ(d.keys.pastes(), 0);
  EXPECT_EQ(d.clipboard.text(), "mine");
  EXPECT_EQ(d.clipboard.others(), kRich);

  // Held for about 300 ms, as a person lets go of the shortcut: the paste waits for it and goes through.
  PasteDesk let_go;
  // Sixteen checks give 15 waits of 20 ms. The editor reads the text at the keystroke, so waiting
  // for the read adds nothing to the 300 ms.
  let_go.keys.hold_modifier_for_checks(16);
  EXPECT_EQ(let_go.inject(), "ok");
  EXPECT_EQ(let_go.pasted, std::vector<std::string>{"dictated"});
  auto waited = milliseconds(0);
  for (const auto w : let_go.clock.waits()) waited += w;
  EXPECT_EQ(waited, milliseconds(15 * 20));

  PasteDesk refused;
  refused.clipboard.set_text("mine");
  refused.keys.failures().fail("send_paste", "paste_input_failed");
  EXPECT_EQ(refused.inject(), "voice_input_rejected");
  EXPECT_EQ(refused.clipboard.text(), "mine");
}

TEST(TextInjection, FocusMovingAwayAfterTheWriteIsATargetChangeWithTheClipboardRestored) {
  PasteDesk d;
  d.clipboard.set_text("mine");
  int writes = 0;
  d.clipboard.failures().observe([&](std::string_view operation, std::string_view) {
    // The focus moves during the first write, after the first focus check has passed. Another
    // control in the same window is now voice_target_changed, whereas before the write it would be
    // voice_control_changed.
    if (operation == "write_text" && ++writes == 1) d.focus.set(editor({5}));
  });
  EXPECT_EQ(d.inject(), "voice_target_changed");
  EXPECT_EQ(d.keys.pastes(), 0);
  EXPECT_EQ(d.clipboard.text(), "mine");

  // A second probe that cannot read the focus is no evidence of a move.
  PasteDesk unread;
  unread.clipboard.set_text("mine");
  int unread_writes = 0;
  unread.clipboard.failures().observe([&](std::string_view operation, std::string_view) {
    if (operation == "write_text" && ++unread_writes == 1)
      unread.focus.set(core::fail("voice_target_control_unknown"));
  });
  EXPECT_EQ(unread.inject(), "voice_target_control_unknown");
  EXPECT_EQ(unread.keys.pastes(), 0);
  EXPECT_EQ(unread.clipboard.text(), "mine");
}

TEST(TextInjection, FourFailedRestoresLeaveTheDictatedTextAndSayTheRestoreFailed) {
  PasteDesk d;
  d.clipboard.set_text("mine");
  d.clipboard.failures().fail("restore_contents", "clipboard_restore_failed");
  // The paste has already arrived by then, yet the result is an error because the user's content
  // is lost from the clipboard. Restoring follows the same schedule as writing: four attempts with
  // 20, 40 and 80 ms between them.
  EXPECT_EQ(d.inject(), "voice_clipboard_restore_failed");
  EXPECT_EQ(d.pasted, std::vector<std::string>{"dictated"});
  EXPECT_EQ(d.clipboard.text(), "dictated");
  EXPECT_EQ(d.clock.waits(), (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(80)}));
  int restores = 0;
  for (const auto& call : d.clipboard.failures().calls()) restores += call == "restore_contents";
  EXPECT_EQ(restores, 4);

  PasteDesk third;
  third.clipboard.set_text("mine");
  int failed = 0;
  third.clipboard.failures().observe([&](std::string_view operation, std::string_view) {
    // The first three restores fail and the fourth goes through, so the last attempt must count as
    // a success.
    if (operation == "restore_contents" && ++failed < 4)
      third.clipboard.failures().fail_once("restore_contents", "clipboard_restore_failed");
  });
  EXPECT_EQ(third.inject(), "ok") << "the fourth attempt put it back";
  EXPECT_EQ(third.clipboard.text(), "mine");
}

TEST(TextInjection, ABusyClipboardThatStaysBusyIsUnavailable) {
  PasteDesk d;
  d.clipboard.set_text("mine");
  // Unlike a one-shot failure, this one stays for every retry. The clipboard_busy left after the
  // last attempt reaches the caller as voice_clipboard_unavailable, the same code as for content
  // that cannot be saved.
  d.clipboard.failures().fail("write_text", "clipboard_busy");
  EXPECT_EQ(d.inject(), "voice_clipboard_unavailable");
  EXPECT_EQ(d.keys.pastes(), 0);
  EXPECT_EQ(d.clipboard.text(), "mine");
}

}  // namespace
}  // namespace tavolet::voice
