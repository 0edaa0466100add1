/*
 * Checks the contact card, the messages, the feedback and the deletion of an account against a
 * fake service, with the account's own SQLite store behind them. A test sets or scripts the
 * service's replies, calls a command, then looks at three things: the answer's code, the requests
 * the service recorded and the rows left in the store. The fixtures build on each other: the first
 * adds a user, the deletion ones also sign in and fill tables for that account, the guest and
 * another account. Helpers hold the store's lock for their own scope, so it is free again when the
 * next command runs.
 */
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>
#include <cstring>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "account/account_identity.h"
#include "account/login_preferences.h"
#include "account/login_store.h"
#include "community/account_deletion.h"
#include "community/community_fixture.h"
#include "community/contact.h"
#include "community/messages.h"
#include "desktop_programs/tool_state.h"
#include "navigation/store.h"
#include "shell/recording_event_sink.h"

namespace tavolet::community::testing {
namespace {

using nlohmann::json;
using test_support::FakeReply;

class AccountCommunityTest : public CommunityTest {
 protected:
  // The user exists on the service but is not signed in here; tests that need a session call
  // sign_in. The password and the phone number are what the deletion tests later confirm with.
  void SetUp() override {
    CommunityTest::SetUp();
    user_ = service().add_account({0, "mika", "secret123", "Mika", std::string("13800000000")});
  }
  // Takes a token straight from the service and stores the session, with no login command in
  // between. No login is remembered as a side effect, and the service's request log holds just
  // what the test itself causes.
  std::string sign_in() {
    auto token = service().issue_token(user_);
    store_session(*account_, token, user_);
    return token;
  }
  // The raw stored text for this origin, or an empty string when there is no row. The table must
  // exist by then, since preparing the SELECT throws on a missing one.
  std::string cached_value() {
    auto store = account_->store().lock();
    EXPECT_TRUE(store);
    SQLite::Statement read(***store, "SELECT value FROM contact_cache WHERE origin=?");
    read.bind(1, account_->origin_text());
    return read.executeStep() ? read.getColumn(0).getString() : std::string();
  }
  // Creates the table first because a test may call this before any command has touched the cache.
  // The origin is the primary key, so a second call replaces the value instead of adding a row.
  void put_cache(const std::string& value) {
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    (**store)->exec("CREATE TABLE IF NOT EXISTS contact_cache(origin TEXT PRIMARY KEY,value TEXT NOT NULL)");
    SQLite::Statement write(***store, "INSERT OR REPLACE INTO contact_cache VALUES(?,?)");
    write.bind(1, account_->origin_text());
    write.bind(2, value);
    write.exec();
  }
  // A card that passes every check with the default arguments, so that a test can break one field
  // at a time.
  static json card(std::int64_t revision, std::string name = "用户群", std::string number = "12345") {
    return json{{"revision", revision}, {"groupName", std::move(name)}, {"groupNumber", std::move(number)},
                {"imageUrl", ""},       {"updatedAt", "2026-12-01"}};
  }
  std::int64_t user_ = 0;
};

// ---- Contact card ---------------------------------------------------------------------------------------

TEST_F(AccountCommunityTest, TheCardFallsBackToTheCacheOfItsOrigin) {
  // Unreachable: the cached card of revision 3 answers, marked cached; without one nothing does.
  auto offline = open("https://127.0.0.1:1");
  ASSERT_TRUE(offline);
  EXPECT_EQ(get_contact_settings(*offline).error().code(), "contact_unavailable");
  {
    // put_cache writes under account_'s origin; this account has another one, so its row is put in
    // by hand.
    auto store = offline->store().lock();
    ASSERT_TRUE(store);
    (**store)->exec("CREATE TABLE IF NOT EXISTS contact_cache(origin TEXT PRIMARY KEY,value TEXT NOT NULL)");
    SQLite::Statement write(***store, "INSERT INTO contact_cache VALUES(?,?)");
    write.bind(1, offline->origin_text());
    write.bind(2, card(3).dump());
    write.exec();
  }
  auto cached = get_contact_settings(*offline);
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(*cached, json::parse(R"({"revision":3,"groupName":"用户群","groupNumber":"12345","imageUrl":"","updatedAt":"2026-12-01","cached":true})"));

  // A lower revision keeps the cache; an equal one rewrites it.
  put_cache(card(5, "旧群").dump());
  service().set_contact(card(2, "新群"));
  // The cache holds revision 5 and the service offers 2: the answer is the cached card, marked as
  // such, and the stored row still says 5.
  auto lower = get_contact_settings(*account_);
  ASSERT_TRUE(lower);
  EXPECT_EQ((*lower)["groupName"], "旧群");
  EXPECT_EQ((*lower)["cached"], true);
  EXPECT_EQ(json::parse(cached_value())["revision"], 5);
  // The same card fields in snake_case, at the cached revision: the spelling is accepted, and both
  // the answer and the stored value come out in camelCase.
  json snake{{"revision", 5}, {"group_name", "新群"}, {"group_number", ""}, {"image_url", ""}, {"updated_at", "x"}};
  service().set_contact(snake);
  auto equal = get_contact_settings(*account_);
  ASSERT_TRUE(equal);
  EXPECT_EQ((*equal)["groupName"], "新群");
  EXPECT_EQ((*equal)["cached"], false);
  // Compared as text and not as JSON, so the order of the fields is checked too, along with the
  // "cached" flag that is stored with them.
  EXPECT_EQ(cached_value(), R"({"revision":5,"groupName":"新群","groupNumber":"","imageUrl":"","updatedAt":"x","cached":false})");
}

TEST_F(AccountCommunityTest, InvalidCardsAreTreatedAsOffline) {
  // The cached card has revision 1 and most broken ones carry 9, so a broken card that got through
  // would win over the cache and show its own name. The cache also has to survive each case to
  // answer the next.
  put_cache(card(1, "缓存群").dump());
  const std::string hex64(64, 'a');
  json both = card(9);
  // card() has already set groupName; with group_name beside it there are two values for one
  // field, and the card is refused instead of one being picked.
  both["group_name"] = "重复";
  json fraction = card(9);
  fraction["revision"] = 1.5;
  auto with_image = [](std::string url) {
    json c = card(9);
    c["imageUrl"] = std::move(url);
    return c;
  };
  for (const auto& [name, reply] : std::vector<std::pair<const char*, json>>{
           {"blank name", card(9, "   ")},
           {"tab", card(9, "a\tb")},
           {"81 characters", card(9, std::string(81, 'n'))},
           {"21 digits", card(9, "g", std::string(21, '1'))},
           {"full-width digits", card(9, "g", "１２３")},
           {"space in number", card(9, "g", "12 3")},
           {"revision 0", card(0)},
           {"negative revision", card(-2)},
           {"revision 1.5", fraction},
           {"both spellings", both},
           {"63 hex", with_image("/api/v1/client/contact/images/" + std::string(63, 'a'))},
           {"upper hex", with_image("/api/v1/client/contact/images/" + std::string(63, 'a') + "A")},
           {"query", with_image("/api/v1/client/contact/images/" + hex64 + "?x")},
           {"http", with_image("http://cdn.example/qr.png")},
           {"user", with_image("https://u@cdn.example/qr.png")}}) {
    service().set_contact(reply);
    auto answer = get_contact_settings(*account_);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ((*answer)["groupName"], "缓存群") << name;
    EXPECT_EQ((*answer)["cached"], true) << name;
  }
  // The near misses of the cases above, now accepted: 20 digits where 21 failed, 64 hex digits
  // where 63 failed, https where http failed. All four have revision 9, which works because an
  // equal revision rewrites the cache.
  for (const auto& ok : {card(9, "g", ""), card(9, "g", std::string(20, '7')),
                         with_image("/api/v1/client/contact/images/" + hex64), with_image("https://cdn.example/qr.png")}) {
    service().set_contact(ok);
    auto answer = get_contact_settings(*account_);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["cached"], false) << ok.dump();
  }
  // A stored value over 12,000 bytes or of broken JSON is an empty cache.
  auto padded = card(1);
  // The filler alone is 12,000 bytes, so the other fields push the whole value over the limit
  // while it stays valid JSON.
  padded["pad"] = std::string(12'000, 'p');
  for (const auto& value : {padded.dump(), std::string("{broken")}) {
    put_cache(value);
    // Revision 0 is refused, so the service gives no usable card and the cache is the last source;
    // the error shows that the stored value counted for nothing.
    service().set_contact(card(0));
    EXPECT_EQ(get_contact_settings(*account_).error().code(), "contact_unavailable");
  }
}

TEST_F(AccountCommunityTest, TheQrImageComesFromTheCachedCard) {
  // No card has been cached yet, so there is nothing to take an image address from. A few lines
  // down the card is cached but its imageUrl is empty, which gives a different code.
  EXPECT_EQ(get_contact_image(*account_, state_->fetcher()).error().code(), "contact_unavailable");
  service().set_contact(card(1));
  ASSERT_TRUE(get_contact_settings(*account_));
  EXPECT_EQ(get_contact_image(*account_, state_->fetcher()).error().code(), "contact_image_invalid");
  service().add_image("/qr.png", png_text(40, 40));
  json with_image = card(2);
  with_image["imageUrl"] = image_at("/qr.png");
  service().set_contact(with_image);
  // The image command reads the cache and not the service, so each new card has to be fetched
  // before its image is asked for. The revision rises to 2 because a lower one would leave the old
  // card in place.
  ASSERT_TRUE(get_contact_settings(*account_));
  auto image = get_contact_image(*account_, state_->fetcher());
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_TRUE(image->get<std::string>().starts_with("data:image/png;base64,"));

  // A failed image answers the page its bare code: the downloader's and the decoder's words stay in the log.
  service().add_image("/big.png", std::string(300'000, 'x'));
  service().add_image("/s.png", "<svg/>");
  for (const auto& [path, answer] : std::vector<std::pair<std::string, std::string>>{
           {"/big.png", "announcement_image_failed"}, {"/s.png", "announcement_image_invalid"}}) {
    // Both cases use revision 3: the first beats the cached 2, the second equals the cached 3 and
    // rewrites it.
    json failing = card(3);
    failing["imageUrl"] = image_at(path);
    service().set_contact(failing);
    ASSERT_TRUE(get_contact_settings(*account_));
    const auto refused = get_contact_image(*account_, state_->fetcher());
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), answer) << path;
  }
}

// ---- Messages and feedback ------------------------------------------------------------------------------

TEST_F(AccountCommunityTest, MessagesNeedTheSessionAndFeedbackDoesNot) {
  // Without a session the call is refused on this side, which the empty request log confirms.
  EXPECT_EQ(get_client_messages(*account_, std::nullopt).error().code(), "client_account_session_expired");
  EXPECT_TRUE(service().requests_to("/api/v1/client/messages").empty());

  sign_in();
  service().set_messages(json::array({json{{"id", 9}, {"revision", 1}, {"body", "b"}, {"reply", "r"}},
                                      json{{"id", 7}, {"revision", 3}, {"body", "b"}, {"reply", "r"}},
                                      json{{"id", 4}, {"revision", 1}, {"body", "b"}, {"reply", "r"}}}));
  // The first answer ends at message 7 and gives it as next; passing 7 back asks for what comes
  // before it, and that leaves message 4 alone on the second page.
  auto first = get_client_messages(*account_, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["next"], 7);
  auto second = get_client_messages(*account_, 7);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["items"].size(), 1u);
  auto requests = service().requests_to("/api/v1/client/messages");
  ASSERT_EQ(requests.size(), 2u);
  // A missing cursor is sent as before=0.
  EXPECT_EQ(requests[0].target, "/api/v1/client/messages?before=0");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Content-Length"), "2");  // the {} body (the fake's server does not read it)
  EXPECT_EQ(requests[1].target, "/api/v1/client/messages?before=7");
  // The revision travels in the body and the id in the path; 3 is the revision message 7 was set
  // up with.
  auto read = read_client_message(*account_, 7, 3);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(service().requests_to("/api/v1/client/messages/7/read").at(0).body, R"({"revision":3})");

