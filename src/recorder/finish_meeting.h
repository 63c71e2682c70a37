// Finishing a meeting on the service: its final transcript with the speaker list, its end and processing
// times, and, when asked for, the start of its note generation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "recorder/transcript_lines.h"

namespace brunq::api {
class ApiClient;
}

namespace brunq::recorder {

using SpeakerNames = std::map<std::string, std::string>;

// The body of POST "/meetings/{id}/segments": every segment with its speaker client id ("me", a room voice,
// "others", or "p<n>" for the n-th attributed participant) and the list naming each id used, "me" always first.
nlohmann::json meeting_segments_body(const std::vector<SegmentRecord>& segments, const SpeakerNames& line_speakers,
                                     const SpeakerNames& room_names);

// Sends the segments (when there are any), then PATCHes the meeting's end and processing times, then, with
// `notes` and segments, starts its note generation. The answer says whether the notes were started; a failed
// segments or update request is the error, a failed note request only answers false. An empty meeting id
// sends nothing and fails.
boost::asio::awaitable<std::expected<bool, api::ApiError>> finish_meeting(
    api::ApiClient& client, const std::string& meeting_id, const std::vector<SegmentRecord>& segments,
    const std::string& ended_at, const SpeakerNames& line_speakers, const SpeakerNames& room_names, bool notes);

// Which requests a finish makes, for a caller that knows more than the lines it holds.
struct FinishSteps {
  bool segments = true;  // post the lines (when there are any)
  bool notes = false;    // start the note generation
  std::function<void()> before_notes;  // called right before the note request, when there is one
  std::function<void()> after_segments;  // called once the lines' post went through, when there was one
};

// finish_meeting with the steps chosen by the caller: the lines only with `steps.segments`, the update always,
// the notes only with `steps.notes` (whatever the lines).
boost::asio::awaitable<std::expected<bool, api::ApiError>> finish_meeting_steps(
    api::ApiClient& client, const std::string& meeting_id, const std::vector<SegmentRecord>& segments,
    const std::string& ended_at, const SpeakerNames& line_speakers, const SpeakerNames& room_names,
    const FinishSteps& steps);

}  // namespace brunq::recorder
