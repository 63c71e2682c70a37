// What the pages change on a demo meeting after its creation: its note (overview, items, review), its speakers'
// names, its tags and its share links. Every change is kept and read back as the service gives it; a write the
// demo cannot carry out is refused with the service's error body, never answered as if it were done. (Its live
// lines are kept with its final ones, by the stand-in itself.)
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brunq::standin {

struct MeetingEdits {
  nlohmann::json tags = nlohmann::json::array();         // {id, name}, in the order added
  nlohmann::json share_links = nlohmann::json::array();  // as the share-links list gives them
  nlohmann::json people = nlohmann::json::object();      // speaker id -> {person_name, person_email}

  // As kept in the demo state, and back; members of the wrong type read as empty.
  nlohmann::json to_json() const;
  static MeetingEdits from_json(const nlohmann::json& kept);
};

// The parts of a meeting a write may change.
struct EditableMeeting {
  nlohmann::json& note;           // null before notes were written
  const nlohmann::json& speakers;  // the speakers the recording sent ({client_id, label, …})
  MeetingEdits& edits;
  // The tags of the workspace ({id, name}): a tag added by a name already in use there keeps that tag's id.
  const nlohmann::json* workspace_tags = nullptr;
};

// (status, whole answer body) for a write (`method` other than GET) under a demo meeting: `sub` is the path
// after the meeting id ("/note", "/note/items/<id>", "/speakers/<id>", "/tags", "/share-links", …), `now` the
// time in RFC 3339. None for a route not served here.
std::optional<std::pair<unsigned, nlohmann::json>> edit_demo_meeting(std::string_view method, std::string_view sub,
                                                                     const nlohmann::json& body, EditableMeeting meeting,
                                                                     const std::string& now);

// The meeting detail's speakers: {id, label, person_name, confidence}, with the names the user gave them.
nlohmann::json named_speakers(const nlohmann::json& speakers, const MeetingEdits& edits);

// Takes the share link `id` out of the meeting's list; false when it has no such link.
bool revoke_share_link(MeetingEdits& edits, std::string_view id);

// The answer body (501) of a write the demo does not carry out: "The demo service cannot do <what>."
nlohmann::json not_done_body(std::string_view what);

}  // namespace brunq::standin
