// The catalogue side of the fake makers' service: paged catalogues per account, the initial catalogue for
// new users and the market, every change answered once per operation id (a repeat gets the first answer),
// 409 with details.revision on a stale expectedRevision, market addresses that need confirmedSystemUrls,
// and scripted trouble: revision changes between pages, pages bent by the test, stalled pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tavolet::test_support {

class FakeNavigationCatalogue {
 public:
  struct Entry {
    std::string id;
    std::string name;
    std::string url;
    std::string note;
    std::string cat;
    std::uint64_t revision = 1;
  };
  struct Catalogue {
    std::vector<Entry> entries;
    std::vector<std::string> categories;
    std::uint64_t revision = 0;
    bool initialized = false;
    bool cleanup_notice = false;
    std::string source;
  };
  // Which paged catalogue a page request reads.
  enum class Kind { account, initial, market };

  // user_of: the account a request's bearer token belongs to, if any.
  explicit FakeNavigationCatalogue(std::function<std::optional<std::int64_t>(const RecordedRequest&)> user_of);

  FakeReply handle(const RecordedRequest& request);

  // n entries "站点 i" at "https://site-i.example.com" in categories "类别 (i % 3)", with those categories.
  static Catalogue numbered(std::size_t count, std::string source);

  void set_account(std::int64_t user_id, Catalogue catalogue);
  std::optional<Catalogue> account(std::int64_t user_id) const;
  void set_initial(Catalogue catalogue);
  void set_market(Catalogue catalogue);

  // Each time this page of a paged read is served, the catalogue's revision moves on by one, `times` times.
  void change_revision_after(std::uint32_t page, int times = 1);
  // Bends the JSON of a served page (the page number given) before it goes out.
  void bend_page(std::uint32_t page, std::function<void(nlohmann::json&)> bend);
  // Pages of that kind wait this long before answering (or until the server stops).
  void stall_pages(Kind kind, std::chrono::milliseconds delay);

  // Page requests served per kind.
  int pages_served(Kind kind) const;
  // Change requests that reached the model (a replayed id counts again).
  int changes_received() const;

 private:
  FakeReply page_reply(Kind kind, const Catalogue& catalogue, std::uint32_t page, std::uint32_t page_size);
  FakeReply change(std::int64_t user, const std::string& method, const std::string& path, const nlohmann::json& body);
  FakeReply apply_change(Catalogue& catalogue, const std::string& method, const std::string& path,
                         const nlohmann::json& body);

  std::function<std::optional<std::int64_t>(const RecordedRequest&)> user_of_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, Catalogue> accounts_;
  Catalogue initial_;
  Catalogue market_;
  std::map<std::pair<std::int64_t, std::string>, FakeReply> replies_;  // (user, operation id)
  std::map<std::uint32_t, int> revision_changes_;
  std::map<std::uint32_t, std::function<void(nlohmann::json&)>> bends_;
  std::map<Kind, std::chrono::milliseconds> stalls_;
  std::map<Kind, int> served_;
  int changes_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace tavolet::test_support
