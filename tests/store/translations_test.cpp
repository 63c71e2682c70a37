/*
 * Checks the translation catalogs from two sides: the JSON files on disk and the table built into
 * the program. The first tests hold each file against the English one and then the embedded rows
 * against the files. The others go through translate(), which falls back from the requested locale
 * to English and finally to the key itself. Small hand-written catalogs cover malformed input.
 */
#include "store/translations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace brunq::store {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kCatalogDir = BRUNQ_CATALOG_DIR;
// The order matters: the embedded table is compared with this list index by index.
const std::vector<std::string> kLocales = {"cs", "da", "de", "el", "en", "es", "fi", "fr", "hr",
                                           "hu", "it", "ja", "ko", "nb", "nl", "pl", "pt", "pt-BR",
                                           "ro", "ru", "sk", "sv", "tr", "uk", "vi"};
// Keys whose value is an object of plural forms instead of a string. A new plural key must be
// added here, or the check for plain text fails on it.
const std::set<std::string> kPluralKeys = {"desktop.notices.recovered", "desktop.search.results_count",
                                           "desktop.templates.preview.sections_count"};

// A missing file gives nullopt, while a file that is not valid JSON throws from parse.
std::optional<json> read_catalog(const std::string& locale) {
  std::ifstream in(kCatalogDir / (locale + ".json"));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// The exact set of forms a plural entry must have: a missing form fails the test just as an extra
// one does.
std::set<std::string> plural_forms_of(const std::string& locale) {
  static const std::set<std::string> four = {"cs", "pl", "ru", "sk", "uk"};
  if (four.contains(locale)) return {"one", "few", "many", "other"};
  if (locale == "hr" || locale == "ro") return {"one", "few", "other"};
  return {"one", "other"};
}

// Collects names across all plural forms together. With "one": "a page" and "other": "{n} pages"
// the result is {n}, so a single form may leave the number out.
std::set<std::string> placeholders(const json& value) {
  static const std::regex re(R"(\{([a-z0-9_]+)\})");
  std::set<std::string> out;
  auto scan = [&](const std::string& text) {
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  };
  if (value.is_string()) scan(value.get<std::string>());
  if (value.is_object())
    for (const auto& [_, form] : value.items())
      if (form.is_string()) scan(form.get<std::string>());
  return out;
}

TEST(DesktopCatalogs, EveryFileHasTheEnglishKeysPlaceholdersAndPluralShapes) {
  auto en = read_catalog("en");
  ASSERT_TRUE(en);
  // Pins the number of English keys, so adding or removing one means changing this number too.
  ASSERT_EQ(en->size(), 442u);
  for (const auto& locale : kLocales) {
    auto catalog = read_catalog(locale);
    if (!catalog) continue;  // not translated yet: lookups fall back to English
    SCOPED_TRACE(locale);
    ASSERT_TRUE(catalog->is_object());
    std::set<std::string> keys, en_keys;
    for (const auto& [k, _] : catalog->items()) keys.insert(k);
    for (const auto& [k, _] : en->items()) en_keys.insert(k);
    EXPECT_EQ(keys, en_keys);
    for (const auto& [key, value] : catalog->items()) {
      // An unknown key has already failed the comparison above. Going on would make (*en)[key]
      // insert a null entry into the English catalog and spoil the comparison for the next
      // locales.
      if (!en->contains(key)) continue;
      EXPECT_EQ(placeholders(value), placeholders((*en)[key])) << key;
      if (kPluralKeys.contains(key)) {
        ASSERT_TRUE(value.is_object()) << key;
        std::set<std::string> forms;
        for (const auto& [form, text] : value.items()) {
          forms.insert(form);
          EXPECT_TRUE(text.is_string()) << key << "." << form;
        }
        EXPECT_EQ(forms, plural_forms_of(locale)) << key;
      } else {
        EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << key;
      }
    }
  }
}

TEST(DesktopCatalogs, EmbeddedTableIsTheFilesInTableOrder) {
  auto rows = catalog_texts();
  ASSERT_EQ(rows.size(), kLocales.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].locale, kLocales[i]);
    auto file = read_catalog(kLocales[i]);
    json embedded = json::parse(rows[i].json);
    // A locale without a file must still have its row, holding an empty object.
    EXPECT_EQ(embedded, file.value_or(json::object())) << kLocales[i];
  }
  std::set<std::string> parsed;
  for (const auto& [locale, catalog] : translations()) parsed.insert(locale);
  EXPECT_EQ(parsed, std::set<std::string>(kLocales.begin(), kLocales.end()));
}

