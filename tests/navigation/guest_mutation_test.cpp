/*
 * Checks the changes a guest makes to its own local catalogue: import, initialize, update and
 * delete, each sent as an operation id, a kind and a JSON body. The fixture applies them under the
 * store's lock and then reads the database file to see what was kept. Two ideas run through the
 * tests: an operation id brings back its first answer when repeated, and a refused operation
 * leaves the tables as they were. A change to an initialised catalogue must name the current
 * revision, so the numbers in each body follow from the calls before it.
 */
#include "navigation/guest_mutations.h"

#include <nlohmann/json.hpp>

#include "catalogue_fixture.h"
#include "core/log.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

// Each new operation in a test takes its own id, because an id that has succeeded can only be
// repeated with the same body.
const char* const kIds[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "5f741204-602a-5d03-8b10-bb4bf2cc9d4f",
                            "43b5e5a9-cd28-57f7-82ce-fa1f0e67ecad", "1a6659b2-4294-5543-9f5d-ef4d312ed124",
                            "4e3db558-61d5-5db3-900b-059166985e0b"};

// Builds a draft in object form. Its note is empty, and the category defaults to one shared name
// so that tests about other things create a single category.
json entry(const std::string& name, const std::string& url, const std::string& cat = "写作") {
  return json{{"name", name}, {"url", url}, {"note", ""}, {"cat", cat}};
}

class GuestMutation : public testing::CatalogueTest {
 protected:
  core::Result<json> apply(const char* id, const char* kind, const json& body) {
    // The lock is held until the mutation returns and is then released, so the direct reads
    // between calls do not run inside it.
    auto guard = navigation_->store.lock();
    EXPECT_TRUE(guard);
    return apply_guest_navigation_mutation(***guard, id, kind, body);
  }
  // Gives "revision|initialized", so "0|0" is a catalogue that has not been started and "1|1" is
  // one after its first change.
  std::string revision() { return one("SELECT revision,initialized FROM navigation_state WHERE namespace='guest'"); }
  std::vector<std::string> entries() {
    return rows("SELECT name,url,cat,position FROM navigation_entries WHERE namespace='guest' ORDER BY position");
  }
  // Includes the operations table, so comparing two dumps also shows whether a refused call stored
  // a receipt for its id.
  std::string everything() {
    std::string out;
    for (const char* table : {"navigation_entries", "navigation_categories", "navigation_state",
                              "navigation_operations", "navigation_preferences"})
      for (const auto& row : rows(std::string("SELECT * FROM ") + table)) out += row + "\n";
    return out;
  }
};

TEST_F(GuestMutation, ARepeatAnswersTheSameAndStepsTheRevisionOnce) {
  ASSERT_EQ(revision(), "0|0");
  const json body{{"expectedRevision", 0}, {"entries", json::array({entry("文档", "https://docs.example.com")})}};
  // Started before both calls, so the count of one log line below proves that the repeat wrote
  // none.
  core::log::LogCapture logs;
  auto first = apply(kIds[0], "import", body);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, json::parse(R"({"imported":1,"reasons":[],"revision":1,"skipped":0})"));
  // The body still expects revision 0 although the catalogue is now at 1. It succeeds because the
  // stored answer is found before the revision is compared.
  auto again = apply(kIds[0], "import", body);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(revision(), "1|1");
  int lines = 0;
  for (const auto& record : logs.records())
    if (record.message == "target:navigation;action:local_mutation;status:success;kind:import;count:1") ++lines;
  EXPECT_EQ(lines, 1);
  // The same id with another body changes nothing.
  const auto before = everything();
  // Only the name differs, which is enough for the id to count as reused for something else.
  auto other = body;
  other["entries"][0]["name"] = "别名";
  EXPECT_EQ(apply(kIds[0], "import", other).error().text(), "navigation_operation_reused");
  EXPECT_EQ(everything(), before);
}

