// An audio take of the running recording, opened and closed here. Opening sets up its folder, one WAV file per
// captured source, its library row (or a take record beside its files when no row is written) and hands its
// tracks to the audio bridge. Closing takes it out of the session and the bridge, completes its WAV files, and
// either keeps it (its library row marked ended) or, when shorter than half a second, removes every trace of it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "recorder/recorder.h"
#include "recorder/recording_error.h"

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
  // The take's library row exists but could not be marked ended (a full disk refused it, or refused a track's
  // header): the background uploads end it on its files once there is room, and send it.
  bool row_unended = false;
  bool operator==(const FinishedTake&) const = default;
};

// Opens a take in the running recording, holding the session slot throughout, in `recordings_dir` / the
// meeting id. The take holds the audio captured from this call on. A take already running is left as it is. Fails with a state error when nothing is recorded or the
// take tracks' lock is broken, and with a file error when the meeting id cannot name a folder or the folder,
// files or record cannot be set up; no take is then running.
boost::asio::awaitable<std::expected<void, RecordingError>> open_take(Recorder& recorder,
                                                                       std::filesystem::path recordings_dir);

// Ends the session's take, if any, holding the session slot throughout. None when no take ran, when it was
// dropped, or when the take tracks' lock was found broken (its files are then completed and left, with the
// row, for the take recovery). Every track lasts the take's time: one a full disk cut short is kept as silence
// from where its audio stopped reaching the disk. A row the library holds but would not mark ended joins the
// recorder's `unended_takes` (and the answer says so). Reports no errors.
boost::asio::awaitable<std::optional<FinishedTake>> finish_take(Recorder& recorder);

// The take record: compact JSON, members in alphabetical order; "end_ms" only when given.
std::string take_record_text(std::string_view take_id, std::string_view meeting_id, std::uint64_t start_ms,
                             std::optional<std::uint64_t> end_ms);
// The take record's file: the take id followed by ".json", in the take's folder.
std::filesystem::path take_record_path(const std::filesystem::path& microphone_wav, std::string_view take_id);

}  // namespace brunq::recorder
