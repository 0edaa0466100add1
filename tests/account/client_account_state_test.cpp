#include "account/client_account_state.h"

#include <SQLiteCpp/Database.h>

#include "account_fixture.h"
#include "core/log.h"

namespace tavolet::account {
namespace {

using testing::AccountTest;

TEST(ServiceOriginTest, AcceptsOnlyHttpsOriginsWithoutCredentialsPathQueryOrFragment) {
  struct Case {
    const char* setting;
    const char* expected;  // the origin string, "" for unconfigured, nullptr for invalid
  };
  const Case cases[] = {
      {"", ""},
      {" \t\u3000 ", ""},
      {"https://pet.example.com", "https://pet.example.com"},
      {"  https://Pet.Example.COM/  ", "https://pet.example.com"},
      {"https://pet.example.com:443/", "https://pet.example.com"},
      {"https://pet.example.com:8443", "https://pet.example.com:8443"},
      {"http://pet.example.com", nullptr},
      {"https://pet.example.com/api", nullptr},
      {"https://user@pet.example.com", nullptr},
      {"https://user:secret@pet.example.com", nullptr},
      {"https://pet.example.com/?", nullptr},
      {"https://pet.example.com/#", nullptr},
      {"pet.example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto parsed = parse_service_origin(c.setting);
    if (c.expected == nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().code(), "client_account_origin_invalid");
      continue;
    }
    ASSERT_TRUE(parsed);
    if (*c.expected == '\0') {
      EXPECT_TRUE(std::holds_alternative<ServiceOriginUnconfigured>(*parsed));
    } else {
      ASSERT_TRUE(std::holds_alternative<core::Url>(*parsed));
      EXPECT_EQ(origin_string(std::get<core::Url>(*parsed)), c.expected);
    }
  }
}

class ClientAccountStoreTest : public AccountTest {};

TEST_F(ClientAccountStoreTest, InvalidOriginIsLoggedAndRunsUnconfigured) {
  core::log::LogCapture capture;
  auto state = open("http://pet.example.com");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->configured());
  EXPECT_TRUE(capture.contains(core::log::Level::error, "tavolet_lib::client_account",
                               "target:client_account;action:validate_origin;status:disabled;"
                               "code:client_account_origin_invalid"));
  EXPECT_TRUE(capture.contains(core::log::Level::info, "tavolet_lib::client_account",
                               "target:client_account;action:initialize;status:success;configured:false"));
}

TEST_F(ClientAccountStoreTest, BlankOriginIsUnconfiguredWithoutValidationRecord) {
  core::log::LogCapture capture;
  auto state = open("   ");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->configured());
  for (const auto& record : capture.records())
    EXPECT_EQ(record.message.find("validate_origin"), std::string::npos);
}

