#include "core/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolet::core {
namespace {

std::vector<std::string> data_of(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.data);
  return out;
}

// Feeds the stream in pieces of `step` bytes and collects every event's data.
std::vector<std::string> read_in_pieces(std::string_view stream, std::size_t step) {
  SseReader reader;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < stream.size(); i += step) {
    auto events = reader.feed(stream.substr(i, step));
    EXPECT_TRUE(events);
    if (!events) return out;
    for (auto& d : data_of(*events)) out.push_back(d);
  }
  return out;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<std::string> data;
};

class SseStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(SseStreams, GivesTheSameEventsHoweverTheBytesAreSplit) {
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}})
    EXPECT_EQ(read_in_pieces(GetParam().stream, step), GetParam().data) << "pieces of " << step;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseStreams,
    testing::Values(StreamCase{"lf", "data: a\n\ndata: b\n\n", {"a", "b"}},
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
    [](const testing::TestParamInfo<StreamCase>& info) {
      std::string name = info.param.name;
      for (auto& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(SseReader, KeepsTypeAndLastId) {
  SseReader reader;
  auto events = reader.feed("event: delta\nid: 1\ndata: a\n\ndata: b\n\n");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].type, "delta");
  EXPECT_EQ((*events)[0].id, "1");
  EXPECT_EQ((*events)[1].type, "message");
  EXPECT_EQ((*events)[1].id, "1");
}

TEST(SseReader, InvalidUtf8IsAReadErrorThatSticks) {
  for (std::string bad : {std::string("data: \xFF\n\n"), std::string("data: \xC0\xAF\n\n"),
                          std::string("data: \xED\xA0\x80\n\n"), std::string("data: \xE4\xBD\n\n")}) {
    SseReader reader;
    auto events = reader.feed(bad);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().code(), "sse_invalid_utf8");
    EXPECT_FALSE(reader.feed("data: ok\n\n"));
  }
  // A character split between two pieces is fine.
  SseReader reader;
  ASSERT_TRUE(reader.feed("data: \xE4"));
  auto events = reader.feed("\xBD\xA0\n\n");
  ASSERT_TRUE(events);
  EXPECT_EQ(data_of(*events), std::vector<std::string>{"\xE4\xBD\xA0"});
}

TEST(SseReader, ReportsAnUnfinishedEvent) {
  SseReader reader;
  ASSERT_TRUE(reader.feed("data: a\n\n"));
  EXPECT_FALSE(reader.has_partial_event());
  ASSERT_TRUE(reader.feed("data: b"));
  EXPECT_TRUE(reader.has_partial_event());
}

}  // namespace
}  // namespace tavolet::core
