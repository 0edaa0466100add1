/*
 * Turns a compiled-in JSON list of sites into a validated navigation page and keeps one such page
 * per service origin in navigation_defaults_cache. Records, whether made from the presets or
 * passed in by a caller, go through build_navigation_defaults_page, which keeps those that match a
 * preset and hands the page to validate_navigation_defaults_page. Cache reads and writes use the
 * same validator, so ids and cleaned fields come out alike on each path. Loading prefers the cache
 * and falls back to the presets; storing refuses to replace a valid cached page of a higher
 * revision.
 */
#include "navigation/defaults.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "account/client_account_state.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/log.h"
#include "navigation/entry_rules.h"
#include "navigation/guest_mutations.h"
#include "navigation/identity.h"
#include "navigation/store.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

// The order is the order in which the tools page shows them.
constexpr std::string_view kPresets = R"([
{"name":"豆包","url":"https://www.doubao.com","note":"豆包 AI 助手与创作入口。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-图像"],"aliases":["https://www.doubao.com/chat"]},
{"name":"千问","url":"https://www.tongyi.com","note":"千问 AI 对话与创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站"]},
{"name":"智谱清言","url":"https://chatglm.cn","note":"智谱 AI 对话助手。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站"]},
{"name":"DeepSeek","url":"https://www.deepseek.com","note":"DeepSeek 官方产品与对话入口。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站"]},
{"name":"即梦AI","url":"https://jimeng.jianying.com","note":"即梦 AI 图像与视频创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-视频","AIGC-图像","AIGC-音频"]},
{"name":"MiniMax H3","url":"https://www.minimaxi.com","note":"MiniMax H3 视频创作官方入口。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-视频"]},
{"name":"通义万相","url":"https://tongyi.aliyun.com/wanxiang","note":"通义万相 AI 视频创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-视频"]},
{"name":"文心","url":"https://yiyan.baidu.com","note":"百度文心 AI 助手。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站"]},
{"name":"腾讯元宝","url":"https://yuanbao.tencent.com","note":"腾讯元宝 AI 助手。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站"]},
{"name":"Lovart","url":"https://www.lovart.ai","note":"Lovart AI 设计创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-设计"]},
{"name":"LibTV","url":"https://www.libtv.com","note":"LibTV 视频创作平台。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-视频"]},
{"name":"海螺AI","url":"https://hailuoai.com","note":"海螺 AI 多模态创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-视频","AIGC-图像","AIGC-音频"]},
{"name":"混元3D","url":"https://3d.hunyuan.tencent.com","note":"腾讯混元 3D 创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-3D模型"]},
{"name":"Midjourney","url":"https://www.midjourney.com","note":"Midjourney AI 图像创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-图像"]},
{"name":"ChatGPT","url":"https://chatgpt.com","note":"OpenAI AI 对话与图像创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-图像"]},
{"name":"Gemini","url":"https://gemini.google.com","note":"Google AI 对话与图像创作。","cat":"常用AI网站","groups":["常用AI网站","AI对话网站","AIGC-图像"]},
{"name":"Suno","url":"https://suno.com","note":"Suno AI 音乐创作。","cat":"AIGC-音频","groups":["AIGC-音频"]},
{"name":"Pixso","url":"https://pixso.cn","note":"Pixso 协同设计与 AI 设计工具。","cat":"AIGC-设计","groups":["AIGC-设计"]},
{"name":"Meshy","url":"https://www.meshy.ai","note":"Meshy AI 3D 模型生成。","cat":"AIGC-3D模型","groups":["AIGC-3D模型"]},
{"name":"Tripo3D","url":"https://www.tripo3d.ai","note":"Tripo AI 3D 模型生成。","cat":"AIGC-3D模型","groups":["AIGC-3D模型"]}
]
)";

// The type is tested before get, which would throw on a non-string value instead of giving the
// caller a Result.
core::Result<std::string> preset_text(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return core::fail(std::string(kNavigationDefaultsInvalid));
  return it->get<std::string>();
}

void log_cache_invalid(std::string_view code) {
  core::log::warn(kNavigationRecentModule)
      .kv("target", "navigation_defaults")
      .kv("action", "cache")
      .kv("status", "invalid")
      .kv("code", code);
}

}  // namespace

// The view points at static storage, so it stays valid for the life of the program.
std::string_view builtin_presets_text() { return kPresets; }

