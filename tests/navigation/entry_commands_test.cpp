/*
 * Runs the navigation entry commands against a fake service, a local database and a sink that
 * records events. For a guest a change is applied to the local store; for a signed-in account it
 * goes to the service and the local copy follows. Entry changes carry the revision they are based
 * on, and an operation id lets one be repeated and answered from its receipt. The tests count
 * library events and service requests to see which calls were announced and which never left the
 * machine.
 */
#include "navigation/entry_commands.h"

#include <nlohmann/json.hpp>

#include "catalogue_fixture.h"
#include "navigation/guest_mutations.h"
#include "navigation/local.h"
#include "shell/recording_event_sink.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;
using test_support::FakeNavigationCatalogue;

// Operation ids, fixed so that a test can repeat one: the same id with the same change is a
// replay, and with another body it can be refused as reused.
const char* const kOps[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                            "16fd2706-8baf-433b-82eb-8c7fada847da", "886313e1-3b8a-5372-9b90-0c9aee199e5d"};

using testing::code_of;

class EntryCommands : public testing::CatalogueTest {
 protected:
  EntryContext context() { return EntryContext{*navigation_, *account_, events_, "launcher"}; }
  // Read at each call and not kept, so a test that signs in midway passes the generation then in
  // force.
  std::uint64_t generation() { return account_->generation(); }
  // A guest catalogue with the categories A and B and one entry in A; answers the entry's id.
  std::string guest_with_entry() {
    // Works on the store directly and not through a command, so it announces nothing and event
    // counts start at zero. The guard is released on return, before the test runs a command. The
    // new catalogue is at revision 1, which tests pass with their first change.
    auto guard = navigation_->store.lock();
    auto done = apply_guest_navigation_mutation(
        ***guard, "2c1b8f43-7c7c-4a52-9d2e-2f4c3f6f4d11", "initialize",
        {{"categories", json::array({"A", "B"})},
         {"entries", json::array({{{"name", "文档"}, {"url", "https://docs.example.com"}, {"note", ""}, {"cat", "A"}}})}});
    EXPECT_TRUE(done) << done.error().text();
    auto snapshot = load_navigation_snapshot(***guard, kGuestNamespace);
    return snapshot->page.records.front().entry.id;
  }
  std::size_t library_events() {
    std::size_t n = 0;
    for (const auto& record : events_.records()) n += record.event == kLibraryChangedEvent;
    return n;
  }
  shell::RecordingEventSink events_;
};

TEST_F(EntryCommands, AGuestChangesItsCatalogueLocallyAndEachSuccessIsAnnounced) {
  const auto id = guest_with_entry();
  const NavigationDraft draft{"新文档", "https://docs.example.com/new", "说明", "B"};
  auto updated = update_navigation_entry(context(), id, draft, kOps[0], 1, generation());
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ((*updated)["revision"], 2);
  EXPECT_EQ(one("SELECT name,url FROM navigation_entries WHERE namespace='guest'"),
            "新文档|https://docs.example.com/new");
  // The same change again is answered from its receipt, and announced again.
  auto replay = update_navigation_entry(context(), id, draft, kOps[0], 1, generation());
  // Revision 1 is stale by now, as the update moved it to 2, but the receipt for kOps[0] answers
  // all the same, and the update is not applied twice.
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *updated);
  EXPECT_EQ(library_events(), 2u);
  EXPECT_EQ(events_.records().back().payload, json::parse(R"({"namespace":"guest","generation":)" +
                                                          std::to_string(generation()) +
                                                          R"(,"signedIn":false,"userId":null})"));
  auto removed = delete_navigation_entry(context(), id, kOps[1], 2, generation());
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_entries WHERE namespace='guest'"), "0");
  EXPECT_EQ(library_events(), 3u);
  EXPECT_EQ(service().requests().size(), 0u);
}

TEST_F(EntryCommands, FailuresQueriesAndTheAcknowledgementAnnounceNothing) {
  const auto id = guest_with_entry();
  model().set_market(FakeNavigationCatalogue::numbered(0, "market"));
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string code;
  };
  // The four refused calls share kOps[2], yet none answers navigation_operation_reused. An empty
  // code stands for success, so the last three rows succeed and still announce nothing.
  const std::vector<Case> cases{
      {"stale revision", [&] { return code_of(delete_navigation_entry(context(), id, kOps[2], 0, generation())); },
       R"({"code":"navigation_revision_conflict","details":{"revision":1}})"},
      {"stale generation", [&] { return code_of(delete_navigation_entry(context(), id, kOps[2], 1, generation() + 1)); },
       "navigation_identity_changed"},
      {"other window", [&] { return code_of(initialize_navigation({*navigation_, *account_, events_, "pet"}, kOps[2], generation())); },
       "navigation_window_denied"},
      {"market add before any market", [&] { return code_of(add_market_navigation(context(), "m1", kOps[2], 1, generation())); },
       "navigation_not_found"},
      {"initialised guest", [&] { return code_of(initialize_navigation(context(), kOps[3], generation())); }, ""},
      {"categories", [&] { return code_of(get_navigation_categories(context(), generation())); }, ""},
      {"acknowledgement", [&] { return code_of(ack_navigation_cleanup(context(), generation())); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.code);
  }
  EXPECT_EQ(library_events(), 0u);
  auto initialized = initialize_navigation(context(), kOps[3], generation());
  EXPECT_EQ(*initialized, json::parse(R"({"imported":0,"reasons":[],"revision":1,"skipped":0})"));
  EXPECT_EQ(one("SELECT cleanup_notice FROM navigation_state WHERE namespace='guest'"), "0");
}

