// The upload steps of the background uploads: one recording row (a cut-off take repaired and marked ended,
// encoded, then sent track by track) and one screenshot row. Each step settles its row itself: marked, deleted,
// or given a later turn by the library's back-off; nothing is reported to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/take_upload.h"
#include "store/store.h"

namespace brunq::content {

// One track a recording row sends: its column in the library, its kind text and its M4A file.
struct RecordingTrack {
  store::TakeTrack column;
  std::string_view kind;
  std::filesystem::path file;
  bool operator==(const RecordingTrack&) const = default;
};

// The row's tracks in sending order: the microphone always; the system track and the mix only with a system file.
std::vector<RecordingTrack> recording_tracks(const store::PendingRecording& row);

// `start_ms` plus `seconds` in whole milliseconds: the fraction cut off, a negative or NaN length counting as 0,
// the sum saturating at the largest unsigned 64-bit value.
std::uint64_t end_after(std::uint64_t start_ms, double seconds);

// Repairs an unended row's WAV files (a take cut off mid-recording) and marks it ended, encodes the WAV files on
// the blocking pool, then sends the tracks. An unended row with neither a repairable microphone WAV nor any
// track file left is deleted. Encoding failures give the row a later turn.
boost::asio::awaitable<void> upload_recording(store::PendingRecording row, TakeUploader uploader,
                                              std::shared_ptr<store::Store> store);

// Sends the row's tracks not sent yet, one after the other, marking each sent one; the row goes once all are
// through. 403/404 drops the row (the files stay); any other failure gives it a later turn and the remaining
// tracks wait.
boost::asio::awaitable<void> upload_recording_tracks(store::PendingRecording row, std::shared_ptr<api::ApiClient> client,
                                                     std::shared_ptr<store::Store> store);

// The takes of an account the user removed from this computer: every take row of `owner_user_id` but
// `running_take` goes, then its files (WAV, M4A and mix tracks, its take record) and its folder once empty. A
// row the library does not delete keeps its files. Logs one line per take; answers how many went.
std::size_t remove_unsent_takes(store::Store& store, std::string_view owner_user_id,
                                const std::optional<std::string>& running_take);

// Sends one screenshot row's PNG. Marked uploaded when sent (the PNG removed), refused with 403/404 or
// unreadable (the file stays); any other failure gives it a later turn.
boost::asio::awaitable<void> upload_screenshot(store::PendingScreenshot row, std::shared_ptr<api::ApiClient> client,
                                               std::shared_ptr<store::Store> store);

}  // namespace brunq::content
