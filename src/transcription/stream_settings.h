// The recording's current transcription settings, as a provider stream copies them when it opens, and the
// single-value cell that holds them for a recording.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_signal.h"
#include "base/watch_cell.h"

namespace brunq::transcription {

// The provider the service assigned; the service names them "soniox" and "deepgram".
enum class TranscriptionProvider { Soniox = 0, Deepgram = 1 };

std::string_view provider_name(TranscriptionProvider provider);
// The provider the service names so; none for any other name.
std::optional<TranscriptionProvider> provider_from_name(std::string_view name);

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

// The product name: the one term of a recording's first vocabulary, and appended to every Soniox context.
inline constexpr std::string_view kProductName = "Brunq";

// The settings a recording starts with: its transcription session's values, the vocabulary ["Brunq"], not in
// person.
StreamSettings first_stream_settings(std::string url, std::string token, std::string model,
                                     std::vector<std::string> languages, TranscriptionProvider provider);

// The recording's settings cell: start_recording makes it; the key renewal and set_in_person write through the
// writer handle (shared by the session); each stream task holds a reader.
using StreamSettingsCell = base::WatchCell<StreamSettings>;
using StreamSettingsWriter = StreamSettingsCell::Writer;
using StreamSettingsReader = StreamSettingsCell::Reader;

// The streams' call for a new transcription session (key and address), which the key renewal answers at once:
// the provider refused the key at the handshake, or connects keep failing (the provider may have moved).
// Thread-safe; calls before the renewal looks count once.
class SessionRenewalCall {
 public:
  enum Reason : unsigned { key_refused = 1, unreachable = 2 };

  void call(Reason reason) {
    reasons_.fetch_or(reason);
    signal_.raise();
  }
  // The reasons called since the last take (0: none).
  unsigned take() { return reasons_.exchange(0); }
  base::WakeSignal& signal() { return signal_; }

  // A provider stream went through its handshake: the provider can be reached. Calls no renewal.
  void connected() { connected_.store(true); }
  // Whether a stream connected since the last look.
  bool take_connected() { return connected_.exchange(false); }

 private:
  std::atomic<unsigned> reasons_{0};
  std::atomic<bool> connected_{false};
  base::WakeSignal signal_;
};

}  // namespace brunq::transcription
