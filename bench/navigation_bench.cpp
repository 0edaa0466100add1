// The catalogue's entry check over pasted AI text (links, citation and footnote marks, source lines, tags)
// beside the bare URL parse of the same addresses, in the same run: what the cleanup and the address rule
// add on top of parsing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/url.h"
#include "navigation/entry_rules.h"

namespace {

using tavolet::navigation::NavigationDraft;

constexpr int kDrafts = 10000;

const std::vector<NavigationDraft>& drafts() {
  static const std::vector<NavigationDraft> all = [] {
    std::vector<NavigationDraft> out;
    out.reserve(kDrafts);
    for (int i = 0; i < kDrafts; ++i) {
      const auto n = std::to_string(i);
      out.push_back(NavigationDraft{
          "**[工具 " + n + "](https://tool" + n + ".example.com/)** `AI` 助手[" + std::to_string(i % 9) + "]",
          (i % 3 == 0 ? "WWW.Tool" : "tool") + n + ".Example.com/path/" + n + "/?ref=chat#top ",
          "来源：某 AI 回答\n这是一个<b>写作</b>与翻译工具【" + std::to_string(i % 7) +
              "】，支持长文本 (citation: " + std::to_string(i % 5) + ")^2\n适合办公 ， 学习；",
          i % 2 == 0 ? "AI 编程/其他" : "办公 软件"});
    }
    return out;
  }();
  return all;
}

void BM_ValidateNavigationDraft(benchmark::State& state) {
  const auto& all = drafts();
  // Every draft passes, so the figure is the whole check and never an early refusal.
  for (const auto& draft : all)
    if (!tavolet::navigation::validate_navigation_draft(draft)) {
      state.SkipWithError("a draft was refused");
      return;
    }
  for (auto _ : state) {
    for (const auto& draft : all) {
      auto result = tavolet::navigation::validate_navigation_draft(draft);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDrafts);
}
BENCHMARK(BM_ValidateNavigationDraft)->Unit(benchmark::kMillisecond);

// The reference: only the URL Standard parse of the same addresses (with the prefix the rule adds).
void BM_UrlParseOfTheSameAddresses(benchmark::State& state) {
  std::vector<std::string> addresses;
  for (const auto& draft : drafts()) addresses.push_back("https://" + draft.url);
  for (auto _ : state) {
    for (const auto& address : addresses) {
      auto result = tavolet::core::Url::parse(address);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDrafts);
}
BENCHMARK(BM_UrlParseOfTheSameAddresses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
