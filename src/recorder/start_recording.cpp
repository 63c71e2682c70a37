#include "recorder/start_recording.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "base/time.h"
#include "base/ids.h"
#include "host/event_sink.h"
#include "native/audio_chunk.h"
#include "native/native_error.h"
#include "recorder/key_renewal.h"
#include "recorder/log_targets.h"
#include "store/store.h"
#include "transcription/stream_connection.h"
#include "transcription/stream_task.h"
#include "transcription/websocket_connection.h"

namespace brunq::recorder {

namespace asio = boost::asio;

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN
using api::ApiError;
using native::CaptureHandle;
using nlohmann::json;

namespace {

constexpr std::size_t kStreamAudioCapacity = 256;

// The captures a start holds, and the system audio's outcome. What the start does not hand to the session is
// released by `release`, which joins the capture threads on the blocking pool.
struct CaptureGuard {
  std::vector<CaptureHandle> handles;  // the microphone, then system audio when captured
  std::optional<native::SystemAudioMode> system_mode;
  std::optional<std::string> system_error;

  std::vector<ChannelKind> channels() const {
    std::vector<ChannelKind> kinds{ChannelKind::Microphone};
    if (handles.size() > 1) kinds.push_back(ChannelKind::System);
    return kinds;
  }
  asio::awaitable<void> release(asio::any_io_executor pool) {
    auto clear = [this] { handles.clear(); };
    co_await base::run_blocking(std::move(pool), clear);
  }
};

// Tasks a start spawned: cancelled when the guard goes before the session took them.
class TaskGuard {
 public:
  TaskGuard() = default;
  TaskGuard(TaskGuard&& other) noexcept : tasks_(std::exchange(other.tasks_, {})) {}
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    for (const auto& task : tasks_) task.cancel();
  }
  void add(base::TaskHandle task) { tasks_.push_back(std::move(task)); }
  std::vector<base::TaskHandle> keep() { return std::exchange(tasks_, {}); }

 private:
  std::vector<base::TaskHandle> tasks_;
};

// The transcription streams, one per channel, with the bridge's ends of their audio channels.
struct StartedStreams {
  TaskGuard tasks;
  std::vector<StreamFeed> feeds;
  base::Receiver<transcription::SessionEvent> events;  // the session task's
  std::map<ChannelKind, transcription::SpeechCounter> speech;  // each stream's speech blocks, for the session task
};

// The meeting as the service created it, with the transcription session it was created for.
struct CreatedMeeting {
  TranscriptionSession session;
  transcription::TranscriptionProvider provider = transcription::TranscriptionProvider::Deepgram;
  std::string id;
  std::optional<std::string> organization_id;
  std::string started_at;
  base::SystemTime started_wall{};
  base::TaskClock::Duration started_boot{};
};

asio::awaitable<std::expected<CreatedMeeting, ApiError>> create_meeting(
    api::ApiClient& client, const StartRequest& request, const std::vector<ChannelKind>& channels,
    base::TaskClock& clock) {
  BRUNQ_CO_TRY(const json first, co_await client.post_json("/transcription/sessions", json::object()));
  CreatedMeeting created;
  created.session = parse_transcription_session(first);
  if (!created.session.provider) co_return std::unexpected(ApiError{std::string(kUnknownProviderText), std::nullopt, 0});
  created.provider = *created.session.provider;

  created.started_wall = clock.now();
  created.started_boot = clock.boot_time();
  created.started_at = base::format_rfc3339(created.started_wall);
  MeetingBodyInputs inputs{.client_id = base::new_uuid_v4(),
                           .started_at = created.started_at,
                           .voice_note = request.voice_note,
                           .channels = channels,
                           .endpoint_slug = created.session.endpoint_slug,
                           .title = request.title,
                           .folder_id = request.folder_id,
                           .series_uid = request.series_uid};
  json body = meeting_creation_body(inputs);
  BRUNQ_CO_TRY(const json answer, co_await client.post_json("/meetings", std::move(body)));
  BRUNQ_CO_TRY(created.id, created_meeting_id(answer));
  if (auto it = answer.find("organization_id"); it != answer.end() && it->is_string()) {
    created.organization_id = it->get<std::string>();
  }
  co_return created;
}

// The checks made before anything starts: no recording runs and no update is being installed.
std::expected<void, RecordingError> may_start(const std::optional<RecordingSession>& running, const StartDeps& deps) {
  if (running) return std::unexpected(RecordingError{RecordingErrorKind::state, std::string(kAlreadyRecordingText)});
  if (deps.installing_update && deps.installing_update())
    return std::unexpected(RecordingError{RecordingErrorKind::state, std::string(kUpdateInstallingText)});
  return {};
}

// The service's features allow the recording; answers whether notes are made when it ends.
asio::awaitable<std::expected<bool, RecordingError>> allowed_notes(api::ApiClient& client,
                                                                   const StartRequest& request) {
  BRUNQ_CO_TRY(const json features, co_await client.get_json("/policy/features"));
  // Unwrapped: an expected<bool> would read another expected as its value.
  BRUNQ_CO_TRY(const bool notes, check_recording_features(features, request.notes_after_meeting));
  co_return notes;
}

// What the pages are told of the captures' devices while the recording runs, per channel. A loss is told at once,
// as a problem of its channel naming the device where known; the recording and its take go on, and the capture
// takes up again by itself. A return is told only once the device has stayed back for kDeviceSettle: a loss
// within that time cancels it, so a device that keeps coming and going is told lost once, and back once it holds.
// The captures call from their own threads; the settling wait runs on the runtime's clock. What the pages were
// told is also kept in `lost`, for a page that opens during the loss.
class DeviceWatch : public std::enable_shared_from_this<DeviceWatch> {
 public:
  DeviceWatch(std::shared_ptr<host::EventSink> events, base::Runtime& runtime, std::shared_ptr<LostDevices> lost)
      : events_(std::move(events)), runtime_(runtime), lost_(std::move(lost)) {}