  // A revoked token: messages end the session, feedback leaves it.
  const std::string op(36, 'o');
  service().revoke_tokens();
  sign_in();
  // The 401 is scripted for the feedback path alone. The command reports it, yet the session row
  // stays; the messages call below meets a revoked token and removes the row.
  service().script("POST", "/api/v1/client/feedback", FakeReply::json(401, R"({"detail":"x"})"));
  EXPECT_EQ(submit_client_feedback(*account_, op, "很好用", "").error().code(), "client_account_unauthorized");
  EXPECT_EQ(session_rows(*account_), 1);
  service().revoke_tokens();
  EXPECT_EQ(get_client_messages(*account_, 0).error().code(), "client_account_session_expired");
  EXPECT_EQ(session_rows(*account_), 0);
}

TEST_F(AccountCommunityTest, FeedbackArgumentsAndGuests) {
  const std::string op(36, 'o');
  // Each of these characters takes three bytes in UTF-8, so 4000 of them are 12,000 bytes. That
  // this passes and 4001 fails shows that the limit counts characters, while the operation id is
  // held to exactly 36.
  std::string cjk4000, cjk4001;
  for (int i = 0; i < 4000; ++i) cjk4000 += "字";
  cjk4001 = cjk4000 + "字";
  struct Case {
    const char* name;
    std::string operation, body, contact;
    const char* code;
  };
  for (const auto& c : {Case{"one letter in spaces", op, " a ", "", "client_account_input_invalid"},
                        Case{"two letters", op, "ab", "", "ok"},
                        Case{"4000 CJK", op, cjk4000, "", "ok"},
                        Case{"4001 CJK", op, cjk4001, "", "client_account_input_invalid"},
                        Case{"35 bytes", std::string(35, 'o'), "ab", "", "client_account_input_invalid"},
                        Case{"37 bytes", std::string(37, 'o'), "ab", "", "client_account_input_invalid"},
                        Case{"contact 200", op, "ab", std::string(200, 'c'), "ok"},
                        Case{"contact 201", op, "ab", std::string(201, 'c'), "client_account_input_invalid"}}) {
    EXPECT_EQ(code_of(submit_client_feedback(*account_, c.operation, c.body, c.contact)), c.code) << c.name;
  }
  auto sent = service().requests_to("/api/v1/client/feedback");
  // The three "ok" cases: two letters, 4000 CJK and contact 200. The refused ones were stopped
  // before anything was sent.
  ASSERT_EQ(sent.size(), 3u);
  // Nobody is signed in so far, so feedback goes out as a guest's, without a token; after sign_in
  // the same call carries one.
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(json::parse(sent[0].body), (json{{"operation_id", op}, {"body", "ab"}, {"contact", ""}}));
  const auto token = sign_in();
  ASSERT_TRUE(submit_client_feedback(*account_, op, "ab", ""));
  EXPECT_EQ(service().requests_to("/api/v1/client/feedback").back().header("Authorization"), "Bearer " + token);
}

TEST_F(AccountCommunityTest, AGenerationMovedDuringFeedbackCancelsIt) {
  // The generation moves while the request is being answered. The service says 200 with ok true,
  // but the answer belongs to an identity that has since changed, so the caller gets a
  // cancellation.
  service().script("POST", "/api/v1/client/feedback", [&](const test_support::RecordedRequest&) {
    EXPECT_TRUE(account::advance_account_generation(*account_));
    return FakeReply::json(200, R"({"ok":true})");
  });
  EXPECT_EQ(submit_client_feedback(*account_, std::string(36, 'o'), "ab", "").error().code(),
            "client_account_cancelled");
}

// ---- Deletion -------------------------------------------------------------------------------------------

class DeletionTest : public AccountCommunityTest {
 protected:
  static constexpr const char* kTables[] = {"navigation_entries",       "navigation_state",
                                            "navigation_categories",    "navigation_preferences",
                                            "navigation_operations",    "navigation_merge_choices",
                                            "navigation_desktop_apps",  "navigation_manual_orders"};
  void SetUp() override {
    AccountCommunityTest::SetUp();
    sign_in();
    // Read after sign_in, because the namespace is that of the current session; before it, this
    // would be the guest's.
    mine_ = account::current_account_identity(*account_).value().namespace_name;
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    for (const char* table : kTables) {
      (**store)->exec(std::string("CREATE TABLE ") + table + "(namespace TEXT NOT NULL, v TEXT)");
      for (const auto& ns : {mine_, std::string("guest"), std::string("account:other:5")}) {
        SQLite::Statement insert(***store, std::string("INSERT INTO ") + table + " VALUES(?, 'x')");
        insert.bind(1, ns);
        insert.exec();
      }
    }
  }
  // Sums the rows of one namespace over all the tables: 8 when nothing is gone, 0 when all are. A
  // dropped table is skipped, because preparing a count on it would throw.
  int rows(const std::string& ns) {
    auto store = account_->store().lock();
    EXPECT_TRUE(store);
    int count = 0;
    for (const char* table : kTables) {
      if (!(**store)->tableExists(table)) continue;
      SQLite::Statement c(***store, std::string("SELECT count(*) FROM ") + table + " WHERE namespace=?");
      c.bind(1, ns);
      c.executeStep();
      count += c.getColumn(0).getInt();
    }
    return count;
  }
  void exec(const std::string& sql) {
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    (**store)->exec(sql);
  }
  // Deletes with the right password unless told otherwise. For the text message way a test passes
  // an empty password with a challenge and a code.
  core::Result<json> remove(std::string password = "secret123", std::string challenge = "", std::string code = "") {
    return delete_client_account(*account_, events_, password, challenge, code);
  }
  std::string mine_;
  shell::RecordingEventSink events_;
};

TEST_F(DeletionTest, DeletesOnTheServiceThenTheSessionAndOnlyThisAccountsRows) {
  // A store need not have every table. The deletion has to pass over the missing one and clear the
  // other seven, so the guest and the other account are left with 7 rows each.
  exec("DROP TABLE navigation_merge_choices");
  auto status = remove();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["connectionStatus"], "signed_out");
  EXPECT_EQ((*status)["configured"], true);
  EXPECT_TRUE((*status)["user"].is_null());
  EXPECT_EQ(json::parse(service().requests_to("/api/v1/client/account/delete").at(0).body)["confirmation"], "注销账号");
  // With no login remembered here there is no user name to compare: the deletion is the one request.
  EXPECT_TRUE(service().requests_to("/api/v1/client/me").empty());
  EXPECT_FALSE(service().account(user_));
  EXPECT_EQ(session_rows(*account_), 0);
  EXPECT_EQ(rows(mine_), 0);
  EXPECT_EQ(rows("guest"), 7);
  EXPECT_EQ(rows("account:other:5"), 7);
  ASSERT_FALSE(events_.records().empty());
  // The last event tells the listeners which identity holds now: after the deletion, the guest.
  EXPECT_EQ(events_.records().back().payload["namespace"], "guest");
}

