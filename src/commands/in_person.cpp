/*
 * Switches in-person mode and names room voices for the recording that is running. Both operations
 * lock the recorder's session slot first and fail when it is empty. The switch copies what it
 * needs and lets the lock go before its requests, then applies the answer to the shared stream
 * settings; naming does all its work under the lock. Each tells the pages by an event only after
 * its change is made.
 */
#include "commands/in_person.h"

#include <memory>
#include <utility>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/log.h"
#include "base/poisonable.h"
#include "base/text.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "recorder/end_recording.h"
#include "recorder/log_targets.h"
#include "recorder/recorder.h"
#include "store/store.h"

namespace brunq::commands {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// For failures found here without a request: no error code, and status 0 in place of an HTTP
// status.
api::ApiError local_error(std::string_view message) { return api::ApiError{std::string(message), std::nullopt, 0}; }

// Null for a missing key and for a value that isn't an object, so nested lookups need no type
// checks of their own. The pointer leads into `object` and is valid only as long as that is; a
// member holding JSON null is still found.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as missing; an empty string is returned as it is.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<api::ApiError> in_person_refusal(const json& features) {
  const json* feature = member(features, "in_person_meetings");
  // A missing feature, or one without a boolean "available", lets the switch go ahead. For example
  // {"in_person_meetings": {"available": "no"}} doesn't refuse, while {"available": false} does.
  if (!feature) return std::nullopt;
  const json* available = member(*feature, "available");
  if (!available || !available->is_boolean() || available->get<bool>()) return std::nullopt;
  return api::ApiError{text_member(*feature, "message").value_or("in_person_meetings"), "in_person_unavailable", 403};
}

transcription::StreamSettings in_person_settings(transcription::StreamSettings current, const json& answer,
                                                 bool on) {
  // An empty key would make every stream opened after it fail until the next key renewal.
  if (auto token = text_member(answer, "token")) current.token = std::move(*token);
  if (auto url = text_member(answer, "url")) current.url = std::move(*url);
  if (auto model = text_member(answer, "model")) current.model = std::move(*model);
  current.in_person = on;
  return current;
}

std::string default_voice_name(std::string_view voice) {
  // "s2" gives "Speaker 2". A label of nothing but s, or an empty one, makes the search return
  // npos; the min brings that down to the size, as substr throws for a start past the end, and the
  // result is "Speaker " alone.
  return "Speaker " + std::string(voice.substr(std::min(voice.find_first_not_of('s'), voice.size())));
}

asio::awaitable<std::expected<void, api::ApiError>> set_in_person(core::Context& context, bool on) {
  std::shared_ptr<core::AppState> state = context.state();
  recorder::Recorder& recorder = *state->recorder;

  std::string meeting_id;
  std::shared_ptr<transcription::StreamSettingsWriter> settings;
  bool voice_note = false;
  {
    // The slot stays locked only for this block, so other users of the session don't wait for the
    // requests below. The shared pointer keeps the settings alive even if the recording ends
    // meanwhile.
    auto slot = co_await recorder.session.lock();
    if (!*slot) co_return std::unexpected(local_error(recorder::kNotRecordingText));
    meeting_id = (*slot)->meeting_id;
    settings = (*slot)->settings;
    voice_note = (*slot)->voice_note;
  }
  if (voice_note) co_return std::unexpected(local_error(kVoiceNoteNotMeetingText));

  api::ApiClient& client = *state->api_client;
  // The feature is asked about only when switching on, so a refusal can't keep anyone from
  // switching off.
  if (on) {
    BRUNQ_CO_TRY(const json features, co_await client.get_json("/policy/features"));
    if (auto refused = in_person_refusal(features)) co_return std::unexpected(std::move(*refused));
  }

  json body = json::object();  // members in key order
  // Left out altogether when switching off, rather than sent as false.
  if (on) body["in_person"] = true;
  body["meeting_id"] = meeting_id;
  BRUNQ_CO_TRY(const json answer, co_await client.post_json("/transcription/sessions", std::move(body)));

  // Reached only once the requests have succeeded, so a failure before this leaves the mode and
  // the settings as they were.
  recorder.in_person->store(on);
  if (settings && *settings) {
    // The token, URL, model and switch are replaced in one modify call, not field by field.
    settings->modify([&](transcription::StreamSettings& s) { s = in_person_settings(std::move(s), answer, on); });
  }
  base::log::info(recorder::log_targets::recorder, "recorder: in person {}", on ? "on" : "off");
  if (const auto& events = context.events()) events->emit(kInPersonEvent, on);
  co_return std::expected<void, api::ApiError>{};
}