// Parses the text anew at each call and stops at the first malformed item, so the answer is the
// complete list in source order or an error, not a shortened list.
core::Result<std::vector<Preset>> parse_builtin_presets() {
  auto value = core::parse_strict_json(kPresets, kNavigationDefaultsInvalid);
  if (!value || !value->is_array()) return core::fail(std::string(kNavigationDefaultsInvalid));
  std::vector<Preset> presets;
  for (const auto& item : *value) {
    if (!item.is_object()) return core::fail(std::string(kNavigationDefaultsInvalid));
    // The values are matched to the members of Preset by position; the empty braces leave the
    // aliases to be filled below.
    Preset preset{TRY(preset_text(item, "name")), TRY(preset_text(item, "url")), TRY(preset_text(item, "note")),
                  TRY(preset_text(item, "cat")), {}};
    // A preset without aliases is fine and keeps an empty list, but aliases of the wrong type
    // refuse the whole list.
    if (auto aliases = item.find("aliases"); aliases != item.end()) {
      if (!aliases->is_array()) return core::fail(std::string(kNavigationDefaultsInvalid));
      for (const auto& alias : *aliases) {
        if (!alias.is_string()) return core::fail(std::string(kNavigationDefaultsInvalid));
        preset.aliases.push_back(alias.get<std::string>());
      }
    }
    presets.push_back(std::move(preset));
  }
  return presets;
}

// The hash covers the exact bytes given, so callers must normalise first, or two spellings of one
// site get two ids. The result is 72 characters long: 8 for the prefix and 64 hexadecimal digits.
std::string default_entry_id(std::string_view normalised_url) {
  return "default:" + core::sha256_hex(normalised_url);
}

// Works on its own copy and returns it rewritten, so callers must go on with the result, not with
// what they passed. One bad record refuses the whole page; a page with no records passes when its
// total is 0 and its categories include the recent one.
core::Result<NavigationPage> validate_navigation_defaults_page(NavigationPage page) {
  // The catalogue must fit on a single page, so the total has to equal the records present: a
  // total of 20 with 19 records is refused.
  if (page.total > 100 || page.total != page.records.size() || page.page != 1 || page.page_size != 100 ||
      !contains_navigation_category(page.categories, kRecentCategory))
    return core::fail(std::string(kNavigationResponseInvalid));
  std::unordered_set<std::string> urls;
  for (auto& record : page.records) {
    auto& entry = record.entry;
    // The returned values replace the received ones first, so the category test, the duplicate
    // test and the id all use the cleaned fields.
    auto valid = TRY(validate_navigation_draft({entry.name, entry.url, entry.note, entry.cat}));
    entry.name = std::move(valid.name);
    entry.url = std::move(valid.url);
    entry.note = std::move(valid.note);
    entry.cat = std::move(valid.cat);
    // insert reports false for an address already seen, which makes a second record for the same
    // site refuse the page.
    if (!contains_navigation_category(page.categories, entry.cat) || !urls.insert(entry.url).second ||
        record.published == false)
      return core::fail(std::string(kNavigationResponseInvalid));
    // Whatever id came in is overwritten; the built-in records arrive with an empty one and get
    // theirs here.
    entry.id = default_entry_id(entry.url);
  }
  return page;
}

// Takes for each preset the first record with a matching address, gives it the preset's category,
// and lists the results in the order of the records. Presets without a match are left out, so the
// page may hold fewer sites than there are presets, or none.
core::Result<NavigationPage> build_navigation_defaults_page(const std::vector<NavigationRecord>& records,
                                                            std::uint64_t revision, std::string source) {
  const auto presets = TRY(parse_builtin_presets());
  // The records' addresses once; a refused one never matches.
  std::vector<std::optional<std::string>> normalised;
  normalised.reserve(records.size());
  for (const auto& record : records) {
    // A refused address still takes a slot, which keeps normalised[i] belonging to records[i].
    auto url = normalize_navigation_url(record.entry.url);
    normalised.push_back(url ? std::optional<std::string>(std::move(*url)) : std::nullopt);
  }
  std::vector<std::pair<std::size_t, NavigationRecord>> matched;
  for (const auto& preset : presets) {
    std::unordered_set<std::string> addresses{TRY(normalize_navigation_url(preset.url))};
    for (const auto& alias : preset.aliases) addresses.insert(TRY(normalize_navigation_url(alias)));
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].published == false || !normalised[i] || !addresses.contains(*normalised[i])) continue;
      NavigationRecord out = records[i];
      // The record's own category is dropped. Presets of the common sites category move to the
      // recent one, while Suno, for example, keeps "AIGC-音频".
      out.entry.cat = preset.cat == kCommonSitesCategory ? std::string(kRecentCategory) : preset.cat;
      matched.emplace_back(i, std::move(out));
      // The first match wins: with the main address at index 2 and an alias at index 7, only
      // record 2 is kept.
      break;
    }
  }
  // The loop above collected in preset order; the saved index brings back the order of the
  // records.
  std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  NavigationPage page;
  // The recent category goes in first even when no record uses it, since the validator refuses a
  // page without it. The others follow in order of first appearance.
  page.categories.emplace_back(kRecentCategory);
  for (auto& [key, record] : matched) {
    if (!contains_navigation_category(page.categories, record.entry.cat)) page.categories.push_back(record.entry.cat);
    page.records.push_back(std::move(record));
  }
  page.total = page.records.size();
  page.page = 1;
  page.page_size = 100;
  page.revision = revision;
  page.initialized = true;
  page.cleanup_notice = false;
  page.source = std::move(source);
  return validate_navigation_defaults_page(std::move(page));
}