TEST_F(DeletionTest, RefusalsLeaveTheUserSignedIn) {
  struct Case {
    const char* name;
    std::string password, challenge, code;
    // Nothing here means the fake service judges the request itself, as it does for the wrong
    // password.
    std::optional<FakeReply> reply;
    const char* answer;
  };
  // The first three are refused for their arguments and the last four by the service's answer. An
  // ok that is false or the text "true" does not count as a confirmation, and a 401 leaves the
  // session alone here, unlike in the messages call.
  for (const auto& c : std::vector<Case>{
           {"1025 bytes", std::string(1025, 'p'), "", "", std::nullopt, "client_account_input_invalid"},
           {"31-character challenge", "", std::string(31, 'c'), "123456", std::nullopt, "client_phone_input_invalid"},
           {"5-digit code", "", std::string(32, 'c'), "12345", std::nullopt, "client_phone_input_invalid"},
           {"ok false", "secret123", "", "", FakeReply::json(200, R"({"ok":false})"), "client_account_response_invalid"},
           {"ok as text", "secret123", "", "", FakeReply::json(200, R"({"ok":"true"})"), "client_account_response_invalid"},
           {"revoked", "secret123", "", "", FakeReply::json(401, R"({"detail":"x"})"), "client_account_unauthorized"},
           {"wrong password", "nope", "", "", std::nullopt, "client_account_current_password_incorrect"}}) {
    if (c.reply) service().fail_next("POST", "/api/v1/client/account/delete", *c.reply);
    EXPECT_EQ(code_of(remove(c.password, c.challenge, c.code)), c.answer) << c.name;
    EXPECT_EQ(session_rows(*account_), 1) << c.name;
    EXPECT_EQ(rows(mine_), 8) << c.name;
  }
  // Four requests for seven cases: "ok false", "ok as text", "revoked" and "wrong password".
  EXPECT_EQ(service().requests_to("/api/v1/client/account/delete").size(), 4u);  // refused ones never left
}