asio::awaitable<std::expected<void, api::ApiError>> name_room_speaker(core::Context& context, std::string voice,
                                                                      std::string name) {
  std::shared_ptr<core::AppState> state = context.state();
  std::string shown;
  {
    // The slot lock is held to the end of the block, with the names lock taken inside it; code
    // needing both should keep this order.
    auto slot = co_await state->recorder->session.lock();
    if (!*slot) co_return std::unexpected(local_error(recorder::kNotRecordingText));
    recorder::RecordingSession& session = **slot;
    auto names = session.room_speakers->lock();
    if (!names) co_return std::unexpected(local_error(base::kPoisonedText));
    // A view into `name`, which the coroutine holds by value, so it stays valid throughout.
    const std::string_view trimmed = base::trim_white_space(name);
    if (trimmed.empty()) {
      (*names)->erase(voice);
      // Unnaming removes the entry, yet the stored lines and the pages still need a text: voice
      // "s2" with a name of only spaces is erased here and shown as "Speaker 2".
      shown = default_voice_name(voice);
    } else {
      shown = std::string(trimmed);
      (**names)[voice] = shown;
    }
    // Gets the shown text, default included, so lines stored under an earlier name are renamed
    // back too.
    if (session.store) session.store->set_voice_speaker(session.meeting_id, voice, shown);
  }
  json payload = {{"name", shown}, {"voice", voice}};  // members in key order
  if (const auto& events = context.events()) events->emit(kRoomSpeakerEvent, nlohmann::ordered_json(payload));
  co_return std::expected<void, api::ApiError>{};
}

namespace {

struct InPersonArgs {
  bool on = false;
  static constexpr auto fields = std::tuple{core::field("on", &InPersonArgs::on)};
};
struct RoomSpeakerArgs {
  std::string voice, name;
  static constexpr auto fields =
      std::tuple{core::field("voice", &RoomSpeakerArgs::voice), core::field("name", &RoomSpeakerArgs::name)};
};

}  // namespace

void register_in_person_commands(core::CommandRegistry& registry) {
  using core::CommandCall;
  using core::CommandResult;
  registry.add_async<InPersonArgs>({.name = "set_in_person", .state = true},
                                   [](CommandCall call, InPersonArgs args) -> asio::awaitable<CommandResult> {
                                     // The call and its arguments are taken by value, so they live
                                     // in the coroutine's frame across the wait.
                                     auto done = co_await set_in_person(*call.context, args.on);
                                     if (!done) co_return std::unexpected(core::serialize_api_error(done.error()));
                                     co_return CommandResult(nullptr);
                                   });
  registry.add_async<RoomSpeakerArgs>(
      {.name = "name_room_speaker", .state = true},
      [](CommandCall call, RoomSpeakerArgs args) -> asio::awaitable<CommandResult> {
        auto done = co_await name_room_speaker(*call.context, std::move(args.voice), std::move(args.name));
        if (!done) co_return std::unexpected(core::serialize_api_error(done.error()));
        co_return CommandResult(nullptr);
      });
  registry.add_event({.name = std::string(kInPersonEvent), .payload = "boolean"});
  registry.add_event({.name = std::string(kRoomSpeakerEvent), .payload = "room_speaker"});
}

}  // namespace brunq::commands
