/*
 * Turns the service's reply into the stored notice list and lets a page address through only when
 * a stored notice contains it. A read passes the reply parser and then the size limits; a list
 * that fails either leaves the previous notices and their cached images in use. Opening a link
 * checks the address against the list held at that moment, so nothing can be opened before a read
 * has succeeded. The list and the image cache have separate locks, which the code here takes one
 * after the other, never together.
 */
#include "community/announcements.h"

#include <nlohmann/json.hpp>

#include "account/record_reader.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/shell_services.h"

namespace tavolet::account {

std::optional<community::AnnouncementsResponse> AccountReply<community::AnnouncementsResponse>::read(
    std::string_view body) {
  auto value = detail::parse_reply_text(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto items = value->find("items");
  if (items == value->end() || !items->is_array()) return std::nullopt;
  community::AnnouncementsResponse out;
  for (const auto& item : *items) {
    detail::ServiceObject in(item);
    community::Announcement a;
    in.required(a.id, "id");
    in.required(a.title, "title");
    in.required(a.body, "body");
    in.required(a.severity, "severity");
    in.defaulted(a.content_kind, std::string("announcement"), "contentKind", "content_kind");
    in.optional(a.starts_at, "startsAt", "starts_at");
    in.optional(a.ends_at, "endsAt", "ends_at");
    in.required(a.updated_at, "updatedAt", "updated_at");
    // One item the reader does not accept refuses the whole reply, so a partial list never
    // replaces the stored one.
    if (!in.ok()) return std::nullopt;
    // The kind is a closed set and any other value refuses the reply, while the severity passes
    // through unchecked.
    if (a.content_kind != "announcement" && a.content_kind != "news" && a.content_kind != "advertisement")
      return std::nullopt;
    out.items.push_back(std::move(a));
  }
  return out;
}

}  // namespace tavolet::account

namespace tavolet::community {

using core::fail;

namespace {

void warn_read(std::string_view code) {
  core::log::warn("client_account::community")
      .kv("target", "announcements")
      .kv("action", "read")
      .kv("status", "error")
      .kv("code", code);
}

}  // namespace

nlohmann::ordered_json announcement_json(const Announcement& a) {
  // An absent time becomes JSON null, so the page finds both keys in every notice.
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  return nlohmann::ordered_json{{"id", a.id},
                                {"title", a.title},
                                {"body", a.body},
                                {"severity", a.severity},
                                {"contentKind", a.content_kind},
                                {"startsAt", optional(a.starts_at)},
                                {"endsAt", optional(a.ends_at)},
                                {"updatedAt", a.updated_at}};
}

core::Result<core::Url> validate_announcement_url(AnnouncementState& state, std::string_view address) {
  auto parsed = core::Url::parse(address);
  if (!parsed) return fail("announcement_url_invalid");
  if (address.size() > kMaxAddressBytes || parsed->scheme() != "https" || !parsed->has_host() ||
      parsed->host().empty() || !parsed->username().empty() || !parsed->password().empty())
    return fail("announcement_url_invalid");
  auto notices = TRY(state.notices().lock());
  // The search uses the address as given, because the parsed form may be normalised and then no
  // longer match the text of the body.
  for (const auto& notice : *notices)
    if (notice.body.find(address) != std::string::npos) return std::move(*parsed);
  return fail("announcement_url_not_in_notice");
}

core::Result<nlohmann::json> get_public_announcements(account::ClientAccountState& account,
                                                      AnnouncementState& state) {
  auto reply = account::call_account_api<AnnouncementsResponse>(account, core::HttpMethod::get,
                                                                "/api/v1/client/announcements", nullptr, nullptr);
  if (!reply) {
    const auto code = account::account_error_code_name(reply.error());
    warn_read(code);
    return fail(std::string(code));
  }
  // Going over one limit rejects the list rather than trimming it: 50 notices pass, 51 do not.
  // Titles and bodies are counted in Unicode scalars, not bytes, so a title of 120 three-byte
  // characters (360 bytes) still fits.
  bool within = reply->items.size() <= kMaxAnnouncements;
  for (const auto& item : reply->items)
    within = within && core::scalar_count(item.title) <= kMaxTitleCharacters &&
             core::scalar_count(item.body) <= kMaxBodyCharacters;
  if (!within) {
    warn_read("announcement_response_invalid");
    return fail("announcement_response_invalid");
  }
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& item : reply->items) answer.push_back(nlohmann::json(announcement_json(item)));
  // Taken before the items are moved into the state, since the log line below still needs the
  // number.
  const auto count = reply->items.size();
  {
    auto notices = TRY(state.notices().lock());
    *notices = std::move(reply->items);
  }
  {
    // Emptied after the list is replaced, so an image cached under the old list between the two
    // steps is dropped as well.
    auto cache = TRY(state.image_cache().lock());
    cache->clear();
  }
  core::log::debug("client_account::community")
      .kv("target", "announcements")
      .kv("action", "read")
      .kv("status", "success")
      .kv("count", count);
  return answer;
}

core::Result<nlohmann::json> open_announcement_link(AnnouncementState& state, platform::Opener& opener,
                                                    std::string_view url) {
  const auto parsed = TRY(validate_announcement_url(state, url));
  if (!opener.open_url(parsed.href())) return fail("announcement_link_failed");
  return nlohmann::json(nullptr);
}

}  // namespace tavolet::community
