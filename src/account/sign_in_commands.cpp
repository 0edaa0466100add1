// The bodies of the account status, sign-in, phone, password, profile, privacy policy and login preference
// commands.
#include <nlohmann/json.hpp>

#include "account/account_refresh.h"
#include "account/commands.h"
#include "account/login_preferences.h"
#include "account/password.h"
#include "account/phone.h"
#include "account/privacy_policy.h"
#include "account/profile.h"
#include "account/sign_in.h"
#include "shell/command_registry.h"

namespace tavolet::account {

namespace param = shell::param;
using Json = core::Result<nlohmann::json>;
using State = std::shared_ptr<ClientAccountState>;
using App = std::reference_wrapper<shell::AppContext>;

// Each registration pairs a name and a handler with a list of parameter sources, given in the same
// order as the handler's parameters. Change both together. TRY returns at the first registration
// that fails, so later commands are then not added and the caller gets the error.
core::Status register_sign_in_commands(shell::CommandRegistry& registry) {
  // One descriptor serves all the registrations below. Handlers receive the account state as a
  // shared_ptr, so it stays alive while a command runs.
  const auto state = param::state<ClientAccountState>();
  // Both names run the same handler, which is not told which one was called, so the two commands
  // cannot differ in behaviour.
  for (const char* name : {"get_client_account_status", "refresh_client_account"})
    TRY(registry.add(
        name,
        [](State account, App app) -> Json {
          return client_account_status_command(*account, app.get().events());
        },
        state, param::app()));
  // The flag is captured by value because the handler runs long after this loop variable is gone;
  // a reference would dangle.
  for (const bool register_account : {false, true})
    TRY(registry.add(
        register_account ? "register_client_account" : "login_client_account",
        [register_account](State account, App app, std::string username, std::string password,
                           std::optional<bool> remember_account,
                           std::optional<bool> remember_password) -> Json {
          // The remember flags stay optional up to here, so a value the page left out is passed on
          // as unset and password_sign_in_command picks the default.
          return password_sign_in_command(*account, app.get().events(), std::move(username),
                                          std::move(password), remember_account, remember_password,
                                          register_account);
        },
        state, param::app(), param::arg<std::string>("username"), param::arg<std::string>("password"),
        param::opt<bool>("rememberAccount"), param::opt<bool>("rememberPassword")));
  TRY(registry.add(
      "logout_client_account",
      [](State account, App app) -> Json { return logout_command(*account, app.get().events()); }, state,
      param::app()));

  // Asks for no App, so the handler has no event sink to pass on; the phone sign-in below does
  // take one.
  TRY(registry.add(
      "request_client_phone_login_code",
      [](State account, std::string phone) -> Json {
        return request_phone_login_code_command(*account, phone);
      },
      state, param::arg<std::string>("phone")));
  TRY(registry.add(
      "login_client_account_phone",
      [](State account, App app, std::string challenge_id, std::string code) -> Json {
        return phone_sign_in_command(*account, app.get().events(), challenge_id, std::move(code));
      },
      state, param::app(), param::arg<std::string>("challengeId"), param::arg<std::string>("code")));
  // Unlike the login code request above, this one also takes the account password.
  TRY(registry.add(
      "request_client_phone_code",
      [](State account, std::string phone, std::string password) -> Json {
        return request_phone_code_command(*account, phone, std::move(password));
      },
      state, param::arg<std::string>("phone"), param::arg<std::string>("password")));
  TRY(registry.add(
      "bind_client_phone",
      [](State account, std::string challenge_id, std::string code) -> Json {
        return bind_phone_command(*account, challenge_id, std::move(code));
      },
      state, param::arg<std::string>("challengeId"), param::arg<std::string>("code")));

  // Both passwords are strings, so swapping the two descriptors would still compile and would hand
  // the old password over as the new one.
  TRY(registry.add(
      "change_client_account_password",
      [](State account, App app, std::string old_password, std::string new_password) -> Json {
        return change_password_command(*account, app.get().events(), std::move(old_password),
                                       std::move(new_password));
      },
      state, param::app(), param::arg<std::string>("oldPassword"), param::arg<std::string>("newPassword")));
  // First of three commands for setting an initial password: request a code, verify it, then set
  // the password. The last one receives neither challengeId nor code, so the page cannot merge the
  // steps by sending everything there.
  TRY(registry.add(
      "request_client_initial_password_code",
      [](State account) -> Json { return request_initial_password_code_command(*account); }, state));
  TRY(registry.add(
      "verify_client_initial_password_code",
      [](State account, std::string challenge_id, std::string code) -> Json {
        return verify_initial_password_code_command(*account, challenge_id, std::move(code));
      },
      state, param::arg<std::string>("challengeId"), param::arg<std::string>("code")));
  TRY(registry.add(
      "set_client_initial_password",
      [](State account, App app, std::string new_password) -> Json {
        return set_initial_password_command(*account, app.get().events(), std::move(new_password));
      },
      state, param::app(), param::arg<std::string>("newPassword")));
  // Here the remember flags are required, not optional as in the password login, so the page has
  // to send both. They are neighbouring bools, and their order has to match the handler's.
  TRY(registry.add(
      "recover_client_account_password",
      [](State account, App app, std::string challenge_id, std::string code, std::string new_password,
         bool remember_account, bool remember_password) -> Json {
        return recover_password_command(*account, app.get().events(), challenge_id, std::move(code),
                                        std::move(new_password), remember_account, remember_password);
      },
      state, param::app(), param::arg<std::string>("challengeId"), param::arg<std::string>("code"),
      param::arg<std::string>("newPassword"), param::arg<bool>("rememberAccount"),
      param::arg<bool>("rememberPassword")));

  TRY(registry.add(
      "update_client_account_profile",
      [](State account, std::string display_name) -> Json {
        return update_profile_command(*account, display_name);
      },
      state, param::arg<std::string>("displayName")));
  TRY(registry.add(
      "get_client_registration_options",
      [](State account) -> Json { return registration_options_command(*account); }, state));
  // cacheOnly is a required argument with no default here, so the caller states its choice on each
  // call.
  TRY(registry.add(
      "get_privacy_policy",
      [](State account, bool cache_only) -> Json { return privacy_policy_command(*account, cache_only); },
      state, param::arg<bool>("cacheOnly")));

  TRY(registry.add(
      "get_client_login_preferences",
      [](State account) -> Json { return get_login_preferences_command(*account); }, state));
  // Takes the name and both flags in one call, so a page that changes one of them sends the other
  // two along.
  TRY(registry.add(
      "set_client_login_preferences",
      [](State account, std::string username, bool remember_account, bool remember_password) -> Json {
        return set_login_preferences_command(*account, username, remember_account, remember_password);
      },
      state, param::arg<std::string>("username"), param::arg<bool>("rememberAccount"),
      param::arg<bool>("rememberPassword")));
  // The page sends just the username. No password is among the arguments, so it has to come from
  // the application's side and does not pass through the page.
  TRY(registry.add(
      "login_client_account_remembered",
      [](State account, App app, std::string username) -> Json {
        return remembered_sign_in_command(*account, app.get().events(), username);
      },
      state, param::app(), param::arg<std::string>("username")));
  // Reached only when each registration above succeeded.
  return core::ok();
}

}  // namespace tavolet::account