TEST_F(DeletionTest, ByTextMessageCode) {
  auto challenge = request_account_deletion_code(*account_);
  ASSERT_TRUE(challenge) << challenge.error().text();
  // The challenge id from the first request has to come back with the code; the two together take
  // the place of the password.
  const auto id = (*challenge)["challengeId"].get<std::string>();
  EXPECT_EQ((*challenge)["retryAfterSeconds"], 60);
  ASSERT_TRUE(remove("", id, test_support::FakeMakersService::kPhoneCode));
  EXPECT_EQ(rows(mine_), 0);
}

TEST_F(DeletionTest, AMessagesCallWaitingBehindTheDeletionFindsTheSessionGone) {
  // entered tells the test that the deletion has reached the service, and release holds the
  // service's answer back. In between, the deletion keeps the request lock and the messages call
  // has to queue behind it.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  service().script("POST", "/api/v1/client/account/delete", [&](const test_support::RecordedRequest&) {
    entered.set_value();
    released.wait();
    return FakeReply::json(200, R"({"ok":true})");
  });
  auto deletion = std::async(std::launch::async, [&] { return remove(); });
  entered.get_future().wait();
  auto messages = std::async(std::launch::async, [&] { return get_client_messages(*account_, 0); });
  // Waits until the messages call is seen in the queue, for about 200 x 5 ms = 1 s at most.
  // Releasing earlier could let the deletion finish before the other call had begun, and the test
  // would no longer cover the waiting.
  for (int i = 0; i < 200 && account_->request_lock().waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release.set_value();
  ASSERT_TRUE(deletion.get());
  // The call was made while the session still existed, but it looks the session up after getting
  // the lock, so it finds none and does not send the old token.
  EXPECT_EQ(code_of(messages.get()), "client_account_session_expired");
}

