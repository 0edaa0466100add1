// A page's invocation from a window of the fake desktop through the permission sets, the gate and the
// dispatcher to a registered body and back, for each mode.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "platform/fake/fake_platform.h"
#include "shell/command_registry.h"
#include "shell/command_table.h"
#include "shell/startup_state.h"
#include "shell/web_bridge.h"
#include "support/deep_json.h"

namespace tavolet::shell {
namespace {

using nlohmann::json;

// Builds the app on a fake desktop whose web views both send the invocations and record the
// answers and events. Spawned work collects in tasks_ until a test calls run_tasks. The gate
// starts out closed, so a test that wants a body to run must mark the start-up state ready.
class InvocationPathTest : public ::testing::Test {
 protected:
  InvocationPathTest()
      : app_(AppServices{
            .platform = desktop_.platform(),
            .events = std::make_shared<WebViewEventSink>(desktop_.web_views),
            .spawn = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); },
        }) {
    app_.emplace<StartupState>();
    connect_web_views(app_);
  }

  // Flattens each recorded answer to "ok ..." or "error ...", so that a whole exchange can be
  // compared as one list.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const auto& a : desktop_.web_views->answers()) out.push_back((a.ok ? "ok " : "error ") + a.text);
    return out;
  }
  // Takes each task off the queue before running it, so a task may queue further work, which is
  // then run in the same call.
  void run_tasks() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

  // Comes before app_ because the app's services are built from it. The reverse order of
  // destruction also keeps it alive until the app is gone.
  platform::fake::FakePlatform desktop_;
  std::deque<std::function<void()>> tasks_;
  AppContext app_;
};

TEST_F(InvocationPathTest, FromAWindowLabelToTheBodyAndBackInEachMode) {
  // The text is optional, so the call below with an empty object still succeeds and answers "".
  auto echo = [](Caller caller, std::optional<std::string> text) -> core::Result<json> {
    return json{{"from", caller.label}, {"text", text.value_or("")}};
  };
  ASSERT_TRUE(app_.commands().add("get_pet_surface", echo, param::window(), param::opt<std::string>("text")));
  ASSERT_TRUE(
      app_.commands().add("get_update_status", echo, param::window(), param::opt<std::string>("text")));
  ASSERT_TRUE(app_.commands().add(
      "run_file_conversion",
      [](Caller, ProgressChannel progress) -> core::Status {
        progress.send(json{{"stage", "started"}});
        return core::ok();
      },
      param::window(), param::progress()));
  ASSERT_TRUE(app_.commands().add(
      "pin_capture",
      [](Request request) -> core::Result<json> {
        // The raw body is dereferenced without a check, which holds because this test sends the
        // command bytes and not JSON.
        return json{{"bytes", request.raw()->size()},
                    {"session", request.header("x-capture-session").value_or("")}};
      },
      param::request()));

  // Sent before the start-up state is ready, so it is refused, and the later call with "a" shows
  // the same command working.
  desktop_.web_views->invoke("pet", "get_pet_surface", {{"text", "early"}});
  app_.find<StartupState>()->mark_ready();
  desktop_.web_views->invoke("pet", "get_pet_surface", {{"text", "a"}});
  desktop_.web_views->invoke("launcher", "get_update_status", json::object());
  desktop_.web_views->invoke("launcher", "run_file_conversion", {{"onProgress", 3}});
  // Bytes that are not JSON reach the raw-body command untouched.
  desktop_.web_views->invoke_raw("capture-s1-0", "pin_capture", {0x89, 'P', 'N', 'G', '{'},
                                 {{"x-capture-session", "s1"}});
  // Five invocations have been sent by now. The missing answer belongs to a task that waits in
  // tasks_ until run_tasks below.
  EXPECT_EQ(answers().size(), 4u) << "the spawned command has not answered yet";
  run_tasks();

  EXPECT_EQ(answers(), (std::vector<std::string>{
                           "error application_starting",
                           R"(ok {"from":"pet","text":"a"})",
                           R"(ok {"from":"launcher","text":""})",
                           "ok null",
                           R"(ok {"bytes":5,"session":"s1"})",
                       }));
  // Progress messages are recorded apart from answers: the conversion's "started" shows up here,
  // while its answer is the plain "ok null" above.
  auto sent = desktop_.web_views->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "launcher");
  // The number the page passed as onProgress.
  EXPECT_EQ(sent[0].channel, 3u);
  EXPECT_EQ(sent[0].payload, (json{{"stage", "started"}}));
}

