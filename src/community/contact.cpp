/*
 * Fetches the contact card, checks it, and keeps the last good one in the contact_cache table
 * under the service origin. get_contact_settings reads the cache, then asks the service, and
 * either stores and returns the fresh card or falls back to the cached one. get_contact_image does
 * not request the card: it takes the image address from the cache, so a settings call must have
 * stored a card before. Reply and stored row pass the same check, and a row that fails it counts
 * as no card.
 */
#include "community/contact.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "account/record_reader.h"
#include "community/announcement_images.h"
#include "core/log.h"
#include "core/text.h"

namespace tavolet::account {

// Replies of the service go through the reader that the cache uses too, so both are parsed by one
// set of rules.
std::optional<community::ContactView> AccountReply<community::ContactView>::read(std::string_view body) {
  return community::read_contact_view(body);
}

}  // namespace tavolet::account

namespace tavolet::community {

using core::fail;

namespace {

constexpr std::string_view kImagePathPrefix = "/api/v1/client/contact/images/";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS contact_cache(origin TEXT PRIMARY KEY,value TEXT NOT NULL)";

// Empty text passes, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool name_characters_allowed(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past one code point and sets c negative for ill-formed bytes. The signed
    // comparison with 0x20 therefore refuses control characters and broken UTF-8 alike; an
    // unsigned c would let the broken bytes through.
    U8_NEXT(bytes, i, length, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // also ill-formed
  }
  return true;
}

}  // namespace

nlohmann::ordered_json contact_view_json(const ContactView& v) {
  return nlohmann::ordered_json{{"revision", v.revision},       {"groupName", v.group_name},
                                {"groupNumber", v.group_number}, {"imageUrl", v.image_url},
                                {"updatedAt", v.updated_at},     {"cached", v.cached}};
}

std::optional<ContactView> read_contact_view(std::string_view text) {
  auto value = account::detail::parse_reply_text(text);
  if (!value) return std::nullopt;
  account::detail::ServiceObject in(*value);
  ContactView v;
  in.required(v.revision, "revision");
  in.required(v.group_name, "groupName", "group_name");
  in.required(v.group_number, "groupNumber", "group_number");
  in.required(v.image_url, "imageUrl", "image_url");
  in.required(v.updated_at, "updatedAt", "updated_at");
  in.defaulted(v.cached, false, "cached");
  // Failures of the reads above are gathered in the reader and asked for once, so the read of a
  // new field belongs before this line.
  if (!in.ok()) return std::nullopt;
  return v;
}

core::Result<core::Url> check_contact_image_url(const core::Url& origin, std::string_view text) {
  if (text.size() > 2048) return fail("contact_image_invalid");
  core::Result<core::Url> parsed = fail("contact_image_invalid");
  // The relative form has to fit exactly: the 30 characters of the prefix and 64 lower-case hex
  // digits, 94 in all. With 95 characters or one upper-case digit the text is parsed as an
  // absolute address instead.
  if (text.size() == kImagePathPrefix.size() + 64 && text.starts_with(kImagePathPrefix) &&
      is_lower_hex(text.substr(kImagePathPrefix.size())))
    parsed = core::resolve_reference(origin, text);
  else
    parsed = core::Url::parse(text);
  // Checked after both branches, so a resolved path must be https too: under an http origin even
  // the service's own path is refused.
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host() || parsed->host().empty() ||
      !parsed->username().empty() || !parsed->password().empty())
    return fail("contact_image_invalid");
  return std::move(*parsed);
}

// The name is limited in code points, the number in bytes, which is the same count there because
// just digits pass. An empty number or image address is valid; get_contact_image later answers
// "contact_image_invalid" for the empty address.
bool is_valid_contact_view(const core::Url& origin, const ContactView& v) {
  if (v.revision <= 0) return false;
  if (core::trim_white_space(v.group_name).empty()) return false;
  if (core::scalar_count(v.group_name) > 80 || !name_characters_allowed(v.group_name)) return false;
  if (v.group_number.size() > 20) return false;
  for (char c : v.group_number)
    if (c < '0' || c > '9') return false;
  if (!v.image_url.empty() && !check_contact_image_url(origin, v.image_url)) return false;
  return true;
}