TEST_F(DeletionTest, AFailedDeleteRollsBackAndTheRowsGoAtTheNextStart) {
  // A DELETE that fails after others succeeded: nothing of the transaction stays.
  exec("CREATE TRIGGER keep BEFORE DELETE ON navigation_desktop_apps BEGIN SELECT RAISE(ABORT,'kept'); END");
  auto answer = remove();
  EXPECT_EQ(code_of(answer), "client_account_store_clear_failed");
  EXPECT_EQ(session_rows(*account_), 0);  // the service deleted it: signed out here
  EXPECT_EQ(rows(mine_), 8);              // rolled back, none half-deleted
  EXPECT_EQ(events_.records().back().payload["namespace"], "guest");

  // At the next start the recorded namespace is cleaned, the others stay.
  exec("DROP TRIGGER keep");
  // The cleanup works from the namespace the failed deletion recorded, not from the current
  // identity, which is the guest by now.
  clean_deleted_account_namespaces(*account_);
  EXPECT_EQ(rows(mine_), 0);
  EXPECT_EQ(rows("guest"), 8);
  auto store = account_->store().lock();
  ASSERT_TRUE(store);
  // The record goes once its rows are gone, so a later start has nothing left to do for this
  // account.
  EXPECT_EQ((**store)->execAndGet("SELECT count(*) FROM account_deletion_cleanup").getInt(), 0);
}