TEST_F(InvocationPathTest, RefusalsReachTheHostAsPlainTextInCheckOrder) {
  // This body refuses each call, so its own error text in the answers proves that an invocation
  // got through all the earlier checks.
  ASSERT_TRUE(app_.commands().add(
      "get_pet_surface", [](Caller) -> core::Status { return core::fail("pet_window_required"); },
      param::window()));
  // A body that does not parse is refused by the permission sets first, then by the gate, then as bad args.
  desktop_.web_views->invoke_text("voice-overlay", "get_pet_surface", "{x");
  desktop_.web_views->invoke_text("pet", "get_pet_surface", "{x");
  app_.find<StartupState>()->mark_ready();
  desktop_.web_views->invoke_text("pet", "get_pet_surface", "{x");
  // Empty text is not a parse error. The call reaches the body, which is why the last answer is
  // pet_window_required and not the bad-args text.
  desktop_.web_views->invoke_text("pet", "get_pet_surface", "");
  EXPECT_EQ(answers(), (std::vector<std::string>{
                           "error Command get_pet_surface not allowed by ACL",
                           "error application_starting",
                           "error invalid args `body` for command `get_pet_surface`: not a JSON value",
                           "error pet_window_required",
                       }));
}

TEST_F(InvocationPathTest, APageBodyIsReadStrictly) {
  std::vector<json> seen;
  ASSERT_TRUE(app_.commands().add(
      "save_capture_settings",
      [&](json settings) -> core::Result<json> {
        // Keeps what the body was really given, to be compared with the admitted rows at the end.
        seen.push_back(settings);
        return nullptr;
      },
      param::arg<json>("settings")));
  app_.find<StartupState>()->mark_ready();
  // One text serves all malformed bodies. It names the parameter as `body`, since the failure
  // comes before any single argument is looked at.
  const std::string refused =
      "error invalid args `body` for command `save_capture_settings`: not a JSON value";
  struct Row {
    std::string body;
    bool admitted;
  };
  // The refused rows repeat a key inside the settings, repeat the settings key itself, start with
  // a UTF-8 byte order mark, or carry text after the value. A default nlohmann parse would accept
  // the first three of these, keeping the last duplicate and skipping the mark.
  const std::vector<Row> rows = {
      {R"({"settings":{"keepWindowsVisible":true}})", true},
      // The last of two values would otherwise be stored without a word.
      {R"({"settings":{"keepWindowsVisible":true,"keepWindowsVisible":false}})", false},
      {R"({"settings":{"keepWindowsVisible":true},"settings":{"keepWindowsVisible":false}})", false},
      {"\xEF\xBB\xBF"
       R"({"settings":{"keepWindowsVisible":true}})",
       false},
      {R"({"settings":{"keepWindowsVisible":true}} x)", false},
      // The same key in two different objects is no repetition.
      {R"({"settings":{"a":{"k":1},"b":{"k":2}}})", true},
  };
  for (const auto& row : rows) desktop_.web_views->invoke_text("launcher", "save_capture_settings", row.body);
  std::vector<std::string> expected;
  // The answers are expected in the order of the rows, one for each.
  for (const auto& row : rows) expected.push_back(row.admitted ? "ok null" : refused);
  EXPECT_EQ(answers(), expected);
  // Just the two admitted rows arrived, in order and with their contents unchanged.
  EXPECT_EQ(seen,
            (std::vector<json>{{{"keepWindowsVisible", true}}, {{"a", {{"k", 1}}}, {"b", {{"k", 2}}}}}));
}

// The host stops reading a body once it passes the command's bound: the command answers its own size code,
// or the shell its argument error, and the body never runs.
TEST_F(InvocationPathTest, ABodyPastItsCommandsBoundGetsTheSizeAnswer) {
  int ran = 0;
  auto count = [&](json) -> core::Result<json> {
    ++ran;
    return nullptr;
  };
  ASSERT_TRUE(app_.commands().add("save_capture_settings", count, param::arg<json>("settings")));
  ASSERT_TRUE(app_.commands().add(
      "stage_capture_for_quick_ai",
      [&](Request) -> core::Result<json> {
        ++ran;
        return nullptr;
      },
      param::request()));
  app_.find<StartupState>()->mark_ready();
  // Pads the string value until the whole text has the wanted size. The empty envelope is 15
  // characters long, so a size of 20 gets five x's. A size below 15 would wrap around in the
  // unsigned subtraction.
  const auto json_of_size = [](std::size_t size) {
    const std::string envelope = R"({"settings":""})";
    return R"({"settings":")" + std::string(size - envelope.size(), 'x') + R"("})";
  };
  // The bound is inclusive: a body of exactly this size is admitted, and one byte more in the next
  // call is refused.
  desktop_.web_views->invoke_text("launcher", "save_capture_settings", json_of_size(kMaxJsonBodyBytes));
  desktop_.web_views->invoke_text("launcher", "save_capture_settings", json_of_size(kMaxJsonBodyBytes + 1));
  // Read from the command table instead of being written out, so the test follows the bound if it
  // changes. This command answers with a size code of its own, where save_capture_settings gets
  // the shell's general argument error.
  const std::size_t image_bound = body_bound("stage_capture_for_quick_ai").max_bytes;
  desktop_.web_views->invoke_raw("capture-s1-0", "stage_capture_for_quick_ai",
                                 std::vector<std::uint8_t>(image_bound + 1), {{"x-capture-session", "s1"}});
  // Runs whatever was spawned, so the answers are complete whichever mode the commands have.
  run_tasks();
  EXPECT_EQ(answers(), (std::vector<std::string>{
                           "ok null",
                           "error invalid args `body` for command `save_capture_settings`: larger than the "
                           "command takes",
                           "error quick_ai_image_too_large",
                       }));
  // The one body that ran is the JSON call exactly at the bound. Neither oversized call was
  // counted.
  EXPECT_EQ(ran, 1);
}

