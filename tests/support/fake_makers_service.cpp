/*
 * Answers the client's account, configuration, usage, update, community and navigation requests
 * over local HTTPS from documents and accounts held in memory. Starting creates the test
 * certificates, then the server, then the default documents, and installs the routes last. A
 * request to an installed or scripted route goes through one dispatcher, which tries a queued
 * one-time reply, then a scripted handler, then the standard one; routes for signed-in accounts
 * resolve the bearer token inside that standard handler. Test code and request handlers share the
 * accounts, tokens, challenges and documents under one mutex. Methods that lock it themselves are
 * called after the caller's own lock has ended, which is why many handlers close a block before
 * replying.
 */
#include "support/fake_makers_service.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "support/test_pki.h"

namespace tavolet::test_support {

using nlohmann::json;

namespace {

FakeReply json_reply(int status, const json& body) {
  return FakeReply::json(status, body.dump());
}

// Errors are an object with one member: detail_reply(404, "not_found") sends
// {"detail":"not_found"}.
FakeReply detail_reply(int status, const std::string& detail) {
  return json_reply(status, json{{"detail", detail}});
}

// The request body as a JSON object, or null.
json body_of(const RecordedRequest& request) {
  // The third argument turns parse exceptions off. Malformed text then yields a discarded value,
  // which is not an object and so becomes null, just as an array or a bare number does.
  auto value = json::parse(request.body, nullptr, false);
  return value.is_object() ? value : json(nullptr);
}

// A null body, a missing key and a member that is not a string all give the empty string, so
// callers need one emptiness test to refuse every such input.
std::string text_member(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json default_usage_block() {
  return json{{"requests_used", 0}, {"requests_limit", 100}, {"requests_remaining", 100},
              {"units_used", 0},    {"units_limit", 10000},  {"units_remaining", 10000}};
}

}  // namespace

// Returns null when the certificates or the server cannot be set up. The PKI is made first because
// the server uses it by reference. The route handlers capture the service's address, so the object
// lives on the heap and must stay where it is.
std::unique_ptr<FakeMakersService> FakeMakersService::start(const std::filesystem::path& folder) {
  std::unique_ptr<FakeMakersService> service(new FakeMakersService());
  service->pki_ = TestPki::create(folder);
  if (!service->pki_) return nullptr;
  service->server_ = FakeHttpServer::start_https(*service->pki_);
  if (!service->server_) return nullptr;
  service->config_ =
      json{{"revision", 1},
           {"ai", {{"enabled", true}, {"provider", "makers"}, {"model", "pet-chat"}, {"ready", true}}},
           {"recording",
            {{"enabled", true},
             {"cloud_transcription_enabled", true},
             {"provider", "makers"},
             {"model", "pet-asr"},
             {"ready", true}}},
           {"updated_at", "2026-01-01T00:00:00Z"}};
  service->usage_ = json{{"day", "2026-01-01"},
                         {"resets_at", "2026-01-02T00:00:00Z"},
                         {"ai", default_usage_block()},
                         {"asr", default_usage_block()}};
  service->announcements_ = json::array();
  // Until a policy is set, the route answers 200 with {"policy":null} rather than an error.
  service->privacy_policy_ = nullptr;
  service->registration_options_ = json{{"password_enabled", true},
                                        {"phone_enabled", true},
                                        {"phone_verification_enabled", true},
                                        {"verification", "sms"}};
  service->contact_ = json{{"revision", 1},
                           {"group_name", "Tavolet 用户群"},
                           {"group_number", "123456789"},
                           {"image_url", ""},
                           {"updated_at", "2026-01-01T00:00:00Z"}};
  service->install_routes();
  return service;
}

// Releasing first ends stalled and paused replies, so that teardown does not wait for them. The
// server is then dropped by hand, before the members are destroyed: its handlers use the mutex and
// maps of this object, and the PKI must outlive it.
FakeMakersService::~FakeMakersService() {
  if (server_) server_->release();
  server_.reset();
}

std::string FakeMakersService::origin() const {
  return server_->origin();
}

const std::filesystem::path& FakeMakersService::ca_file() const {
  return pki_->ca_file();
}

// The origin contains the port chosen when the server was bound, so the file fits this running
// instance alone. An earlier file of the same name in the folder is overwritten.
std::filesystem::path FakeMakersService::write_config(const std::filesystem::path& folder) const {
  const auto path = folder / "tavolet-config.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << json{{"service_origin", origin()}}.dump();
  return path;
}

// An id of 0 asks for the next free number from the counter; another id is kept and replaces the
// account already stored under it. The id used is returned.
std::int64_t FakeMakersService::add_account(Account account) {
  std::lock_guard lock(mutex_);
  if (account.id == 0) account.id = next_id_++;
  const auto id = account.id;
  accounts_[id] = std::move(account);
  return id;
}

// The serial is padded to 35 digits, so a token has 13 + 35 = 48 characters and fits the buffer
// with its terminator. The same counter feeds challenge ids, guest tokens and feedback ids.
// Earlier tokens of the user stay valid, so one account can hold several sessions. The id is not
// checked here; bearer_user refuses a token whose account does not exist.
std::string FakeMakersService::issue_token(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  char token[64];
  std::snprintf(token, sizeof token, "fake-session-%035llu", static_cast<unsigned long long>(++serial_));
  tokens_[token] = user_id;
  return token;
}

// The accounts stay, but signed-in routes answer 401 to the old tokens until a new one is issued.
void FakeMakersService::revoke_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

// Returns a copy made under the lock: the caller can inspect it freely, but later requests do not
// change it.
std::optional<FakeMakersService::Account> FakeMakersService::account(std::int64_t user_id) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(user_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole document instead of merging into it, as the other setters do too; the next
// request to the route sees the new value.
void FakeMakersService::set_config(json config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}
void FakeMakersService::set_usage(json usage) {
  std::lock_guard lock(mutex_);
  usage_ = std::move(usage);
}
void FakeMakersService::set_contact(json card) {
  std::lock_guard lock(mutex_);
  contact_ = std::move(card);
}
// Items must be objects with a numeric "id", listed from the highest id to the lowest. The
// messages route keeps this order and pages by "id lower than the last one sent", so another order
// would skip or repeat items.
void FakeMakersService::set_messages(json items) {
  std::lock_guard lock(mutex_);
  messages_ = std::move(items);
}
// Registers straight on the server, past dispatch, so replies queued with fail_next for this path
// are not used. Calling script for the path replaces this route.
void FakeMakersService::add_image(const std::string& path, std::string bytes, std::string content_type) {
  FakeReply reply;
  reply.content_type = std::move(content_type);
  reply.body = std::move(bytes);
  server_->on("GET", path, [reply](const RecordedRequest&) { return reply; });
}

void FakeMakersService::set_announcements(json items) {
  std::lock_guard lock(mutex_);
  announcements_ = std::move(items);
}
void FakeMakersService::set_privacy_policy(json policy) {
  std::lock_guard lock(mutex_);
  privacy_policy_ = std::move(policy);
}
void FakeMakersService::set_registration_options(json options) {
  std::lock_guard lock(mutex_);
  registration_options_ = std::move(options);
}
// An empty optional means that no release exists: the route then answers 204 without a body.
void FakeMakersService::set_update_release(std::optional<json> document) {
  std::lock_guard lock(mutex_);
  update_release_ = std::move(document);
}

// `relative` has no leading slash: "a/b.bin" is served at "/downloads/a/b.bin", and the full URL
// with the current port is returned. Like images, downloads bypass dispatch.
std::string FakeMakersService::publish_download(const std::string& relative, std::string body) {
  const std::string path = "/downloads/" + relative;
  FakeReply reply;
  reply.content_type = "application/octet-stream";
  reply.body = std::move(body);
  server_->on("GET", path, std::move(reply));
  return origin() + path;
}

// Writes the same file name as write_config, so in one folder the later call wins.
std::filesystem::path FakeMakersService::write_update_config(const std::filesystem::path& folder,
                                                             const std::string& public_key,
                                                             const std::string& owner,
                                                             const std::string& repository) const {
  const auto path = folder / "tavolet-config.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << json{{"service_origin", origin()},
              {"service_ca_file", ca_file().string()},
              {"update_public_key", public_key},
              {"update_manifest_url", "https://gitee.com/" + owner + "/" + repository + "/raw/main/latest.json"},
              {"update_manifest_host", "gitee.com"}}
             .dump();
  return path;
}

// A `remaining` of 0 makes the guest session route answer 429. That route reports the number
// without lowering it, so a test that wants the quota to shrink must set it again.
void FakeMakersService::set_guest_quota(std::uint32_t limit, std::uint32_t remaining, bool vision) {
  std::lock_guard lock(mutex_);
  guest_limit_ = limit;
  guest_remaining_ = remaining;
  guest_vision_ = vision;
}

// Shares its slot with the catalogue: the first call of catalogue() puts its own handler here, and
// whichever is set last answers.
void FakeMakersService::on_navigation(FakeHttpServer::Handler handler) {
  std::lock_guard lock(mutex_);
  navigation_ = std::move(handler);
}

// The model is built on the first call. Later calls return the same one and leave the navigation
// handler alone, so a handler set through on_navigation in the meantime stays in place.
FakeNavigationCatalogue& FakeMakersService::catalogue() {
  std::lock_guard lock(mutex_);
  if (!catalogue_) {
    catalogue_ = std::make_unique<FakeNavigationCatalogue>(
        [this](const RecordedRequest& request) { return bearer_user(request); });
    // The handler keeps a plain pointer to the model, so catalogue_ must not be replaced while
    // requests can still arrive.
    navigation_ = [model = catalogue_.get()](const RecordedRequest& request) { return model->handle(request); };
  }
  return *catalogue_;
}

void FakeMakersService::script(const std::string& method, const std::string& path, FakeReply reply) {
  script(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeMakersService::script(const std::string& method, const std::string& path,
                               FakeHttpServer::Handler handler) {
  {
    // The lock covers just the map and ends before the server is called. A second script for the
    // same method and path replaces the first.
    std::lock_guard lock(mutex_);
    scripted_[{method, path}] = std::move(handler);
  }
  // Routes the fake does not speak on its own are scripted too.
  server_->on(method, path, [this, method, path](const RecordedRequest& request) {
    // The handler is looked up in dispatch at request time, so no standard one is passed. On a
    // path the fake already serves, this registration takes the place of the standard route. Going
    // through dispatch also lets fail_next work on scripted paths.
    return dispatch(method, path, request, nullptr);
  });
}

void FakeMakersService::serve_components(const std::filesystem::path& parts_folder) {
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields an empty range and no routes
  // instead of an exception. Subfolders are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(parts_folder, ec)) {
    if (!entry.is_regular_file()) continue;
    // The route captures the file's path, not its content. The file is read again for every
    // request, so a test can change its bytes after this call, while files added later get no
    // route.
    script("GET", "/models/components/" + entry.path().filename().string(),
           [file = entry.path()](const RecordedRequest&) {
             FakeReply reply;
             reply.content_type = "application/octet-stream";
             std::ifstream in(file, std::ios::binary);
             reply.body.assign(std::istreambuf_iterator<char>(in), {});
             return reply;
           });
  }
}

// Replies queue up per method and path, and each is used once, in order. With two queued, the
// first two requests get them and the third gets the usual answer. They come before the token
// check, so they also reach a request that is not signed in. Paths that do not pass through
// dispatch ignore the queue.
void FakeMakersService::fail_next(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  once_[{method, path}].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeMakersService::requests() const {
  return server_->requests();
}

// requests() hands back its own copy of the list, so moving entries out of it leaves the server's
// record whole.
std::vector<RecordedRequest> FakeMakersService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_->requests())
    if (request.path == path) out.push_back(std::move(request));
  return out;
}

// Picks the reply under the lock but runs the handler after it has ended, because the handlers
// lock the same mutex.
FakeReply FakeMakersService::dispatch(const std::string& method, const std::string& path,
                                      const RecordedRequest& request, FakeHttpServer::Handler standard) {
  FakeHttpServer::Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto once = once_.find({method, path});
    if (once != once_.end() && !once->second.empty()) {
      FakeReply reply = std::move(once->second.front());
      // Taking the reply out from the front keeps the queue in order; once it is empty, the
      // scripted or standard handler answers again.
      once->second.erase(once->second.begin());
      return reply;
    }
    auto scripted = scripted_.find({method, path});
    // The scripted handler is copied, so replacing it during a request does not disturb the call
    // in progress.
    handler = scripted != scripted_.end() ? scripted->second : std::move(standard);
  }
  if (!handler) return detail_reply(404, "not_found");
  return handler(request);
}

// Gives the account behind the request's token, or nothing when the header is missing, has another
// scheme, or carries an unknown token. It locks the mutex, so callers must not hold it.
std::optional<std::int64_t> FakeMakersService::bearer_user(const RecordedRequest& request) const {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(mutex_);
  // 7 is the length of "Bearer ", so what remains is the bare token.
  auto it = tokens_.find(header->substr(7));
  if (it == tokens_.end() || !accounts_.contains(it->second)) return std::nullopt;
  return it->second;
}

// Does not lock. The callers pass a reference into accounts_ and must hold the mutex until the
// JSON is built. The password itself is left out; the client learns just whether one is set.
json FakeMakersService::user_json(const Account& account) const {
  return json{{"id", account.id},
              {"username", account.username},
              {"display_name", account.display_name},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"phone_masked", account.phone ? json(account.phone->substr(0, 3) + "****") : json(nullptr)},
              {"phone_binding_available", true},
              {"password_set", !account.password.empty()}};
}

