/*
 * Answers navigation requests from catalogues held in memory, with one mutex guarding all of that
 * state. The handle method serves the initial and market reads and the address check without a
 * user, then asks the callback who is calling and answers 401 if nobody. Account reads go through
 * the same page builder as the public ones, while anything else goes to change, which replays
 * recorded answers by operation id before apply_change touches a catalogue. Tests fill the
 * catalogues and set up trouble through the setters, which may run between requests.
 */
#include "support/fake_navigation_catalogue.h"

#include <algorithm>
#include <cstdio>

namespace tavolet::test_support {
namespace {

using nlohmann::json;

FakeReply reply(int status, const json& body) {
  return FakeReply::json(status, body.dump());
}

// Refusals share one body shape, with details an empty object when the caller has none to give.
FakeReply error_reply(int status, const std::string& code, json details = json::object()) {
  return reply(status, json{{"code", code}, {"details", std::move(details)}});
}

// Finds the first parameter whose whole name equals the key, so "page" does not match
// "pageSize=50". A name without "=" and a missing name both give an empty string, and values are
// not percent-decoded.
std::string query_value(const std::string& target, const std::string& key) {
  auto question = target.find('?');
  if (question == std::string::npos) return {};
  std::string query = target.substr(question + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    auto pair = query.substr(at, end - at);
    auto equals = pair.find('=');
    if (pair.substr(0, equals) == key) return equals == std::string::npos ? "" : pair.substr(equals + 1);
    at = end + 1;
  }
  return {};
}

// Nine digits at most keeps the value within 32 bits (999999999 fits) and keeps stoul from
// throwing. Empty, signed or longer text gives the fallback.
std::uint32_t number_or(const std::string& text, std::uint32_t fallback) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return fallback;
  return static_cast<std::uint32_t>(std::stoul(text));
}

// The serial fills the last group as twelve hex digits, so serial 1 ends in 000000000001 and the
// same serial gives the same id.
std::string entry_uuid(std::uint64_t serial) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(serial));
  return text;
}

json record_json(const FakeNavigationCatalogue::Entry& entry) {
  return json{{"entry", {{"id", entry.id}, {"name", entry.name}, {"url", entry.url}, {"note", entry.note},
                         {"cat", entry.cat}}},
              {"revision", entry.revision}};
}

// A missing, non-integer or negative expectedRevision counts as a mismatch, so the caller answers
// 409 and not 422. The sign is tested before the cast because -1 would turn into a huge unsigned
// number.
bool revision_matches(const json& body, std::uint64_t revision) {
  auto it = body.find("expectedRevision");
  return it != body.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(it->get<std::int64_t>()) == revision;
}

}  // namespace

FakeNavigationCatalogue::FakeNavigationCatalogue(
    std::function<std::optional<std::int64_t>(const RecordedRequest&)> user_of)
    : user_of_(std::move(user_of)) {
  initial_.source = "initial";
  market_.source = "market";
}

// The result depends only on the count and the source: two catalogues made here share ids and
// addresses index by index, so an account and a market built this way overlap. The ids start at
// 0x10000000, well away from the low serials that added entries get from next_id_.
FakeNavigationCatalogue::Catalogue FakeNavigationCatalogue::numbered(std::size_t count, std::string source) {
  Catalogue out;
  out.source = std::move(source);
  out.initialized = true;
  out.revision = 1;
  // With a count of 2 only categories 0 and 1 are listed, which is enough because i % 3 cannot
  // exceed the last index.
  for (std::size_t i = 0; i < std::min<std::size_t>(count, 3); ++i) out.categories.push_back("类别 " + std::to_string(i));
  for (std::size_t i = 0; i < count; ++i)
    out.entries.push_back(Entry{entry_uuid(0x10000000 + i), "站点 " + std::to_string(i),
                                "https://site-" + std::to_string(i) + ".example.com", "第 " + std::to_string(i) + " 个",
                                "类别 " + std::to_string(i % 3), 1});
  return out;
}

// Replaces the whole catalogue but leaves the recorded replies, so an operation id this user has
// already sent still gets its old answer.
void FakeNavigationCatalogue::set_account(std::int64_t user_id, Catalogue catalogue) {
  std::lock_guard lock(mutex_);
  if (catalogue.source.empty()) catalogue.source = "cloud";
  accounts_[user_id] = std::move(catalogue);
}

