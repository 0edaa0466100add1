/*
 * Checks how a registered command turns an invocation into the arguments of its body, and which
 * text it answers when that fails. The tests take the command from the registry and call it
 * directly, so neither window permissions nor the start-up gate play a part. Parameters are
 * resolved in the order they were declared, the first failure ends the call, and a command's own
 * window check follows before the body runs. The final test looks at the registry alone and the
 * names it accepts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/command_registry.h"
#include "shell/recording_event_sink.h"

namespace tavolet::shell {
namespace {

using nlohmann::json;

// Answers as text, so that failures print readably.
std::string shown(const Answer& answer) {
  return answer ? "ok " + answer->dump() : "error " + answer.error();
}
// Builds expected text in the format of shown. nlohmann's default object type sorts its keys, so
// the order in which a test lists the fields does not matter.
std::string shown_ok(const json& value) {
  return "ok " + value.dump();
}
std::string shown_error(const std::string& text) {
  return "error " + text;
}

struct SomeState {
  int value = 7;
};

struct Record {
  std::string name;
  int count = 0;
};
// Found by nlohmann through argument-dependent lookup when a parameter is declared as Record.
// Because at throws on a missing key, an incomplete record becomes an argument error instead of a
// half-filled value.
void from_json(const json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
}

class CommandParametersTest : public ::testing::Test {
 protected:
  CommandParametersTest() : app_(AppServices{.events = events_}) {}

  // The result of find is dereferenced unchecked, so the command must have been registered first.
  // The invocation carries no callback here, as the answer is the return value.
  Answer call(std::string_view command, InvokeBody body, std::string label = "launcher") {
    Invocation invocation{std::string(command), std::move(label), std::move(body), {}, {}};
    return (*app_.commands().find(command))(app_, invocation);
  }

  // Kept as a member besides being handed to the app, so that tests can read what was sent.
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  AppContext app_;  // after events_, which it takes
};

TEST_F(CommandParametersTest, ResolvesArgumentsInDeclarationOrderAndReportsTheFirstFailure) {
  int ran = 0;
  ASSERT_TRUE(app_.commands().add(
      "set_shortcut_binding",
      [&](Caller caller, std::string action, std::uint32_t count,
          std::optional<bool> flag) -> core::Result<json> {
        // Counts entries into the body, which lets the test prove that refused calls never got
        // this far.
        ++ran;
        return json{
            {"label", caller.label}, {"action", action}, {"count", count}, {"flag", flag.value_or(false)}};
      },
      param::window(), param::arg<std::string>("action"), param::arg<std::uint32_t>("count"),
      param::opt<bool>("flag")));

  struct Case {
    const char* what;
    json args;
    std::string expected;
  };
  // In the third row action is missing and count also has the wrong type, yet only action is
  // reported, because resolution stops at the first failing parameter. A null flag is treated like
  // an absent one and falls back to false.
  const Case cases[] = {
      {"all present",
       {{"action", "capture"}, {"count", 3}, {"flag", true}},
       shown_ok({{"label", "launcher"}, {"action", "capture"}, {"count", 3}, {"flag", true}})},
      {"optional absent or null",
       {{"action", "capture"}, {"count", 3}, {"flag", nullptr}},
       shown_ok({{"label", "launcher"}, {"action", "capture"}, {"count", 3}, {"flag", false}})},
      {"first key missing wins over second",
       {{"count", "x"}},
       shown_error("command set_shortcut_binding missing required key action")},
      {"second key missing",
       {{"action", "capture"}},
       shown_error("command set_shortcut_binding missing required key count")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(call("set_shortcut_binding", c.args)), c.expected) << c.what;
  }
  // Only the first two rows reach the body.
  EXPECT_EQ(ran, 2);

  // Values of the wrong type answer the invalid-args text naming key and command.
  const json wrong[] = {
      {{"action", 5}, {"count", 1}},      {{"action", "a"}, {"count", -1}},
      {{"action", "a"}, {"count", 1.5}},  {{"action", "a"}, {"count", 4294967296}},
      {{"action", "a"}, {"count", true}}, {{"action", "a"}, {"count", 1}, {"flag", "yes"}},
  };
  // Numbers must fit the declared type exactly: -1 and 1.5 are refused for an unsigned integer,
  // and 4294967296 is one more than 32 bits can hold. The last entry shows that an optional
  // parameter may be absent or null but not of another type.
  for (const auto& args : wrong) {
    auto answer = call("set_shortcut_binding", args);
    ASSERT_FALSE(answer.has_value()) << args.dump();
    EXPECT_TRUE(answer.error().starts_with("invalid args `")) << answer.error();
    // Only the key and command are pinned here, not the reason that follows them.
    EXPECT_NE(answer.error().find("` for command `set_shortcut_binding`"), std::string::npos)
        << answer.error();
  }
  EXPECT_EQ(ran, 2);
}

TEST_F(CommandParametersTest, InjectedValuesAndStates) {
  ASSERT_TRUE(app_.commands().add(
      "get_capture_settings",
      [](AppContext& app, std::shared_ptr<SomeState> state, Record record) -> core::Result<json> {
        return json{{"version", app.version()}, {"value", state->value}, {"name", record.name}};
      },
      param::app(), param::state<SomeState>(), param::arg<Record>("record")));

  const json args = {{"record", {{"name", "n"}, {"count", 2}}}};
  // The state is missing, so the call fails before the record is even read, and the message names
  // the parameter's kind, not the C++ type.
  EXPECT_EQ(shown(call("get_capture_settings", args)),
            shown_error("state not managed for field `state` on command `get_capture_settings`"));

  // Added after the command was registered. This is enough because the state is looked up on each
  // call.
  app_.emplace<SomeState>();
  EXPECT_EQ(shown(call("get_capture_settings", args)),
            shown_ok({{"version", "0.2.18"}, {"value", 7}, {"name", "n"}}));

  // The record lacks count, so from_json throws, and the answer names the whole parameter
  // "record".
  auto bad_record = call("get_capture_settings", json{{"record", {{"name", "n"}}}});
  ASSERT_FALSE(bad_record.has_value());
  EXPECT_TRUE(bad_record.error().starts_with("invalid args `record` for command `get_capture_settings`"));
}

TEST_F(CommandParametersTest, ProgressChannelAndRawRequestReachTheBody) {
  ASSERT_TRUE(app_.commands().add(
      "export_capture",
      [](Request request, ProgressChannel progress) -> core::Status {
        // raw gives null when the invocation carries JSON, hence the test before size. The JSON
        // call below therefore reports 0 bytes and, having no headers, an empty session.
        progress.send(json{{"bytes", request.raw() ? request.raw()->size() : 0},
                           {"session", request.header("x-capture-session").value_or("")}});
        return core::ok();
      },
      param::request(), param::progress()));

  // A raw body has no named arguments, so the channel key is missing.
  Invocation raw{"export_capture", "capture-1-0", RawBytes{'{', 0xff}, {{"x-capture-session", "s1"}}, {}};
  auto answer = (*app_.commands().find("export_capture"))(app_, raw);
  EXPECT_EQ(shown(answer), shown_error("command export_capture missing required key onProgress"));

  // The number under onProgress is the channel that the progress message goes to. A body that
  // returns a plain status answers null on success.
  EXPECT_EQ(shown(call("export_capture", json{{"onProgress", 12}}, "capture-1-0")), shown_ok(nullptr));
  auto records = events_->records();
  // One record from two calls: the raw one failed on its missing channel before the body could
  // send anything.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label, "capture-1-0");
  EXPECT_EQ(records[0].channel, 12u);
  EXPECT_EQ(records[0].payload, (json{{"bytes", 0}, {"session", ""}}));

  auto bad = call("export_capture", json{{"onProgress", "ch"}}, "capture-1-0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid args `onProgress` for command `export_capture`"));
}

// The callers that set_pet_skin_setting's refusal record saw.
std::vector<std::string> refused_callers;

TEST_F(CommandParametersTest, TheWindowCheckComesAfterTheParametersAndBeforeTheBody) {
  int ran = 0;
  // The list lives at namespace scope, where the refusal callback reaches it without a capture, so
  // it must be emptied in case the test is repeated in one process.
  refused_callers.clear();
  // The command table gives set_pet_skin_setting the workbench's check, "settings_window_required".
  ASSERT_TRUE(app_.commands().add(
      {"set_pet_skin_setting", [](std::string_view label) { refused_callers.emplace_back(label); }},
      [&](std::shared_ptr<SomeState>, std::string skin) -> core::Result<json> {
        ++ran;
        return json(skin);
      },
      param::state<SomeState>(), param::arg<std::string>("skinId")));
  struct Case {
    const char* what;
    std::string label;
    json args;
    // Once a row has set this, the state stays for the rows after it, so the row without the state
    // has to be first.
    bool managed;
    std::string answer;
  };
  // The first four rows all come from "pet", which the window check refuses. The first three still
  // answer a state or argument error, so that check must come after the parameters.
  const Case cases[] = {
      {"state missing",
       "pet",
       {{"skinId", "jade"}},
       false,
       shown_error(state_not_managed_message("state", "set_pet_skin_setting"))},
      {"argument missing", "pet", json::object(), true,
       shown_error(missing_key_message("set_pet_skin_setting", "skinId"))},
      {"argument of the wrong type",
       "pet",
       {{"skinId", 1}},
       true,
       shown_error(invalid_args_message("set_pet_skin_setting", "skinId",
                                        "invalid type: number, expected a string"))},
      {"another window", "pet", {{"skinId", "jade"}}, true, shown_error("settings_window_required")},
      {"the workbench", "launcher", {{"skinId", "jade"}}, true, shown_ok("jade")},
  };
  for (const auto& c : cases) {
    if (c.managed) app_.emplace<SomeState>();
    EXPECT_EQ(shown(call("set_pet_skin_setting", c.args, c.label)), c.answer) << c.what;
  }
  // Only the launcher's call enters the body.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused_callers, std::vector<std::string>{"pet"})
      << "recorded for the window check's refusal only";
}

// A name can be added only if the command table lists it, compared with exact letter case, and
// only once. Each refusal has its own error code.
TEST(CommandRegistryTest, RefusesNamesOutsideTheTableAndSecondBodies) {
  CommandRegistry registry;
  auto body = []() -> core::Status { return core::ok(); };
  EXPECT_TRUE(registry.add("exit_app", body));
  EXPECT_EQ(registry.add("exit_app", body).error().code(), "command_already_registered");
  EXPECT_EQ(registry.add("Exit_App", body).error().code(), "command_not_in_table");
  EXPECT_EQ(registry.add("not_a_command", body).error().code(), "command_not_in_table");
  // The table knows this name, but contains reports only commands that have been given a body.
  EXPECT_FALSE(registry.contains("get_capture_settings"));
}

}  // namespace
}  // namespace tavolet::shell
