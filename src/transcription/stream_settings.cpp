/*
 * Maps providers to their service names and back, two functions that must stay inverses, and
 * builds a recording's starting settings.
 */
#include "transcription/stream_settings.h"

#include <utility>

namespace brunq::transcription {

std::string_view provider_name(TranscriptionProvider provider) {
  // Any value but Soniox comes out as "deepgram".
  return provider == TranscriptionProvider::Soniox ? "soniox" : "deepgram";
}

std::optional<TranscriptionProvider> provider_from_name(std::string_view name) {
  // Matching is exact and case-sensitive: "Soniox" gives nullopt.
  if (name == "soniox") return TranscriptionProvider::Soniox;
  if (name == "deepgram") return TranscriptionProvider::Deepgram;
  return std::nullopt;
}

StreamSettings first_stream_settings(std::string url, std::string token, std::string model,
                                     std::vector<std::string> languages, TranscriptionProvider provider) {
  StreamSettings s;
  s.url = std::move(url);
  s.token = std::move(token);
  s.model = std::move(model);
  s.languages = std::move(languages);
  // std::string converts from a string_view only explicitly.
  s.terms = {std::string(kProductName)};
  s.provider = provider;
  s.in_person = false;
  return s;
}

}  // namespace brunq::transcription
