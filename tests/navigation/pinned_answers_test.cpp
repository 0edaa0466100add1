// The answers the tools page's tests serve from their fake bridge (answers/) have the shape the commands
// give: the same keys in the same order with values of the same kinds, so that a key renamed on either
// side fails a test.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "navigation/desktop_discovery.h"
#include "navigation/manual_orders.h"

namespace tavolet::navigation {
namespace {

using nlohmann::ordered_json;

ordered_json pinned(const std::string& name) {
  std::ifstream in(std::string(TAVOLET_NAVIGATION_ANSWERS) + "/" + name);
  return ordered_json::parse(in);
}

// Same keys in order and same kinds of value, through arrays and objects.
void expect_same_shape(const ordered_json& given, const ordered_json& expected, const std::string& where) {
  ASSERT_EQ(given.type_name(), std::string(expected.type_name())) << where;
  if (given.is_object()) {
    std::vector<std::string> keys, expected_keys;
    for (const auto& [key, value] : given.items()) keys.push_back(key);
    for (const auto& [key, value] : expected.items()) expected_keys.push_back(key);
    ASSERT_EQ(keys, expected_keys) << where;
    for (const auto& key : keys) expect_same_shape(given[key], expected[key], where + "." + key);
  } else if (given.is_array() && !given.empty() && !expected.empty()) {
    for (std::size_t i = 0; i < expected.size(); ++i)
      expect_same_shape(given[i < given.size() ? i : 0], expected[i], where + "[" + std::to_string(i) + "]");
  }
}

TEST(PinnedAnswers, HaveTheShapeOfTheCommandsAnswers) {
  expect_same_shape(desktop_candidates_json({{"1", "Mousepad", false}, {"2", "XTerm", true}}),
                    pinned("list_desktop_app_candidates.json"), "candidates");
  expect_same_shape(manual_order_json({ManualOrderKind::web, "写作", {"c", "a"}, 4}),
                    pinned("save_navigation_order.json"), "order");
  const auto order =
      manual_order_from_json(nlohmann::json::parse(pinned("save_navigation_order.json").dump()));
  ASSERT_TRUE(order) << order.error().text();
  EXPECT_EQ(manual_order_json(*order), pinned("save_navigation_order.json"));
}

}  // namespace
}  // namespace tavolet::navigation