// The market check sends every address it is given, normalised, up to 500; one more, or one address that
// is no https address, answers its code and sends nothing.
TEST_F(EntryCommands, AddressesAreCheckedAgainstTheMarketFiveHundredAtATimeAndAllValidOrNone) {
  auto market = FakeNavigationCatalogue::numbered(0, "market");
  // Matches the last of the 500 addresses, so the report is only right if the list was sent to its
  // end.
  market.entries.push_back({"m-last", "最后", "https://site499.example.com", "", "market"});
  model().set_market(market);
  std::vector<std::string> urls;
  for (int i = 0; i < 500; ++i) urls.push_back("HTTPS://Site" + std::to_string(i) + ".Example.com");
  auto checks = [&] { return service().requests_to("/api/v1/navigation/check"); };

  auto checked = check_navigation_urls(context(), urls, generation());
  ASSERT_TRUE(checked) << checked.error().text();
  ASSERT_EQ(checks().size(), 1u);
  const auto sent = json::parse(checks().front().body)["urls"];
  ASSERT_EQ(sent.size(), 500u);
  EXPECT_EQ(sent.front(), "https://site0.example.com");
  EXPECT_EQ(sent.back(), "https://site499.example.com");
  EXPECT_EQ((*checked)["systemUrls"], json::array({"https://site499.example.com"}));

  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::string code;
  };
  auto with_one_bad = urls;
  // Placed in the middle, with valid addresses on both sides, so looking only at the ends of the
  // list would miss it.
  with_one_bad[250] = "http://plain.example.com";
  auto one_more = urls;
  one_more.push_back("https://one-more.example.com");
  const Case cases[] = {
      {"501 addresses", one_more, "navigation_payload_too_large"},
      {"one plain http address among valid ones", with_one_bad, "navigation_invalid_url"},
      {"one that is no address", {"https://a.example.com", "not an address"}, "navigation_invalid_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(check_navigation_urls(context(), c.urls, generation())), c.code);
  }
  EXPECT_EQ(checks().size(), 1u) << "a refused check sends nothing";
}

TEST_F(EntryCommands, ANonHttpsDraftIsRefusedBeforeAnythingIsSent) {
  const auto id = guest_with_entry();
  const NavigationDraft plain{"文档", "http://docs.example.com", "", "A"};
  EXPECT_EQ(update_navigation_entry(context(), id, plain, kOps[0], 1, generation()).error().text(),
            "navigation_invalid_url");
  sign_in();
  // The id is well formed, so the address is what gets refused, and for an account this too
  // happens before any navigation request.
  EXPECT_EQ(update_navigation_entry(context(), "0f8fad5b-d9cb-469f-a165-70867728950e", plain, kOps[0], 1,
                                    generation())
                .error()
                .text(),
            "navigation_invalid_url");
  EXPECT_EQ(delete_navigation_entry(context(), "custom:1", kOps[1], 1, generation()).error().text(),
            "navigation_invalid_id");
  // Looks at paths and not at the number of requests, since signing in may send some of its own.
  for (const auto& request : service().requests()) EXPECT_EQ(request.path.find("/navigation"), std::string::npos);
  EXPECT_EQ(library_events(), 0u);
}

TEST_F(EntryCommands, AnAccountChangeGoesThroughTheServiceAndRefreshesTheCopy) {
  const auto user = sign_in();
  auto catalogue = FakeNavigationCatalogue::numbered(2, "cloud");
  catalogue.initialized = true;
  model().set_account(user, catalogue);
  const auto before = model().account(user);
  const auto id = before->entries.front().id;
  auto removed = delete_navigation_entry(context(), id, kOps[0], before->revision, generation());
  ASSERT_TRUE(removed) << removed.error().text();
  // Two entries were set up and one deleted: the service is left with one, and the local copy
  // under the account's namespace must show the same number.
  EXPECT_EQ(model().account(user)->entries.size(), 1u);
  EXPECT_EQ(library_events(), 1u);
  const auto ns = identity().namespace_name;
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_entries WHERE namespace='" + ns + "'"), "1");

  // The revision is read again, since the one used for the delete may be out of date. Spaces
  // around the name do not stop it from being accepted.
  auto created = create_navigation_category(context(), "  新分类 ", model().account(user)->revision, generation());
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(library_events(), 2u);
  EXPECT_EQ(create_navigation_category(context(), std::string(41, 'x'), 0, generation()).error().text(),
            "navigation_field_too_long");
}

