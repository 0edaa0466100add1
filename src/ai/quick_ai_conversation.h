// The bodies of the quick AI page's conversation commands after the window check: the conversation view,
// new / select / rename / delete, removing the attachment, and the history search.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "ai/quick_ai_state.h"

namespace tavolet::ai {

inline constexpr std::size_t kMaxTitleCharacters = 60;
inline constexpr std::size_t kMaxSearchCharacters = 200;
inline constexpr std::size_t kMaxSearchResults = 200;

// {"turns": [{"prompt", "answer", "imagePreview"}], "attachedImage", "contextTrimmed", "captureSendId",
// "attachedText"}
core::Result<nlohmann::ordered_json> get_quick_ai_conversation_view(QuickAiState& state);
core::Status clear_quick_ai_conversation(QuickAiState& state);
core::Result<QuickAiHistory> select_quick_ai_conversation(QuickAiState& state, std::int64_t id);
core::Result<QuickAiHistory> rename_quick_ai_conversation(QuickAiState& state, std::int64_t id,
                                                          std::string_view title);
core::Result<QuickAiHistory> delete_quick_ai_conversation(QuickAiState& state, std::int64_t id);
core::Status remove_quick_ai_attachment(QuickAiState& state);

struct QuickAiSearchResult {
  std::vector<QuickAiConversationSummary> sessions;
  bool truncated = false;
};
// Conversations whose title, prompts or answers contain the trimmed query (ASCII case ignored), newest
// first, at most 200. Blocking.
core::Result<QuickAiSearchResult> search_quick_ai_conversations(QuickAiState& state, std::string_view query);
// {"sessions", "truncated"}
nlohmann::ordered_json quick_ai_search_json(const QuickAiSearchResult& result);

}  // namespace tavolet::ai
