/*
 * Turns a finished transcript into service requests. The body builder walks the segments once,
 * giving each a speaker id and noting which ids occurred, then builds the speaker list from those
 * notes, so both halves of the body agree. The request coroutine sends the lines, then the times,
 * then the optional note start, one after another, and stops at the first failure of the first
 * two. The simpler entry point only chooses the steps and hands over to it.
 */
#include "recorder/finish_meeting.h"

#include <algorithm>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"

namespace brunq::recorder {

using nlohmann::json;

namespace {

// A room voice the user named as themself: the name, trimmed, is "me" in any case.
bool named_me(const SpeakerNames& room_names, const std::string& voice) {
  auto it = room_names.find(voice);
  if (it == room_names.end()) return false;
  std::string_view name = base::trim_white_space(it->second);
  // The size check comes first, so an empty or one-letter name never has its missing characters
  // read.
  return name.size() == 2 && (name[0] == 'm' || name[0] == 'M') && (name[1] == 'e' || name[1] == 'E');
}

json speaker(std::string client_id, std::string label, std::string_view confidence) {
  return json{{"client_id", std::move(client_id)}, {"label", std::move(label)}, {"confidence", confidence}};
}

}  // namespace

json meeting_segments_body(const std::vector<SegmentRecord>& segments, const SpeakerNames& line_speakers,
                           const SpeakerNames& room_names) {
  std::vector<std::string> participants;
  std::vector<std::string> voices;
  bool others = false;
  json segment_objects = json::array();
  for (const SegmentRecord& record : segments) {
    json object = segment_json(record);
    std::string id;
    if (record.channel == ChannelKind::Microphone) {
      id = "me";
    } else if (record.voice) {
      // A voice named "me" shares the microphone's id and stays out of `voices`, since "me" is
      // listed anyway.
      id = named_me(room_names, *record.voice) ? "me" : *record.voice;
      if (id != "me") voices.push_back(*record.voice);
    } else if (auto it = line_speakers.find(record.id); it != line_speakers.end()) {
      auto at = std::find(participants.begin(), participants.end(), it->second);
      // `insert` returns a fresh iterator, needed because growing the vector can invalidate the
      // old one. Names are only appended, so a number once given stays: names A, B, A give p1, p2,
      // p1.
      if (at == participants.end()) at = participants.insert(participants.end(), it->second);
      id = "p" + std::to_string(at - participants.begin() + 1);
    } else {
      id = "others";
      others = true;
    }
    object["speaker_client_id"] = std::move(id);
    segment_objects.push_back(std::move(object));
  }

  json speakers = json::array({speaker("me", "Me", "certain")});
  std::sort(voices.begin(), voices.end());
  // `unique` drops only adjacent duplicates, hence the sort before it. The order is by text, so
  // "s10" comes before "s2".
  voices.erase(std::unique(voices.begin(), voices.end()), voices.end());
  for (const std::string& voice : voices) {
    std::string label;
    if (auto it = room_names.find(voice); it != room_names.end()) {
      label = it->second;
    } else {
      // "s2" gives "Speaker 2". For a voice of nothing but 's' the search returns npos, which
      // `min` cuts to the size, as `substr` throws beyond it.
      label = "Speaker " + voice.substr(std::min(voice.find_first_not_of('s'), voice.size()));
    }
    speakers.push_back(speaker(voice, std::move(label), "certain"));
  }
  if (others) speakers.push_back(speaker("others", "Others", "probable"));
  for (std::size_t i = 0; i < participants.size(); ++i) {
    // Counts from 1 over the same vector as the ids above, so each "p" id meets its own name.
    speakers.push_back(speaker("p" + std::to_string(i + 1), participants[i], "probable"));
  }
  return json{{"speakers", std::move(speakers)}, {"segments", std::move(segment_objects)}};
}

boost::asio::awaitable<std::expected<bool, api::ApiError>> finish_meeting(
    api::ApiClient& client, const std::string& meeting_id, const std::vector<SegmentRecord>& segments,
    const std::string& ended_at, const SpeakerNames& line_speakers, const SpeakerNames& room_names, bool notes) {
  const FinishSteps steps{.segments = true, .notes = notes && !segments.empty(), .before_notes = {}, .after_segments = {}};
  // `steps` is passed by reference; awaiting here keeps it alive in this coroutine's frame until
  // the inner one ends.
  co_return co_await finish_meeting_steps(client, meeting_id, segments, ended_at, line_speakers, room_names, steps);
}

boost::asio::awaitable<std::expected<bool, api::ApiError>> finish_meeting_steps(
    api::ApiClient& client, const std::string& meeting_id, const std::vector<SegmentRecord>& segments,
    const std::string& ended_at, const SpeakerNames& line_speakers, const SpeakerNames& room_names,
    const FinishSteps& steps) {
  // The id goes into request paths as one escaped segment; without one there is no meeting to address.
  if (meeting_id.empty()) co_return std::unexpected(api::ApiError{"meeting without an id", std::nullopt, 0});
  const std::string path = "/meetings/" + base::percent_encode_segment(meeting_id);

  if (steps.segments && !segments.empty()) {
    json body = meeting_segments_body(segments, line_speakers, room_names);
    BRUNQ_CO_TRY_VOID(co_await client.post_json(path + "/segments", std::move(body)));
    if (steps.after_segments) steps.after_segments();
  }
  json times = {{"ended_at", ended_at}, {"processed_at", base::now_rfc3339()}};
  BRUNQ_CO_TRY_VOID(co_await client.patch_json(path, std::move(times)));
  if (!steps.notes) co_return false;
  if (steps.before_notes) steps.before_notes();
  // By now the lines and times are accepted, so a failure here becomes false and not an error.
  auto started = co_await client.post_json(path + "/note/generate/start", json::object());
  co_return started.has_value();
}

}  // namespace brunq::recorder
