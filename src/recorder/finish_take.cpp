#include "recorder/finish_take.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "base/files.h"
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

boost::asio::awaitable<std::optional<FinishedTake>> finish_take(Recorder& recorder) {
  auto slot = co_await recorder.session.lock();
  if (!*slot || !(*slot)->take) co_return std::nullopt;
  RecordingSession& session = **slot;
  AudioTake take = std::move(*session.take);
  session.take.reset();

  TakeTracks tracks;
  if (auto guard = recorder.take_tracks->lock()) {
    tracks = std::exchange(**guard, TakeTracks{});
  } else {
    // A holder failed inside the lock. The take is forgotten, its row left for the recovery at the next
    // launch, but its writers are still taken out and completed so that the files are whole and closed.
    {
      auto broken = recorder.take_tracks->lock_ignoring_poison();
      tracks = std::exchange(*broken, TakeTracks{});
    }
    (void)finish(std::move(tracks.microphone));
    (void)finish(std::move(tracks.system));
    co_return std::nullopt;
  }

  const std::optional<std::uint64_t> microphone = finish(std::move(tracks.microphone));
  const std::optional<std::uint64_t> system = finish(std::move(tracks.system));
  const bool any_finished = microphone || system;
  const std::uint64_t frames = std::max(microphone.value_or(0), system.value_or(0));

  if (!any_finished || frames < kShortestTakeFrames) {
    base::remove_quietly(take.microphone_file);
    if (take.system_file) base::remove_quietly(*take.system_file);
    base::remove_quietly(take.microphone_file.parent_path() / (take.id + ".json"));
    if (session.store) session.store->delete_recording_row(take.id);
    co_return std::nullopt;
  }

  // Whole milliseconds of the longest track, counted in frames so that no rounding creeps in.
  const std::uint64_t end_ms = saturating_add(take.start_ms, frames / (native::kTakeSampleRate / 1000));
  // Stored only when the row really changed: a take whose row was never written is uploaded directly.
  bool stored = false;
  if (session.store && session.owner_user_id) {
    const auto stored_end = static_cast<std::int64_t>(
        std::min<std::uint64_t>(end_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    stored = session.store->mark_recording_ended(take.id, stored_end, take.system_file.has_value());
  }
  co_return FinishedTake{session.meeting_id, take.id, take.microphone_file, take.system_file,
                         take.start_ms,      end_ms,  stored};
}

}  // namespace brunq::recorder
