// The check a capture window's command makes that it acts for the session it is editing.
#include <gtest/gtest.h>

#include <functional>

#include "capture/capture_state.h"
#include "capture/editor_session.h"

namespace tavolet::capture {
namespace {

// Builds the one arrangement that the check accepts. Each refused case departs from it in a single
// respect, so a wrong answer points at the condition that was missed. The frame and the selection
// stay at their defaults, since the expected answer rests on width and height alone.
CaptureSession editing_session() {
  CaptureSession session;
  session.id = "s1";
  session.phase = CapturePhase::editing;
  session.editor_label = "capture-overlay-0";
  EditingCapture editing;
  editing.width = 640;
  editing.height = 360;
  session.editing = editing;
  return session;
}

TEST(CaptureEditorSession, AnswersTheEditorSizeOnlyForTheEditorOfTheEditedSession) {
  struct Case {
    const char* name;
    // Takes the optional itself, not the session in it, so that a case can also remove the session
    // altogether.
    std::function<void(std::optional<CaptureSession>&)> arrange;
    const char* label;
    const char* id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the editor of the edited session", [](auto&) {}, "capture-overlay-0", "s1", true},
      {"another session id", [](auto&) {}, "capture-overlay-0", "s2", false},
      {"an empty session id", [](auto&) {}, "capture-overlay-0", "", false},
      {"another overlay", [](auto&) {}, "capture-overlay-1", "s1", false},
      {"still selecting", [](auto& s) { s->phase = CapturePhase::selecting; }, "capture-overlay-0", "s1",
       false},
      {"exporting", [](auto& s) { s->phase = CapturePhase::exporting; }, "capture-overlay-0", "s1", false},
      {"no editor label", [](auto& s) { s->editor_label.reset(); }, "capture-overlay-0", "s1", false},
      {"no completed selection", [](auto& s) { s->editing.reset(); }, "capture-overlay-0", "s1", false},
      {"no session", [](auto& s) { s.reset(); }, "capture-overlay-0", "s1", false},
  };
  for (const auto& c : cases) {
    CaptureState state;
    {
      // Lock, arrange and release before the check runs; the inner block ends the guard, and the
      // check gets the state unlocked.
      auto guard = state.session.lock();
      ASSERT_TRUE(guard.has_value());
      **guard = editing_session();
      c.arrange(**guard);
    }
    const auto size = check_capture_editor_session(state, c.label, c.id);
    if (c.accepted) {
      ASSERT_TRUE(size.has_value()) << c.name;
      EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{640, 360})) << c.name;
    } else {
      ASSERT_FALSE(size.has_value()) << c.name;
      // All refusals share one code, so a caller cannot tell a wrong id from a wrong overlay or
      // phase.
      EXPECT_EQ(size.error().code(), "invalid_capture_session") << c.name;
    }
  }
}

TEST(CaptureEditorSession, ABrokenLockAnswersPoisoned) {
  CaptureState state;
  // The state holds no session either, so this also shows that the lock failure is reported ahead
  // of the missing session.
  state.session.poison_for_test();
  EXPECT_EQ(check_capture_editor_session(state, "capture-overlay-0", "s1").error().code(),
            "capture_state_poisoned");
}

}  // namespace
}  // namespace tavolet::capture