  void operator()(const native::CaptureStatus& status) {
    const bool system = status.source == native::AudioSource::System;
    const std::string_view what = system ? "system audio" : "microphone";
    const ChannelKind channel = system ? ChannelKind::System : ChannelKind::Microphone;
    std::lock_guard lock(mutex_);
    Told& told = told_[channel];
    ++told.generation;  // a return still settling is no longer news
    if (status.kind == native::CaptureStatus::Kind::Back) {
      base::log::info(log_targets::recorder, "recorder: {} captured again ({})", what, status.message);
      if (told.lost) runtime_.spawn(settle(weak_from_this(), channel, told.generation), "device return");
      return;
    }
    base::log::info(log_targets::recorder, "recorder: {} lost; the recording goes on", what);
    if (told.lost || !events_) return;
    told.lost = true;
    lost_->lost(channel, status.device);
    emit_device_lost(*events_, channel, fmt::format("{} lost: {}", what, status.message), status.device);
  }

 private:
  struct Told {
    bool lost = false;             // the pages were told the loss and not yet the return
    std::uint64_t generation = 0;  // grows with every report of the capture
  };

  static asio::awaitable<void> settle(std::weak_ptr<DeviceWatch> weak, ChannelKind channel, std::uint64_t generation) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto& clock = self->runtime_.clock();
      self.reset();  // the watch goes with its capture, whatever waits here
      co_await clock.sleep(kDeviceSettle);
    }
    auto self = weak.lock();
    if (!self) co_return;
    std::lock_guard lock(self->mutex_);
    Told& told = self->told_[channel];
    if (told.generation != generation || !told.lost) co_return;
    told.lost = false;
    self->lost_->back(channel);
    emit_channel_event(*self->events_, kDeviceBackEvent, channel);
  }

  std::shared_ptr<host::EventSink> events_;
  base::Runtime& runtime_;
  std::shared_ptr<LostDevices> lost_;
  std::mutex mutex_;
  std::map<ChannelKind, Told> told_;
};

native::CaptureStatusSink capture_status(std::shared_ptr<host::EventSink> events, base::Runtime& runtime,
                                         std::shared_ptr<LostDevices> lost) {
  auto watch = std::make_shared<DeviceWatch>(std::move(events), runtime, std::move(lost));
  return [watch](const native::CaptureStatus& status) { (*watch)(status); };
}

