/*
 * Checks the user's list of hotwords: how a word is normalised, which words count as duplicates,
 * the limit of 100, and which words are passed on as hints. The rule for one word and the choice
 * of prompt words are plain functions tested without a store; the rest goes through the commands
 * of a VoiceDesk. Rows get ids from 1 in the order they are saved, and later steps rely on those
 * ids. The last test changes settings and provider profiles step by step, so its order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voice/hotword_store.h"
#include "voice/voice_fixture.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
using testing::VoiceDesk;

// Builds words with an exact number of characters. With a 3-byte character such as "字" the
// character and byte counts differ, which shows which of the two a limit uses.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Saves through the command. Without an id the argument is left out altogether and a row is
// inserted; with one, that row is updated.
shell::Answer save(VoiceDesk& desk, const std::string& word, json id = nullptr, bool enabled = true) {
  json args = {{"word", word}, {"enabled", enabled}};
  if (!id.is_null()) args["id"] = id;
  return desk.invoke("save_voice_hotword", args);
}

TEST(HotwordRule, NormalisesWhiteSpaceAndRefusesControlsEmptyAndTooLong) {
  // Outer white space goes and inner runs become one plain space, including the ideographic space
  // (U+3000) and the no-break space (U+00A0). The 32 characters of the last word take 96 bytes, so
  // the limit counts characters.
  const std::pair<std::string, std::string> accepted[] = {
      {"  Tavolet   Pet  ", "Tavolet Pet"},
      {"\u3000语音\u00a0输入\u3000", "语音 输入"},
      {repeat("字", 32), repeat("字", 32)},
  };
  for (const auto& [raw, normalised] : accepted) {
    SCOPED_TRACE(raw);
    auto word = normalize_hotword(raw);
    ASSERT_TRUE(word) << word.error().text();
    EXPECT_EQ(*word, normalised);
  }
  // Control characters are refused, not treated as white space: a tab inside, a trailing line feed
  // and U+0085 all fail, although trimming or folding could have removed them. Text that is empty
  // after trimming fails too.
  for (const std::string& raw :
       {repeat("字", 33), std::string("tab\tinside"), std::string("line\n"), std::string(520, ' '),
        std::string("   "), std::string(""), std::string("c1\u0085control")}) {
    SCOPED_TRACE(raw);
    auto word = normalize_hotword(raw);
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().text(), "voice_hotword_invalid");
  }
}

TEST(Hotwords, DuplicatesAreCaseBlindOnInsertAndOnUpdateOfAnotherRow) {
  VoiceDesk desk;
  // Stored as "Tavolet Pet" with id 1; the later duplicates are compared with this normalised
  // form.
  auto first = save(desk, "  Tavolet   Pet ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1);
  auto again = save(desk, "tavolet pet");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "voice_hotword_duplicate");
  // Case folding must go beyond ASCII. The capital Σ has two small forms, σ and the final ς, and
  // both have to match it for the second spelling to be found a duplicate.
  ASSERT_TRUE(save(desk, "ΣΊΣΥΦΟΣ"));
  auto greek = save(desk, "σίσυφος");
  ASSERT_FALSE(greek);
  EXPECT_EQ(greek.error(), "voice_hotword_duplicate");
  EXPECT_TRUE(save(desk, "ｔａｖｏｌｅｔ ｐｅｔ")) << "full-width forms stay different";

  // Id 2 is the Greek word, so this would rename it onto row 1 and leave two equal words.
  auto onto_other = save(desk, "TAVOLET PET", 2);
  ASSERT_FALSE(onto_other);
  EXPECT_EQ(onto_other.error(), "voice_hotword_duplicate");
  // A row is not a duplicate of itself, so its spelling and its enabled flag can be changed in
  // place.
  auto same_row = save(desk, "TAVOLET PET", 1, false);
  ASSERT_TRUE(same_row) << same_row.error();
  EXPECT_EQ(*same_row, 1);
  // The word is not taken, so the id alone causes the error. Zero, negative and unknown ids share
  // one code.
  for (json id : {json(0), json(-3), json(99)}) {
    auto missing = save(desk, "Elsewhere", id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "voice_hotword_not_found");
  }
}

TEST(Hotwords, TheLimitOf100HoldsOnInsertButNotOnUpdateAndAnImportSkipsEverything) {
  VoiceDesk desk;
  std::vector<std::string> words;
  for (int i = 0; i < 100; ++i) words.push_back("word" + std::to_string(i));
  auto imported = desk.invoke("import_voice_hotwords", {{"words", words}, {"enabled", true}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, json({{"imported", 100}, {"skipped", 0}}));

  auto over = save(desk, "one more");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "voice_hotword_limit");
  // An update adds no row, so it must work when the list is full.
  EXPECT_TRUE(save(desk, "renamed", 5));
  // An import into a full list succeeds and reports every word as skipped, whereas saving a single
  // word there is an error.
  auto none = desk.invoke("import_voice_hotwords", {{"words", {"fresh", "newer"}}, {"enabled", true}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json({{"imported", 0}, {"skipped", 2}}));
  EXPECT_EQ(desk.count("voice_hotwords"), 100);
}

TEST(Hotwords, AnImportOf98DistinctValidWordsThenTwoMoreFillsTheLimit) {
  VoiceDesk desk;
  // The batch has exactly 100 entries. "repeated" duplicates the first word and the tab makes the
  // third invalid, so 1 + 97 = 98 are imported and 2 skipped.
  std::vector<std::string> batch{"Repeated", "repeated", "bad\tword"};
  for (int i = 0; i < 97; ++i) batch.push_back("term " + std::to_string(i));
  auto first = desk.invoke("import_voice_hotwords", {{"words", batch}, {"enabled", false}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json({{"imported", 98}, {"skipped", 2}}));
  // 98 + 2 reaches 100, so the first two words go in and the third is skipped: an import fills the
  // space left instead of failing as a whole.
  auto second = desk.invoke("import_voice_hotwords",
                            {{"words", {"last one", "final one", "past the limit"}}, {"enabled", true}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, json({{"imported", 2}, {"skipped", 1}}));

  // The batch is refused for its 101 entries even though they are all the same word, so the size
  // is checked before duplicates are skipped.
  std::vector<std::string> too_many(101, "word");
  auto refused = desk.invoke("import_voice_hotwords", {{"words", too_many}, {"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "voice_hotword_batch_invalid");
  // An entry that is not a string fails while the arguments are read, and the error names the
  // argument.
  auto wrong = desk.invoke("import_voice_hotwords", {{"words", {"ok", 3}}, {"enabled", true}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("invalid args `words`"), std::string::npos);
}

TEST(Hotwords, DeletingNeedsAnExistingPositiveId) {
  VoiceDesk desk;
  ASSERT_TRUE(save(desk, "Tavolet"));
  for (json id : {json(0), json(-1)}) {
    auto answer = desk.invoke("delete_voice_hotword", {{"id", id}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "voice_hotword_not_found");
  }
  EXPECT_TRUE(desk.invoke("delete_voice_hotword", {{"id", 1}}));
  auto twice = desk.invoke("delete_voice_hotword", {{"id", 1}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "voice_hotword_not_found");
  // The table is empty at this point, and SQLite would by default hand out id 1 again. Getting 2
  // means an old id can never come to name a new word.
  ASSERT_TRUE(save(desk, "Tavolet"));
  EXPECT_EQ(desk.peek().execAndGet("SELECT MAX(hotword_id) FROM voice_hotwords").getInt64(), 2)
      << "ids never reused";
}

TEST(PromptWords, FortyWordsOf30BytesGive32AndTheByteBudgetLetsAShorterWordIn) {
  std::vector<std::string> words;
  // 28 letters and two digits make 30 bytes, and the digits keep words with the same letter
  // distinct. 32 words with 31 separators of 2 bytes take 960 + 62 = 1022 bytes, just within the
  // budget of 1024.
  for (int i = 0; i < 40; ++i) words.push_back(std::string(28, 'a' + (i % 26)) + std::to_string(10 + i));
  const auto selected = build_hotword_prompt_words(words);
  ASSERT_EQ(selected.size(), 32u);
  EXPECT_EQ(selected.front(), words.front());
  EXPECT_EQ(selected.back(), words[31]);

  std::vector<std::string> mixed;
  // One letter and 31 characters of 3 bytes make 32 characters, the most a word may have, so these
  // words are valid and use up the budget quickly.
  for (int i = 0; i < 10; ++i) mixed.push_back(std::string(1, 'A' + i) + repeat("字", 31));  // 94 bytes
  mixed.push_back(std::string(200, 'x'));  // invalid: over 32 characters
  mixed.push_back("short");
  mixed.push_back("SHORT");
  const auto picked = build_hotword_prompt_words(mixed);
  // 10 words of 94 bytes with 9 separators make 958 bytes; "short" (5 + 2) still fits, "SHORT" repeats it.
  ASSERT_EQ(picked.size(), 11u);
  EXPECT_EQ(picked.back(), "short");

  std::vector<std::string> budget;
  // The same long words again, but eleven of them, so that the budget and not the validity of a
  // word decides what is left out.
  for (int i = 0; i < 11; ++i) budget.push_back(std::string(1, 'a' + i) + repeat("字", 31));
  budget.push_back("tail");
  const auto fitted = build_hotword_prompt_words(budget);
  // 10 words take 940 + 18 = 958 bytes, the 11th (94 + 2) would pass 1024, "tail" (4 + 2) does not.
  ASSERT_EQ(fitted.size(), 11u);
  // The tenth long word is still in and "tail" follows it directly: a word that does not fit is
  // passed over, and the selection goes on with the next.
  EXPECT_EQ(fitted[9], budget[9]);
  EXPECT_EQ(fitted.back(), "tail");
}

TEST(Hotwords, TheListShowsTheSupportOfTheProfileTheEngineWouldUse) {
  VoiceDesk desk;
  ASSERT_TRUE(save(desk, "Tavolet"));
  ASSERT_TRUE(save(desk, "tavolet pet", nullptr, false));
  ASSERT_TRUE(save(desk, "PocketSphinx"));
  // Only the engine mode varies between calls; the other fields are sent each time with the same
  // values.
  auto settings = [&](const char* engine) {
    return desk.invoke("save_voice_settings", {{"settings",
                                                {{"engineMode", engine},
                                                 {"outputMode", "direct"},
                                                 {"polishingMode", "organize"},
                                                 {"contextEnabled", false},
                                                 {"selectedTextEditingEnabled", false},
                                                 {"keepSuccessAudio", false},
                                                 {"retentionDays", 7},
                                                 {"retentionMaxBytes", 1000}}}});
  };
  // Uses EXPECT because the lambda returns a value; a failed command yields a null JSON value.
  auto list = [&] {
    auto answer = desk.invoke("list_voice_hotwords");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json();
  };
  json listed = list();
  EXPECT_EQ(listed["items"],
            json::parse(
                R"([{"id":1,"word":"Tavolet","enabled":true},{"id":2,"word":"tavolet pet","enabled":false},)"
                R"({"id":3,"word":"PocketSphinx","enabled":true}])"));
  EXPECT_EQ(listed["support"], "unsupported") << "the local engine takes no hint";
  // enabledCount describes the list and hintCount what the engine would get. Two of the three
  // words are enabled, but without support none is sent.
  EXPECT_EQ(listed["enabledCount"], 2);
  EXPECT_EQ(listed["hintCount"], 0);

  ASSERT_TRUE(settings("account"));
  EXPECT_EQ(list()["support"], "account_unsupported");

  ASSERT_TRUE(settings("cloud"));
  // This profile has an empty credential. That does not matter for a self-hosted server, as the
  // "conditional" answer below shows, but cloud mode does not use the profile at all.
  ASSERT_TRUE(desk.invoke("save_voice_provider_profile", {{"providerId", "self_hosted"},
                                                          {"endpoint", "http://localhost:9000/v1"},
                                                          {"model", "whisper"},
                                                          {"credential", ""}}));
  EXPECT_EQ(list()["support"], "not_configured") << "cloud with only a self-hosted profile";
  ASSERT_TRUE(settings("self_hosted"));
  EXPECT_EQ(list()["support"], "conditional");
  EXPECT_EQ(list()["hintCount"], 2);

  ASSERT_TRUE(settings("cloud"));
  // The second profile saved, so it gets id 2, which the update below relies on.
  ASSERT_TRUE(desk.invoke("save_voice_provider_profile", {{"providerId", "groq"},
                                                          {"endpoint", "https://api.groq.com/openai/v1"},
                                                          {"model", "whisper-large-v3"},
                                                          {"credential", ""}}));
  EXPECT_EQ(list()["support"], "not_configured") << "no credential";
  // The profileId makes this an update of the same profile. Only the credential changes, so it
  // alone turns "not_configured" into "supported".
  ASSERT_TRUE(desk.invoke("save_voice_provider_profile", {{"profileId", 2},
                                                          {"providerId", "groq"},
                                                          {"endpoint", "https://api.groq.com/openai/v1"},
                                                          {"model", "whisper-large-v3"},
                                                          {"credential", "gsk-credential"}}));
  listed = list();
  EXPECT_EQ(listed["support"], "supported");
  EXPECT_EQ(listed["hintCount"], 2);
}

}  // namespace
}  // namespace tavolet::voice
