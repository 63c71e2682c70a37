/*
 * Checks the rule for language tags, the reading and writing of the saved-language text, and the
 * list of device languages derived from locale variables. Inputs are passed in directly as
 * strings, so no case depends on files or on the environment of the machine. Most checks run
 * through tables and print the failing input.
 */
#include "store/language.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace brunq::store {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Accepted are two or three lower-case letters, optionally followed by a hyphen and two upper-case
// ones. Only the form counts, so "xx" passes.
TEST(LocaleTag, Rule) {
  for (const char* good : {"de", "fil", "pt-BR", "en", "xx", "de-AT"}) EXPECT_TRUE(is_valid_locale(good)) << good;
  for (const char* bad : {"", "EN", "en-us", "en-", "zh-Hans", "sr-Latn-RS", "e", "engl", "en_US", "en-USA",
                          "\xc3\xa9n", "de-A1", "-DE"})
    EXPECT_FALSE(is_valid_locale(bad)) << bad;
}

// Unknown keys are ignored, and a missing or null key means no value. One bad value discards
// everything: with "shown":3 the valid "de" is lost too. The array form needs exactly two entries,
// remembered first.
TEST(SavedLanguageFile, LenientPerKeyStrictPerValue) {
  using S = SavedLanguage;
  struct Case {
    const char* text;
    S want;
  } cases[] = {
      {R"({"remembered":"de","shown":"fr"})", {"de", "fr"}},
      {R"( {"shown":"fr","remembered":null} )", {std::nullopt, "fr"}},
      {R"({"shown":"fr","other":[1,{"x":2}]})", {std::nullopt, "fr"}},
      {R"({})", {}},
      {R"(["de","fr"])", {"de", "fr"}},
      {R"([null,"fr"])", {std::nullopt, "fr"}},
      // Anything malformed reads as nothing remembered and nothing shown.
      {R"({"remembered":"de","shown":3})", {}},
      {R"({"remembered":"de","remembered":"fr"})", {}},
      {R"({"remembered":"de"} x)", {}},
      {R"(["de"])", {}},
      {R"(["de","fr","it"])", {}},
      {R"("de")", {}},
      {"", {}},
      {"{", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved_language(c.text), c.want) << c.text;
  // Both keys are written even when empty, as null.
  EXPECT_EQ(serialize_saved_language({std::nullopt, "fr"}), R"({"remembered":null,"shown":"fr"})");
  EXPECT_EQ(serialize_saved_language({"pt-BR", std::nullopt}), R"({"remembered":"pt-BR","shown":null})");
}

// The first non-empty value of LC_ALL, LC_MESSAGES and LANG names the locale. Encoding and
// modifier are cut off, so sr_RS@latin becomes sr-RS. LANGUAGE entries go in front, without blanks
// or repeats.
TEST(DeviceLanguages, FromTheLocaleEnvironment) {
  struct Case {
    // Pointers let a case tell an unset variable (null) from an empty one.
    const char *language, *lc_all, *lc_messages, *lang;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
      {"fr_CH:fr:en", nullptr, nullptr, "de_DE.UTF-8", {"fr-CH", "fr", "en", "de-DE"}},
      {nullptr, "sr_RS@latin", "fr_FR", "de_DE", {"sr-RS"}},
      {nullptr, "", "fr_FR.UTF-8", "de_DE", {"fr-FR"}},
      {"fr", nullptr, nullptr, "C.UTF-8", {}},  // the list counts only beside a real locale
      {nullptr, nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
      {"de::de_DE", nullptr, nullptr, "de_DE.UTF-8", {"de", "de-DE"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_languages_from(c.language, c.lc_all, c.lc_messages, c.lang), c.want)
        << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
}

}  // namespace
}  // namespace brunq::store