// Starts the microphone and, but for a voice note, system audio, whose failure only leaves it out. The starts
// wait for their threads' reports, so they run on the blocking pool. `chunks` goes with them: the channel
// closes once every capture thread has ended.
asio::awaitable<std::expected<CaptureGuard, RecordingError>> start_captures(const StartDeps& deps,
                                                                            const StartRequest& request,
                                                                            native::ChunkSender chunks,
                                                                            std::shared_ptr<LostDevices> lost) {
  std::optional<native::NativeError> microphone_error;
  CaptureGuard captures;
  const native::CaptureStatusSink status = capture_status(deps.events, *deps.runtime, std::move(lost));
  auto start = [&] {
    native::ChunkSender sender = std::move(chunks);
    auto microphone = deps.capture->start_microphone(request.microphone, sender, status);
    if (!microphone) {
      microphone_error = std::move(microphone.error());
      return;
    }
    captures.handles.push_back(std::move(*microphone));
    if (request.voice_note) return;
    auto system = deps.capture->start_system_audio(sender, status);
    if (system) {
      captures.handles.push_back(std::move(system->handle));
      captures.system_mode = system->mode;
    } else {
      captures.system_error = native::fmt_native_error(system.error());
    }
  };
  co_await base::run_blocking(deps.runtime->blocking_pool().get_executor(), start);
  if (microphone_error)
    co_return std::unexpected(RecordingError{RecordingErrorKind::device, native::fmt_native_error(*microphone_error)});
  co_return captures;
}

// The signed-in user and the library the session writes to: only with both a library and a known owner, and
// only when the library takes the meeting's row, written now. A library that refuses it (damaged, full, locked)
// would refuse the transcript too, so the recording goes on without one and keeps the marker instead.
asio::awaitable<std::pair<UserIdentity, std::shared_ptr<store::Store>>> meeting_owner(
    api::ApiClient& client, const StartDeps& deps, const CreatedMeeting& created, bool notes_allowed) {
  UserIdentity identity = co_await current_user_identity(client);
  std::shared_ptr<store::Store> library;
  if (identity.user_id && deps.store &&
      deps.store->upsert_meeting(created.id, *identity.user_id, created.organization_id, created.started_at,
                                 base::now_rfc3339(), notes_allowed)) {
    library = deps.store;
  }
  co_return std::pair{std::move(identity), std::move(library)};
}

// The session bound to the meeting: its key replaces the first one; the first stays when the binding fails.
// `issued`: the service's time of the answer whose key is used (the computer's when it gave none).
struct BoundSession {
  TranscriptionSession session;
  base::SystemTime issued;
};
asio::awaitable<BoundSession> bound_session(api::ApiClient& client, const CreatedMeeting& created,
                                            base::TaskClock& clock) {
  BoundSession bound{created.session, clock.now()};
  json bound_body = {{"meeting_id", created.id}};
  auto answer = co_await client.post_json_dated("/transcription/sessions", std::move(bound_body));
  if (answer.result) {
    TranscriptionSession renewed = parse_transcription_session(*answer.result);
    bound.session.url = std::move(renewed.url);
    bound.session.token = std::move(renewed.token);
    bound.session.model = std::move(renewed.model);
    bound.session.expires_at = std::move(renewed.expires_at);
    bound.issued = service_time(answer.date, clock.now(), bound.session.expires_at);
  }
  co_return bound;
}

