#include "core/sse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tavolet::core {
namespace {

std::vector<std::string> data_of(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.data);
  return out;
}

// Every event's data and the code the reader failed with ("" while it read on), from a stream fed in
// pieces of `step` bytes.
struct Outcome {
  std::vector<std::string> data;
  std::string failure;
  bool operator==(const Outcome&) const = default;
};

// Sizes rather than the megabyte texts of the bound's cases.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "{data sizes:";
  for (const auto& d : outcome.data) *os << ' ' << d.size();
  *os << ", failure: \"" << outcome.failure << "\"}";
}

Outcome read_all(std::string_view stream, std::size_t step) {
  SseReader reader;
  std::vector<SseEvent> events;
  Outcome out;
  for (std::size_t i = 0; i < stream.size() && out.failure.empty(); i += step) {
    if (auto read = reader.feed(stream.substr(i, step), events); !read) out.failure = read.error().code();
  }
  out.data = data_of(events);
  return out;
}

// Feeds the stream in pieces of `step` bytes and collects every event's data.
std::vector<std::string> read_in_pieces(std::string_view stream, std::size_t step) {
  auto out = read_all(stream, step);
  EXPECT_EQ(out.failure, "");
  return out.data;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<std::string> data;
};

class SseStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SseStreams, GivesTheSameEventsHoweverTheBytesAreSplit) {
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}})
    EXPECT_EQ(read_in_pieces(GetParam().stream, step), GetParam().data) << "pieces of " << step;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseStreams,
    ::testing::Values(StreamCase{"lf", "data: a\n\ndata: b\n\n", {"a", "b"}},
                    StreamCase{"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
                    StreamCase{"cr", "data: a\r\rdata: b\r\r", {"a", "b"}},
                    StreamCase{"mixed", "data: a\r\n\ndata: b\r\rdata: c\n\r\n", {"a", "b", "c"}},
                    StreamCase{"multiline", "data: one\ndata:two\ndata:  three\n\n", {"one\ntwo\n three"}},
                    StreamCase{"comments", ": keep-alive\ndata: x\n: more\n\n:\n\n", {"x"}},
                    StreamCase{"empty data line", "data\n\ndata:\ndata:\n\n", {"", "\n"}},
                    StreamCase{"other fields",
                               "event: delta\nid: 7\nretry: 10\nfoo: bar\ndata: {\"a\":1}\n\n",
                               {"{\"a\":1}"}},
                    StreamCase{"no data is no event", "event: ping\n\nid: 3\n\n", {}},
                    StreamCase{"bom",
                               "\xEF\xBB\xBF"
                               "data: a\n\n",
                               {"a"}},
                    StreamCase{"unfinished event dropped", "data: a\n\ndata: b\n", {"a"}},
                    StreamCase{"utf8", "data: 你好\n\n", {"你好"}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
      std::string name = info.param.name;
      for (auto& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(SseReader, KeepsTypeAndLastId) {
  SseReader reader;
  std::vector<SseEvent> events;
  ASSERT_TRUE(reader.feed("event: delta\nid: 1\ndata: a\n\ndata: b\n\n", events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "delta");
  EXPECT_EQ(events[0].id, "1");
  EXPECT_EQ(events[1].type, "message");
  EXPECT_EQ(events[1].id, "1");
}

TEST(SseReader, InvalidUtf8IsAReadErrorThatSticks) {
  for (std::string bad : {std::string("data: \xFF\n\n"), std::string("data: \xC0\xAF\n\n"),
                          std::string("data: \xED\xA0\x80\n\n"), std::string("data: \xE4\xBD\n\n")}) {
    SseReader reader;
    std::vector<SseEvent> events;
    auto read = reader.feed(bad, events);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), "sse_invalid_utf8");
    EXPECT_FALSE(reader.feed("data: ok\n\n", events));
    EXPECT_TRUE(events.empty());
  }
  // A character split between two pieces is fine.
  SseReader reader;
  std::vector<SseEvent> events;
  ASSERT_TRUE(reader.feed("data: \xE4", events));
  ASSERT_TRUE(reader.feed("\xBD\xA0\n\n", events));
  EXPECT_EQ(data_of(events), std::vector<std::string>{"\xE4\xBD\xA0"});
}

TEST(SseReader, EventsBeforeAFailingLineArriveHoweverTheBytesAreSplit) {
  const std::string endless = "data: " + std::string(kMaxSseEventBytes, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data: a\n\ndata: b\n\ndata: \xFF\n\ndata: c\n\n", "sse_invalid_utf8"},
      {"data: a\n\ndata: b\n\n" + endless, "sse_event_too_large"},
  };
  for (const auto& [stream, code] : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, stream.size()}) {
      EXPECT_EQ(read_all(stream, step), (Outcome{{"a", "b"}, code})) << code << " in pieces of " << step;
    }
  }
}

TEST(SseReader, BoundsThePendingLineAndEvent) {
  const std::size_t max = kMaxSseEventBytes;
  const std::string x(max, 'x');
  // A line of `length` bytes, without its ending.
  auto line = [&](std::string_view field, std::size_t length) {
    return std::string(field) + x.substr(0, length - field.size());
  };
  struct Case {
    const char* name;
    std::string stream;
    Outcome outcome;
  };
  const std::string half(max / 2, 'h');
  const Case cases[] = {
      {"data line at the bound", line("data: ", max) + "\n\n", {{x.substr(0, max - 6)}, ""}},
      {"data line one byte over, never ended", line("data: ", max + 1), {{}, "sse_event_too_large"}},
      {"comment line one byte over", line(":", max + 1) + "\n\n", {{}, "sse_event_too_large"}},
      {"event name one byte over", line("event: ", max + 1) + "\ndata: a\n\n", {{}, "sse_event_too_large"}},
      // Data lines joined with a line feed: half + 1 + (half - 1) bytes, then one more.
      {"event data at the bound",
       "data: " + half + "\ndata: " + half.substr(1) + "\n\n",
       {{half + "\n" + half.substr(1)}, ""}},
      {"event data one byte over", "data: " + half + "\ndata: " + half + "\n\n", {{}, "sse_event_too_large"}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, c.stream.size()}) {
      EXPECT_EQ(read_all(c.stream, step), c.outcome) << c.name << " in pieces of " << step;
    }
  }
  // The failure sticks.
  SseReader reader;
  std::vector<SseEvent> events;
  ASSERT_FALSE(reader.feed(line("data: ", max + 1), events));
  auto again = reader.feed("\n\ndata: a\n\n", events);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "sse_event_too_large");
  EXPECT_TRUE(events.empty());
}

TEST(SseReader, ReportsAnUnfinishedEvent) {
  SseReader reader;
  std::vector<SseEvent> events;
  ASSERT_TRUE(reader.feed("data: a\n\n", events));
  EXPECT_FALSE(reader.has_partial_event());
  ASSERT_TRUE(reader.feed("data: b", events));
  EXPECT_TRUE(reader.has_partial_event());
}

}  // namespace
}  // namespace tavolet::core