TEST_F(ClientAccountStoreTest, OldSessionTableGainsUserIdOnceAcrossTwoStarts) {
  {
    SQLite::Database db(database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE client_account_session (id INTEGER PRIMARY KEY CHECK (id = 1), origin TEXT NOT NULL, "
        "token_ciphertext BLOB NOT NULL)");
    db.exec("INSERT INTO client_account_session VALUES (1, 'https://pet.example.com', x'00')");
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(open("https://pet.example.com"));
    SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
    SQLite::Statement columns(db, "PRAGMA table_info(client_account_session)");
    int user_id_columns = 0;
    while (columns.executeStep()) user_id_columns += columns.getColumn(1).getString() == "user_id";
    EXPECT_EQ(user_id_columns, 1);
    // The row of the same origin survives both starts.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM client_account_session").getInt(), 1);
    for (const char* table : {"guest_installation", "privacy_policy_cache", "client_login_preferences"})
      EXPECT_EQ(db.execAndGet(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'")
                    .getInt(),
                1)
          << table;
  }
}

TEST_F(ClientAccountStoreTest, RowsOfAnotherOriginGoAtStartupOnlyWhenConfigured) {
  {
    auto state = open("https://old.example.com");
    ASSERT_TRUE(state);
    store_session(*state, "token-of-the-old-origin-0123456789abcdef", 7);
    auto store = state->store().lock();
    ASSERT_TRUE(store);
    (**store)->exec("INSERT INTO client_login_preferences VALUES (1, 'https://old.example.com', x'01')");
  }
  auto count = [&](const char* table) {
    SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
    return db.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt();
  };
  ASSERT_TRUE(open(""));
  EXPECT_EQ(count("client_account_session"), 1);
  EXPECT_EQ(count("client_login_preferences"), 1);

  ASSERT_TRUE(open("https://new.example.com"));
  EXPECT_EQ(count("client_account_session"), 0);
  EXPECT_EQ(count("client_login_preferences"), 0);
}

TEST_F(ClientAccountStoreTest, UnopenableDatabaseAbortsWithStoreOpenFailed) {
  auto state = init_client_account_state(folder_.path() / "missing" / "launcher.sqlite3",
                                         options("https://pet.example.com"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code(), "client_account_store_open_failed");
}

TEST_F(ClientAccountStoreTest, SessionTokenReadsBackOnlyForItsOrigin) {
  auto state = open("https://pet.example.com");
  ASSERT_TRUE(state);
  auto none = read_session_token(*state);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  store_session(*state, "a-session-token-0123456789abcdefghijkl");
  auto token = read_session_token(*state);
  ASSERT_TRUE(token && token->has_value());
  EXPECT_EQ((*token)->view(), "a-session-token-0123456789abcdefghijkl");

  store_session(*state, "a-session-token-0123456789abcdefghijkl", std::nullopt, "https://other.example.com");
  auto other = read_session_token(*state);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST_F(ClientAccountStoreTest, UnreadableTokensFailAndKeepTheRow) {
  auto state = open("https://pet.example.com");
  ASSERT_TRUE(state);
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> blob;
    const char* code;
  };
  const std::string origin = state->origin_text();
  const Case cases[] = {
      {"sealed for another purpose",
       [&] {
         const std::string token = "token-sealed-for-a-different-label";
         return *settings::protect_credential(
             *credentials_, "hoard_sealkey1:https://other.example.com",
             std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
       },
       "credential_decrypt_failed"},
      {"damaged bytes", [] { return std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}; },
       "credential_decrypt_failed"},
      {"not UTF-8",
       [&] {
         const std::uint8_t bytes[] = {'t', 'o', 0xff, 0xfe, 'k'};
         return *settings::protect_credential(*credentials_, state->session_purpose(), bytes);
       },
       "client_account_token_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_raw_session(*state, origin, c.blob());
    auto token = read_session_token(*state);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code(), c.code);
    EXPECT_EQ(session_rows(*state), 1);
  }
}

TEST_F(ClientAccountStoreTest, ClearingRemovesEveryRowAndSucceedsOnAnEmptyTable) {
  auto state = open("https://pet.example.com");
  ASSERT_TRUE(state);
  EXPECT_TRUE(clear_account_session(*state));
  store_session(*state, "token-of-another-origin-0123456789abcd", std::nullopt, "https://other.example.com");
  EXPECT_TRUE(clear_account_session(*state));
  EXPECT_EQ(session_rows(*state), 0);
  EXPECT_EQ(state->generation(), 0u);
}

TEST_F(ClientAccountStoreTest, BrokenLocksAnswerStoreLockFailed) {
  for (bool generation_lock : {false, true}) {
    SCOPED_TRACE(generation_lock);
    auto state = open("https://pet.example.com");
    ASSERT_TRUE(state);
    if (generation_lock)
      state->generation_lock().poison_for_test();
    else
      state->store().poison_for_test();
    auto cleared = clear_account_session(*state);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().code(), "client_account_store_lock_failed");
    if (!generation_lock) {
      auto token = read_session_token(*state);
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().code(), "client_account_store_lock_failed");
    }
  }
}

}  // namespace
}  // namespace tavolet::account