TEST(Translate, TrayLabelsInEnglish) {
  const std::map<std::string, std::string> english = {
      {"desktop.tray.open", "Open Brunq"},
      {"desktop.tray.open_meeting_workspace", "Open meeting workspace"},
      {"desktop.tray.record", "Start meeting"},
      {"desktop.tray.end_meeting", "End meeting"},
      {"desktop.tray.show_live_panel", "Show live panel"},
      {"desktop.tray.settings", "Settings\u2026"},
      {"desktop.tray.mute_microphone", "Mute my microphone"},
      {"desktop.tray.unmute_microphone", "Unmute my microphone"},
      {"desktop.tray.start_listening", "Start listening"},
      {"desktop.tray.stop_listening", "Stop listening"},
      {"desktop.tray.check_for_updates", "Check for Updates\u2026"},
      {"desktop.tray.quit", "Quit Brunq"},
  };
  for (const auto& [key, text] : english) EXPECT_EQ(translate("en", key), text) << key;
}

TEST(Translate, LookupRules) {
  auto de = read_catalog("de");
  ASSERT_TRUE(de);
  std::string german_quit = (*de)["desktop.tray.quit"];
  // If the German text equalled the English one, the cases below could not tell a translation from
  // a fallback.
  ASSERT_NE(german_quit, "Quit Brunq");

  struct Case {
    const char* locale;
    const char* key;
    std::string want;
  } cases[] = {
      {"de", "desktop.tray.quit", german_quit},
      {"de-AT", "desktop.tray.quit", "Quit Brunq"},  // no fallback to the base language
      {"en-GB", "desktop.tray.quit", "Quit Brunq"},
      {"xx", "desktop.tray.quit", "Quit Brunq"},
      {"de", "desktop.no_such.key", "desktop.no_such.key"},
      {"en", "desktop.search.results_count", "desktop.search.results_count"},  // plural: no text
      {"pl", "desktop.templates.preview.sections_count", "desktop.templates.preview.sections_count"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.locale, c.key), c.want) << c.locale << " " << c.key;
}

TEST(Translate, BrazilianPortugueseIsItsOwnRow) {
  auto pt = read_catalog("pt");
  auto br = read_catalog("pt-BR");
  if (!pt || !br) GTEST_SKIP() << "both Portuguese catalogs are needed";
  int differing = 0;
  for (const auto& [key, value] : pt->items()) {
    // Only texts that differ between the two catalogs can show which row translate() used.
    if (!value.is_string() || (*br)[key] == value) continue;
    ++differing;
    EXPECT_EQ(translate("pt", key), value.get<std::string>());
    EXPECT_EQ(translate("pt-BR", key), (*br)[key].get<std::string>());
  }
  // Keeps the test from passing without having compared anything.
  EXPECT_GT(differing, 0);
}

TEST(Translate, MissingKeysAndUnreadableCatalogsFallBackToEnglish) {
  // English is the intact fallback. "xx" has a number where text belongs, "yy" is an array instead
  // of an object, and "zz" has extra characters after valid JSON.
  const CatalogText rows[] = {
      {"en", R"({"a": "A", "p": {"one": "1", "other": "n"}})"},
      {"xx", R"({"b": "B", "a": 7})"},
      {"yy", R"([{"a": "not an object"}])"},
      {"zz", R"({"a": "Z"} trailing)"},
  };
  auto table = build_translation_table(rows);
  EXPECT_EQ(translate(table, "xx", "b"), "B");
  EXPECT_EQ(translate(table, "xx", "a"), "A");  // a number is no text
  EXPECT_EQ(translate(table, "yy", "a"), "A");
  EXPECT_EQ(translate(table, "zz", "a"), "A");
  // The broken catalog keeps its locale in the table but gives no texts, not even the "a" that
  // stood before the error.
  EXPECT_TRUE(table.at("zz").empty());
  // The English entry is a plural object and so no text either, which leaves the key itself.
  EXPECT_EQ(translate(table, "xx", "p"), "p");
  EXPECT_EQ(translate(table, "xx", "c"), "c");
}

}  // namespace
}  // namespace brunq::store
