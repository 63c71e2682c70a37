/*
 * Parses catalog rows into a map of JSON objects and answers text lookups from it; the
 * two-argument translate runs the same steps as the other one, on the shared table.
 */
#include "store/translations.h"

namespace brunq::store {

namespace {

// A failed parse gives a discarded value, which is no object either, so bad text ends as an empty
// catalog and lookups move on to English.
nlohmann::json parse_catalog(std::string_view text) {
  auto catalog = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return catalog.is_object() ? catalog : nlohmann::json::object();
}

// The pointer leads into the table and is valid only while the table lives unchanged.
const std::string* text_of(const TranslationTable& table, std::string_view locale, std::string_view key) {
  auto catalog = table.find(std::string(locale));
  if (catalog == table.end()) return nullptr;
  auto entry = catalog->second.find(key);
  if (entry == catalog->second.end() || !entry->is_string()) return nullptr;
  return entry->get_ptr<const std::string*>();
}

}  // namespace

TranslationTable build_translation_table(std::span<const CatalogText> rows) {
  TranslationTable table;
  table.reserve(rows.size());
  // emplace keeps the first row if a locale comes twice.
  for (const auto& row : rows) table.emplace(std::string(row.locale), parse_catalog(row.json));
  return table;
}

const TranslationTable& translations() {
  // Built by the first caller; concurrent first callers wait for it.
  static const TranslationTable table = build_translation_table(catalog_texts());
  return table;
}

std::string translate(std::string_view locale, std::string_view key) { return translate(translations(), locale, key); }

std::string translate(const TranslationTable& table, std::string_view locale, std::string_view key) {
  if (auto* text = text_of(table, locale, key)) return *text;
  if (auto* text = text_of(table, "en", key)) return *text;
  return std::string(key);
}

}  // namespace brunq::store