TEST_F(InvocationPathTest, ArgumentsNestedPastTheBoundNeverReachTheBody) {
  using test_support::nested_json;
  int ran = 0;
  // The parameter copies the page's value and the answer writes it back: both recurse over its depth.
  ASSERT_TRUE(app_.commands().add(
      "get_pet_surface",
      [&](json value) -> core::Result<json> {
        ++ran;
        return value;
      },
      param::arg<json>("value")));
  app_.find<StartupState>()->mark_ready();
  // The arguments' object is the outermost level.
  const std::string at_bound = nested_json(core::kMaxJsonDepth - 1, '[');
  // The argument object adds one level to the kMaxJsonDepth - 1 arrays, so this text is exactly as
  // deep as allowed.
  desktop_.web_views->invoke_text("pet", "get_pet_surface", R"({"value":)" + at_bound + "}");
  // Arrays and objects are both tried. A value nested kMaxJsonDepth deep is one level too many
  // once the argument object is counted. The value 100,000 levels deep checks that the refusal
  // itself copes with depth, as a reader recursing once per level could exhaust the stack.
  for (char open : {'[', '{'}) {
    desktop_.web_views->invoke_text("pet", "get_pet_surface",
                                    R"({"value":)" + nested_json(core::kMaxJsonDepth, open) + "}");
    desktop_.web_views->invoke_text("pet", "get_pet_surface",
                                    R"({"value":)" + nested_json(100'000, open) + "}");
  }
  const std::string refused = "error invalid args `body` for command `get_pet_surface`: not a JSON value";
  // The admitted value comes back character for character, followed by one refusal for each of the
  // two depths in both bracket styles.
  EXPECT_EQ(answers(), (std::vector<std::string>{"ok " + at_bound, refused, refused, refused, refused}));
  EXPECT_EQ(ran, 1);
}

// The start-up state is not marked ready here, and both events still go out, so the gate holds
// back invocations but not events.
TEST_F(InvocationPathTest, EventsGoToOneWindowOrToAll) {
  app_.events().emit("workbench://hidden", nullptr);
  app_.events().emit_to("pet", "pet-click-mode-changed", json{{"mode", "double_click"}});
  auto sent = desktop_.web_views->sent();
  ASSERT_EQ(sent.size(), 2u);
  // An event for all windows is recorded with an empty label, while emit_to records the window it
  // names.
  EXPECT_EQ(sent[0].label, "");
  EXPECT_EQ(sent[0].event, "workbench://hidden");
  EXPECT_EQ(sent[1].label, "pet");
  EXPECT_EQ(sent[1].payload, (json{{"mode", "double_click"}}));
}

TEST_F(InvocationPathTest, AnEventTheWebViewsRefuseIsAFailureOfTheCheckedFormsOnly) {
  // The failure stays in force until it is cleared below, so it meets each of the following four
  // emits.
  desktop_.web_views->failures().fail("emit", "window_not_found:launcher");
  // The checked forms hand the web views' error text back unchanged, both for one window and for
  // all.
  EXPECT_EQ(app_.events().emit_to_checked("launcher", "quick-ai://stream", nullptr),
            core::Status(core::fail("window_not_found:launcher")));
  EXPECT_EQ(app_.events().emit_checked("workbench://hidden", nullptr),
            core::Status(core::fail("window_not_found:launcher")));
  // The unchecked forms drop the refusal, as their callers asked.
  app_.events().emit_to("launcher", "quick-ai://stream", nullptr);
  app_.events().emit("workbench://hidden", nullptr);
  // A refused event is not recorded as sent, whichever form was used.
  EXPECT_TRUE(desktop_.web_views->sent().empty());
  desktop_.web_views->failures().clear();
  EXPECT_TRUE(app_.events().emit_to_checked("launcher", "quick-ai://stream", nullptr));
  // Only the emit after the clearing is counted, so the refused ones were dropped and not kept for
  // another attempt.
  EXPECT_EQ(desktop_.web_views->sent().size(), 1u);
}

}  // namespace
}  // namespace tavolet::shell
