/*
 * Carries out the writes a page makes on a demo meeting, changing the caller's JSON in place
 * through the references in EditableMeeting. The entry point picks a handler by the path after the
 * meeting id; the handler checks the body, changes the note or the edits, and gives back a status
 * with a whole body, `data` on success or `message` and `error` on refusal. Paths it does not know
 * give none, so the caller can answer them itself. The edits convert to and from JSON so they can
 * be kept between runs, and the meeting detail reads its speakers' names from them.
 */
#include "standin/demo_meeting_edits.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "base/ids.h"
#include "base/text.h"

namespace brunq::standin {

using Json = nlohmann::json;
using Answer = std::pair<unsigned, Json>;

namespace {

// Two more places hold this number and must change with it: the message in edit_tags and
// `tag_name_max_length` in the meeting detail.
constexpr std::size_t kTagNameMax = 40;
constexpr std::array kItemKinds = {"key_point", "decision", "action_item", "open_question", "risk", "moment"};
constexpr std::array kShareScopes = {"note", "transcript", "note_and_transcript"};

Answer ok(Json data, unsigned status = 200) { return {status, {{"data", std::move(data)}}}; }
Answer not_found(std::string message) { return {404, {{"message", std::move(message)}, {"error", "not_found"}}}; }
Answer invalid(std::string message) { return {422, {{"message", std::move(message)}, {"error", "validation_failed"}}}; }

// A null value fails the string test, so a caller can pass `body.value(key, Json())` and have a
// missing member refused like a wrong one.
template <std::size_t N>
bool one_of(const Json& value, const std::array<const char*, N>& allowed) {
  return value.is_string() && std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

// The trimmed text of a string member; none when it is missing or not a string.
std::optional<std::string> trimmed(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  // Blank text comes back as an empty string, not as none, which lets callers treat "cleared" and
  // "not text" differently. The result is a string of its own because the one `get` returns lives
  // only to the end of this statement.
  return std::string(base::trim_white_space(body[key].get<std::string>()));
}

std::string lowered(std::string text) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A calendar date as year-month-day, digits in their places.
bool is_date(const std::string& text) {
  // The length comes first so that the fixed positions read here and in the loop exist:
  // "2024-3-07" has nine characters and is refused before its digits are looked at.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The array element whose `key` is `value`; end when none.
Json::iterator find_by(Json& list, const char* key, std::string_view value) {
  // Elements that are not objects are skipped before `value` is called, since it throws on them.
  // The list is taken by mutable reference because callers erase or update through the iterator.
  return std::find_if(list.begin(), list.end(),
                      [&](const Json& e) { return e.is_object() && e.value(key, std::string()) == value; });
}

void mark_edited(Json& note, const std::string& now) {
  note["edited_at"] = now;
  // A reviewed note stays "reviewed" when it is edited later; only `edited_at` moves. A missing
  // `reviewed_at` reads as null, the same as a note not yet reviewed.
  if (note.value("reviewed_at", Json()).is_null()) note["state"] = "edited";
}

Answer edit_item(std::string_view method, Json& note, std::string_view item_id, const Json& body, const std::string& now) {
  // edit_note has already made `items` an array, which the search and the erase below rely on.
  Json& items = note["items"];
  auto item = find_by(items, "id", item_id);
  if (item == items.end()) return not_found("No such note item");
  if (method == "DELETE") {
    items.erase(item);
    mark_edited(note, now);
    return ok(nullptr);
  }
  if (method != "PATCH") return {405, {{"message", "method not allowed"}, {"error", "method_not_allowed"}}};
  // Accepted members are gathered here and merged only once all of them have passed, so a request
  // with a good `text` and a bad `due_at` leaves the item as it was.
  Json change = Json::object();
  if (body.contains("text")) {
    auto text = trimmed(body, "text");
    if (!text || text->empty()) return invalid("The text cannot be empty.");
    change["text"] = *text;
  }
  if (body.contains("completed")) {
    if (!body["completed"].is_boolean()) return invalid("completed must be true or false.");
    // The request sends a boolean but the item keeps a time: true stores `now`, also when the item
    // was already completed, and false stores null.
    change["completed_at"] = body["completed"].get<bool>() ? Json(now) : Json();
  }
  if (body.contains("owner_name")) {
    if (!body["owner_name"].is_null() && !body["owner_name"].is_string()) return invalid("owner_name must be text.");
    auto owner = trimmed(body, "owner_name");
    // Null and blank text both clear the owner; any other type has been refused just above.
    change["owner_name"] = owner && !owner->empty() ? Json(*owner) : Json();
  }
  if (body.contains("due_at")) {
    const Json& due = body["due_at"];
    if (!due.is_null() && !(due.is_string() && is_date(due.get<std::string>())))
      return invalid("due_at must be a date as year-month-day.");
    // Null clears the date. A string is stored exactly as sent, so it has to match the date form
    // without surrounding blanks.
    change["due_at"] = due;
  }
  // A body holding only members unknown to this route ends here too, as none of them adds to
  // `change`.
  if (change.empty()) return invalid("Nothing to change.");
  // `update` overwrites just the members present in `change` and stores nulls as values, so a
  // cleared owner stays in the item as null instead of vanishing from it.
  item->update(change);
  mark_edited(note, now);
  return ok(*item);
}

Answer edit_note(std::string_view method, std::string_view sub, const Json& body, Json& note, const std::string& now) {
  // Until notes are written the note is null, and every path under it answers 404, even one that
  // would otherwise be 501.
  if (!note.is_object()) return not_found("No note");
  // The code below iterates, appends to and searches `items`, so a note without a list gets an
  // empty one first.
  if (!note.contains("items") || !note["items"].is_array()) note["items"] = Json::array();
  if (method == "PATCH" && sub == "/note") {
    auto overview = trimmed(body, "overview");
    if (!overview || overview->empty()) return invalid("The overview cannot be empty.");
    note["overview"] = *overview;
    mark_edited(note, now);
    return ok(note);
  }
  if (method == "POST" && sub == "/note/review") {
    note["reviewed_at"] = now;
    // From here on mark_edited leaves the state alone, because `reviewed_at` is set.
    note["state"] = "reviewed";
    return ok(note);
  }
  if (method == "POST" && sub == "/note/items") {
    auto text = trimmed(body, "text");
    if (!one_of(body.value("kind", Json()), kItemKinds)) return invalid("kind is not a kind of note item.");
    if (!text || text->empty()) return invalid("The text cannot be empty.");
    // The section is optional and not validated: anything but a string becomes null.
    const Json section = body.contains("section") && body["section"].is_string() ? body["section"] : Json();
    std::int64_t position = 0;
    // The new item goes one past the highest position, not at the count, so gaps left by deletions
    // cannot cause a clash: positions 0, 1 and 4 give 5, where the count would give 3. An empty
    // list gives 0.
    for (const Json& i : note["items"]) position = std::max<std::int64_t>(position, i.value("position", std::int64_t{0}) + 1);
    Json item = {{"id", base::new_uuid_v4()}, {"kind", body["kind"]}, {"text", *text}, {"section", section},
                 {"position", position},      {"evidence", Json::array()}, {"owner_name", nullptr},
                 {"due_at", nullptr},          {"completed_at", nullptr}};
    note["items"].push_back(item);
    mark_edited(note, now);
    return ok(item, 201);
  }
  constexpr std::string_view items_prefix = "/note/items/";
  // The rest of the path must be the id alone; "/note/items/7/evidence" has a further slash and
  // falls through to the 501.
  if (sub.starts_with(items_prefix) && sub.find('/', items_prefix.size()) == std::string_view::npos)
    return edit_item(method, note, sub.substr(items_prefix.size()), body, now);
  return {501, not_done_body("this change to the note")};
}

Answer edit_tags(std::string_view method, std::string_view sub, const Json& body, MeetingEdits& edits,
                 const Json* workspace_tags) {
  if (method == "POST" && sub == "/tags") {
    auto name = trimmed(body, "name");
    if (!name || name->empty()) return invalid("A tag needs a name.");
    if (name->size() > kTagNameMax) return invalid("A tag name is at most 40 characters long.");
    // A name the meeting already carries, ignoring case, answers 200 with the existing tag and
    // adds nothing; a new one answers 201.
    for (const Json& tag : edits.tags)
      if (lowered(tag.value("name", std::string())) == lowered(*name)) return ok(tag);
    Json tag = {{"id", base::new_uuid_v4()}, {"name", *name}};
    // A tag of the same name in the workspace replaces the fresh one whole, so its spelling is
    // taken along with its id: adding "sales" where "Sales" exists files the meeting under
    // "Sales". Without a workspace list the new id stands.
    if (workspace_tags)
      for (const Json& known : *workspace_tags)
        if (lowered(known.value("name", std::string())) == lowered(*name)) tag = known;
    edits.tags.push_back(tag);
    return ok(tag, 201);
  }
  if (method == "POST" && sub == "/tags/generate") return {501, not_done_body("suggesting topics")};
  if (method == "DELETE" && sub.starts_with("/tags/")) {
    auto tag = find_by(edits.tags, "id", sub.substr(std::string_view("/tags/").size()));
    if (tag == edits.tags.end()) return not_found("No such tag on this meeting");
    edits.tags.erase(tag);
    return ok(nullptr);
  }
  return {501, not_done_body("this change to the tags")};
}

}  // namespace

Json MeetingEdits::to_json() const {
  return {{"tags", tags}, {"share_links", share_links}, {"people", people}};
}

MeetingEdits MeetingEdits::from_json(const Json& kept) {
  MeetingEdits edits;
  if (!kept.is_object()) return edits;
  // The flag says which container is expected, an array or an object. The entries inside are taken
  // over as kept, without a check of their own.
  auto member = [&](const char* key, Json& into, bool array) {
    if (kept.contains(key) && (array ? kept[key].is_array() : kept[key].is_object())) into = kept[key];
  };
  member("tags", edits.tags, true);
  member("share_links", edits.share_links, true);
  member("people", edits.people, false);
  return edits;
}

std::optional<Answer> edit_demo_meeting(std::string_view method, std::string_view sub, const Json& body,
                                        EditableMeeting meeting, const std::string& now) {
  // The slash in the prefix keeps a path such as "/notebook" out. Once a path is handed to the
  // note or tag handler it gets an answer in every case, at least a 501, so none is returned only
  // for other paths.
  if (sub == "/note" || sub.starts_with("/note/")) return edit_note(method, sub, body, meeting.note, now);
  if (sub == "/tags" || sub.starts_with("/tags/")) return edit_tags(method, sub, body, meeting.edits, meeting.workspace_tags);
  if (method == "POST" && sub == "/share-links") {
    if (!one_of(body.value("scope", Json()), kShareScopes)) return invalid("scope is not a scope of share links.");
    Json link = {{"id", base::new_uuid_v4()}, {"scope", body["scope"]}, {"status", "active"},
                 {"expires_at", nullptr},     {"url", nullptr},         {"token", base::new_uuid_v4()},
                 {"created_at", now}};
    // Each request adds a link, even when one with the same scope exists.
    meeting.edits.share_links.push_back(link);
    return ok(link, 201);
  }
  constexpr std::string_view speakers_prefix = "/speakers/";
  if (method == "PATCH" && sub.starts_with(speakers_prefix)) {
    const std::string id(sub.substr(speakers_prefix.size()));
    // Names can be given only to speakers the recording sent; otherwise `people` would gather
    // entries that named_speakers does not show.
    const bool known = std::any_of(meeting.speakers.begin(), meeting.speakers.end(),
                                   [&](const Json& s) { return s.is_object() && s.value("client_id", "") == id; });
    if (!known) return not_found("No such speaker");
    // The entry is built anew and replaces the stored one whole, so a member that is missing, null
    // or blank is dropped even if an earlier write had set it.
    Json person = Json::object();
    for (const char* key : {"person_name", "person_email"}) {
      if (!body.contains(key) || body[key].is_null()) continue;
      auto value = trimmed(body, key);
      if (!value) return invalid(std::string(key) + " must be text.");
      if (!value->empty()) person[key] = *value;
    }
    // Removing the entry instead of storing an empty object returns the speaker to the unnamed
    // state.
    if (person.empty()) meeting.edits.people.erase(id);
    else meeting.edits.people[id] = person;
    return ok(named_speakers(meeting.speakers, meeting.edits));
  }
  return std::nullopt;
}

Json named_speakers(const Json& speakers, const MeetingEdits& edits) {
  Json out = Json::array();
  for (const auto& s : speakers) {
    const std::string id = s.value("client_id", "");
    // The presence test is needed because `[]` on a const object requires the key to exist.
    const Json person = edits.people.contains(id) ? edits.people[id] : Json::object();
    // The name shown is the one given, else the email, else null. The `id` is the recording's
    // `client_id`, the same value the speaker route takes in its path.
    out.push_back({{"id", id},
                   {"label", s.value("label", "")},
                   {"person_name", person.value("person_name", person.value("person_email", Json()))},
                   {"confidence", s.value("confidence", Json())}});
  }
  return out;
}

bool revoke_share_link(MeetingEdits& edits, std::string_view id) {
  auto link = find_by(edits.share_links, "id", id);
  if (link == edits.share_links.end()) return false;
  // The link is erased, not marked in its `status`, so a second call with the same id returns
  // false.
  edits.share_links.erase(link);
  return true;
}

Json not_done_body(std::string_view what) {
  // `what` completes the sentence after "cannot do", so pass a phrase with no full stop.
  return {{"message", "The demo service cannot do " + std::string(what) + "."}, {"error", "not_implemented"}};
}

}  // namespace brunq::standin
