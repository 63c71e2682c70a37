/*
 * Answers questions about the running recording, each from a single look at the session slot.
 * Every coroutine takes the slot's lock, tests whether a session is there before reaching into it,
 * and returns its answer by value, so callers hold nothing that depends on the lock. An answer can
 * be out of date once the lock is released.
 */
#include "recorder/accessors.h"

#include <chrono>

namespace brunq::recorder {

std::uint64_t elapsed_ms(base::TaskClock::Monotonic started, base::TaskClock::Monotonic now) {
  // Without this test a negative difference would turn into a huge unsigned number.
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

boost::asio::awaitable<bool> recording_active(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  co_return session->has_value();
}

boost::asio::awaitable<std::optional<std::string>> current_meeting_id(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  if (!*session) co_return std::nullopt;
  co_return (*session)->meeting_id;
}

boost::asio::awaitable<std::optional<MeetingElapsed>> current_meeting_elapsed(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  if (!*session) co_return std::nullopt;
  MeetingElapsed answer;
  answer.meeting_id = (*session)->meeting_id;
  // The clock is read after the lock is obtained, so time spent waiting for the slot is included.
  answer.elapsed_ms = elapsed_ms((*session)->started, recorder.clock.monotonic());
  co_return answer;
}

boost::asio::awaitable<std::optional<std::string>> current_owner_user_id(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  if (!*session) co_return std::nullopt;
  co_return (*session)->owner_user_id;
}

boost::asio::awaitable<bool> recording_is_voice_note(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  co_return *session && (*session)->voice_note;
}

boost::asio::awaitable<bool> audio_take_active(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  co_return *session && (*session)->take.has_value();
}

boost::asio::awaitable<std::optional<std::string>> current_take_id(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  // The session is tested before its take, since an empty slot has no take to look at.
  if (!*session || !(*session)->take) co_return std::nullopt;
  co_return (*session)->take->id;
}

boost::asio::awaitable<std::map<ChannelKind, std::string>> current_lost_devices(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  if (!*session) co_return std::map<ChannelKind, std::string>{};
  // The lost devices are read while the slot is still locked, so the session cannot be cleared
  // from it midway.
  co_return (*session)->lost_devices->now();
}

boost::asio::awaitable<std::optional<MeetingLibrary>> current_meeting_library(Recorder& recorder) {
  auto session = co_await recorder.session.lock();
  if (!*session) co_return std::nullopt;
  // The caller gets a share in the store's ownership, so the store outlives the session if need
  // be.
  co_return MeetingLibrary{(*session)->meeting_id, (*session)->store};
}

}  // namespace brunq::recorder
