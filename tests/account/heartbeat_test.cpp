#include "account/heartbeat.h"

#include "core/eventually.h"
#include "core/task_runtime.h"
#include "shell/app_context.h"
#include "sign_in_fixture.h"

namespace tavolet::account {
namespace {

using core::testing::eventually;
using test_support::FakeReply;
using testing::SignInTest;

class HeartbeatTest : public SignInTest {
 protected:
  std::size_t beats() { return service().requests_to("/api/v1/client/heartbeat").size(); }
  std::vector<nlohmann::json> heartbeat_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& record : events_.named(kHeartbeatEvent)) {
      EXPECT_FALSE(record.label);  // to every window
      out.push_back(record.payload);
    }
    return out;
  }
};

TEST_F(HeartbeatTest, EachBeatOutcomeDecidesTheEventsAndTheSession) {
  const auto usage = nlohmann::json{{"day", "d"},
                                    {"ai",
                                     {{"requestsUsed", 1},
                                      {"requestsLimit", 2},
                                      {"requestsRemaining", 1},
                                      {"unitsUsed", 0},
                                      {"unitsLimit", 0},
                                      {"unitsRemaining", 0}}},
                                    {"asr",
                                     {{"requestsUsed", 1},
                                      {"requestsLimit", 2},
                                      {"requestsRemaining", 1},
                                      {"unitsUsed", 0},
                                      {"unitsLimit", 0},
                                      {"unitsRemaining", 0}}}};
  auto without_asr = usage;
  without_asr.erase("asr");
  const struct {
    const char* name;
    FakeReply reply;
    bool usage_event;
    bool invalidated;
  } cases[] = {
      {"usage", FakeReply::json(200, nlohmann::json{{"usage", usage}}.dump()), true, false},
      // The later of two "usage" keys counts.
      {"repeated key", FakeReply::json(200, R"({"usage":null,"usage":)" + usage.dump() + "}"), true, false},
      {"null usage", FakeReply::json(200, R"({"usage":null})"), false, false},
      {"no usage", FakeReply::json(200, R"({"ok":true})"), false, false},
      {"usage without asr", FakeReply::json(200, nlohmann::json{{"usage", without_asr}}.dump()), false,
       false},
      {"service error", FakeReply::json(503, "{}"), false, false},
      {"unauthorized", FakeReply::json(401, "{}"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_stored();
    events_.clear();
    service().fail_next("POST", "/api/v1/client/heartbeat", c.reply);
    account_heartbeat_tick(*state_, events_);
    const auto sent = service().requests_to("/api/v1/client/heartbeat");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(nlohmann::json::parse(sent.back().body), (nlohmann::json{{"platform", "Linux"}}));
    EXPECT_TRUE(sent.back().header("Authorization"));

    const auto beat = heartbeat_events();
    EXPECT_EQ(session_rows(*state_), c.invalidated ? 0 : 1);
    if (c.usage_event) {
      ASSERT_EQ(beat.size(), 1u);
      EXPECT_EQ(beat[0]["invalidated"], false);
      EXPECT_EQ(beat[0]["usage"]["ai"]["requestsRemaining"], 1);
      EXPECT_TRUE(beat[0]["usage"]["resetsAt"].is_null());
      EXPECT_TRUE(beat[0]["usage"]["ai"]["freeUnitsRemaining"].is_null());
    } else if (c.invalidated) {
      ASSERT_EQ(beat.size(), 1u);
      EXPECT_EQ(beat[0], (nlohmann::json{{"invalidated", true}, {"usage", nullptr}}));
      const auto announced = identity_events();
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_EQ(announced[0]["namespace"], "guest");
    } else {
      EXPECT_TRUE(beat.empty());
    }
    if (!c.invalidated) {
      EXPECT_TRUE(identity_events().empty());
    }
  }
}

TEST_F(HeartbeatTest, ABusyRequestLockOrNoSessionSkipsTheBeat) {
  account_heartbeat_tick(*state_, events_);  // nobody signed in
  EXPECT_EQ(beats(), 0u);
  sign_in_stored();
  {
    auto held = state_->request_lock().lock();
    account_heartbeat_tick(*state_, events_);
  }
  EXPECT_EQ(beats(), 0u);
  account_heartbeat_tick(*state_, events_);
  EXPECT_EQ(beats(), 1u);
  EXPECT_TRUE(identity_events().empty());
}

TEST_F(HeartbeatTest, AnUnauthorizedBeatWhoseSessionCannotBeClearedLeavesNoTrace) {
  sign_in_stored();
  service().fail_next("POST", "/api/v1/client/heartbeat", FakeReply::json(401, "{}"));
  state_->generation_lock().poison_for_test();  // clearing takes it
  account_heartbeat_tick(*state_, events_);
  EXPECT_EQ(beats(), 1u);
  EXPECT_EQ(session_rows(*state_), 1);
  EXPECT_TRUE(events_.records().empty());
}

TEST_F(HeartbeatTest, BeatsLieOnAThirtySecondGridAndMissedOnesAreDropped) {
  auto clock = std::make_shared<core::FakeClock>();
  auto runtime = std::make_shared<core::TaskRuntime>(clock);
  auto events = std::make_shared<shell::RecordingEventSink>();
  shell::AppServices services;
  services.events = events;
  services.clock = clock;
  services.runtime = runtime;
  shell::AppContext app(services);
  app.manage(state_);
  sign_in_stored();

  run_account_heartbeat(app);
  EXPECT_TRUE(eventually([&] { return beats() == 1; }));  // the first beat is due at once
  clock->advance(kHeartbeatPeriod);
  EXPECT_TRUE(eventually([&] { return beats() == 2; }));
  // Woken long after the beat at 60 s: one beat now for all that were missed, then the grid goes on.
  clock->advance(std::chrono::seconds(95));
  EXPECT_TRUE(eventually([&] { return beats() == 3; }));
  clock->advance(std::chrono::seconds(25));  // 150 s, the next point of the grid
  EXPECT_TRUE(eventually([&] { return beats() == 4; }));
  EXPECT_TRUE(eventually([&] { return events->named(kHeartbeatEvent).size() == 4; }));
  runtime->shutdown();
  EXPECT_EQ(beats(), 4u);
}

}  // namespace
}  // namespace tavolet::account