// Hands out a copy taken under the lock. Nullopt means the account was neither set nor touched by
// a request; even a page read creates an empty catalogue.
std::optional<FakeNavigationCatalogue::Catalogue> FakeNavigationCatalogue::account(std::int64_t user_id) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(user_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

void FakeNavigationCatalogue::set_initial(Catalogue catalogue) {
  std::lock_guard lock(mutex_);
  initial_ = std::move(catalogue);
}

void FakeNavigationCatalogue::set_market(Catalogue catalogue) {
  std::lock_guard lock(mutex_);
  market_ = std::move(catalogue);
}

// The count is kept by page number alone, so reads of the initial, market and account catalogues
// draw on the same one. A second call for a page replaces what was left.
void FakeNavigationCatalogue::change_revision_after(std::uint32_t page, int times) {
  std::lock_guard lock(mutex_);
  revision_changes_[page] = times;
}

// The function stays in force for each later serving of that page number, whatever the kind. It
// runs while mutex_ is held, so it must not call back into this object.
void FakeNavigationCatalogue::bend_page(std::uint32_t page, std::function<void(json&)> bend) {
  std::lock_guard lock(mutex_);
  bends_[page] = std::move(bend);
}

void FakeNavigationCatalogue::stall_pages(Kind kind, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  stalls_[kind] = delay;
}

int FakeNavigationCatalogue::pages_served(Kind kind) const {
  std::lock_guard lock(mutex_);
  auto it = served_.find(kind);
  return it == served_.end() ? 0 : it->second;
}

int FakeNavigationCatalogue::changes_received() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

// The caller must hold mutex_. Page numbers start at 1: page 3 of size 100 covers indexes 200 to
// 299, and a page past the end has no records but still carries the total and the revision.
FakeReply FakeNavigationCatalogue::page_reply(Kind kind, const Catalogue& catalogue, std::uint32_t page,
                                              std::uint32_t page_size) {
  json records = json::array();
  const std::size_t from = static_cast<std::size_t>(page - 1) * page_size;
  for (std::size_t i = from; i < catalogue.entries.size() && i < from + page_size; ++i)
    records.push_back(record_json(catalogue.entries[i]));
  json out{{"records", std::move(records)},          {"categories", catalogue.categories},
           {"total", catalogue.entries.size()},      {"page", page},
           {"pageSize", page_size},                  {"revision", catalogue.revision},
           {"initialized", catalogue.initialized},   {"cleanupNotice", catalogue.cleanup_notice},
           {"source", catalogue.source}};
  // Only the outgoing JSON is bent; the stored catalogue keeps its values.
  if (auto bend = bends_.find(page); bend != bends_.end()) bend->second(out);
  ++served_[kind];
  FakeReply answer = reply(200, out);
  // The wait is just noted on the reply, so nothing sleeps here with the mutex held.
  if (auto stall = stalls_.find(kind); stall != stalls_.end()) answer.delay = stall->second;
  return answer;
}

FakeReply FakeNavigationCatalogue::handle(const RecordedRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  const auto page = number_or(query_value(request.target, "page"), 1);
  const auto page_size = number_or(query_value(request.target, "pageSize"), 100);
  if (method == "GET" && (path == "/api/v1/navigation/initial" || path == "/api/v1/navigation/market")) {
    std::lock_guard lock(mutex_);
    const bool initial = path.ends_with("initial");
    Catalogue& catalogue = initial ? initial_ : market_;
    auto out = page_reply(initial ? Kind::initial : Kind::market, catalogue, page, page_size);
    // The revision moves after the reply is built. With a change set for page 1 and a catalogue at
    // revision 1, page 1 still reports 1 and page 2 reports 2, which is how a client sees the
    // catalogue change in the middle of a read.
    if (auto change = revision_changes_.find(page); change != revision_changes_.end() && change->second > 0) {
      --change->second;
      ++catalogue.revision;
    }
    return out;
  }
  if (method == "GET" && path == "/api/v1/navigation/categories") {
    std::lock_guard lock(mutex_);
    return reply(200, json{{"categories", market_.categories}});
  }
  if (method == "POST" && path == "/api/v1/navigation/check") {
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object, so
    // such a body gets 200 with two empty lists.
    json body = json::parse(request.body, nullptr, false);
    json known = json::array();
    json duplicates = json::array();
    std::lock_guard lock(mutex_);
    if (body.is_object() && body.contains("urls") && body["urls"].is_array())
      for (const auto& url : body["urls"])
        for (const auto& entry : market_.entries)
          if (url.is_string() && entry.url == url.get<std::string>()) {
            known.push_back(entry.url);
            duplicates.push_back({{"name", entry.name}, {"url", entry.url}});
          }
    return reply(200, json{{"systemUrls", known}, {"duplicates", duplicates}});
  }

  // The callback runs before mutex_ is taken, so it can use locks of its own without nesting them
  // inside this one.
  auto user = user_of_(request);
  if (!user) return error_reply(401, "client_account_unauthorized");
  if (method == "GET" && path == "/api/v1/client/navigation") {
    std::lock_guard lock(mutex_);
    // A first read creates the account's catalogue: revision 0, not initialized and empty, the
    // state from which initialize starts.
    Catalogue& catalogue = accounts_[*user];
    if (catalogue.source.empty()) catalogue.source = "cloud";
    auto out = page_reply(Kind::account, catalogue, page, page_size);
    if (auto change = revision_changes_.find(page); change != revision_changes_.end() && change->second > 0) {
      --change->second;
      ++catalogue.revision;
    }
    return out;
  }
  if (method == "GET" && path == "/api/v1/client/navigation/categories") {
    std::lock_guard lock(mutex_);
    return reply(200, json{{"categories", accounts_[*user].categories}});
  }
  // An empty body counts as an empty object and so reaches change, where a DELETE without an
  // operation id is refused with 422. A body that does not parse is refused here and is not
  // counted as a change.
  json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error_reply(422, "navigation_invalid_request");
  return change(*user, method, path, body);
}

// Takes mutex_ itself, so handle must not hold it when calling. The lock spans lookup, change and
// recording, so two simultaneous requests with one operation id cannot both be applied.
FakeReply FakeNavigationCatalogue::change(std::int64_t user, const std::string& method, const std::string& path,
                                          const json& body) {
  std::lock_guard lock(mutex_);
  ++changes_;
  auto id = body.find("operationId");
  // The category creation and the cleanup acknowledgement are not recorded operations: each is applied.
  if (id == body.end() && (path.ends_with("/categories") || path.ends_with("/cleanup-ack"))) {
    Catalogue& catalogue = accounts_[user];
    if (catalogue.source.empty()) catalogue.source = "cloud";
    return apply_change(catalogue, method, path, body);
  }
  if (id == body.end() || !id->is_string()) return error_reply(422, "navigation_invalid_request");
  // The user is part of the key, so two accounts may use the same operation id independently.
  const auto key = std::make_pair(user, id->get<std::string>());
  // Looked up before the revision check: an import sent at revision 3 that answered 4 gets that
  // same 200 when repeated, where a fresh check would give 409. The new body is not compared with
  // the first one.
  if (auto seen = replies_.find(key); seen != replies_.end()) return seen->second;
  Catalogue& catalogue = accounts_[user];
  if (catalogue.source.empty()) catalogue.source = "cloud";
  FakeReply answer = apply_change(catalogue, method, path, body);
  // Refusals are recorded too, so a client that got 409 must send its corrected request under a
  // new operation id.
  replies_[key] = answer;
  return answer;
}

// The caller must hold mutex_. Initialize comes first because it needs no expectedRevision; each
// branch after the revision check can rely on a current one.
FakeReply FakeNavigationCatalogue::apply_change(Catalogue& catalogue, const std::string& method,
                                                const std::string& path, const json& body) {
  const std::string base = "/api/v1/client/navigation";
  const auto conflict = [&] { return error_reply(409, "navigation_revision_conflict", {{"revision", catalogue.revision}}); };
  // Entries are appended as they are read, so a duplicate inside the batch is caught like one
  // already owned. For [A, B, A] with B owned, one is imported and the reasons name indexes 1 and
  // 2. An element that is not an object is passed over without a reason.
  const auto add_entries = [&](const json& entries, json& reasons) {
    int imported = 0;
    if (!entries.is_array()) return imported;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (!e.is_object()) continue;
      const std::string url = e.value("url", "");
      auto same = std::find_if(catalogue.entries.begin(), catalogue.entries.end(),
                               [&](const Entry& x) { return x.url == url; });
      if (same != catalogue.entries.end()) {
        reasons.push_back({{"index", i}, {"code", "navigation_own_duplicate"}, {"existingName", same->name}});
        continue;
      }
      // The entry gets an id of its own, never the one sent, and its category joins the list if it
      // is new.
      catalogue.entries.push_back(Entry{entry_uuid(next_id_++), e.value("name", ""), url, e.value("note", ""),
                                        e.value("cat", "未分类"), 1});
      const std::string cat = catalogue.entries.back().cat;
      if (std::find(catalogue.categories.begin(), catalogue.categories.end(), cat) == catalogue.categories.end())
        catalogue.categories.push_back(cat);
      ++imported;
    }
    return imported;
  };
  const auto result = [&](int imported, json reasons) {
    return reply(200, json{{"imported", imported}, {"skipped", reasons.size()}, {"reasons", reasons},
                           {"revision", catalogue.revision}});
  };

  if (method == "POST" && path == base + "/initialize") {
    json reasons = json::array();
    int imported = 0;
    // A second initialize changes nothing and answers 0 imported with the current revision. The
    // first moves the revision once even if it brings no entries.
    if (!catalogue.initialized) {
      if (body.value("mode", "") == "seed") {
        json entries = json::array();
        for (const auto& e : initial_.entries)
          entries.push_back({{"name", e.name}, {"url", e.url}, {"note", e.note}, {"cat", e.cat}});
        // Copied ahead of the entries, so the initial catalogue's category order is kept and
        // categories without entries come along too.
        for (const auto& cat : initial_.categories)
          if (std::find(catalogue.categories.begin(), catalogue.categories.end(), cat) == catalogue.categories.end())
            catalogue.categories.push_back(cat);
        imported = add_entries(entries, reasons);
      } else if (body.contains("entries")) {
        imported = add_entries(body["entries"], reasons);
      }
      catalogue.initialized = true;
      ++catalogue.revision;
    }
    return result(imported, reasons);
  }
  // Tested before the route is known, so an unknown path or entry id with a stale revision gets
  // 409 and not 404.
  if (!revision_matches(body, catalogue.revision)) return conflict();
  if (method == "POST" && (path == base + "/import" || path == base + "/merge")) {
    json reasons = json::array();
    const int imported = add_entries(body.value("entries", json::array()), reasons);
    catalogue.initialized = true;
    // A batch made up of duplicates leaves the revision alone, though the catalogue still becomes
    // initialized.
    if (imported > 0) ++catalogue.revision;
    return result(imported, reasons);
  }
  if (method == "POST" && path == base + "/market-add") {
    json wanted = json::array();
    json unconfirmed = json::array();
    const json confirmed = body.value("confirmedSystemUrls", json::array());
    // Ids the market does not have are dropped silently and appear neither as imported nor as
    // skipped.
    for (const auto& id : body.value("ids", json::array()))
      for (const auto& e : market_.entries)
        if (id.is_string() && e.id == id.get<std::string>()) {
          wanted.push_back({{"name", e.name}, {"url", e.url}, {"note", e.note}, {"cat", e.cat}});
          if (std::find(confirmed.begin(), confirmed.end(), json(e.url)) == confirmed.end()) unconfirmed.push_back(e.url);
        }
    // All or nothing: if two sites are wanted and one address is confirmed, the reply lists the
    // other and neither is added. This refusal is recorded as well, so the confirmed request needs
    // a new operation id.
    if (!unconfirmed.empty())
      return error_reply(409, "navigation_system_confirmation_required", {{"urls", unconfirmed}});
    json reasons = json::array();
    const int imported = add_entries(wanted, reasons);
    if (imported > 0) ++catalogue.revision;
    return result(imported, reasons);
  }
  if (method == "POST" && path == base + "/categories") {
    const std::string name = body.value("name", "");
    if (name.empty()) return error_reply(422, "navigation_invalid_request");
    if (std::find(catalogue.categories.begin(), catalogue.categories.end(), name) == catalogue.categories.end())
      catalogue.categories.push_back(name);
    // The revision moves even when the name was already listed.
    ++catalogue.revision;
    return reply(200, json{{"categories", catalogue.categories}, {"revision", catalogue.revision}});
  }
  // Clears the notice without moving the revision, so a client's known revision stays usable.
  if (method == "POST" && path == base + "/cleanup-ack") {
    catalogue.cleanup_notice = false;
    return reply(200, json{{"revision", catalogue.revision}});
  }
  if ((method == "PATCH" || method == "DELETE") && path.starts_with(base + "/")) {
    // Whatever follows the base path and its slash is taken as the entry id.
    const std::string id = path.substr(base.size() + 1);
    auto it = std::find_if(catalogue.entries.begin(), catalogue.entries.end(),
                           [&](const Entry& e) { return e.id == id; });
    if (it == catalogue.entries.end()) return error_reply(404, "navigation_not_found");
    if (method == "DELETE") {
      catalogue.entries.erase(it);
    } else {
      // Fields absent from the draft keep their values, and no draft at all still moves both the
      // entry's revision and the catalogue's.
      const json draft = body.value("draft", json::object());
      it->name = draft.value("name", it->name);
      it->url = draft.value("url", it->url);
      it->note = draft.value("note", it->note);
      it->cat = draft.value("cat", it->cat);
      ++it->revision;
    }
    ++catalogue.revision;
    return reply(200, json{{"revision", catalogue.revision}});
  }
  return error_reply(404, "navigation_not_found");
}

}  // namespace tavolet::test_support