// Call it without holding the mutex, and with an id that has an account, since at() throws
// otherwise. The token is issued before the lock below because issue_token takes the lock itself.
FakeReply FakeMakersService::login_reply(std::int64_t user_id) {
  const std::string token = issue_token(user_id);
  std::lock_guard lock(mutex_);
  return json_reply(200, json{{"access_token", token}, {"user", user_json(accounts_.at(user_id))}});
}

// Remembers the phone and, for a signed-in flow, the account that asked; no account marks a
// challenge for signing in by phone. Nothing here counts down the announced 300 seconds: a
// challenge lasts until a route uses it up.
std::string FakeMakersService::new_challenge(std::string phone, std::optional<std::int64_t> user_id) {
  std::lock_guard lock(mutex_);
  char id[64];
  std::snprintf(id, sizeof id, "challenge-%030llu", static_cast<unsigned long long>(++serial_));
  challenges_[id] = Challenge{std::move(phone), user_id};
  return id;
}

void FakeMakersService::install_routes() {
  auto route = [this](const std::string& method, const std::string& path, FakeHttpServer::Handler standard) {
    // Method and path are captured because dispatch needs them as the key for queued and scripted
    // replies.
    server_->on(method, path, [this, method, path, standard](const RecordedRequest& request) {
      return dispatch(method, path, request, standard);
    });
  };
  // Routes that answer only a signed-in account.
  auto signed_in = [this](std::function<FakeReply(std::int64_t, const RecordedRequest&)> body) {
    // Wraps a handler so that it receives the account id already resolved from the token.
    // bearer_user has released the lock by the time the body runs, so the body takes it again.
    return [this, body](const RecordedRequest& request) {
      auto user = bearer_user(request);
      if (!user) return detail_reply(401, "client_account_unauthorized");
      return body(*user, request);
    };
  };
  // Captured by copy in the routes that use it, since this local is gone when the requests come.
  auto challenge_reply = [](const std::string& id) {
    return json_reply(200,
                      json{{"challenge_id", id}, {"retry_after_seconds", 60}, {"expires_in_seconds", 300}});
  };

  route("GET", "/api/v1/client/me", signed_in([this](std::int64_t user, const RecordedRequest&) {
          std::lock_guard lock(mutex_);
          return json_reply(200, user_json(accounts_.at(user)));
        }));
  route("PATCH", "/api/v1/client/me", signed_in([this](std::int64_t user, const RecordedRequest& request) {
          const auto name = text_member(body_of(request), "display_name");
          if (name.empty()) return detail_reply(422, "client_profile_input_invalid");
          std::lock_guard lock(mutex_);
          accounts_.at(user).display_name = name;
          return json_reply(200, user_json(accounts_.at(user)));
        }));
  route("GET", "/api/v1/updates/latest", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    if (!update_release_) return FakeReply::json(204, "");
    return json_reply(200, *update_release_);
  });
  route("GET", "/api/v1/client/config", signed_in([this](std::int64_t, const RecordedRequest&) {
          std::lock_guard lock(mutex_);
          return json_reply(200, config_);
        }));
  route("GET", "/api/v1/client/usage", signed_in([this](std::int64_t, const RecordedRequest&) {
          std::lock_guard lock(mutex_);
          return json_reply(200, usage_);
        }));
  // Returns the usage document along with the acknowledgement but counts nothing itself; the
  // numbers change when a test calls set_usage.
  route("POST", "/api/v1/client/heartbeat", signed_in([this](std::int64_t, const RecordedRequest&) {
          std::lock_guard lock(mutex_);
          return json_reply(200, json{{"ok", true}, {"usage", usage_}});
        }));
  route("GET", "/api/v1/client/announcements", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return json_reply(200, json{{"items", announcements_}});
  });
  route("GET", "/api/v1/privacy-policy", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return json_reply(200, json{{"policy", privacy_policy_}});
  });
  route("GET", "/api/v1/client/registration-options", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return json_reply(200, registration_options_);
  });

  route("POST", "/api/v1/client/login", [this](const RecordedRequest& request) {
    const auto body = body_of(request);
    const auto username = text_member(body, "username");
    const auto password = text_member(body, "password");
    std::optional<std::int64_t> found;
    {
      std::lock_guard lock(mutex_);
      // An account without a password is passed over, so leaving the password out of the request
      // cannot match the empty one of an account created by phone.
      for (const auto& [id, account] : accounts_)
        if (account.username == username && !account.password.empty() && account.password == password)
          found = id;
    }
    // An unknown name and a wrong password get the same answer.
    if (!found) return detail_reply(401, "client_account_invalid_credentials");
    return login_reply(*found);
  });
  route("POST", "/api/v1/client/register", [this](const RecordedRequest& request) {
    const auto body = body_of(request);
    const auto username = text_member(body, "username");
    const auto password = text_member(body, "password");
    if (username.empty() || password.empty()) return detail_reply(422, "client_account_input_invalid");
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, account] : accounts_)
        if (account.username == username) return detail_reply(409, "client_account_exists");
    }
    // The 0 lets add_account choose the id, and the username doubles as the display name.
    // add_account and login_reply both lock, so the block above has to end first.
    const auto id = add_account(Account{0, username, password, username, std::nullopt});
    return login_reply(id);
  });
  route("POST", "/api/v1/client/logout", [this](const RecordedRequest& request) {
    if (auto header = request.header("Authorization"); header && header->starts_with("Bearer ")) {
      std::lock_guard lock(mutex_);
      // Ends this one session; the account's other tokens stay. An unknown token erases nothing,
      // and the reply is 200 either way.
      tokens_.erase(header->substr(7));
    }
    return json_reply(200, json::object());
  });

  route("POST", "/api/v1/client/phone/login/code", [this, challenge_reply](const RecordedRequest& request) {
    const auto phone = text_member(body_of(request), "phone");
    if (phone.empty()) return detail_reply(422, "client_account_input_invalid");
    return challenge_reply(new_challenge(phone, std::nullopt));
  });
  route("POST", "/api/v1/client/phone/login", [this](const RecordedRequest& request) {
    const auto body = body_of(request);
    std::optional<std::int64_t> user;
    {
      // An unknown challenge gives 410. A wrong code gives 400 and keeps the challenge, so the
      // client can try again; success uses it up.
      std::lock_guard lock(mutex_);
      auto challenge = challenges_.find(text_member(body, "challenge_id"));
      if (challenge == challenges_.end()) return detail_reply(410, "client_phone_code_expired");
      if (text_member(body, "code") != kPhoneCode) return detail_reply(400, "client_phone_code_incorrect");
      for (const auto& [id, account] : accounts_)
        if (account.phone == challenge->second.phone) user = id;
      // Copied because erasing the challenge on the next line invalidates the iterator, while the
      // phone is still needed for a new account.
      const std::string phone = challenge->second.phone;
      challenges_.erase(challenge);
      if (!user) {
        // A number without an account registers one: phone "123" gives username "user123" and no
        // password. The entry is written directly because add_account would lock the mutex already
        // held here.
        user = next_id_++;
        accounts_[*user] = Account{*user, "user" + phone, "", "user" + phone, phone};
      }
    }
    return login_reply(*user);
  });
  route("POST", "/api/v1/client/phone/code",
        signed_in([this, challenge_reply](std::int64_t user, const RecordedRequest& request) {
          const auto body = body_of(request);
          {
            std::lock_guard lock(mutex_);
            const auto& account = accounts_.at(user);
            // The password is asked for just when the account has one, so an account created by
            // phone can proceed without it.
            if (!account.password.empty() && text_member(body, "password") != account.password)
              return detail_reply(400, "client_account_current_password_incorrect");
          }
          return challenge_reply(new_challenge(text_member(body, "phone"), user));
        }));
  route("POST", "/api/v1/client/phone", signed_in([this](std::int64_t user, const RecordedRequest& request) {
          const auto body = body_of(request);
          std::lock_guard lock(mutex_);
          auto challenge = challenges_.find(text_member(body, "challenge_id"));
          // A challenge made for signing in by phone has no user id and so differs from every
          // account: it gets 410 here, as does another account's challenge.
          if (challenge == challenges_.end() || challenge->second.user_id != user)
            return detail_reply(410, "client_phone_code_expired");
          if (text_member(body, "code") != kPhoneCode)
            return detail_reply(400, "client_phone_code_incorrect");
          // Keeps a number on one account, which matters because phone login and recovery find the
          // account by its number. The own account is skipped, so binding the same number again
          // succeeds.
          for (const auto& [id, account] : accounts_)
            if (id != user && account.phone == challenge->second.phone)
              return detail_reply(409, "phone_taken");
          accounts_.at(user).phone = challenge->second.phone;
          challenges_.erase(challenge);
          return json_reply(200, user_json(accounts_.at(user)));
        }));

  route("POST", "/api/v1/client/password",
        signed_in([this](std::int64_t user, const RecordedRequest& request) {
          const auto body = body_of(request);
          std::lock_guard lock(mutex_);
          auto& account = accounts_.at(user);
          // An account without a password is refused here, even when the old password is sent
          // empty; its first password goes through the "initial" route.
          if (account.password.empty() || text_member(body, "old_password") != account.password)
            return detail_reply(400, "client_account_current_password_incorrect");
          account.password = text_member(body, "new_password");
          return json_reply(200, json{{"ok", true}, {"relogin_required", true}});
        }));
  route("POST", "/api/v1/client/password/code",
        signed_in([this, challenge_reply](std::int64_t user, const RecordedRequest&) {
          // The phone is copied out under the lock so that new_challenge, which locks, can run
          // after the block.
          std::string phone;
          {
            std::lock_guard lock(mutex_);
            const auto& account = accounts_.at(user);
            if (!account.password.empty()) return detail_reply(409, "client_password_already_set");
            if (!account.phone) return detail_reply(403, "client_password_recovery_unavailable");
            phone = *account.phone;
          }
          return challenge_reply(new_challenge(phone, user));
        }));
  route("POST", "/api/v1/client/password/verify",
        signed_in([this](std::int64_t user, const RecordedRequest& request) {
          const auto body = body_of(request);
          std::lock_guard lock(mutex_);
          auto challenge = challenges_.find(text_member(body, "challenge_id"));
          if (challenge == challenges_.end() || challenge->second.user_id != user)
            return detail_reply(410, "client_phone_code_expired");
          if (text_member(body, "code") != kPhoneCode)
            return detail_reply(400, "client_phone_code_incorrect");
          // A correct code does not use up the challenge here, so the same check can be repeated.
          return json_reply(200, user_json(accounts_.at(user)));
        }));
  route("POST", "/api/v1/client/password/initial",
        signed_in([this](std::int64_t user, const RecordedRequest& request) {
          {
            std::lock_guard lock(mutex_);
            auto& account = accounts_.at(user);
            // Works once per account: after a password is set, a second call gets 409 and the
            // stored one stays.
            if (!account.password.empty()) return detail_reply(409, "client_password_already_set");
            account.password = text_member(body_of(request), "new_password");
          }
          return login_reply(user);
        }));
  // Needs no token: the account is found by the phone stored in the challenge. Unlike phone login,
  // a number without an account is refused with 403 instead of registering one.
  route("POST", "/api/v1/client/password/recovery", [this](const RecordedRequest& request) {
    const auto body = body_of(request);
    std::optional<std::int64_t> user;
    {
      std::lock_guard lock(mutex_);
      auto challenge = challenges_.find(text_member(body, "challenge_id"));
      if (challenge == challenges_.end()) return detail_reply(410, "client_phone_code_expired");
      if (text_member(body, "code") != kPhoneCode) return detail_reply(400, "client_phone_code_incorrect");
      for (auto& [id, account] : accounts_)
        if (account.phone == challenge->second.phone) user = id;
      if (!user) return detail_reply(403, "client_password_recovery_unavailable");
      accounts_.at(*user).password = text_member(body, "new_password");
      challenges_.erase(challenge);
    }
    return login_reply(*user);
  });

  route("POST", "/api/v1/client/guest/session", [this](const RecordedRequest& request) {
    if (text_member(body_of(request), "device_id").empty())
      return detail_reply(422, "client_account_input_invalid");
    std::lock_guard lock(mutex_);
    if (guest_remaining_ == 0) return detail_reply(429, "guest_ai_daily_limit");
    char token[64];
    // This token is not entered in tokens_, so bearer_user does not know it and signed-in routes
    // answer a guest with 401.
    std::snprintf(token, sizeof token, "fake-guest-%030llu", static_cast<unsigned long long>(++serial_));
    return json_reply(200, json{{"access_token", token},
                                {"limit", guest_limit_},
                                {"remaining", guest_remaining_},
                                {"vision", guest_vision_}});
  });

  // Community: the contact card for everyone, messages and the deletion for signed-in accounts, feedback
  // from anyone (recorded with the rest of the requests).
  route("GET", "/api/v1/client/contact", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return json_reply(200, contact_);
  });
  route("GET", "/api/v1/client/messages", signed_in([this](std::int64_t, const RecordedRequest& request) {
          // 0 stands for the first page. The 7 skips "before=", and parsing stops at the first
          // non-digit, so "before=12&x=1" gives 12; text without a number gives 0.
          std::uint64_t before = 0;
          if (auto at = request.target.find("before="); at != std::string::npos)
            before = std::strtoull(request.target.c_str() + at + 7, nullptr, 10);
          std::lock_guard lock(mutex_);
          json items = json::array();
          std::uint64_t last = 0;
          // Pages hold two items. With ids 5, 4, 3 the first page is 5 and 4 with "next" 4; asking
          // with before=4 then gives 3 and a null "next".
          for (const auto& message : messages_) {
            const auto id = message.value("id", std::uint64_t{0});
            if (before != 0 && id >= before) continue;
            if (items.size() == 2) break;
            items.push_back(message);
            last = id;
          }
          bool more = false;
          // Looks for an item older than the last one sent, so a full page that ends the list gets
          // no "next". An empty page leaves `last` at 0 and also ends with null.
          for (const auto& message : messages_)
            if (last != 0 && message.value("id", std::uint64_t{0}) < last) more = true;
          return json_reply(200, json{{"items", items}, {"next", more ? json(last) : json(nullptr)}});
        }));
  route("POST", "/api/v1/client/feedback", [this](const RecordedRequest& request) {
    const auto body = body_of(request);
    // Checks the length alone: any string of 36 bytes passes, and a missing member counts as
    // empty.
    if (text_member(body, "operation_id").size() != 36) return detail_reply(422, "client_account_input_invalid");
    std::lock_guard lock(mutex_);
    return json_reply(200, json{{"ok", true}, {"id", ++serial_}});
  });
  route("POST", "/api/v1/client/account/deletion/code", signed_in([this, challenge_reply](std::int64_t user, const RecordedRequest&) {
          std::string phone;
          {
            std::lock_guard lock(mutex_);
            phone = accounts_.at(user).phone.value_or("");
          }
          if (phone.empty()) return detail_reply(503, "client_phone_unavailable");
          return challenge_reply(new_challenge(phone, user));
        }));
  route("POST", "/api/v1/client/account/delete", signed_in([this](std::int64_t user, const RecordedRequest& request) {
          const auto body = body_of(request);
          if (text_member(body, "confirmation") != "注销账号") return detail_reply(422, "client_account_input_invalid");
          std::lock_guard lock(mutex_);
          auto& account = accounts_.at(user);
          const auto challenge_id = text_member(body, "challenge_id");
          // Without a challenge id the password decides, so an account that has none must confirm
          // by code.
          if (challenge_id.empty()) {
            if (account.password.empty() || text_member(body, "password") != account.password)
              return detail_reply(400, "client_account_current_password_incorrect");
          } else {
            auto challenge = challenges_.find(challenge_id);
            if (challenge == challenges_.end() || challenge->second.user_id != user)
              return detail_reply(410, "client_phone_code_expired");
            if (text_member(body, "code") != kPhoneCode) return detail_reply(400, "client_phone_code_incorrect");
            challenges_.erase(challenge);
          }
          // `account` refers into this map, so the erase has to follow its last use.
          accounts_.erase(user);
          // Ends every session of the account, including the one that sent this request.
          std::erase_if(tokens_, [user](const auto& entry) { return entry.second == user; });
          return json_reply(200, json{{"ok", true}});
        }));

  // Runs for requests that match no registered route and does not pass through dispatch, so queued
  // replies have no effect here unless the path was scripted as well.
  server_->otherwise([this](const RecordedRequest& request) {
    // A message marked read: "/api/v1/client/messages/<id>/read".
    constexpr std::string_view kMessages = "/api/v1/client/messages/";
    if (request.method == "POST" && request.path.starts_with(kMessages) && request.path.ends_with("/read")) {
      // No signed_in wrapper applies here, so the token is checked by hand, and before the lock
      // because bearer_user takes it.
      if (!bearer_user(request)) return detail_reply(401, "client_account_unauthorized");
      // Parsing stops at the slash after the number: ".../messages/7/read" gives 7.
      const auto id = std::strtoull(request.path.c_str() + kMessages.size(), nullptr, 10);
      std::lock_guard lock(mutex_);
      for (auto& message : messages_)
        if (message.value("id", std::uint64_t{0}) == id) {
          // Changes the stored message, so later listings show it as read too. Reading it again
          // writes the same time.
          message["read_at"] = "2026-01-02T00:00:00Z";
          return json_reply(200, message);
        }
      return detail_reply(404, "not_found");
    }
    FakeHttpServer::Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Copied so that it can run without the lock; the catalogue's handler gets bearer_user as
      // its callback, and that locks the mutex.
      handler = navigation_;
    }
    const bool navigation = request.path.starts_with("/api/v1/navigation") ||
                            request.path.starts_with("/api/v1/client/navigation");
    // A path outside the two navigation prefixes, or one inside them with no handler set, ends in
    // the same 404.
    if (!navigation || !handler) return detail_reply(404, "not_found");
    return handler(request);
  });
}

}  // namespace tavolet::test_support
