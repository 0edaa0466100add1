// An account client against the fake makers' service with a recorder of the events, an account of the
// fake's and helpers to read what a command answered and what is stored.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/account_identity.h"
#include "account/login_store.h"
#include "account_fixture.h"
#include "shell/recording_event_sink.h"

namespace tavolet::account::testing {

class SignInTest : public AccountTest {
 protected:
  static constexpr const char* kUser = "mika";
  static constexpr const char* kPassword = "secret123";

  void SetUp() override {
    state_ = connect();
    ASSERT_TRUE(state_);
    user_ = service().add_account({0, kUser, kPassword, "Mika", std::nullopt});
  }

  // Signs the fake's account in the way a past sign-in left it: token stored and user id confirmed.
  std::string sign_in_stored(std::optional<std::int64_t> user = std::nullopt) {
    auto token = service().issue_token(user.value_or(user_));
    store_session(*state_, token, user.value_or(user_));
    return token;
  }

  // The error code of an answer, or "" for a success.
  static std::string code_of(const core::Result<nlohmann::json>& answer) {
    return answer ? std::string() : answer.error().text();
  }
  static nlohmann::json value_of(const core::Result<nlohmann::json>& answer) {
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : nlohmann::json();
  }

  std::string identity_namespace() {
    auto identity = current_account_identity(*state_);
    return identity ? identity->namespace_name : identity.error().text();
  }

  nlohmann::json preferences() {
    auto view = login_preferences_view(*state_);
    EXPECT_TRUE(view) << view.error().text();
    return view ? nlohmann::json(*view) : nlohmann::json();
  }

  std::vector<nlohmann::json> identity_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& record : events_.named(kIdentityChangedEvent)) {
      EXPECT_EQ(record.label, std::optional<std::string>("launcher"));
      out.push_back(record.payload);
    }
    return out;
  }

  std::shared_ptr<ClientAccountState> state_;
  std::int64_t user_ = 0;
  shell::RecordingEventSink events_;
};

}  // namespace tavolet::account::testing
