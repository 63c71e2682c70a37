#include "recorder/start_recording.h"

#include <utility>
#include <vector>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/log.h"
#include "base/time.h"
#include "base/ids.h"
#include "native/audio_chunk.h"
#include "native/native_error.h"
#include "recorder/key_renewal.h"
#include "store/store.h"
#include "transcription/stream_task.h"

namespace brunq::recorder {

namespace asio = boost::asio;
using api::ApiError;
using nlohmann::json;

namespace {

constexpr std::string_view kRecorderLog = "brunq_desktop_lib::recorder";
constexpr std::size_t kStreamAudioCapacity = 256;

ApiError plain_error(std::string message) { return ApiError{std::move(message), std::nullopt, 0}; }

// The captures a start holds, and the system audio's outcome.
struct StartedCaptures {
  std::vector<native::CaptureHandle> handles;  // the microphone, then system audio when captured
  std::optional<native::SystemAudioMode> system_mode;
  std::optional<std::string> system_error;
  std::optional<native::NativeError> microphone_error;
};

// The meeting as the service created it, with the transcription session it was created for.
struct CreatedMeeting {
  TranscriptionSession session;
  transcription::TranscriptionProvider provider = transcription::TranscriptionProvider::Deepgram;
  std::string id;
  std::optional<std::string> organization_id;
  std::string started_at;
};

asio::awaitable<std::expected<CreatedMeeting, ApiError>> create_meeting(
    api::ApiClient& client, const StartRequest& request, const std::vector<ChannelKind>& channels) {
  auto first = co_await client.post_json("/transcription/sessions", json::object());
  if (!first) co_return std::unexpected(first.error());
  CreatedMeeting created;
  created.session = parse_transcription_session(*first);
  if (!created.session.provider) co_return std::unexpected(plain_error(std::string(kUnknownProviderText)));
  created.provider = *created.session.provider;

  created.started_at = base::now_rfc3339();
  MeetingBodyInputs inputs{.client_id = base::new_uuid_v4(),
                           .started_at = created.started_at,
                           .voice_note = request.voice_note,
                           .channels = channels,
                           .endpoint_slug = created.session.endpoint_slug,
                           .title = request.title,
                           .folder_id = request.folder_id,
                           .series_uid = request.series_uid};
  json body = meeting_creation_body(inputs);
  auto answer = co_await client.post_json("/meetings", std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  auto id = created_meeting_id(*answer);
  if (!id) co_return std::unexpected(id.error());
  created.id = std::move(*id);
  if (auto it = answer->find("organization_id"); it != answer->end() && it->is_string()) {
    created.organization_id = it->get<std::string>();
  }
  co_return created;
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

asio::awaitable<std::expected<StartResult, ApiError>> start_recording(Recorder& recorder, StartDeps deps,
                                                                     StartRequest request) {
  auto slot = co_await recorder.session.lock();
  if (slot->has_value()) co_return std::unexpected(plain_error(std::string(kAlreadyRecordingText)));
  if (deps.installing_update && deps.installing_update())
    co_return std::unexpected(plain_error(std::string(kUpdateInstallingText)));
  base::Runtime& runtime = *deps.runtime;
  api::ApiClient& client = *deps.client;
  const asio::any_io_executor pool = runtime.blocking_pool().get_executor();

  auto features = co_await client.get_json("/policy/features");
  if (!features) co_return std::unexpected(features.error());
  auto notes_allowed = check_recording_features(*features, request.notes_after_meeting);
  if (!notes_allowed) co_return std::unexpected(notes_allowed.error());

  const base::TaskClock::Monotonic started = recorder.clock.monotonic();
  const WatcherClock::time_point watcher_start = WatcherClock::now();

  // Capture starts wait for their threads' reports: run them off the runtime's threads.
  auto capture_channel = native::make_capture_channel();
  StartedCaptures captures;
  auto start_captures = [&] {
    native::ChunkSender chunks = std::move(capture_channel.first);
    auto microphone = deps.capture->start_microphone(request.microphone, chunks);
    if (!microphone) {
      captures.microphone_error = std::move(microphone.error());
      return;
    }
    captures.handles.push_back(std::move(*microphone));
    if (request.voice_note) return;
    auto system = deps.capture->start_system_audio(chunks);
    if (system) {
      captures.handles.push_back(std::move(system->handle));
      captures.system_mode = system->mode;
    } else {
      captures.system_error = native::fmt_native_error(system.error());
    }
    // `chunks` goes here, so the channel closes once every capture thread has ended.
  };
  co_await base::run_blocking(pool, start_captures);
  if (captures.microphone_error) {
    co_return std::unexpected(plain_error(native::fmt_native_error(*captures.microphone_error)));
  }
  // Every failure from here releases the captures, joining their threads on the blocking pool.
  auto release_captures = [&captures] { captures.handles.clear(); };

  std::vector<ChannelKind> channels{ChannelKind::Microphone};
  if (captures.handles.size() > 1) channels.push_back(ChannelKind::System);

  auto created = co_await create_meeting(client, request, channels);
  if (!created) {
    co_await base::run_blocking(pool, release_captures);
    co_return std::unexpected(created.error());
  }
  // The meeting exists on the service; nothing after this fails in an orderly way.
  const std::string& meeting_id = created->id;

  UserIdentity identity = co_await current_user_identity(client);
  std::shared_ptr<store::Store> session_store;
  if (identity.user_id) {
    session_store = deps.store;
    if (session_store) {
      session_store->upsert_meeting(meeting_id, *identity.user_id, created->organization_id, created->started_at,
                                    base::now_rfc3339(), *notes_allowed);
    }
  }

  TranscriptionSession session = created->session;
  json bound_body = {{"meeting_id", meeting_id}};
  auto bound = co_await client.post_json("/transcription/sessions", std::move(bound_body));
  if (bound) {
    TranscriptionSession renewed = parse_transcription_session(*bound);
    session.url = std::move(renewed.url);
    session.token = std::move(renewed.token);
    session.model = std::move(renewed.model);
    session.expires_at = std::move(renewed.expires_at);
  }

  auto settings = std::make_shared<transcription::StreamSettingsWriter>(
      transcription::StreamSettingsCell::make(transcription::first_stream_settings(
          session.url, session.token, session.model, language_hints_from_environment(), created->provider)));

  recorder.in_person->store(false);
  base::TaskHandle key_renewal = runtime.spawn_cancellable(
      renew_transcription_key(meeting_id, session.endpoint_slug, session.expires_at, deps.client, settings,
                              recorder.in_person, recorder.clock),
      "transcription key renewal");

  auto room_speakers = std::make_shared<RoomSpeakers>();
  auto [events_tx, events_rx] = base::make_channel<transcription::SessionEvent>(0);
  std::vector<StreamFeed> feeds;
  std::vector<base::TaskHandle> stream_tasks;
  for (ChannelKind kind : channels) {
    auto [audio_tx, audio_rx] = base::make_channel<StreamBlock>(kStreamAudioCapacity);
    feeds.emplace_back(static_cast<native::AudioSource>(kind), std::move(audio_tx));
    stream_tasks.push_back(runtime.spawn_cancellable(
        transcription::run_transcription_stream(settings->reader(), std::move(audio_rx), events_tx,
                                                recording_stream_timings(), kind),
        "transcription stream"));
  }
  events_tx.reset();

  recorder.paused->store(false);
  recorder.muted->store(false);
  auto [bridge_tx, bridge_ended] = base::make_channel<std::monostate>(0);
  AudioBridgeInputs bridge{.capture = std::move(capture_channel.second),
                           .feeds = std::move(feeds),
                           .paused = recorder.paused,
                           .muted = recorder.muted,
                           .in_person = recorder.in_person,
                           .events = deps.events,
                           .take_tracks = recorder.take_tracks,
                           .now = {},
                           .ended = std::move(bridge_tx)};
  const bool bridge_started =
      deps.start_bridge ? deps.start_bridge(std::move(bridge)) : start_audio_bridge(std::move(bridge));
  if (!bridge_started) {
    key_renewal.cancel();
    for (const auto& task : stream_tasks) task.cancel();
    co_await base::run_blocking(pool, release_captures);
    co_return std::unexpected(plain_error(std::string(kBridgeThreadText)));
  }

  auto [sync_tx, sync_rx] = base::make_channel<SyncReply>(0);
  auto timeline = std::make_shared<base::Poisonable<native::speakers::SpeakerTimeline>>();
  auto speakers_stop = std::make_shared<std::atomic<bool>>(false);
  if (deps.speakers) {
    // A refused thread leaves the recording without speaker detection, without report.
    (void)start_speaker_watcher(*deps.speakers, timeline, speakers_stop, watcher_start);
  }

  SessionInputs session_inputs{.meeting_id = meeting_id,
                               .endpoint_slug = session.endpoint_slug,
                               .account_name = identity.display_name,
                               .timeline = timeline,
                               .events = deps.events,
                               .client = deps.client,
                               .session_events = std::move(events_rx),
                               .sync_requests = std::move(sync_rx),
                               .room_speakers = room_speakers,
                               .store = session_store,
                               .timings = deps.session_timings};
  auto session_task = base::TaskResult<SessionResult>::spawn(
      runtime, run_session(std::move(session_inputs), recorder.clock), "session task");

  StartResult result{.meeting_id = meeting_id,
                     .system_audio_error = captures.system_error,
                     .system_audio_mode = captures.system_mode,
                     .holds_library = static_cast<bool>(session_store),
                     .owner_user_id = identity.user_id};
  RecordingSession running;
  running.meeting_id = meeting_id;
  running.owner_user_id = identity.user_id;
  running.voice_note = request.voice_note;
  running.notes_allowed = *notes_allowed;
  running.started = started;
  running.channels = channels;
  running.captures = std::move(captures.handles);
  running.bridge_ended = std::move(bridge_ended);
  running.stream_tasks = std::move(stream_tasks);
  running.settings = settings;
  running.room_speakers = room_speakers;
  running.session_task = std::move(session_task);
  running.key_renewal_task = key_renewal;
  running.timeline = timeline;
  running.speakers_stop = speakers_stop;
  running.sync_requests = std::move(sync_tx);
  running.store = session_store;
  *slot = std::move(running);

  base::log::info(kRecorderLog, "recorder: meeting {} started (system audio: {})", result.meeting_id,
                  channels.size() > 1 ? "true" : "false");
  co_return result;
}

}  // namespace brunq::recorder
