/*
 * Exercises a channel that carries one reply from a sender to a waiter: delivery across threads,
 * the reason given when no value comes, and what send() reports once nobody waits. A fake clock
 * drives the timeout, so that case needs no real delay.
 */
#include "core/one_shot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tavolet::core {
namespace {

TEST(OneShotTest, DeliversTheValueSentFromAnotherThread) {
  auto [reply, answer] = make_one_shot<std::string>();
  std::jthread sender([reply = std::move(reply)]() mutable { reply.send("window shown"); });
  // An upper bound for a slow machine; the wait ends as soon as the value arrives.
  const auto value = answer.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "window shown");

  auto [done, finished] = make_one_shot<void>();
  done.send();
  done.send();  // a second reply is ignored
  EXPECT_TRUE(finished.ready());
  EXPECT_TRUE(finished.wait_for(std::chrono::seconds(0)));
}

TEST(OneShotTest, TellsWhyNoValueCame) {
  const struct {
    const char* name;
    void (*end_wait)(FakeClock&, std::stop_source&, Reply<int>&);
    const char* code;
  } cases[] = {
      {"nobody replied in time",
       [](FakeClock& clock, std::stop_source&, Reply<int>&) {
         clock.advance(std::chrono::milliseconds(2000));
       },
       kReplyTimedOut},
      {"sender dropped",
       [](FakeClock&, std::stop_source&, Reply<int>& reply) { Reply<int> gone = std::move(reply); },
       kReplyAbandoned},
      {"waiter stopped", [](FakeClock&, std::stop_source& stop, Reply<int>&) { stop.request_stop(); },
       kReplyCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto [reply, answer] = make_one_shot<int>(clock);
    std::stop_source stop;
    // Fixed before the waiter starts. Were it computed in the thread after the clock had advanced,
    // it would lie at 4000 ms and never be reached.
    const auto deadline = clock->now() + std::chrono::milliseconds(2000);
    // Starts as a success, so a waiter that stored nothing fails the check below.
    Result<int> result = 0;
    std::jthread waiter([&] { result = answer.wait_until(deadline, stop.get_token()); });
    c.end_wait(*clock, stop, reply);
    // Joining first makes it safe to read the result the other thread wrote.
    waiter.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
  }
}

TEST(OneShotTest, TheSenderLearnsWhetherAnyoneStillWaits) {
  {
    auto [reply, answer] = make_one_shot<int>();
    EXPECT_TRUE(reply.send(1));
    EXPECT_EQ(*answer.wait_for(std::chrono::seconds(0)), 1);
  }
  {
    auto [reply, answer] = make_one_shot<int>();
    { OneShot<int> gone = std::move(answer); }
    EXPECT_FALSE(reply.send(1));
  }
  {
    auto [reply, answer] = make_one_shot<int>();
    auto [other_reply, other] = make_one_shot<int>();
    answer = std::move(other);  // the first waiter is replaced, so nobody waits on the first channel
    EXPECT_FALSE(reply.send(1));
    EXPECT_TRUE(other_reply.send(2));
  }
}

}  // namespace
}  // namespace tavolet::core
