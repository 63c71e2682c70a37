#include "recorder/take.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/coro.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "recorder/accessors.h"
#include "recorder/log_targets.h"
#include "store/store.h"

namespace brunq::recorder {

namespace {

// Frame count of a track that finished; none when it could not be completed.
std::optional<std::uint64_t> finish(std::optional<TrackWriter> track) {
  if (!track) return std::nullopt;
  auto frames = finish_track(std::move(*track));
  if (!frames) return std::nullopt;
  return *frames;
}

// What a closed track holds. `known` is false when its end could not be written and its file could not be
// read either: the file is then left as it is, for the uploads pass or the take recovery. `cut`: its end could
// not be written (a full disk refuses the last buffer), it holds what reached the disk. `took_audio`: the writer
// took samples, whether or not they reached the disk. `header_pending`: the file holds the frames, but its header
// has yet to reach the disk (see keep_to_take_end).
struct ClosedTrack {
  std::uint64_t frames = 0;
  bool known = true;
  bool cut = false;
  bool took_audio = false;
  bool header_pending = false;
};

// Closes a track. When its end could not be written, the header is rebuilt from what reached the file, and that
// is what the track holds.
ClosedTrack close_track(std::optional<TrackWriter> track, const std::optional<std::filesystem::path>& file) {
  if (!track || !file) return {};
  const bool took_audio = track->frames > 0;
  if (auto frames = finish(std::move(track))) return {.frames = *frames};
  if (auto seconds = native::repair_recording_wav(*file))
    return {.frames = static_cast<std::uint64_t>(std::llround(*seconds * native::kTakeSampleRate)),
            .cut = true,
            .took_audio = took_audio};
  // Missing, or shorter than its header: no audio ever reached the file.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(*file, ec);
  if (ec) return {};
  if (size < native::kTakeHeaderBytes) return {.cut = true, .took_audio = took_audio};
  return {.known = false};
}

// A track cut short by a full disk (its audio, or all of it, never reached the disk) is made to last the take's
// `frames` as the other track does: its file is lengthened, the part its audio did not reach kept as silence,
// which needs no room (extend_recording_wav). A header that could not reach the disk yet is written by the repair
// once there is room: until then the track is `header_pending`.
void keep_to_take_end(ClosedTrack& track, const std::optional<std::filesystem::path>& file, std::string_view name,
                      std::uint64_t frames) {
  if (!file || !track.cut || !track.took_audio || track.frames >= frames) return;
  const auto seconds = [](std::uint64_t n) { return static_cast<double>(n) / native::kTakeSampleRate; };
  if (auto extended = native::extend_recording_wav(*file, frames); !extended) {
    base::log::warn(log_targets::recorder, "recording: the {} track ends {:.2f} s before the take; couldn't keep the "
                    "rest as silence: {}", name, seconds(frames - track.frames),
                    native::fmt_native_error(extended.error()));
    return;
  }
  base::log::info(log_targets::recorder,
                  "recording: the {} track's audio reached the disk for {:.2f} s of the take's {:.2f} s; the rest "
                  "is kept as silence",
                  name, seconds(track.frames), seconds(frames));
  track.frames = frames;
  track.header_pending = !native::repair_recording_wav(*file);
}

// A track whose audio stops well before the take ends (its capture was lost and did not come back, or the audio
// after it still waited for its place on the timeline) is given silence from where its audio's end was placed up
// to the end, so that every track lasts the take's time; so is one whose writes were failing, should
// there be room again. A failed write leaves the track as it is (warned of once per failure: a failing track's
// was already).
void fill_to_end(std::optional<TrackWriter>& track, std::string_view name, std::chrono::steady_clock::time_point end) {
  if (!track || track->frames == 0 || track->captured_until == std::chrono::steady_clock::time_point{})
    return;
  const auto short_by = end - track->captured_until;
  if (short_by <= kAudioGap) return;
  const double seconds = std::chrono::duration<double>(short_by).count();
  const bool failing = track->failing;
  auto written = append_silence(*track, static_cast<std::uint64_t>(std::llround(seconds * native::kTakeSampleRate)));
  if (written) {
    base::log::info(log_targets::recorder,
                    "recording: the {} track's audio ends {:.2f} s before the take; kept as silence", name, seconds);
  } else if (!failing) {
    base::log::warn(log_targets::recorder, "recording: {}", native::fmt_native_error(written.error()));
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

RecordingError file_error(std::string message) { return {RecordingErrorKind::file, std::move(message)}; }

// The take's folder under `recordings_dir`. The id comes from the service and names a folder: it must stay one
// folder below "recordings".
std::expected<std::filesystem::path, RecordingError> take_folder(const std::filesystem::path& recordings_dir,
                                                                 const std::string& meeting_id) {
  if (!base::is_plain_folder_name(meeting_id)) return std::unexpected(file_error("the meeting id cannot name a folder"));
  const std::filesystem::path folder = recordings_dir / meeting_id;
  if (auto ec = base::create_private_folders(folder)) return std::unexpected(file_error(ec.message()));
  return folder;
}

// A take needs room for at least the first write of each of its tracks; with less, nothing it records would
// reach the disk.
std::expected<void, RecordingError> check_space(const std::filesystem::path& folder, std::size_t tracks) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec) return {};  // unknown: the writes themselves will tell
  if (space.available < native::kTakeWriteBufferBytes * tracks)
    return std::unexpected(file_error("no space left on the disk for the audio take"));
  return {};
}

std::expected<TrackWriter, RecordingError> track_writer(const std::filesystem::path& file) {
  auto writer = create_track_writer(file);
  if (!writer) return std::unexpected(file_error(native::fmt_native_error(writer.error())));
  return std::move(*writer);
}

// The take's files and its writers over them: the microphone's, and the system audio's when it is captured.
std::expected<TakeTracks, RecordingError> create_tracks(const AudioTake& take) {
  TakeTracks tracks;
  BRUNQ_TRY(tracks.microphone, track_writer(take.microphone_file));
  if (take.system_file) {
    BRUNQ_TRY(tracks.system, track_writer(*take.system_file));
  }
  return tracks;
}

// The row when the recording writes to the library; the record file otherwise, and also when the row could not
// be written, so that the take is still found and sent.
std::expected<void, RecordingError> record_take(const RecordingSession& session, const AudioTake& take) {
  bool row_written = false;
  if (session.store && session.owner_user_id)
    row_written = session.store->insert_recording_row(take.id, session.meeting_id, *session.owner_user_id,
                                                      static_cast<std::int64_t>(take.start_ms), take.microphone_file,
                                                      take.system_file);
  if (row_written) return {};
  auto written = base::write_file_atomic(take_record_path(take.microphone_file, take.id),
                                         take_record_text(take.id, session.meeting_id, take.start_ms, std::nullopt));
  if (!written) return std::unexpected(file_error(written.error().message()));
  return {};
}

std::expected<void, RecordingError> open_take_now(Recorder& recorder, RecordingSession& session,
                                                  const std::filesystem::path& recordings_dir,
                                                  std::chrono::steady_clock::time_point since) {
  BRUNQ_TRY(const std::filesystem::path folder, take_folder(recordings_dir, session.meeting_id));
  AudioTake take;
  take.id = base::new_uuid_v4();
  take.microphone_file = folder / (take.id + "-microphone.wav");
  if (std::ranges::find(session.channels, ChannelKind::System) != session.channels.end())
    take.system_file = folder / (take.id + "-system.wav");

  BRUNQ_TRY_VOID(check_space(folder, take.system_file ? 2 : 1));
  BRUNQ_TRY(TakeTracks tracks, create_tracks(take));
  tracks.since = since;
  take.start_ms = elapsed_ms(session.started, recorder.clock.monotonic());
  BRUNQ_TRY_VOID(record_take(session, take));
  {
    auto slot = recorder.take_tracks->lock();
    if (!slot) return std::unexpected(RecordingError{RecordingErrorKind::state, std::string(base::kPoisonedText)});
    **slot = std::move(tracks);
  }
  session.take = std::move(take);
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, RecordingError>> open_take(Recorder& recorder,
                                                                       std::filesystem::path recordings_dir) {
  // The take holds what was captured from the toggle on, whatever the bridge has yet to drain.
  const auto since = std::chrono::steady_clock::now();
  auto slot = co_await recorder.session.lock();
  if (!*slot) co_return std::unexpected(RecordingError{RecordingErrorKind::state, "not recording"});
  if ((*slot)->take) co_return std::expected<void, RecordingError>{};
  co_return open_take_now(recorder, **slot, recordings_dir, since);
}

namespace {

// How long the take's end waits for the audio bridge to place the audio that still waits for its place (the bridge
// wakes with every hand-over of the captures, some 25 times a second); a bridge that does not wake (no capture
// delivers) leaves the take as it is.
constexpr auto kPlacingWait = std::chrono::milliseconds(300);
constexpr auto kPlacingPoll = std::chrono::milliseconds(5);

// Asks the running audio bridge to place into the take's tracks the audio that still waits for its place, and
// waits until it has (at most kPlacingWait).
boost::asio::awaitable<void> place_what_waits(Recorder& recorder, const RecordingSession& session) {
  if (!session.bridge_ended || session.bridge_ended.closed()) co_return;
  auto [wanted, placed] = base::make_channel<std::monostate>(1);
  {
    auto guard = recorder.take_tracks->lock();
    if (!guard || (!(*guard)->microphone && !(*guard)->system)) co_return;
    (*guard)->placing_wanted = std::move(wanted);
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (const auto until = std::chrono::steady_clock::now() + kPlacingWait;
       !placed.try_recv() && std::chrono::steady_clock::now() < until;) {
    timer.expires_after(kPlacingPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The take's writers, out of the shared slot, each track given silence up to `end` when its audio stops short. A
// slot a holder broke inside its lock: its writers are still taken out and completed so that the files are whole
// and closed, and none is answered (the take is forgotten, its row left for the recovery at the next launch).
std::optional<TakeTracks> take_tracks_out(Recorder& recorder, std::chrono::steady_clock::time_point end) {
  if (auto guard = recorder.take_tracks->lock()) {
    TakeTracks tracks = std::exchange(**guard, TakeTracks{});
    fill_to_end(tracks.microphone, "microphone", end);
    fill_to_end(tracks.system, "system", end);
    return tracks;
  }
  TakeTracks broken;
  {
    auto slot = recorder.take_tracks->lock_ignoring_poison();
    broken = std::exchange(*slot, TakeTracks{});
  }
  (void)finish(std::move(broken.microphone));
  (void)finish(std::move(broken.system));
  return std::nullopt;
}

// A take too short to keep goes with its files and its row or record; a system track without a sample goes alone.
// False when nothing is left to send.
bool drop_what_holds_nothing(RecordingSession& session, AudioTake& take, std::uint64_t frames,
                             std::uint64_t system_frames) {
  if (frames < kShortestTakeFrames) {
    base::remove_quietly(take.microphone_file);
    if (take.system_file) base::remove_quietly(*take.system_file);
    base::remove_quietly(take_record_path(take.microphone_file, take.id));
    if (session.store) session.store->delete_recording_row(take.id);
    return false;
  }
  if (take.system_file && system_frames == 0) {
    base::remove_quietly(*take.system_file);
    take.system_file.reset();
  }
  return true;
}

// Marks the row ended at `end_ms`: true when the row really changed. A row the library holds but would not mark (a
// full disk) is left to the uploads pass alone (sent directly, the take would be encoded here while that pass ends
// and encodes the same row): `row_unended` says so.
// Files whose headers have yet to reach the disk (`files_complete` false) leave the row unended in the same way:
// the uploads pass repairs them, and ends the row, once there is room.
bool mark_take_ended(Recorder& recorder, RecordingSession& session, const AudioTake& take, std::uint64_t end_ms,
                     bool files_complete, bool& row_unended) {
  row_unended = false;
  if (!session.store || !session.owner_user_id) return false;
  const auto stored_end = static_cast<std::int64_t>(
      std::min<std::uint64_t>(end_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (files_complete && session.store->mark_recording_ended(take.id, stored_end, take.system_file.has_value()))
    return true;
  for (const store::PendingRecording& row : session.store->meeting_recording_rows(session.meeting_id))
    row_unended = row_unended || row.id == take.id;
  if (row_unended) {
    recorder.unended_takes->add(take.id);
    base::log::warn(log_targets::recorder, "recording {}: {}; it is ended and sent once there is room", take.id,
                    files_complete ? "the take couldn't be marked ended in the library"
                                   : "the take's files wait for room on the disk to be completed");
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::optional<FinishedTake>> finish_take(Recorder& recorder) {
  auto slot = co_await recorder.session.lock();
  if (!*slot || !(*slot)->take) co_return std::nullopt;
  RecordingSession& session = **slot;
  AudioTake take = std::move(*session.take);
  session.take.reset();

  co_await place_what_waits(recorder, session);
  std::optional<TakeTracks> tracks = take_tracks_out(recorder, std::chrono::steady_clock::now());
  if (!tracks) co_return std::nullopt;
  ClosedTrack microphone = close_track(std::move(tracks->microphone), take.microphone_file);
  ClosedTrack system = close_track(std::move(tracks->system), take.system_file);
  if (!microphone.known || !system.known) {
    // Audio may be in the files: never removed on a guess. The unended row or record leads the uploads pass
    // or the take recovery to repair and send them.
    base::log::warn(log_targets::recorder, "recording {}: the take's files could not be completed; kept as they are",
                    take.id);
    co_return std::nullopt;
  }
  const std::uint64_t frames = std::max(microphone.frames, system.frames);
  keep_to_take_end(microphone, take.microphone_file, "microphone", frames);
  keep_to_take_end(system, take.system_file, "system", frames);
  if (!drop_what_holds_nothing(session, take, frames, system.frames)) co_return std::nullopt;

  // Whole milliseconds of the longest track, counted in frames so that no rounding creeps in.
  const std::uint64_t end_ms = saturating_add(take.start_ms, frames / (native::kTakeSampleRate / 1000));
  bool row_unended = false;
  const bool stored = mark_take_ended(recorder, session, take, end_ms,
                                      !microphone.header_pending && !system.header_pending, row_unended);
  co_return FinishedTake{session.meeting_id, take.id, take.microphone_file, take.system_file,
                         take.start_ms,      end_ms,  stored,             row_unended};
}

std::string take_record_text(std::string_view take_id, std::string_view meeting_id, std::uint64_t start_ms,
                             std::optional<std::uint64_t> end_ms) {
  // nlohmann::json keeps its members sorted by name.
  nlohmann::json record = {{"id", take_id}, {"meeting_id", meeting_id}, {"start_ms", start_ms}};
  if (end_ms) record["end_ms"] = *end_ms;
  return record.dump();
}

std::filesystem::path take_record_path(const std::filesystem::path& microphone_wav, std::string_view take_id) {
  return microphone_wav.parent_path() / (std::string(take_id) + ".json");
}

}  // namespace brunq::recorder
