// The demo's meetings: what a recording's creation, segments and finish sent, kept and read back by the pages, and
// the routes under "/v1/meetings/{id}" that serve them (the finish, the final and live lines, the tracks and
// screenshots, the note's start, the page's reads, and the page's edits through demo_meeting_edits). The stand-in
// around them holds the lock, names the user asking, and stores the uploaded files.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "standin/demo_folders.h"
#include "standin/demo_meeting_edits.h"
#include "standin/standin.h"

namespace brunq::standin {

// A meeting the demo created: what its creation, its segments and its finish sent, read back by its pages.
struct DemoMeeting {
  std::string user_id;
  nlohmann::json created;                                // the creation body
  nlohmann::json speakers = nlohmann::json::array();     // the last segments body's speakers
  nlohmann::json segments = nlohmann::json::array();     // and its segments
  std::optional<std::string> ended_at;
  bool final_list = false;  // its "/segments" list came: live pushes change nothing from then on
  nlohmann::json note;      // the note written once generation started; null before
  // The audio tracks received, as the recordings list gives them without their addresses: {id, client_id,
  // track, start_ms, end_ms, created_at}. A track sent again with the same client_id is the first one.
  nlohmann::json tracks = nlohmann::json::array();
  // Screenshots the recording sent, as the annotations list gives them without their addresses: {id, client_id,
  // kind, at_ms, text, image_width, image_height}. Their images are kept as the tracks are.
  nlohmann::json screenshots = nlohmann::json::array();
  MeetingEdits edits;  // what the pages changed since

  // As kept in the demo state, and back; members of the wrong type read as empty.
  nlohmann::json to_json() const;
  static DemoMeeting from_json(const nlohmann::json& kept);
};

using DemoMeetings = std::map<std::string, DemoMeeting>;  // meeting id -> meeting

// What the meeting routes use of the stand-in around them. Called under its lock.
struct DemoMeetingHost {
  DemoMeetings& meetings;
  std::map<std::string, nlohmann::json>& other_segments;  // lines of meetings the demo did not create
  DemoFolders& folders;
  std::string user;  // the user asking; empty when the bearer names none
  // A live push's answer, applied to the lines `lines` answers (none: nothing) as it leaves.
  std::function<Reply(const nlohmann::json& body, std::function<nlohmann::json*()> lines)> live_push_reply;
  std::function<Reply(DemoMeeting&, const LoggedRequest&)> receive_track;
  std::function<Reply(DemoMeeting&, const LoggedRequest&)> receive_screenshot;
  std::function<void(const std::string& id)> forget_track;
  std::function<std::string(const std::string& id)> storage_url;  // a stored file's address
};

// The routes of a meeting the demo created: its finish and segments are kept, and its page's reads answered from
// them. A meeting it did not create but holds lines of (`other_segments`) becomes the user's when the program
// finishes it. None for any other meeting (the stand-in answers 404 for it, as the service does) or route.
std::optional<Reply> demo_meeting_route(DemoMeetingHost& host, const std::string& method, const LoggedRequest& req);

// A live push applied to a meeting's lines: each record goes in by its "client_id" (replacing one of that id),
// each removed id out.
void apply_live_push(nlohmann::json& lines, const nlohmann::json& body);

// The meeting as the meeting routes and lists give it.
nlohmann::json demo_meeting_detail(const std::string& id, const DemoMeeting& m, nlohmann::json folder_ids);

// Whether the meeting's title or a line holds `text` (case as typed).
bool meeting_mentions(const DemoMeeting& m, const std::string& text);

// The tags on the user's meetings ({id, name}), each once, by name.
nlohmann::json workspace_tags(const DemoMeetings& meetings, const std::string& user);

}  // namespace brunq::standin