TEST_F(EntryCommands, GuestCategoriesComeFirstThenTheServicesAndCreationChecksTheRevision) {
  guest_with_entry();
  auto market = FakeNavigationCatalogue::numbered(0, "market");
  market.categories = {"B", "C"};
  model().set_market(market);
  auto listed = get_navigation_categories(context(), generation());
  ASSERT_TRUE(listed) << listed.error().text();
  // The guest has A and B, the market B and C: B appears once, at the guest's place, and C
  // follows.
  EXPECT_EQ((*listed)["categories"], json::parse(R"(["A","B","C"])"));

  // An existing name answers the current state whatever revision came with it; a new one needs the current.
  auto existing = create_navigation_category(context(), "B", 0, generation());
  // Only the guest's own categories come back here, without the market's C, and the revision stays
  // at 1 because nothing was added.
  EXPECT_EQ(*existing, json::parse(R"({"categories":["A","B"],"revision":1})"));
  EXPECT_EQ(create_navigation_category(context(), "D", 0, generation()).error().text(),
            "navigation_revision_conflict");
  auto added = create_navigation_category(context(), "D", 1, generation());
  EXPECT_EQ(*added, json::parse(R"({"categories":["A","B","D"],"revision":2})"));
  EXPECT_EQ(create_navigation_category(context(), std::string(41, 'x'), 2, generation()).error().text(),
            "navigation_field_too_long");
  // Two events for two successful creations: the existing B is announced although it changed
  // nothing, while the listing and the refusals are not.
  EXPECT_EQ(library_events(), 2u);
}

}  // namespace
}  // namespace tavolet::navigation

namespace tavolet::navigation {
namespace {

class ImportCommand : public EntryCommands {
 protected:
  // Revision 0 by default suits a guest who has no catalogue yet, as in the first test below; the
  // account test passes its catalogue's revision.
  core::Result<json> import(const std::vector<NavigationDraft>& entries, const std::vector<std::string>& confirmed,
                            const char* op, std::uint64_t revision = 0) {
    return import_navigation_entries(context(), entries, confirmed, op, revision, generation());
  }
  // Counts market checks, which an import sends for a guest but not for an account.
  std::size_t checks() {
    std::size_t n = 0;
    for (const auto& request : service().requests()) n += request.path == "/api/v1/navigation/check";
    return n;
  }
};

TEST_F(ImportCommand, AMarketAddressNeedsTheUsersConfirmation) {
  model().set_market(FakeNavigationCatalogue::numbered(2, "market"));
  const std::vector<NavigationDraft> entries{{"我的站", "https://mine.example.com", "", "写作"},
                                             {"市场站", "https://site-1.example.com", "", "写作"}};
  // Refused for its size before any check is sent, and without binding kOps[0], which the next
  // call uses with another body.
  EXPECT_EQ(import(std::vector<NavigationDraft>(501, entries[0]), {}, kOps[0]).error().text(),
            "navigation_payload_too_large");
  EXPECT_EQ(checks(), 0u);

  EXPECT_EQ(import(entries, {}, kOps[0]).error().text(),
            R"({"code":"navigation_system_confirmation_required","details":{"urls":["https://site-1.example.com"]}})");
  // All or nothing: the first entry needs no confirmation, yet it is not stored while the second
  // lacks one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM navigation_entries WHERE namespace='guest'"), "0");
  // The blocked id is bound to its body: other confirmations need a new id.
  EXPECT_EQ(import(entries, {"site-1.example.com"}, kOps[0]).error().text(), "navigation_operation_reused");
  EXPECT_EQ(library_events(), 0u);

  // Confirmed without its scheme, the address still matches the service's report.
  auto done = import(entries, {"site-1.example.com"}, kOps[1]);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)["imported"], 2);
  EXPECT_EQ(library_events(), 1u);
  // Kept to show that the replay is answered from the receipt: no new check goes out and no event
  // is added, whereas a repeated update is announced again.
  const auto sent = checks();
  auto again = import(entries, {"site-1.example.com"}, kOps[1]);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(checks(), sent);
  EXPECT_EQ(library_events(), 1u);
}

TEST_F(ImportCommand, ASignedInImportIsTheServicesOperation) {
  const auto user = sign_in();
  auto catalogue = FakeNavigationCatalogue::numbered(0, "cloud");
  catalogue.initialized = true;
  model().set_account(user, catalogue);
  // No separate market check comes first: the import goes to the service under its operation id,
  // based on the revision of the account's catalogue there.
  auto done = import({{"我的站", "https://mine.example.com", "", "写作"}}, {}, kOps[0], catalogue.revision);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(model().account(user)->entries.size(), 1u);
  EXPECT_EQ(checks(), 0u);
  EXPECT_EQ(library_events(), 1u);
}

}  // namespace
}  // namespace tavolet::navigation