core::Result<std::optional<ContactView>> read_contact_cache(account::ClientAccountState& state) {
  if (!state.configured()) return fail("client_account_unconfigured");
  auto store = TRY(state.store().lock());
  std::optional<std::string> value;
  try {
    (*store)->exec(kCreateTable);
    SQLite::Statement read(**store, "SELECT value FROM contact_cache WHERE origin=?");
    read.bind(1, state.origin_text());
    if (read.executeStep()) {
      // A TEXT NOT NULL column can still hold a BLOB in SQLite; such a row counts as no card, not
      // as an error.
      if (read.getColumn(0).isText() == false) return std::optional<ContactView>{};
      value = read.getColumn(0).getString();
    }
  } catch (const std::exception&) {
    return fail("contact_cache_failed");
  }
  // The value is copied out by now, so others need not wait for the store while it is parsed and
  // checked.
  store.unlock();
  if (!value || value->size() > kMaxContactCacheValueBytes) return std::optional<ContactView>{};
  auto card = read_contact_view(*value);
  if (!card || !is_valid_contact_view(*state.service_origin(), *card)) return std::optional<ContactView>{};
  // The flag tells how a card was served, so the stored one is ignored; get_contact_settings sets
  // it when it falls back.
  card->cached = false;
  return card;
}

core::Result<nlohmann::json> get_contact_settings(account::ClientAccountState& state) {
  // Held across the cache read, the request and the write, so that two calls cannot interleave and
  // put an older revision over a newer one.
  auto held = state.request_lock().lock();
  if (!state.configured()) return fail("client_account_unconfigured");
  auto cached = TRY(read_contact_cache(state));
  auto fresh = account::call_account_api<ContactView>(state, core::HttpMethod::get, "/api/v1/client/contact",
                                                      nullptr, nullptr);
  // An equal revision is accepted and written again, a lower one is not: with revision 7 cached, a
  // reply with 7 replaces the row, while a reply with 6 is dropped and the cached 7 is returned.
  if (fresh && is_valid_contact_view(*state.service_origin(), *fresh) &&
      (!cached || fresh->revision >= cached->revision)) {
    fresh->cached = false;
    const auto value = contact_view_json(*fresh).dump();  // camelCase keys in the card's order
    auto store = TRY(state.store().lock());
    try {
      // Relies on read_contact_cache having created the table above. The conflict clause keeps one
      // row per origin.
      SQLite::Statement write(**store,
                              "INSERT INTO contact_cache VALUES(?,?) ON CONFLICT(origin) DO UPDATE SET "
                              "value=excluded.value");
      write.bind(1, state.origin_text());
      write.bind(2, value);
      write.exec();
    } catch (const std::exception&) {
      return fail("contact_cache_failed");
    }
    core::log::debug("client_account::community")
        .kv("target", "contact")
        .kv("action", "read")
        .kv("status", "success")
        .kv("revision", fresh->revision);
    return nlohmann::json(contact_view_json(*fresh));
  }
  // Reached after a failed request, but also after a reply that failed the check or had a lower
  // revision; all of these are logged as "offline".
  core::log::warn("client_account::community").kv("target", "contact").kv("action", "read").kv("status", "offline");
  if (!cached) return fail("contact_unavailable");
  cached->cached = true;
  return nlohmann::json(contact_view_json(*cached));
}

core::Result<nlohmann::json> get_contact_image(account::ClientAccountState& state,
                                               const AnnouncementImageFetcher& fetcher) {
  auto card = TRY(read_contact_cache(state));
  if (!card) return fail("contact_unavailable");
  // The check made on reading the cache kept no Url and let an empty address pass, so the text is
  // checked again here to get the resolved address.
  const auto address = TRY(check_contact_image_url(*state.service_origin(), card->image_url));
  return nlohmann::json(TRY(fetch_announcement_image(fetcher, address)));
}

}  // namespace tavolet::community
