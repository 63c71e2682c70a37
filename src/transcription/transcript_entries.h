// The entries a transcript builder holds, as read from the provider messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brunq::transcription {

// One Deepgram final result (or the interim result): its trimmed transcript and its times, recording seconds.
struct DeepgramWord {
  std::string word;
  double start = 0.0;
  double end = 0.0;

  bool operator==(const DeepgramWord&) const = default;
};

// One Soniox token. Times are provider milliseconds from the connection's first audio sample.
struct SonioxToken {
  std::string text;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<double> confidence;  // read, never used
  bool is_final = false;
  std::optional<std::string> language;
  std::optional<std::string> speaker;  // the provider's speaker label

  bool operator==(const SonioxToken&) const = default;
};

}  // namespace brunq::transcription