// Sends the presets through the same matching as outside records, which also maps their
// categories. Revision 0 is the lowest possible, so this page does not outrank any cached one.
core::Result<NavigationPage> builtin_navigation_defaults() {
  const auto presets = TRY(parse_builtin_presets());
  std::vector<NavigationRecord> records;
  records.reserve(presets.size());
  for (const auto& preset : presets)
    records.push_back({{"", preset.name, preset.url, preset.note, preset.cat}, 1, true, true});
  return build_navigation_defaults_page(records, 0, "local");
}

// Reader and writer must both build the key here; a row saved under the bare origin is not found.
std::string navigation_defaults_cache_key(std::string_view origin) {
  return std::string(origin) + std::string(kDefaultsCacheSuffix);
}

// Keeps three outcomes apart: no row gives an empty optional, a usable row gives the page, and a
// storage failure or an unusable payload gives an error.
core::Result<std::optional<NavigationPage>> read_navigation_defaults_cache(SQLite::Database& db,
                                                                           std::string_view origin) {
  std::string payload;
  try {
    SQLite::Statement query(db, "SELECT payload FROM navigation_defaults_cache WHERE origin=?");
    query.bind(1, navigation_defaults_cache_key(origin));
    if (!query.executeStep()) return std::optional<NavigationPage>{};
    payload = query.getColumn(0).getString();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  // Tested before parsing, so oversized text does not reach the JSON parser. The writer applies
  // the same limit.
  if (payload.size() > kMaxDefaultsPayloadBytes) return core::fail(std::string(kNavigationDefaultsInvalid));
  auto page = TRY_OR(navigation_page_from_text(payload), std::string(kNavigationDefaultsInvalid));
  auto valid = TRY(validate_navigation_defaults_page(std::move(page)));
  // Set last, so it replaces whatever source the stored JSON carried.
  valid.source = "cache";
  return std::optional<NavigationPage>(std::move(valid));
}

// A missing row leads to the built-in page silently; an unreadable one does too, but with a
// warning in the log.
core::Result<NavigationPage> load_navigation_defaults(SQLite::Database& db, std::string_view origin) {
  auto cached = read_navigation_defaults_cache(db, origin);
  if (cached && *cached) return std::move(**cached);
  if (!cached) log_cache_invalid(cached.error().text());
  return builtin_navigation_defaults();
}

// The revision test and the write are separate statements, so the caller's store lock must cover
// the whole call.
core::Result<NavigationPage> store_navigation_defaults(SQLite::Database& db, std::string_view origin,
                                                       const NavigationPage& page) {
  auto valid = TRY(validate_navigation_defaults_page(page));
  // A broken row is overwritten; only a newer catalogue is kept.
  if (auto cached = read_navigation_defaults_cache(db, origin); cached && *cached && (*cached)->revision > valid.revision)
    return core::fail("navigation_revision_conflict");
  auto text = TRY_OR(navigation_page_to_json(valid), std::string(kNavigationDefaultsInvalid));
  if (text.size() > kMaxDefaultsPayloadBytes) return core::fail(std::string(kNavigationDefaultsInvalid));
  try {
    SQLite::Statement upsert(db,
                             "INSERT INTO navigation_defaults_cache(origin,payload) VALUES(?,?) "
                             "ON CONFLICT(origin) DO UPDATE SET payload=excluded.payload");
    upsert.bind(1, navigation_defaults_cache_key(origin));
    upsert.bind(2, text);
    upsert.exec();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  return valid;
}

// The generation lock is held until return, so the identity checked here is still the current one
// when the row is written.
core::Result<NavigationPage> store_navigation_defaults_for_identity(account::ClientAccountState& account,
                                                                    const account::AccountIdentity& captured,
                                                                    SQLite::Database& db,
                                                                    const NavigationPage& page) {
  auto held = TRY_OR(account.generation_lock().lock(), "client_account_store_lock_failed");
  auto now = TRY(account::current_account_identity(account));
  TRY(ensure_navigation_identity(captured, now));
  return store_navigation_defaults(db, account.origin_text(), page);
}

}  // namespace tavolet::navigation