// One channel's stream task. Should it fail, the user is told and the recording goes on without its transcript
// (the bridge keeps writing the take); a cancelled task ends quietly.
asio::awaitable<void> watched_stream(asio::awaitable<void> stream, std::shared_ptr<host::EventSink> events,
                                     ChannelKind kind) {
  std::string failure;
  try {
    co_await std::move(stream);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  base::log::error(log_targets::recorder, "{} transcription stream failed: {}", transcription::channel_name(kind),
                   failure);
  if (events) emit_recording_problem(*events, kind, failure);
}

StartedStreams start_streams(const StartDeps& deps, transcription::StreamSettingsWriter& settings,
                             const std::vector<ChannelKind>& channels,
                             const std::shared_ptr<transcription::SessionRenewalCall>& renewal) {
  StartedStreams streams;
  auto [events_tx, events_rx] = base::make_channel<transcription::SessionEvent>(0);
  transcription::ConnectFunction connect =
      deps.connect ? deps.connect : transcription::ConnectFunction(transcription::run_stream_connection);
  transcription::StreamTimings timings = recording_stream_timings();
  timings.clock = &deps.runtime->clock();
  for (ChannelKind kind : channels) {
    auto [audio_tx, audio_rx] = base::make_channel<StreamBlock>(kStreamAudioCapacity);
    streams.feeds.emplace_back(static_cast<native::AudioSource>(kind), std::move(audio_tx));
    auto speech = std::make_shared<std::atomic<std::uint64_t>>(0);
    streams.speech[kind] = speech;
    auto stream = transcription::run_transcription_stream(settings.reader(), std::move(audio_rx), events_tx,
                                                          timings, kind, connect, std::move(speech), renewal);
    streams.tasks.add(
        deps.runtime->spawn_cancellable(watched_stream(std::move(stream), deps.events, kind), "transcription stream"));
  }
  streams.events = std::move(events_rx);
  return streams;
}

// Starts the audio bridge thread over the captures' chunks and the streams' feeds; answers the receiver that
// closes once the thread has ended.
std::expected<base::Receiver<std::monostate>, RecordingError> start_bridge(Recorder& recorder, const StartDeps& deps,
                                                                          native::ChunkReceiver capture,
                                                                          std::vector<StreamFeed> feeds) {
  recorder.paused->store(false);
  recorder.muted->store(false);
  auto [bridge_tx, bridge_ended] = base::make_channel<std::monostate>(0);
  AudioBridgeInputs bridge{.capture = std::move(capture),
                           .feeds = std::move(feeds),
                           .paused = recorder.paused,
                           .muted = recorder.muted,
                           .in_person = recorder.in_person,
                           .events = deps.events,
                           .take_tracks = recorder.take_tracks,
                           .now = {},
                           .ended = std::move(bridge_tx),
                           .stream_batch_samples = transcription::kFrameSamples};
  const bool started = deps.start_bridge ? deps.start_bridge(std::move(bridge)) : start_audio_bridge(std::move(bridge));
  if (!started) return std::unexpected(RecordingError{RecordingErrorKind::device, std::string(kBridgeThreadText)});
  return std::move(bridge_ended);
}

// What every step after the captures reads.
struct StartContext {
  Recorder& recorder;
  const StartDeps& deps;
  const StartRequest& request;
  bool notes_allowed = false;
  WatcherClock::time_point watcher_start;
};

// The steps after the captures: the meeting on the service and in the library, the transcription key and its
// renewal, the streams, the audio bridge, the speakers watcher and the session task. Answers the session,
// holding the captures, once all run; on failure the tasks spawned here are cancelled and the captures are left
// to the caller. Past the bridge nothing fails.
asio::awaitable<std::expected<RecordingSession, RecordingError>> start_parts(StartContext start, CaptureGuard& captures,
                                                                             native::ChunkReceiver capture) {
  base::Runtime& runtime = *start.deps.runtime;
  api::ApiClient& client = *start.deps.client;
  Recorder& recorder = start.recorder;
  const std::vector<ChannelKind> channels = captures.channels();
  BRUNQ_CO_TRY(CreatedMeeting created, co_await create_meeting(client, start.request, channels, recorder.clock));
  // The meeting exists on the service; nothing after this fails in an orderly way.
  auto [identity, library] = co_await meeting_owner(client, start.deps, created, start.notes_allowed);
  const BoundSession bound = co_await bound_session(client, created, recorder.clock);
  const TranscriptionSession& session = bound.session;
  auto settings = std::make_shared<transcription::StreamSettingsWriter>(
      transcription::StreamSettingsCell::make(transcription::first_stream_settings(
          session.url, session.token, session.model, language_hints_from_environment(), created.provider)));

  recorder.in_person->store(false);
  TaskGuard key_renewal;
  // The streams call the renewal at once when the provider refuses the key or cannot be reached.
  auto renewal_call = std::make_shared<transcription::SessionRenewalCall>();
  key_renewal.add(runtime.spawn_cancellable(
      renew_transcription_key(created.id, session.endpoint_slug, KeyLease{session.expires_at, bound.issued},
                              start.deps.client, settings, recorder.in_person, renewal_call, recorder.clock),
      "transcription key renewal"));
  StartedStreams streams = start_streams(start.deps, *settings, channels, renewal_call);
  BRUNQ_CO_TRY(auto bridge_ended, start_bridge(recorder, start.deps, std::move(capture), std::move(streams.feeds)));

  RecordingSession running;
  if (start.deps.speakers) {
    // A refused thread leaves the recording without speaker detection, without report.
    (void)start_speaker_watcher(*start.deps.speakers, running.timeline, running.speakers_stop, start.watcher_start);
  }
  auto [sync_tx, sync_rx] = base::make_channel<SyncReply>(0);
  SessionInputs session_inputs{.meeting_id = created.id,
                               .endpoint_slug = session.endpoint_slug,
                               .account_name = identity.display_name,
                               .timeline = running.timeline,
                               .events = start.deps.events,
                               .client = start.deps.client,
                               .session_events = std::move(streams.events),
                               .sync_requests = std::move(sync_rx),
                               .room_speakers = running.room_speakers,
                               .store = library,
                               .kept_lines = start.deps.kept_lines.empty()
                                                 ? nullptr
                                                 : std::make_shared<KeptLines>(start.deps.kept_lines, created.id),
                               .speech = streams.speech,
                               .timings = start.deps.session_timings};
  running.session_task = base::TaskResult<SessionResult>::spawn(
      runtime, run_session(std::move(session_inputs), recorder.clock), "session task");

  running.started_at = created.started_wall;
  running.started_boot = created.started_boot;
  running.meeting_id = std::move(created.id);
  running.owner_user_id = std::move(identity.user_id);
  running.voice_note = start.request.voice_note;
  running.notes_allowed = start.notes_allowed;
  running.channels = channels;
  running.captures = std::move(captures.handles);
  running.bridge_ended = std::move(bridge_ended);
  running.stream_tasks = streams.tasks.keep();
  running.settings = std::move(settings);
  running.key_renewal_task = key_renewal.keep().front();
  running.sync_requests = std::move(sync_tx);
  running.store = std::move(library);
  co_return running;
}

}  // namespace