// The statements run on the account store's connection, in order.
int trace_statement(unsigned, void* context, void*, void* sql) {
  // For SQLITE_TRACE_STMT the last argument is the statement's SQL with its placeholders
  // unexpanded, so the test can compare how a statement begins. The context is the vector given
  // when the trace was set.
  static_cast<std::vector<std::string>*>(context)->push_back(static_cast<const char*>(sql));
  return 0;
}

// A start after a crash at any point after the service's answer finds either the deleted account still
// recorded with its session ended, or nothing done: never the deleted account signed in with its rows
// recorded, which no start would clean.
TEST_F(DeletionTest, TheRecordOfADeletionIsCommittedWithTheEndOfItsSession) {
  std::vector<std::string> statements;
  {
    // The inner block gives the store's lock back before remove() needs the store.
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    sqlite3_trace_v2((**store)->getHandle(), SQLITE_TRACE_STMT, trace_statement, &statements);
  }
  ASSERT_TRUE(remove());
  {
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    // The trace points at the local vector, so it is taken off the connection before the vector
    // goes out of scope.
    sqlite3_trace_v2((**store)->getHandle(), 0, nullptr, nullptr);
  }
  const auto at = [&](auto from, std::string_view start) {
    return std::find_if(from, statements.end(), [&](const std::string& sql) { return sql.starts_with(start); });
  };
  const auto record = at(statements.begin(), "INSERT INTO account_deletion_cleanup");
  ASSERT_NE(record, statements.end());
  // Walks backwards from the record to the nearest BEGIN, and the search below goes forwards to
  // the nearest COMMIT or ROLLBACK. Together they mark out the transaction that holds the record,
  // whatever other transactions ran before or after.
  const auto begun = std::find_if(std::make_reverse_iterator(record), statements.rend(),
                                  [](const std::string& sql) { return sql.starts_with("BEGIN"); });
  const auto ended = std::find_if(record, statements.end(), [](const std::string& sql) {
    return sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK");
  });
  ASSERT_NE(begun, statements.rend()) << "the record is written in a transaction";
  ASSERT_NE(ended, statements.end());
  EXPECT_TRUE(ended->starts_with("COMMIT"));
  // begun.base() is the statement just after the BEGIN, so this range covers the inside of that
  // one transaction. With BEGIN, INSERT, DELETE, COMMIT it looks at the INSERT and the DELETE; a
  // session ended after the COMMIT would not be found.
  const auto session = std::find_if(begun.base(), ended, [](const std::string& sql) {
    return sql.starts_with("DELETE FROM client_account_session");
  });
  EXPECT_NE(session, ended) << "the session ends in the record's transaction";
  EXPECT_EQ(session_rows(*account_), 0);
}

TEST_F(DeletionTest, TheCurrentIdentityIsNeverCleanedAtStart) {
  exec("CREATE TABLE IF NOT EXISTS account_deletion_cleanup(namespace TEXT PRIMARY KEY)");
  // Two records: the signed-in account's own and another's. The cleanup must pass over the first,
  // or a user who is signed in would lose their rows at start-up, and still clear the second.
  exec("INSERT INTO account_deletion_cleanup VALUES('" + mine_ + "'),('account:other:5')");
  clean_deleted_account_namespaces(*account_);
  EXPECT_EQ(rows(mine_), 8);
  EXPECT_EQ(rows("account:other:5"), 0);
}

