// A fake of the makers' service: an HTTPS peer on 127.0.0.1 (its own port, its own test CA) that speaks the
// account endpoints with a small in-memory model of accounts, sessions and text-message codes, answers
// configuration, usage, notices, privacy policy and registration options from data the test sets, passes
// the navigation routes to a handler of the test's, and can be scripted to answer any route otherwise
// (statuses, bodies, stalls) or to fail the next request of a route once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "support/fake_navigation_catalogue.h"

namespace tavolet::test_support {

class TestPki;

class FakeMakersService {
 public:
  // The only code a text message of this fake ever carries.
  static constexpr const char* kPhoneCode = "246810";

  struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string password;  // empty: no password yet (signs in by phone)
    std::string display_name;
    std::optional<std::string> phone;
  };

  // The CA is written into folder (which must outlive the service). Null when it cannot listen.
  static std::unique_ptr<FakeMakersService> start(const std::filesystem::path& folder);
  ~FakeMakersService();
  FakeMakersService(const FakeMakersService&) = delete;
  FakeMakersService& operator=(const FakeMakersService&) = delete;

  // "https://127.0.0.1:PORT" and the CA file a client must trust to reach it.
  std::string origin() const;
  const std::filesystem::path& ca_file() const;
  // Writes a built-in settings file (for TAVOLET_CONFIG) naming this service as the makers' service
  // origin into folder; answers its path. A client must still be given ca_file() to trust the service.
  std::filesystem::path write_config(const std::filesystem::path& folder) const;

  // Accounts and sessions.
  std::int64_t add_account(Account account);
  // A fresh bearer token (48 characters) for the account.
  std::string issue_token(std::int64_t user_id);
  void revoke_tokens();
  std::optional<Account> account(std::int64_t user_id) const;

  // What the data endpoints answer (their defaults are valid records).
  void set_config(nlohmann::json config);
  void set_usage(nlohmann::json usage);
  void set_announcements(nlohmann::json items);
  void set_privacy_policy(nlohmann::json policy);  // null: the service has none
  void set_registration_options(nlohmann::json options);
  void set_guest_quota(std::uint32_t limit, std::uint32_t remaining, bool vision = false);
  // The community card (default: a valid card of revision 1 without an image) and the messages of every
  // signed-in account (default: none), answered 2 a page newest first with "next" the last id of a page.
  void set_contact(nlohmann::json card);
  void set_messages(nlohmann::json items);
  // An image served at path (any path outside the API), reached by the name icons.test on this server.
  void add_image(const std::string& path, std::string bytes, std::string content_type = "image/png");

  // The update endpoint "/api/v1/updates/latest": the release document answered with status 200, or none
  // (the default) answered with 204, no release.
  void set_update_release(std::optional<nlohmann::json> document);
  // The installer folder: a file served at "/downloads/<relative>" (a release's installer, its
  // "update.layers.json", the layers' parts). Answers the file's address.
  std::string publish_download(const std::string& relative, std::string body);
  // A built-in settings file naming this service, its CA, the update public key and the release manifest
  // address "https://gitee.com/<owner>/<repository>/raw/main/latest.json".
  std::filesystem::path write_update_config(const std::filesystem::path& folder, const std::string& public_key,
                                            const std::string& owner = "tavolet",
                                            const std::string& repository = "pet") const;

  // Every request under "/api/v1/navigation" and "/api/v1/client/navigation" (default: 404).
  void on_navigation(FakeHttpServer::Handler handler);
  // The catalogue model answering those routes (installed on first use, in place of a handler).
  FakeNavigationCatalogue& catalogue();
  // Replaces one route's behaviour for the rest of the test.
  void script(const std::string& method, const std::string& path, FakeReply reply);
  void script(const std::string& method, const std::string& path, FakeHttpServer::Handler handler);
  // The next request to that route answers this reply once; later ones behave as before.
  void fail_next(const std::string& method, const std::string& path, FakeReply reply);
  // Every file of the folder at "/models/components/<name>", read when asked, with its exact length (the
  // converter components' download parts as the build lays them out). Faults go through fail_next.
  void serve_components(const std::filesystem::path& parts_folder);

  std::vector<RecordedRequest> requests() const;
  // The requests to one path (query ignored), in order.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  FakeHttpServer& server() { return *server_; }

 private:
  FakeMakersService() = default;
  void install_routes();
  FakeReply dispatch(const std::string& method, const std::string& path, const RecordedRequest& request,
                     FakeHttpServer::Handler standard);
  std::optional<std::int64_t> bearer_user(const RecordedRequest& request) const;
  std::string new_challenge(std::string phone, std::optional<std::int64_t> user_id);
  nlohmann::json user_json(const Account& account) const;
  FakeReply login_reply(std::int64_t user_id);

  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<FakeHttpServer> server_;

  struct Challenge {
    std::string phone;
    std::optional<std::int64_t> user_id;
  };
  mutable std::mutex mutex_;
  std::map<std::int64_t, Account> accounts_;
  std::map<std::string, std::int64_t> tokens_;
  std::map<std::string, Challenge> challenges_;
  std::map<std::pair<std::string, std::string>, FakeHttpServer::Handler> scripted_;
  std::map<std::pair<std::string, std::string>, std::vector<FakeReply>> once_;
  FakeHttpServer::Handler navigation_;
  std::unique_ptr<FakeNavigationCatalogue> catalogue_;
  nlohmann::json config_;
  nlohmann::json usage_;
  nlohmann::json announcements_;
  nlohmann::json privacy_policy_;
  nlohmann::json registration_options_;
  nlohmann::json contact_;
  nlohmann::json messages_ = nlohmann::json::array();
  std::uint32_t guest_limit_ = 5;
  std::uint32_t guest_remaining_ = 5;
  bool guest_vision_ = false;
  std::optional<nlohmann::json> update_release_;
  std::int64_t next_id_ = 1001;
  std::uint64_t serial_ = 0;
};

}  // namespace tavolet::test_support
