// Ending the running audio take: it leaves the session and the audio bridge, its WAV files are completed, and
// it is either kept (its library row marked ended) or, when shorter than half a second, removed with every
// trace of it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "recorder/recorder.h"

namespace brunq::recorder {

// The shortest take kept, in 48000 Hz frames (0.5 s; exactly 0.5 s is kept).
inline constexpr std::uint64_t kShortestTakeFrames = 24000;

// A take that ended and was kept, for the take upload.
struct FinishedTake {
  std::string meeting_id;
  std::string id;
  std::filesystem::path microphone_file;
  std::optional<std::filesystem::path> system_file;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // start_ms plus the take's length in whole milliseconds
  bool stored = false;       // the take's library row exists and was marked ended
  bool operator==(const FinishedTake&) const = default;
};

// Ends the session's take, if any, holding the session slot throughout. None when no take ran, when it was
// dropped, or when the take tracks' lock was found broken (its files are then completed and left, with the
// row, for the take recovery). Reports no errors.
boost::asio::awaitable<std::optional<FinishedTake>> finish_take(Recorder& recorder);

}  // namespace brunq::recorder
