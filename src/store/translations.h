// The back end's own translation table: the 25 desktop catalogs compiled in, parsed once on first use.
#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brunq::store {

// One compiled-in row: a locale code and its catalog's JSON text.
struct CatalogText {
  std::string_view locale;
  std::string_view json;
};

// The 25 rows in table order (cs, da, de, el, en, es, fi, fr, hr, hu, it, ja, ko, nb, nl, pl, pt, pt-BR,
// ro, ru, sk, sv, tr, uk, vi). Generated at build time.
std::span<const CatalogText> catalog_texts();

// Locale code -> catalog (a JSON object; empty when its text was not a JSON object).
using TranslationTable = std::unordered_map<std::string, nlohmann::json>;

// The parsed table, built once (thread-safe) on first use and never changed.
const TranslationTable& translations();

// The locale's text for the key; else the English text; else the key itself. Plural entries (objects) count
// as no text. Locale codes match exactly: "pt-BR" is not "pt", and "en-GB" goes straight to English.
std::string translate(std::string_view locale, std::string_view key);

// The same two steps on given rows (tests): a text that is not one JSON object gives an empty catalog.
TranslationTable build_translation_table(std::span<const CatalogText> rows);
std::string translate(const TranslationTable& table, std::string_view locale, std::string_view key);

}  // namespace brunq::store
