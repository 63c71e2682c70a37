// The recording's current transcription settings, as a provider stream copies them when it opens.
#pragma once

#include <string>
#include <vector>

namespace brunq::transcription {

enum class TranscriptionProvider { Deepgram, Soniox };

struct StreamSettings {
  std::string url;
  std::string token;
  std::string model;
  std::vector<std::string> languages;
  std::vector<std::string> terms;
  TranscriptionProvider provider = TranscriptionProvider::Deepgram;
  bool in_person = false;
  bool operator==(const StreamSettings&) const = default;
};

}  // namespace brunq::transcription
