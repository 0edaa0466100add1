/*
 * Binds the community functions to the command names a caller uses, and prepares the announcement
 * state at start-up. Each registration pairs a name with a small lambda and a list of parameter
 * descriptors, which stand in the same order as the lambda's own parameters. The lambdas unwrap
 * the shared states and pass references on; the work happens in the functions they call. The
 * start-up step has to manage AnnouncementState because the notice commands and the contact image
 * command take it as a parameter.
 */
#include "community/commands.h"

#include <nlohmann/json.hpp>

#include "community/account_deletion.h"
#include "community/announcement_images.h"
#include "community/announcements.h"
#include "community/contact.h"
#include "community/messages.h"
#include "core/builtin_settings.h"
#include "core/log.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/startup.h"

namespace tavolet::community {

namespace param = shell::param;
using Json = core::Result<nlohmann::json>;
using Account = std::shared_ptr<account::ClientAccountState>;
using Notices = std::shared_ptr<AnnouncementState>;
using App = std::reference_wrapper<shell::AppContext>;

// TRY returns the error of the first add that fails, so the commands after it are not registered.
core::Status register_community_commands(shell::CommandRegistry& registry) {
  const auto account = param::state<account::ClientAccountState>();
  const auto notices = param::state<AnnouncementState>();
  TRY(registry.add(
      "get_public_announcements",
      [](Account a, Notices n) -> Json { return get_public_announcements(*a, *n); }, account, notices));
  TRY(registry.add(
      "open_announcement_link",
      [](Notices n, App app, std::string url) -> Json {
        return open_announcement_link(*n, *app.get().platform().opener, url);
      },
      notices, param::app(), param::arg<std::string>("url")));
  TRY(registry.add(
      "get_announcement_image", [](Notices n, std::string url) -> Json { return get_announcement_image(*n, url); },
      notices, param::arg<std::string>("url")));

  TRY(registry.add(
      "get_contact_settings", [](Account a) -> Json { return get_contact_settings(*a); }, account));
  // The contact image borrows the fetcher held by AnnouncementState, so both kinds of image go
  // through one downloader.
  TRY(registry.add(
      "get_contact_image", [](Account a, Notices n) -> Json { return get_contact_image(*a, n->fetcher()); },
      account, notices));

  TRY(registry.add(
      "get_client_messages",
      [](Account a, std::optional<std::uint64_t> before) -> Json { return get_client_messages(*a, before); },
      account, param::opt<std::uint64_t>("before")));
  TRY(registry.add(
      "read_client_message",
      [](Account a, std::uint64_t id, std::uint64_t revision) -> Json {
        return read_client_message(*a, id, revision);
      },
      account, param::arg<std::uint64_t>("id"), param::arg<std::uint64_t>("revision")));
  // The names given to param::arg are the caller's spelling, here camelCase "operationId"; the
  // request that send_feedback builds for the service spells it "operation_id".
  TRY(registry.add(
      "submit_client_feedback",
      [](Account a, std::string operation_id, std::string body, std::string contact) -> Json {
        return submit_client_feedback(*a, operation_id, body, contact);
      },
      account, param::arg<std::string>("operationId"), param::arg<std::string>("body"),
      param::arg<std::string>("contact")));

  TRY(registry.add(
      "request_account_deletion_code", [](Account a) -> Json { return request_account_deletion_code(*a); },
      account));
  TRY(registry.add(
      "delete_client_account",
      [](Account a, App app, std::string password, std::string challenge_id, std::string code) -> Json {
        return delete_client_account(*a, app.get().events(), std::move(password), std::move(challenge_id),
                                     std::move(code));
      },
      account, param::app(), param::arg<std::string>("password"), param::arg<std::string>("challengeId"),
      param::arg<std::string>("code")));
  return core::ok();
}

void add_community_startup_steps(shell::StartupHooks& hooks) {
  hooks.chain(shell::StartupStep::kAnnouncementState, [](shell::StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    AnnouncementImageFetcher fetcher;
    // Without a runtime the fetcher keeps its default downloader, and the state is managed all the
    // same.
    if (auto* runtime = app.runtime()) {
      const auto settings = core::builtin_settings();
      auto downloader =
          tools::icon_downloader_from_settings(*runtime, settings->tool_icon_test_hosts, settings->tool_icon_ca_file);
      if (downloader) {
        fetcher.downloader = std::move(*downloader);
      } else {
        // A downloader that cannot be set up does not fail the start: its code is logged and the
        // default downloader gets just the runtime.
        core::log::warn("client_account::community").kv("target", "announcements").kv("code", downloader.error());
        fetcher.downloader.runtime = runtime;
      }
    }
    // The account state is looked up with find afterwards, so this step must run after the one
    // that manages it, or no clean-up starts. The clean-up job holds its own shared pointer, which
    // keeps the account state alive while it runs.
    app.manage<AnnouncementState>(std::make_shared<AnnouncementState>(std::move(fetcher)));
    // Rows of accounts the service deleted but whose local clean-up failed: retried off the UI thread.
    if (auto account = app.find<account::ClientAccountState>())
      app.spawn_blocking([account] { clean_deleted_account_namespaces(*account); });
    return core::ok();
  });
}

}  // namespace tavolet::community