TEST_F(GuestMutation, DuplicatesAgainstTheListAndWithinACall) {
  ASSERT_TRUE(apply(kIds[0], "import",
                    {{"expectedRevision", 0}, {"entries", json::array({entry("Docs", "https://docs.example.com")})}}));
  // Entry 1 differs from the stored address by a trailing slash, and entry 3 from entry 0 of this
  // same call by the case of its host. Both match once the addresses are normalised, so two
  // entries are imported and two skipped.
  auto result = apply(kIds[1], "import",
                      {{"expectedRevision", 1},
                       {"entries", json::array({entry("一", "https://one.example.com"),
                                                entry("文档副本", "https://docs.example.com/"),
                                                entry("三", "https://three.example.com", "编程"),
                                                entry("一的副本", "https://ONE.example.com")})}});
  ASSERT_TRUE(result) << result.error().text();
  // index is the zero-based place in the request, and existingName is the name of the entry that
  // got there first, whether stored earlier or in this call. A duplicate is reported in a
  // successful answer, not as an error.
  EXPECT_EQ(*result, json::parse(R"({"imported":2,"revision":2,"skipped":2,"reasons":[
      {"code":"navigation_own_duplicate","existingName":"Docs","index":1},
      {"code":"navigation_own_duplicate","existingName":"一","index":3}]})"));
  // New positions go on from the last stored one, and skipped entries leave no gap.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Docs|https://docs.example.com|写作|0",
                                                 "一|https://one.example.com|写作|1",
                                                 "三|https://three.example.com|编程|2"}));
  // A category is added when an entry first uses it, in that order.
  EXPECT_EQ(rows("SELECT name,position FROM navigation_categories WHERE namespace='guest' ORDER BY position"),
            (std::vector<std::string>{"写作|0", "编程|1"}));
  // Nothing new into an initialised catalogue keeps the revision.
  auto nothing = apply(kIds[2], "import", {{"expectedRevision", 2}, {"entries", json::array()}});
  EXPECT_EQ((*nothing)["revision"], 2);
}

TEST_F(GuestMutation, RevisionChecksAndLimits) {
  // Initialising gives revision 1, and the three imports, expecting 1, 2 and 3, bring it to 4.
  // They use ids 0 to 3, which leaves id 4 for the cases below.
  ASSERT_TRUE(apply(kIds[0], "initialize", {{"entries", json::array()}}));  // revision 1
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(apply(kIds[1 + i], "import",
                      {{"expectedRevision", 1 + i},
                       {"entries", json::array({entry("站" + std::to_string(i),
                                                      "https://s" + std::to_string(i) + ".example.com")})}}));
  ASSERT_EQ(revision(), "4|1");
  // The conflict names the current revision, so a caller can rebase without another read.
  const std::string conflict = R"({"code":"navigation_revision_conflict","details":{"revision":4}})";
  struct Case {
    const char* name;
    const char* kind;
    json body;
    std::string code;
  };
  json too_many = json::array();
  for (int i = 0; i < 501; ++i) too_many.push_back(entry("n", "https://m" + std::to_string(i) + ".example.com"));
  // Cut down to 200 entries, of which only the last, at index 199, has a refused address. The 199
  // good ones before it must not be kept.
  json bad_200th = too_many;
  bad_200th.erase(bad_200th.begin() + 200, bad_200th.end());
  bad_200th[199]["url"] = "ftp://bad.example.com";
  // The rows also fix the order of the checks: an unknown kind with a wrong revision reports the
  // conflict, and only with the right revision is the kind refused. The number 4.0 does not pass
  // for the integer 4, and a missing revision is a conflict too.
  const std::vector<Case> cases{
      {"4.0 at revision 4", "import", json::parse(R"({"expectedRevision":4.0})"), conflict},
      {"3 at revision 4", "update", {{"expectedRevision", 3}}, conflict},
      {"missing", "delete", json::object(), conflict},
      {"an unknown kind with a wrong revision", "rename", {{"expectedRevision", 1}}, conflict},
      {"an unknown kind", "rename", {{"expectedRevision", 4}}, "navigation_invalid_request"},
      {"501 entries", "import", {{"expectedRevision", 4}, {"entries", too_many}}, "navigation_payload_too_large"},
      {"an invalid 200th entry", "import", {{"expectedRevision", 4}, {"entries", bad_200th}}, "navigation_invalid_url"},
      {"entries not an array", "import", {{"expectedRevision", 4}, {"entries", "x"}}, "navigation_invalid_entry"},
      {"update without an id", "update", {{"expectedRevision", 4}}, "navigation_invalid_id"},
      {"update of no entry", "update",
       {{"expectedRevision", 4}, {"entryId", "nope"}, {"draft", entry("x", "https://x.example.com")}},
       "navigation_not_found"},
      {"delete of no entry", "delete", {{"expectedRevision", 4}, {"entryId", "nope"}}, "navigation_not_found"},
      {"an operation id that is no UUID", "import", {{"expectedRevision", 4}}, "navigation_invalid_operation"},
  };
  const auto before = everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases but the malformed one share id 4. A refused call must not use its id up, or
    // the next case would report a reused operation.
    const char* id = std::string(c.name).starts_with("an operation id") ? "op-1" : kIds[4];
    auto result = apply(id, c.kind, c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.code);
    EXPECT_EQ(everything(), before);
  }
  // One entry fewer gives 500, the largest import accepted. It goes through under the id that
  // every refusal above has used.
  too_many.erase(too_many.end() - 1);
  auto five_hundred = apply(kIds[4], "import", {{"expectedRevision", 4}, {"entries", too_many}});
  ASSERT_TRUE(five_hundred) << five_hundred.error().text();
  EXPECT_EQ((*five_hundred)["imported"], 500);
}

