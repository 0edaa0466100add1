// Which answering service takes a picture with the question, as one table for the body builder and for the
// capture's hand-over to quick AI: the two must never disagree, or a picture is staged only to be refused.
#pragma once

#include <string_view>

#include "ai/ai_provider.h"

namespace tavolet::test_support {

struct ImageRuleCase {
  ai::AiBackendKind kind;
  std::string_view provider_id;  // as saved in the settings; empty for the makers' service
  std::string_view model;
  bool taken;
};

inline constexpr ImageRuleCase kImageRuleCases[] = {
    {ai::AiBackendKind::openai, "openai", "gpt-5-mini", true},
    {ai::AiBackendKind::openai, "openai", "gpt-5", false},
    {ai::AiBackendKind::openai, "openai", "GPT-5-mini", false},
    {ai::AiBackendKind::deepseek, "deepseek", "deepseek-flash", true},
    {ai::AiBackendKind::deepseek, "deepseek", "deepseek-chat", false},
    {ai::AiBackendKind::custom, "custom", "gpt-5-mini", false},
    {ai::AiBackendKind::custom, "custom", "local-model", false},
    {ai::AiBackendKind::account, "", "vision", true},
    {ai::AiBackendKind::account, "", "account", false},
};

}  // namespace tavolet::test_support