// The remembered login goes with the account when it is that account's (this origin, its user name), through
// the deletion itself and through the start-up cleanup after a deletion whose local steps failed.
TEST_F(DeletionTest, TheDeletedAccountsRememberedLoginIsForgottenAndOthersAreKept) {
  struct Case {
    const char* name;
    std::optional<std::string> username;  // nothing: no login stored
    bool password;
    const char* origin;  // nullptr: this origin
    bool kept;
  };
  const std::vector<Case> cases{{"this account's", "mika", true, nullptr, false},
                                {"name only", "mika", false, nullptr, false},
                                {"another origin's", "mika", true, "https://other.example", true},
                                {"another user's", "sora", true, nullptr, true},
                                {"none", std::nullopt, false, nullptr, false}};
  // Each case runs twice: once with the deletion doing everything, once with its local part
  // failing and the start-up cleanup finishing it. The outcome has to be the same.
  for (const bool at_start : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::string(c.name) + (at_start ? " (at the next start)" : "");
      exec("DELETE FROM client_login_preferences");
      if (c.username) {
        account::RememberedLogin login;
        login.remember_password = c.password;
        login.username = account::SecretText(*c.username);
        login.password = account::SecretText(c.password ? "secret123" : "");
        ASSERT_TRUE(account::write_remembered_login(*account_, login)) << label;
        // The login is first written under this origin and then moved to the other by hand, since
        // the write has no origin to choose.
        if (c.origin) exec(std::string("UPDATE client_login_preferences SET origin='") + c.origin + "'");
      }
      // Makes the delete of the rows fail, as in the rollback test, so that the account's data is
      // still there for the cleanup.
      if (at_start)
        exec(
            "CREATE TRIGGER keep BEFORE DELETE ON navigation_desktop_apps BEGIN SELECT RAISE(ABORT,'kept'); "
            "END");
      const auto answer = remove();
      if (at_start) {
        EXPECT_EQ(code_of(answer), "client_account_store_clear_failed") << label;
        exec("DROP TRIGGER keep");
        clean_deleted_account_namespaces(*account_);
      } else {
        EXPECT_EQ(code_of(answer), "ok") << label;
      }
      EXPECT_EQ(rows(mine_), 0) << label;
      {
        // Counts rows of any origin, to tell a login that was kept from one that is merely not
        // shown.
        auto store = account_->store().lock();
        ASSERT_TRUE(store);
        EXPECT_EQ((**store)->execAndGet("SELECT count(*) FROM client_login_preferences").getInt(),
                  c.kept ? 1 : 0)
            << label;
      }
      const auto view = account::get_login_preferences_command(*account_);
      ASSERT_TRUE(view) << label;
      // The view shows this origin's login alone. The other origin's case therefore has one row in
      // the table but an empty user name here, while "sora" has the row and is shown.
      const bool same_origin_kept = c.kept && !c.origin;
      EXPECT_EQ((*view)["username"], same_origin_kept ? *c.username : "") << label;
      EXPECT_EQ((*view)["passwordSaved"], same_origin_kept) << label;

      // The account again, signed in, for the next case.
      user_ = service().add_account({0, "mika", "secret123", "Mika", std::string("13800000000")});
      // The account was added anew and may have another id, so the session and the namespace are
      // both taken again before the tables are refilled.
      sign_in();
      mine_ = account::current_account_identity(*account_).value().namespace_name;
      for (const char* table : kTables) {
        SQLite::Statement insert(***account_->store().lock(),
                                 std::string("INSERT INTO ") + table + " VALUES(?, 'x')");
        insert.bind(1, mine_);
        insert.exec();
      }
    }
  }
}

// The file as the program lays it out (the catalogue's and the launcher's schema, the account tables), with a
// table a later version keeps per account and one whose name needs quoting: every row kept under the deleted
// account's namespace goes, through the deletion and through the start-up cleanup; nothing of the guest or of
// another account does.
class DeletionOfEveryStoreTest : public AccountCommunityTest {
 protected:
  void SetUp() override {
    AccountCommunityTest::SetUp();
    // All tables have to exist before the loop below, because keyed_tables() lists what is in the
    // file at that moment.
    ASSERT_TRUE(navigation::open_navigation_store(database()));
    ASSERT_TRUE(desktop_programs::open_launcher_store(database()));
    exec("CREATE TABLE navigation_tool_choices(namespace TEXT NOT NULL,tool_id TEXT NOT NULL)");
    // The doubled quotes are SQL's escape: the table's name is kept "per" account, with spaces and
    // quotes in it. A statement built from the bare name would not parse.
    exec("CREATE TABLE \"kept \"\"per\"\" account\"(namespace TEXT,note TEXT)");
    sign_in();
    mine_ = account::current_account_identity(*account_).value().namespace_name;
    for (const auto& table : keyed_tables())
      for (const auto& ns : {mine_, std::string("guest"), std::string("account:other:5")}) fill(table, ns);
  }
  // Every table of the file with a namespace column.
  std::vector<std::string> keyed_tables() {
    auto store = account_->store().lock();
    EXPECT_TRUE(store);
    std::vector<std::string> tables;
    SQLite::Statement list(***store,
                           "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) c "
                           "WHERE m.type='table' AND c.name='namespace' ORDER BY m.name");
    // The deletion's own record of what is left to clean is not the account's data.
    while (list.executeStep())
      if (list.getColumn(0).getString() != "account_deletion_cleanup") tables.push_back(list.getColumn(0).getString());
    return tables;
  }
  // Names cannot be bound as parameters, so they go into the SQL text: wrapped in double quotes,
  // with each quote inside doubled. For example, a"b becomes "a""b".
  static std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
  // One row under `ns`: a value for every column that needs one.
  void fill(const std::string& table, const std::string& ns) {
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    std::string columns = "namespace", values = "?";
    // Builds the insert from the table's own columns: 1 for a column declared INTEGER, 'x' for the
    // others. For navigation_tool_choices that is (namespace,"tool_id") with VALUES(?,'x').
    SQLite::Statement info(***store, "SELECT name,type FROM pragma_table_info(?) WHERE name<>'namespace'");
    info.bind(1, table);
    while (info.executeStep()) {
      columns += "," + quoted(info.getColumn(0).getString());
      values += info.getColumn(1).getString() == "INTEGER" ? ",1" : ",'x'";
    }
    // OR REPLACE lets a row that clashes with an existing key take its place instead of failing
    // the test's set-up.
    SQLite::Statement insert(***store,
                             "INSERT OR REPLACE INTO " + quoted(table) + "(" + columns + ") VALUES(" + values + ")");
    insert.bind(1, ns);
    insert.exec();
  }
  // Kept per table and not summed, so that a failure names the table, and a whole map can be
  // compared with one taken earlier.
  std::map<std::string, int> rows(const std::string& ns) {
    std::map<std::string, int> counts;
    for (const auto& table : keyed_tables()) {
      auto store = account_->store().lock();
      SQLite::Statement c(***store, "SELECT count(*) FROM " + quoted(table) + " WHERE namespace=?");
      c.bind(1, ns);
      c.executeStep();
      counts[table] = c.getColumn(0).getInt();
    }
    return counts;
  }
  void exec(const std::string& sql) {
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    (**store)->exec(sql);
  }
  std::string mine_;
  shell::RecordingEventSink events_;
};

