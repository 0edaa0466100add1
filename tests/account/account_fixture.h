// A fresh account client per test: its own database folder, the fake credential protection and, when asked,
// a fake makers' service over HTTPS on a port of its own.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/client_account_state.h"
#include "platform/fake/fake_credential_protection.h"
#include "settings/credential.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"

namespace tavolet::account::testing {

// Credential protection that runs steps of the test's to change the account meanwhile: on_protect once,
// when the next secret is protected, and on_unprotect each time a token is decrypted.
class HookedProtection final : public platform::CredentialProtection {
 public:
  explicit HookedProtection(std::shared_ptr<platform::CredentialProtection> inner)
      : inner_(std::move(inner)) {}
  core::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> secret,
                                                  std::span<const std::uint8_t> entropy) override {
    // The hook is emptied before it runs, so a step that protects a secret itself does not start
    // the step again. It runs ahead of the inner call: the account has already changed when the
    // blob is made.
    if (auto step = std::exchange(on_protect, nullptr)) step();
    return inner_->protect(secret, entropy);
  }
  core::Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> entropy) override {
    // Stays installed after running, unlike on_protect, so a step that decrypts through this same
    // object would call itself again.
    if (on_unprotect) on_unprotect();
    return inner_->unprotect(blob, entropy);
  }
  std::size_t blob_overhead() const override { return inner_->blob_overhead(); }
  std::function<void()> on_protect;
  std::function<void()> on_unprotect;

 private:
  std::shared_ptr<platform::CredentialProtection> inner_;
};

// `piece` written `times` times over.
inline std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// All states opened in one test share the database file and the credential protection, so a second
// state sees the session row written through the first. Tests that never call service() or
// connect() run without a server.
class AccountTest : public ::testing::Test {
 protected:
  std::filesystem::path database() const { return folder_.path() / "launcher.sqlite3"; }

  test_support::FakeMakersService& service() {
    // Started on first use and then kept, so replies scripted earlier and requests recorded so far
    // stay with the same instance.
    if (!service_) {
      std::filesystem::create_directories(folder_.path() / "pki");
      service_ = test_support::FakeMakersService::start(folder_.path() / "pki");
      if (!service_) ADD_FAILURE() << "the fake makers' service did not start";
    }
    return *service_;
  }

  ClientAccountOptions options(std::string origin) {
    ClientAccountOptions out;
    out.service_origin = std::move(origin);
    out.credentials = credentials_;
    // The certificate file is set only when the service is already running, so options for its
    // origin have to be built after service() was called.
    if (service_) out.ca_file = service_->ca_file();
    return out;
  }

  // The state for the fake service (started on first use).
  std::shared_ptr<ClientAccountState> connect() {
    // Asking for the origin starts the service, and must come before open(), whose options() then
    // finds the certificate file to add.
    const auto origin = service().origin();
    return open(origin);
  }

  std::shared_ptr<ClientAccountState> open(const std::string& origin) {
    // An empty origin makes an unconfigured state, which sends nothing. Failure is reported
    // without ending the test and gives null, so callers assert the pointer before using it.
    auto state = init_client_account_state(database(), options(origin));
    if (!state) {
      ADD_FAILURE() << state.error().text();
      return nullptr;
    }
    return *state;
  }

  // Writes the session row as sign-in does (user_id NULL), then the confirmed user id when given.
  void store_session(ClientAccountState& state, const std::string& token,
                     std::optional<std::int64_t> user_id = std::nullopt, std::string origin = {}) {
    // Without an origin the row belongs to the state itself; passing another one makes a row that
    // this state must not take as its own sign-in.
    if (origin.empty()) origin = state.origin_text();
    // The origin is part of the purpose given to the protection, so the blob and the row's origin
    // column are made from the same value.
    auto blob = settings::protect_credential(
        *credentials_, std::string(kSessionPurposePrefix) + origin,
        std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    // A failed ASSERT leaves only this helper; the calling test goes on, with no row written.
    ASSERT_TRUE(blob) << blob.error().text();
    store_raw_session(state, origin, *blob, user_id);
  }

  void store_raw_session(ClientAccountState& state, const std::string& origin,
                         const std::vector<std::uint8_t>& blob,
                         std::optional<std::int64_t> user_id = std::nullopt) {
    // Held to the end of the function, so both statements run under one lock.
    auto store = state.store().lock();
    ASSERT_TRUE(store);
    // The id is fixed at 1, so a second call replaces the row and clears its user id: an id
    // confirmed for an earlier token never carries over to the new one.
    SQLite::Statement upsert(***store,
                             "INSERT INTO client_account_session (id, origin, token_ciphertext, user_id) "
                             "VALUES (1, ?, ?, NULL) ON CONFLICT(id) DO UPDATE SET origin = excluded.origin, "
                             "token_ciphertext = excluded.token_ciphertext, user_id = NULL");
    upsert.bind(1, origin);
    upsert.bind(2, blob.data(), static_cast<int>(blob.size()));
    upsert.exec();
    if (user_id) {
      SQLite::Statement confirm(***store, "UPDATE client_account_session SET user_id = ? WHERE origin = ?");
      confirm.bind(1, *user_id);
      confirm.bind(2, origin);
      confirm.exec();
    }
  }

  // Counts rows whatever their origin, so 0 means that no session is left at all.
  int session_rows(ClientAccountState& state) {
    auto store = state.store().lock();
    EXPECT_TRUE(store);
    return (**store)->execAndGet("SELECT COUNT(*) FROM client_account_session").getInt();
  }

  // Declared first and so destroyed last: the database and the service's "pki" folder lie in it.
  test_support::TempDir folder_;
  // The same object encrypts in store_session and decrypts inside the state, to which options()
  // hands it.
  std::shared_ptr<platform::fake::FakeCredentialProtection> credentials_ =
      std::make_shared<platform::fake::FakeCredentialProtection>();
  std::unique_ptr<test_support::FakeMakersService> service_;
};

}  // namespace tavolet::account::testing
