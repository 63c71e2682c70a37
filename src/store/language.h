// The language choice: "language.json" (what the user asked to keep and what the interface last showed),
// the locale-tag rule and the device's preferred languages.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::store {

struct SavedLanguage {
  std::optional<std::string> remembered;
  std::optional<std::string> shown;
  bool operator==(const SavedLanguage&) const = default;
};

// "language.json" in the application data folder; "no data folder" when there is none.
std::expected<std::filesystem::path, std::string> language_file();

// Lenient per key, strict per value: missing keys are none and unknown keys are skipped; a wrong type, a key
// given twice, trailing text or anything unreadable gives both none. [remembered, shown] is accepted too.
SavedLanguage parse_saved_language(std::string_view text);
// {"remembered":…,"shown":…}, compact, both keys always present.
std::string serialize_saved_language(const SavedLanguage& saved);

// Never fails: problems read as both none.
SavedLanguage load_saved_language();
// Creates the folder when missing, then replaces the file whole (temporary file and rename).
// Errors: "no data folder"; "language: couldn't save: <system description>".
std::expected<void, std::string> save_saved_language(const SavedLanguage& saved);

// 2 or 3 lower-case ASCII letters, optionally "-" and 2 upper-case ASCII letters: "de", "fil", "pt-BR".
bool is_valid_locale(std::string_view tag);

// The user's preferred interface languages as tags ("de-DE"), most preferred first: LANGUAGE's list, then
// the locale of LC_ALL, LC_MESSAGES or LANG; "C" and "POSIX" are skipped. Empty when nothing is set.
std::vector<std::string> device_languages();
std::vector<std::string> device_languages_from(const char* language, const char* lc_all, const char* lc_messages,
                                               const char* lang);

}  // namespace brunq::store