TEST_F(GuestMutation, InitializeOnceWithCanonicalCategories) {
  // An empty name canonicalises to "未分类": refused, nothing written.
  const auto before = everything();
  // The valid name in front of the empty one must not be written either.
  EXPECT_EQ(apply(kIds[0], "initialize", {{"categories", json::array({"写作", ""})}}).error().text(),
            "navigation_invalid_entry");
  EXPECT_EQ(everything(), before);
  // The categories keep the order given, not the order of use. The entry's category is already
  // among them, so it adds none.
  auto first = apply(kIds[1], "initialize",
                     {{"categories", json::array({"编程", "写作"})},
                      {"entries", json::array({entry("文档", "https://docs.example.com")})}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(rows("SELECT name,position FROM navigation_categories WHERE namespace='guest' ORDER BY position"),
            (std::vector<std::string>{"编程|0", "写作|1"}));
  // Already initialised: nothing happens, whatever the revision says.
  auto second = apply(kIds[2], "initialize",
                      {{"expectedRevision", 99}, {"entries", json::array({entry("新", "https://new.example.com")})}});
  // An answer of success with nothing imported: the wrong revision 99 raises no conflict, and the
  // new entry is not stored.
  EXPECT_EQ(*second, json::parse(R"({"imported":0,"reasons":[],"revision":1,"skipped":0})"));
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(GuestMutation, EditAndDelete) {
  ASSERT_TRUE(apply(kIds[0], "import",
                    {{"expectedRevision", 0},
                     {"entries", json::array({entry("Docs", "https://docs.example.com"),
                                              entry("Mail", "https://mail.example.com")})}}));
  // The entry ids are made by the code under test, so they are read back in position order: 0 is
  // Docs and 1 is Mail.
  const auto ids = rows("SELECT id FROM navigation_entries WHERE namespace='guest' ORDER BY position");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].size(), 36u);
  // Keeping its own address is allowed; taking another's is refused with that entry's name.
  auto kept = apply(kIds[1], "update",
                    {{"expectedRevision", 1}, {"entryId", ids[0]}, {"draft", entry("Docs 2", "https://docs.example.com", "新类")}});
  ASSERT_TRUE(kept) << kept.error().text();
  // The entry's own row also carries a revision, here the 2 that this update produced.
  EXPECT_EQ(one("SELECT name,revision FROM navigation_entries WHERE id='" + ids[0] + "'"), "Docs 2|2");
  EXPECT_EQ(apply(kIds[2], "update",
                  {{"expectedRevision", 2}, {"entryId", ids[0]}, {"draft", entry("x", "https://mail.example.com")}})
                .error()
                .text(),
            R"({"code":"navigation_own_duplicate","details":{"existingName":"Mail"}})");
  auto db = file();
  // Written directly, as if the guest had starred Mail, to show that deleting an entry takes its
  // preference row with it.
  db.exec("INSERT INTO navigation_preferences(namespace,tool_id,favorite) VALUES('guest','" + ids[1] + "',1)");
  const std::string preferences = "SELECT COUNT(*) FROM navigation_preferences WHERE tool_id='" + ids[1] + "'";
  ASSERT_EQ(one(preferences), "1");
  // Still expects 2, because the refused update above did not raise the revision.
  ASSERT_TRUE(apply(kIds[3], "delete", {{"expectedRevision", 2}, {"entryId", ids[1]}}));
  EXPECT_EQ(one(preferences), "0");
  // Revision 3 is current here, so the refusal is about the missing entry and not a conflict.
  EXPECT_EQ(apply(kIds[4], "delete", {{"expectedRevision", 3}, {"entryId", ids[1]}}).error().text(),
            "navigation_not_found");
  EXPECT_EQ(revision(), "3|1");
}

TEST_F(GuestMutation, AFailingTriggerLeavesNothingChanged) {
  // Makes the database itself refuse the second entry, after the first has been inserted. Only a
  // rollback of the whole import can then give the same dump as before.
  file().exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON navigation_entries WHEN NEW.name='爆' "
      "BEGIN SELECT RAISE(ABORT,'refused'); END");
  const auto before = everything();
  auto result = apply(kIds[0], "import",
                      {{"expectedRevision", 0},
                       {"entries", json::array({entry("好", "https://ok.example.com"),
                                                entry("爆", "https://boom.example.com")})}});
  ASSERT_FALSE(result);
  // The caller sees a general storage code, not the text raised by the trigger.
  EXPECT_EQ(result.error().text(), "navigation_storage_failed");
  EXPECT_EQ(everything(), before);
}

TEST(GuestCategories, ExactBytes) {
  // Names are compared as they are, without folding case, so "AI" and "ai" are two categories.
  EXPECT_TRUE(contains_navigation_category({"写作", "AI"}, "AI"));
  EXPECT_FALSE(contains_navigation_category({"写作", "AI"}, "ai"));
}

}  // namespace
}  // namespace tavolet::navigation