TEST_F(DeletionOfEveryStoreTest, NoRowOfTheDeletedAccountIsLeftInAnyTable) {
  // Taken before any deletion; both rounds are held to these same counts, table by table.
  const auto guest = rows("guest"), other = rows("account:other:5");
  // Guards the loops below: with a short or empty list of tables they would pass without having
  // checked much.
  ASSERT_GE(other.size(), 10u);  // the catalogue's tables and the two above
  for (const bool at_start : {false, true}) {
    const std::string label = at_start ? "at the next start" : "at once";
    if (at_start) {
      // A deletion whose local steps failed: its record is what the next start cleans.
      for (const auto& table : keyed_tables()) fill(table, mine_);
      // The trigger sits on one table, yet the rows of the others must come back as well, which
      // the check on navigation_entries shows.
      exec("CREATE TRIGGER keep BEFORE DELETE ON navigation_tool_choices BEGIN SELECT RAISE(ABORT,'kept'); END");
    }
    const auto answer = delete_client_account(*account_, events_, "secret123", "", "");
    if (at_start) {
      EXPECT_EQ(code_of(answer), "client_account_store_clear_failed");
      EXPECT_EQ(rows(mine_)["navigation_entries"], 1) << "rolled back";
      exec("DROP TRIGGER keep");
      clean_deleted_account_namespaces(*account_);
    } else {
      ASSERT_EQ(code_of(answer), "ok");
    }
    for (const auto& [table, count] : rows(mine_)) EXPECT_EQ(count, 0) << table << ", " << label;
    EXPECT_EQ(rows("guest"), guest) << label;
    EXPECT_EQ(rows("account:other:5"), other) << label;
    EXPECT_EQ(session_rows(*account_), 0) << label;

    // The same account again, signed in, for the second round.
    user_ = service().add_account({0, "mika", "secret123", "Mika", std::string("13800000000")});
    sign_in();
    mine_ = account::current_account_identity(*account_).value().namespace_name;
  }
}

// Refuses every read of the schema table: the deletion's existence checks fail, nothing else does.
int refuse_schema_reads(void*, int action, const char* table, const char*, const char*, const char*) {
  // SQLite asks this while it compiles a statement, and SQLITE_DENY makes the compilation fail
  // with an error. SQLITE_IGNORE would read NULLs instead, which could pass for a table that is
  // not there. The table argument can be null, so it is tested before the comparison.
  return action == SQLITE_READ && table && std::strcmp(table, "sqlite_master") == 0 ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(DeletionTest, AFailedTableCheckRollsBackInsteadOfReportingSuccess) {
  exec("CREATE TABLE account_deletion_cleanup(namespace TEXT PRIMARY KEY)");  // left by an earlier deletion
  {
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    sqlite3_set_authorizer((**store)->getHandle(), refuse_schema_reads, nullptr);
  }
  // A check that failed is not the same as a table that is missing: taking it for one would skip
  // the tables and report success with all eight rows still there.
  EXPECT_EQ(code_of(remove()), "client_account_store_clear_failed");
  {
    auto store = account_->store().lock();
    ASSERT_TRUE(store);
    // Lifted before rows() is called, because its tableExists reads the schema table as well.
    sqlite3_set_authorizer((**store)->getHandle(), nullptr, nullptr);
  }
  EXPECT_EQ(rows(mine_), 8);
  // The namespace was recorded although the checks failed, so the cleanup can finish the work once
  // the schema can be read again.
  clean_deleted_account_namespaces(*account_);
  EXPECT_EQ(rows(mine_), 0);
  EXPECT_EQ(rows("guest"), 8);
}

}  // namespace
}  // namespace tavolet::community::testing
