// What a provider stream's connection is given, per provider: the Deepgram stream URL with its query pairs, the
// Soniox configuration message, and the keep-alive and finish messages.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcription/stream_messages.h"
#include "transcription/stream_settings.h"

namespace brunq::transcription {

inline constexpr std::size_t kMaxContextTerms = 500;

// The first non-empty language, else "en".
std::string stream_language(const std::vector<std::string>& languages);
// The non-empty languages in order, each once.
std::vector<std::string> language_hints(const std::vector<std::string>& languages);
// The terms and the product name, trimmed, without empty ones and case-insensitive repeats, at most 500.
std::vector<std::string> context_terms(const std::vector<std::string>& terms);

// The Deepgram query pairs, in order, whose key is not among `present_keys`.
std::vector<std::pair<std::string_view, std::string>> missing_query_pairs(const std::vector<std::string>& present_keys,
                                                                          const std::string& language);
// The session URL with the missing Deepgram pairs added, in its normal form; a URL that does not parse unchanged.
std::string deepgram_stream_url(const std::string& url, const std::string& language);

// Appends the texts as a JSON array of strings.
void write_json_string_array(std::string& out, std::span<const std::string> texts);
// The Soniox configuration message, compact, keys in their fixed order.
std::string soniox_config(const StreamSettings& settings);

ConnectionSettings connection_settings(const StreamSettings& settings);

}  // namespace brunq::transcription
