/*
 * Keeps the interface language choice as a small JSON file, checks locale tags and derives tags
 * from the locale environment variables. Loading runs from path to file text to parser, and a
 * failure at any of these steps ends as both values none; saving runs the other way and hands its
 * error to the caller. Parser and serializer share the two key names, so a renamed key must change
 * in both. The environment is read apart from the rules that order its values.
 */
#include "store/language.h"

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "base/coro.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"

namespace brunq::store {

namespace {

using json = nlohmann::json;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// A string or null; anything else makes the whole file unreadable.
bool read_slot(const json& v, std::optional<std::string>& out) {
  // Null leaves `out` as it was, so callers pass an optional that is still empty.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> language_file() {
  auto dir = base::app_data_dir();
  if (dir.empty()) return std::unexpected(std::string("no data folder"));
  return dir / "language.json";
}

SavedLanguage parse_saved_language(std::string_view text) {
  // The parsed object keeps one value per key, so a repeated key shows only while parsing. Depth 1
  // is the outermost object's keys; nested ones may repeat.
  bool repeated = false;
  std::set<std::string> seen;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    // False would drop the value from the document.
    return true;
  };
  json doc = json::parse(text, watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return {};
  SavedLanguage out;
  if (doc.is_object()) {
    if (auto it = doc.find("remembered"); it != doc.end() && !read_slot(*it, out.remembered)) return {};
    // A wrong type here also discards a "remembered" already read.
    if (auto it = doc.find("shown"); it != doc.end() && !read_slot(*it, out.shown)) return {};
    return out;
  }
  // By position: ["de", null] reads as remembered "de", shown none.
  if (doc.is_array() && doc.size() == 2) {
    if (!read_slot(doc[0], out.remembered) || !read_slot(doc[1], out.shown)) return {};
    return out;
  }
  return {};
}

std::string serialize_saved_language(const SavedLanguage& saved) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["remembered"] = saved.remembered ? nlohmann::ordered_json(*saved.remembered) : nullptr;
  doc["shown"] = saved.shown ? nlohmann::ordered_json(*saved.shown) : nullptr;
  return doc.dump();
}

SavedLanguage load_saved_language() {
  auto path = language_file();
  if (!path) return {};
  auto text = base::read_file(*path);
  if (!text) return {};
  return parse_saved_language(*text);
}

std::expected<void, std::string> save_saved_language(const SavedLanguage& saved) {
  BRUNQ_TRY(std::filesystem::path path, language_file());
  // If the folder can't be made, the write below fails and reports it.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto r = base::write_file_atomic(path, serialize_saved_language(saved)); !r)
    return std::unexpected("language: couldn't save: " + r.error().message());
  return {};
}

bool is_valid_locale(std::string_view tag) {
  auto dash = tag.find('-');
  std::string_view language = tag.substr(0, dash);
  if (language.size() < 2 || language.size() > 3) return false;
  for (char c : language)
    if (!is_lower(c)) return false;
  if (dash == std::string_view::npos) return true;
  std::string_view region = tag.substr(dash + 1);
  // "de-" fails here with an empty region, "pt-BR-x" with one of four characters.
  return region.size() == 2 && is_upper(region[0]) && is_upper(region[1]);
}

std::vector<std::string> device_languages_from(const char* language, const char* lc_all, const char* lc_messages,
                                               const char* lang) {
  auto set = [](const char* v) { return v && *v; };
  // An empty variable counts as unset: LC_ALL="" with LANG="de_DE" gives "de_DE".
  const char* locale = set(lc_all) ? lc_all : set(lc_messages) ? lc_messages : set(lang) ? lang : nullptr;
  auto is_plain_c = [](std::string_view v) { return v == "C" || v == "POSIX" || v.starts_with("C."); };
  std::vector<std::string> out;
  auto add = [&](std::string_view entry) {
    // "de_DE.UTF-8@euro" -> "de-DE"
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty() || is_plain_c(entry)) return;
    std::string tag(entry);
    for (auto& c : tag)
      if (c == '_') c = '-';
    // Compared after the rewrite, so "de_DE" and "de-DE" are one entry, at its earliest place.
    for (const auto& have : out)
      if (have == tag) return;
    out.push_back(std::move(tag));
  };
  // As gettext does: the LANGUAGE list counts only when a locale other than C is set.
  bool c_locale = !locale || is_plain_c(locale);
  if (!c_locale && set(language)) {
    std::string_view list(language);
    while (!list.empty()) {
      auto colon = list.find(':');
      add(list.substr(0, colon));
      // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  // LANGUAGE="de:en" with LANG="de_DE.UTF-8" gives "de", "en", "de-DE".
  if (locale) add(locale);
  return out;
}

std::vector<std::string> device_languages() {
  return device_languages_from(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                               std::getenv("LANG"));
}

}  // namespace brunq::store