transcription::StreamTimings recording_stream_timings() {
  using namespace std::chrono_literals;
  return transcription::StreamTimings{.silence_close = 15.0,
                                      .max_stream = 17400.0,
                                      .failure_hold = 5.0,
                                      .closing_grace = 10s,
                                      .keepalive_idle = 10s,
                                      .keepalive_check = 5s,
                                      .network_timeout = 10s};
}

asio::awaitable<UserIdentity> current_user_identity(api::ApiClient& client) {
  auto state = co_await client.get_json("/state");
  if (!state) co_return UserIdentity{};
  co_return user_identity_from_state(*state);
}

asio::awaitable<std::expected<StartResult, RecordingError>> start_recording(Recorder& recorder, StartDeps deps,
                                                                          StartRequest request) {
  auto slot = co_await recorder.session.lock();
  BRUNQ_CO_TRY_VOID(may_start(*slot, deps));
  BRUNQ_CO_TRY(const bool notes_allowed, co_await allowed_notes(*deps.client, request));
  const base::TaskClock::Monotonic started = recorder.clock.monotonic();
  StartContext start{recorder, deps, request, notes_allowed, WatcherClock::now()};

  auto [chunks, capture] = native::make_capture_channel();
  auto lost = std::make_shared<LostDevices>();
  BRUNQ_CO_TRY(CaptureGuard captures, co_await start_captures(deps, request, std::move(chunks), lost));
  auto running = co_await start_parts(start, captures, std::move(capture));
  if (!running) {
    const asio::any_io_executor pool = deps.runtime->blocking_pool().get_executor();
    co_await captures.release(pool);
    co_return std::unexpected(std::move(running.error()));
  }
  running->started = started;
  running->lost_devices = std::move(lost);

  StartResult result{.meeting_id = running->meeting_id,
                     .system_audio_error = captures.system_error,
                     .system_audio_mode = captures.system_mode,
                     .holds_library = static_cast<bool>(running->store),
                     .owner_user_id = running->owner_user_id};
  const bool system_audio = running->channels.size() > 1;
  *slot = std::move(*running);
  base::log::info(log_targets::recorder, "recorder: meeting {} started (system audio: {})", result.meeting_id,
                  system_audio ? "true" : "false");
  co_return result;
}

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

}  // namespace brunq::recorder
