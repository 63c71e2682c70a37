/*
 * Keeps the demo's meetings and answers the requests made under one meeting's path. A request is
 * split into the meeting id and the rest of the path; reads are answered from the stored meeting,
 * while writes go first to the handler for what a recording sends and then to the page edits, and
 * a write neither takes is answered 501. Lines arrive as live pushes, merged by client id, until
 * the final list replaces them. The note, the detail and the search are all worked out from those
 * stored lines and the members given at creation.
 */
#include "standin/demo_meetings.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "standin/demo_account.h"

namespace brunq::standin {

using Json = nlohmann::json;

Json DemoMeeting::to_json() const {
  // The member names must match those from_json reads. A meeting still recording is written with a
  // null `ended_at`.
  return {{"user_id", user_id}, {"created", created},   {"speakers", speakers},
          {"segments", segments}, {"ended_at", ended_at ? Json(*ended_at) : Json()},
          {"note", note},         {"tracks", tracks},   {"screenshots", screenshots},
          {"edits", edits.to_json()}};
}

DemoMeeting DemoMeeting::from_json(const Json& m) {
  DemoMeeting meeting{m.value("user_id", ""), m.value("created", Json::object())};
  meeting.speakers = m.value("speakers", Json::array());
  meeting.segments = m.value("segments", Json::array());
  // Only a string sets the end, so the null written for a meeting still recording leaves it unset
  // and the meeting keeps the status "recording".
  if (m.contains("ended_at") && m["ended_at"].is_string()) meeting.ended_at = m["ended_at"].get<std::string>();
  // The rest of the code takes "is an object" to mean "has a note", so anything else is left out
  // here.
  if (m.contains("note") && m["note"].is_object()) meeting.note = m["note"];
  meeting.tracks = m.value("tracks", Json::array());
  meeting.screenshots = m.value("screenshots", Json::array());
  // A state without edits passes null on, which MeetingEdits reads as no edits.
  meeting.edits = MeetingEdits::from_json(m.value("edits", Json()));
  return meeting;
}

namespace {

// The meeting `id` names: one the demo created, or one whose lines it holds that the program now finishes
// (the demo's state was removed, or a test made the meeting elsewhere and pushed its lines here), which becomes
// the finishing user's with those lines, so that its end and notes are kept like any other's. Any other id is
// no meeting, as on the service.
DemoMeetings::iterator find_meeting(DemoMeetingHost& host, const std::string& id, const std::string& method,
                                    std::string_view sub) {
  auto found = host.meetings.find(id);
  if (found != host.meetings.end()) return found;
  // The body is not looked at, so any PATCH of the meeting itself counts as finishing, as does the
  // start of the note. A read of an unknown id does not adopt it.
  const bool finishing = (method == "PATCH" && sub.empty()) || (method == "POST" && sub == "/note/generate/start");
  auto lines = host.other_segments.find(id);
  if (!finishing || lines == host.other_segments.end()) return found;
  // With nothing known from a creation, the detail shows this meeting as untitled, of kind
  // "meeting" and without a start or duration until a PATCH gives it a title.
  DemoMeeting adopted{host.user, Json::object()};
  // The lines are moved out before their entry is erased, so they live in one place only and later
  // pushes find them under the meeting.
  adopted.segments = std::move(lines->second);
  host.other_segments.erase(lines);
  return host.meetings.emplace(id, std::move(adopted)).first;
}

// PATCH of the meeting itself: its title (never empty), call app and end.
Reply update_meeting(DemoMeetingHost& host, const std::string& id, DemoMeeting& m, const Json& body) {
  // The title is checked before anything is stored, so a refused title also leaves the call app
  // and the end unchanged. A title that is not a string counts as empty.
  if (body.contains("title")) {
    const std::string title(body["title"].is_string() ? base::trim_white_space(body["title"].get<std::string>()) : "");
    if (title.empty())
      return Reply::with_json(422, {{"message", "The title cannot be empty."}, {"error", "validation_failed"}});
    m.created["title"] = title;
  }
  if (body.contains("call_app") && body["call_app"].is_string()) m.created["call_app"] = body["call_app"];
  // Setting the end is what turns the status to "ready" and gives a duration. A null or other type
  // is passed over, so this route cannot reopen a meeting.
  if (body.contains("ended_at") && body["ended_at"].is_string()) m.ended_at = body["ended_at"].get<std::string>();
  return Reply::with_json(200, {{"data", demo_meeting_detail(id, m, host.folders.folder_ids(id))}});
}

// What a recording sends: the meeting's end, its final and live lines, its tracks and screenshots, and the
// note's start. None for any other write.
std::optional<Reply> recording_write(DemoMeetingHost& host, DemoMeetings::iterator found, const std::string& method,
                                     std::string_view sub, const LoggedRequest& req, const Json& body) {
  const std::string id = found->first;  // a deletion erases the key
  DemoMeeting& m = found->second;
  if (method == "PATCH" && sub.empty()) return update_meeting(host, id, m, body);
  if (method == "DELETE" && sub.empty()) {
    // `m` refers into the erased entry, so nothing after this line may use it; only the copied id
    // is still good.
    host.meetings.erase(found);
    host.folders.forget_meeting(id);
    return Reply::with_json(200, {{"data", nullptr}});
  }
  if (method == "POST" && sub == "/segments") {
    // Speakers and lines are replaced, not merged, and a member missing from the body empties its
    // list.
    m.speakers = body.value("speakers", Json::array());
    m.segments = body.value("segments", Json::array());
    // From now on the lookup given to the live pushes returns null, so a late push cannot
    // overwrite the final lines.
    m.final_list = true;
    return Reply::with_json(200, {{"data", nullptr}});
  }
  if (method == "POST" && sub == "/segments/live") {
    // The callback finds the meeting by id each time it is called instead of holding a pointer to
    // its lines. A meeting deleted in between, or one with its final list, then yields null.
    return host.live_push_reply(body, [&meetings = host.meetings, id]() -> Json* {
      auto it = meetings.find(id);
      return it == meetings.end() || it->second.final_list ? nullptr : &it->second.segments;
    });
  }
  if (method == "POST" && sub == "/recordings") return host.receive_track(m, req);
  if (method == "POST" && sub == "/annotations/screenshots") return host.receive_screenshot(m, req);
  if (method == "DELETE" && sub == "/recordings") {
    // The tracks are forgotten before the list is emptied, since their ids are found nowhere else
    // here.
    for (const auto& track : m.tracks) host.forget_track(track.value("id", ""));
    m.tracks = Json::array();
    return Reply::with_json(200, {{"data", nullptr}});
  }
  // Not a language model: the note says who spoke, how long, and the first and last lines.
  if (method == "POST" && sub == "/note/generate/start") {
    // The note is built from the lines held at this moment and is in place before the answer says
    // "running". It replaces an earlier note whole, with the edits and review made on it.
    m.note = demo_note(m.speakers, m.segments, base::format_rfc3339(std::chrono::system_clock::now()),
                       req.header("X-Brunq-Locale").value_or(""));
    return Reply::with_json(202, {{"data", {{"status", "running"}}}});
  }
  // Not an error: the route goes on to try the page edits.
  return std::nullopt;
}

// Each stored file of `files` with its address under `key`.
Json with_addresses(DemoMeetingHost& host, const Json& files, std::initializer_list<const char*> keys) {
  Json out = Json::array();
  // Each file is copied, so the address is added to the answer alone and does not enter the stored
  // meeting.
  for (Json file : files) {
    const std::string address = host.storage_url(file.value("id", ""));
    for (const char* key : keys) file[key] = address;
    out.push_back(std::move(file));
  }
  return out;
}

// The page's reads of the meeting. None for a route the demo does not serve.
std::optional<Reply> meeting_read(DemoMeetingHost& host, const std::string& id, const DemoMeeting& m,
                                  std::string_view sub) {
  if (sub.empty()) return Reply::with_json(200, {{"data", demo_meeting_detail(id, m, host.folders.folder_ids(id))}});
  if (sub == "/segments") {
    // The recording's member names are turned into the page's. `speaker_id` carries the speaker's
    // client id, which is the `id` in the detail's speakers, so the page can join the two.
    Json out = Json::array();
    // Its live lines as they were pushed, until the recording's final list replaces them.
    for (const auto& s : m.segments)
      out.push_back({{"id", s.value("client_id", "")}, {"start_ms", s.value("start_ms", 0)},
                     {"end_ms", s.value("end_ms", 0)}, {"text", s.value("text", "")},
                     {"speaker_id", s.value("speaker_client_id", Json())}, {"channel", s.value("channel", Json())}});
    return Reply::with_json(200, {{"data", out}});
  }
  if (sub == "/note") {
    if (m.note.is_object()) return Reply::with_json(200, {{"data", m.note}});
    return Reply::with_json(404, {{"message", "No note"}, {"error", "not_found"}});
  }
  if (sub == "/recordings") return Reply::with_json(200, {{"data", with_addresses(host, m.tracks, {"url", "download_url"})}});
  if (sub == "/annotations") return Reply::with_json(200, {{"data", with_addresses(host, m.screenshots, {"image_url"})}});
  if (sub == "/share-links") return Reply::with_json(200, {{"data", m.edits.share_links}});
  // Suggesting tags is refused with a 501, so there is no run to report on and both members are
  // null.
  if (sub == "/tags/status") return Reply::with_json(200, {{"data", {{"status", nullptr}, {"message", nullptr}}}});
  return std::nullopt;
}

}  // namespace

std::optional<Reply> demo_meeting_route(DemoMeetingHost& host, const std::string& method, const LoggedRequest& req) {
  // The caller must pass only paths that start with this prefix; `substr` throws on a shorter one.
  // `rest` and `sub` are views into `req.path` and hold as long as the request does.
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/v1/meetings/").size());
  // For "/v1/meetings/abc/note/items/7" the id is "abc" and `sub` is "/note/items/7". Without a
  // further slash the whole rest is the id and `sub` is empty, which stands for the meeting
  // itself.
  const std::string id(rest.substr(0, rest.find('/')));
  const std::string_view sub = rest.substr(id.size());
  auto found = find_meeting(host, id, method, sub);
  if (found == host.meetings.end()) return std::nullopt;
  DemoMeeting& m = found->second;
  // A missing body, or one that is not an object, becomes an empty object, so the handlers can
  // call `value` and `contains` without testing for it.
  const Json body = req.json && req.json->is_object() ? *req.json : Json::object();
  if (method == "GET") return meeting_read(host, id, m, sub);
  // This has to come before the page edits: they would answer "/note/generate/start" with a 501 as
  // an unknown change to the note. A deletion also returns from here, so `m` is not used after its
  // entry is gone.
  if (auto written = recording_write(host, found, method, sub, req, body)) return written;
  // The tags are gathered for the meeting's owner, not for the user asking, and kept in a local
  // because the edit receives a pointer to them.
  const Json tags = workspace_tags(host.meetings, m.user_id);
  auto edited = edit_demo_meeting(method, sub, body, EditableMeeting{m.note, m.speakers, m.edits, &tags},
                                  base::format_rfc3339(std::chrono::system_clock::now()));
  if (edited) return Reply::with_json(edited->first, std::move(edited->second));
  // Unlike an unknown read, which gives none, an unknown write on a known meeting is refused with
  // its method and path in the message.
  return Reply::with_json(501, not_done_body(method + " " + std::string(sub.empty() ? "/" : sub)));
}

void apply_live_push(Json& lines, const Json& body) {
  if (!lines.is_array()) lines = Json::array();
  for (const auto& record : body.value("segments", Json::array())) {
    const std::string client_id = record.value("client_id", "");
    // A line pushed again replaces the earlier one in its place and a new one goes to the end.
    // With lines a and b, a push of b and c gives a, the new b, c.
    auto same = std::find_if(lines.begin(), lines.end(),
                             [&](const Json& s) { return s.value("client_id", "") == client_id; });
    if (same != lines.end()) {
      *same = record;
    } else {
      lines.push_back(record);
    }
  }
  // Removals come after the additions, so an id named in both lists of one push ends up removed.
  for (const auto& removed : body.value("removed_client_ids", Json::array())) {
    if (!removed.is_string()) continue;
    // The lines that stay keep their order.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const Json& s) { return s.value("client_id", "") == removed.get<std::string>(); }),
                lines.end());
  }
}

Json demo_meeting_detail(const std::string& id, const DemoMeeting& m, Json folder_ids) {
  const Json& c = m.created;
  Json actions = Json::object();
  for (auto name : {"ask", "share", "rename", "correct", "delete", "edit_notes", "write_notes", "file", "tag", "add_tag"})
    actions[name] = {{"available", true}, {"message", nullptr}};
  // The message is taken from the body the tag route sends, so the page shows the same words as
  // the refused request would.
  actions["suggest_tags"] = {{"available", false}, {"message", not_done_body("suggesting topics")["message"]}};
  // Stays empty, and is shown as null, while the meeting runs or when either time is missing or
  // cannot be parsed. From 10:00:00 to 10:12:30 it is 750; fractions of a second are cut off.
  std::optional<std::int64_t> seconds;
  if (m.ended_at && c.contains("started_at") && c["started_at"].is_string()) {
    auto start = base::parse_rfc3339(c["started_at"].get<std::string>());
    auto end = base::parse_rfc3339(*m.ended_at);
    if (start && end) seconds = std::chrono::duration_cast<std::chrono::seconds>(*end - *start).count();
  }
  // `untitled` depends on the title's presence in `created`, so a rename, which stores one, turns
  // it false. `stages` has one entry once there is a note and is empty before.
  return {{"id", id},
          {"title", c.value("title", Json())},
          {"untitled", !c.contains("title")},
          {"kind", c.value("kind", "meeting")},
          {"status", m.ended_at ? "ready" : "recording"},
          {"started_at", c.value("started_at", Json())},
          {"ended_at", m.ended_at ? Json(*m.ended_at) : Json()},
          {"duration_seconds", seconds ? Json(*seconds) : Json()},
          {"user_id", m.user_id},
          {"owner_name", "Demo User"},
          {"speakers", named_speakers(m.speakers, m.edits)},
          {"tags", m.edits.tags},
          {"tag_name_max_length", 40},
          {"has_note", m.note.is_object()},
          {"segment_count", m.segments.size()},
          {"folder_ids", std::move(folder_ids)},
          {"stages", m.note.is_object() ? Json::array({{{"stage", "notes"}, {"status", "ready"}, {"outcome", nullptr},
                                                        {"updated_at", m.note.value("generated_at", "")},
                                                        {"error", nullptr}}})
                                        : Json::array()},
          {"manifest", c.value("manifest", Json())},
          {"series_uid", nullptr},
          {"actions", actions}};
}

bool meeting_mentions(const DemoMeeting& m, const std::string& text) {
  // The match is on exact case, and an empty text is found in any title, so it matches every
  // meeting. Only the title and the spoken lines are searched, not the note or the tags.
  if (m.created.value("title", "").find(text) != std::string::npos) return true;
  return std::any_of(m.segments.begin(), m.segments.end(), [&](const Json& s) {
    return s.is_object() && s.value("text", "").find(text) != std::string::npos;
  });
}

Json workspace_tags(const DemoMeetings& meetings, const std::string& user) {
  std::map<std::string, Json> by_name;
  for (const auto& [_, m] : meetings) {
    if (m.user_id != user) continue;
    for (const Json& tag : m.edits.tags) {
      std::string key = tag.value("name", std::string());
      // Names are lowered the same way as in edit_tags, so both agree on which tags are the same.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      // `emplace` does nothing for a key already there, so the first meeting in map order decides:
      // if two meetings carry "Sales" and "sales" under different ids, the first one's id and
      // spelling are offered for reuse.
      by_name.emplace(std::move(key), tag);
    }
  }
  Json out = Json::array();
  // The map is ordered by lowered name, and so is the list. Moving the tags out is fine because
  // the map is a local about to be dropped.
  for (auto& [_, tag] : by_name) out.push_back(std::move(tag));
  return out;
}

}  // namespace brunq::standin
