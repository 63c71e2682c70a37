/*
 * Answers the folder requests of the demo's users from a list held in memory. A request enters at
 * answer(), which splits the path, matches the method and segments to an operation, looks the
 * folder up by id and asking user, and replies with a status and a JSON body. summary() and
 * detail() build the folder as the client sees it, showing just those filed meetings that the
 * asker's own table holds. to_json() and load() carry the list to and from its kept form, and
 * forget_meeting() takes a deleted meeting out of it.
 */
#include "standin/demo_folders.h"

#include <algorithm>
#include <cstdint>

#include "base/ids.h"
#include "base/text.h"
#include "standin/demo_texts.h"

namespace brunq::standin {

using Json = nlohmann::json;

namespace {

// Creating and changing a folder both check against these two limits, so the same input passes or
// fails in either request.
constexpr std::size_t kNameMax = 120;
constexpr std::size_t kDescriptionMax = 500;

std::pair<unsigned, Json> ok(Json data) { return {200, {{"data", std::move(data)}}}; }
std::pair<unsigned, Json> not_found() { return {404, {{"message", "No such folder"}, {"error", "not_found"}}}; }
std::pair<unsigned, Json> invalid(std::string message) { return {422, {{"message", std::move(message)}, {"error", "invalid"}}}; }

// The value of `key` in a query ("a=1&b=2"), as sent; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  // The first match wins. A key without "=" counts as present with an empty value: in "a&b=2", "a"
  // gives "" and "c" gives none. Percent escapes stay as they are.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The path's segments after "/folders".
std::vector<std::string_view> segments(std::string_view path) {
  // The results are views into `path`, so its text must outlive them. The caller has already
  // matched the prefix: its length is cut off here without a comparison.
  std::vector<std::string_view> out;
  path.remove_prefix(std::min(path.size(), std::string_view("/folders").size()));
  // "/folders/f1/meetings/m1" gives "f1", "meetings", "m1". A trailing slash adds an empty
  // segment, so "/folders/" has one segment and is not read as the list itself.
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
  }
  return out;
}

// Without a message the key is still there, as null, so clients find the same shape either way.
Json availability(bool available, const char* message = nullptr) {
  return {{"available", available}, {"message", message ? Json(message) : Json()}};
}

std::string audience(const std::string& visibility, std::string_view locale) {
  const DemoTexts& texts = demo_texts(locale);
  if (visibility == "organization") return std::string(texts.workspace);
  if (visibility == "link") return std::string(texts.link);
  // Anything that isn't one of the two shared kinds is described as private.
  return std::string(texts.only_you);
}

// The meeting ids of a body's `meeting_ids`, or none when it holds no list of texts.
std::optional<std::vector<std::string>> meeting_ids(const Json& body) {
  if (!body.is_object() || !body.contains("meeting_ids") || !body["meeting_ids"].is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& id : body["meeting_ids"]) {
    // One entry that is not text rejects the whole list, so a request is never carried out in
    // part. An empty list is valid.
    if (!id.is_string()) return std::nullopt;
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

// The user is part of the match, so another user's folder gives the same "No such folder" as an id
// that doesn't exist. The pointer goes into folders_ and is good only until a folder is added or
// erased.
DemoFolders::Folder* DemoFolders::find(const std::string& id, const std::string& user) {
  auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.id == id && f.user == user; });
  return it == folders_.end() ? nullptr : &*it;
}

// The asker is presented as the owner throughout, which holds because the folders that reach this
// point were picked by the asker's user id.
Json DemoFolders::summary(const Folder& f, const Asker& asker) const {
  std::size_t count = 0;
  std::string last;
  // Filed ids that the asker's table lacks are passed over, so the count covers the meetings that
  // detail() lists and can be smaller than f.meetings.
  for (const auto& id : f.meetings)
    if (auto m = asker.meetings.find(id); m != asker.meetings.end()) {
      ++count;
      // Compares the times as text, which follows time order as long as they share one format and
      // offset. An empty result becomes null below.
      last = std::max(last, m->second.value("started_at", std::string()));
    }
  const bool archived = f.archived_at.has_value();
  return {{"id", f.id},
          {"name", f.name},
          {"description", f.description},
          {"parent_id", nullptr},
          {"parent_name", nullptr},
          {"status", archived ? "archived" : "active"},
          {"archived_at", archived ? Json(*f.archived_at) : Json()},
          {"visibility", f.visibility},
          {"general_role", f.general_role},
          {"audience", audience(f.visibility, asker.locale)},
          {"is_owner", true},
          {"owner_user_id", f.user},
          {"owner_name", asker.name},
          {"can_manage", true},
          {"can_file", archived ? Json{{"available", false}, {"message", "The folder is archived."}, {"action", nullptr}}
                                : Json{{"available", true}, {"message", nullptr}, {"action", nullptr}}},
          {"can_join", availability(false)},
          {"can_leave", availability(false, "The owner cannot leave the folder.")},
          {"joined", true},
          {"my_role", "owner"},
          {"my_access_via", nullptr},
          {"calendar_uids", f.calendar_uids},
          {"subfolder_count", 0},
          {"meeting_count", count},
          {"last_meeting_at", last.empty() ? Json() : Json(last)}};
}

// Starts from summary(), so a folder's fields read the same in the list and on its own page.
// Meetings come in the order they were filed.
Json DemoFolders::detail(const Folder& f, const Asker& asker) const {
  Json out = summary(f, asker);
  Json meetings = Json::array();
  for (const auto& id : f.meetings)
    if (auto m = asker.meetings.find(id); m != asker.meetings.end())
      meetings.push_back({{"id", id},
                          {"title", m->second.value("title", Json())},
                          {"untitled", m->second.value("untitled", false)},
                          {"kind", m->second.value("kind", "meeting")},
                          {"started_at", m->second.value("started_at", Json())}});
  out["meetings"] = std::move(meetings);
  out["members"] = Json::array();
  out["groups"] = Json::array();
  out["group_sharing"] = availability(false, "The demo workspace has no groups.");
  out["link"] = f.link;
  out["recap_destination"] = nullptr;
  return out;
}

// Returns none when no operation matches the method and path, which leaves the reply to the
// caller. A matched operation always gives a status and body, with 404 for an unknown folder and
// 422 for bad input.
std::optional<std::pair<unsigned, Json>> DemoFolders::answer(std::string_view method, std::string_view path,
                                                             std::string_view query, const Json& body,
                                                             const Asker& asker, const std::string& now) {
  const auto parts = segments(path);
  // value() throws on JSON that isn't an object. With an empty object instead, a request without a
  // body is treated as one with no fields.
  const Json fields = body.is_object() ? body : Json::object();
  if (parts.empty() && method == "GET") {
    // Nothing to browse: every folder a demo user sees is their own.
    if (query_value(query, "scope") == "browse") return ok(Json::array());
    const bool archived_too = query_value(query, "include_archived") == "true";
    Json list = Json::array();
    for (const auto& f : folders_)
      if (f.user == asker.user && (archived_too || !f.archived_at)) list.push_back(summary(f, asker));
    return ok(std::move(list));
  }
  if (parts.empty() && method == "POST") {
    const std::string name(base::trim_white_space(fields.value("name", std::string())));
    // Each check returns before the folder is stored, so a refused creation leaves nothing behind.
    if (name.empty()) return invalid("A folder needs a name.");
    if (name.size() > kNameMax) return invalid("A folder's name is at most 120 characters.");
    Folder f{.id = base::new_uuid_v4(), .user = asker.user, .name = name};
    if (auto d = fields.find("description"); d != fields.end() && d->is_string() && !d->get<std::string>().empty()) {
      if (d->get<std::string>().size() > kDescriptionMax) return invalid("A description is at most 500 characters.");
      f.description = *d;
    }
    const std::string visibility = fields.value("visibility", std::string("private"));
    if (visibility != "private" && visibility != "organization" && visibility != "link")
      return invalid("Choose who can open the folder.");
    f.visibility = visibility;
    f.created_at = now;
    folders_.push_back(std::move(f));
    // `f` was moved from, so the answer reads the stored copy.
    return std::pair{201u, Json{{"data", detail(folders_.back(), asker)}}};
  }
  if (parts.empty()) return std::nullopt;
  // Has to come before the lookup below, which would take "filing" for a folder's id. Gives one
  // row per folder of the user, archived ones included, saying whether the meeting is in it; the
  // client can build a tick list from that.
  if (parts.size() == 1 && parts[0] == "filing" && method == "GET") {
    const std::string meeting = query_value(query, "meeting_id").value_or("");
    Json rows = Json::array();
    for (const auto& f : folders_) {
      if (f.user != asker.user) continue;
      const bool contains = std::find(f.meetings.begin(), f.meetings.end(), meeting) != f.meetings.end();
      rows.push_back({{"folder_id", f.id},
                      {"name", f.name},
                      {"parent_name", nullptr},
                      {"status", f.archived_at ? "archived" : "active"},
                      {"visibility", f.visibility},
                      {"contains", contains},
                      {"add", f.archived_at ? availability(false, "The folder is archived.") : availability(true)},
                      {"remove", availability(true)},
                      {"follow", {{"available", false}}}});
    }
    return ok(std::move(rows));
  }

  // May be null here. Each operation checks it only after its method and path have matched, so an
  // unsupported request gives none rather than 404.
  Folder* f = find(std::string(parts[0]), asker.user);
  if (parts.size() == 1) {
    if (method != "GET" && method != "PATCH" && method != "DELETE") return std::nullopt;
    if (!f) return not_found();
    if (method == "GET") return ok(detail(*f, asker));
    if (method == "DELETE") {
      // The pointer's distance from the start of the vector is the folder's index. `f` must not be
      // used after this.
      folders_.erase(folders_.begin() + (f - folders_.data()));
      return ok(nullptr);
    }
    // PATCH: one field at a time, each checked as the service checks it.
    if (auto v = fields.find("name"); v != fields.end()) {
      const std::string name(base::trim_white_space(v->is_string() ? v->get<std::string>() : std::string()));
      if (name.empty()) return invalid("A folder needs a name.");
      if (name.size() > kNameMax) return invalid("A folder's name is at most 120 characters.");
      f->name = name;
    }
    if (auto v = fields.find("description"); v != fields.end()) {
      if (!v->is_null() && !v->is_string()) return invalid("A description is text.");
      if (v->is_string() && v->get<std::string>().size() > kDescriptionMax)
        return invalid("A description is at most 500 characters.");
      // Empty text and null both clear the description and are kept as null, so "no description"
      // has one form.
      f->description = v->is_string() && v->get<std::string>().empty() ? Json() : *v;
    }
    if (auto v = fields.find("visibility"); v != fields.end()) {
      // JSON that isn't text equals none of the three names, so it is refused here and the get
      // below can't throw.
      if (*v != "private" && *v != "organization" && *v != "link") return invalid("Choose who can open the folder.");
      f->visibility = v->get<std::string>();
      // Only a link folder has an invitation link.
      if (f->visibility != "link") f->link = nullptr;
    }
    if (auto v = fields.find("general_role"); v != fields.end()) {
      if (*v != "viewer" && *v != "collaborator") return invalid("Choose a role.");
      f->general_role = v->get<std::string>();
    }
    if (auto v = fields.find("archived"); v != fields.end()) {
      if (!v->is_boolean()) return invalid("archived is true or false.");
      // Archiving again keeps the first time. False clears it, and the folder takes meetings once
      // more.
      if (v->get<bool>() && !f->archived_at) f->archived_at = now;
      if (!v->get<bool>()) f->archived_at.reset();
    }
    if (auto v = fields.find("calendar_uids"); v != fields.end()) {
      if (!v->is_array() || !std::all_of(v->begin(), v->end(), [](const Json& u) { return u.is_string(); }))
        return invalid("calendar_uids is a list of texts.");
      // Replaces the whole list, unlike follow and unfollow, which change one entry.
      f->calendar_uids = v->get<std::vector<std::string>>();
    }
    return ok(detail(*f, asker));
  }

  const std::string_view sub = parts[1];
  if (sub == "meetings" && parts.size() == 2 && method == "POST") {
    if (!f) return not_found();
    auto ids = meeting_ids(fields);
    if (!ids) return invalid("meeting_ids is a list of meeting ids.");
    // A meeting already in the folder lands in neither list. With m1 known but not yet filed and x
    // unknown, sending [m1, m1, x] adds m1 once and refuses x. An archived folder refuses every
    // id.
    Json added = Json::array(), refused = Json::array();
    for (const auto& id : *ids) {
      if (f->archived_at || !asker.meetings.contains(id)) {
        refused.push_back(id);
      } else if (std::find(f->meetings.begin(), f->meetings.end(), id) == f->meetings.end()) {
        f->meetings.push_back(id);
        added.push_back(id);
      }
    }
    return ok({{"added", added}, {"refused", refused}});
  }
  if (sub == "meetings" && parts.size() == 3 && parts[2] == "remove" && method == "POST") {
    if (!f) return not_found();
    auto ids = meeting_ids(fields);
    if (!ids) return invalid("meeting_ids is a list of meeting ids.");
    // Ids that aren't in the folder are ignored, so repeating the request is harmless. Archived
    // folders allow removal too, in line with the "remove" that the filing rows offer.
    std::erase_if(f->meetings, [&](const std::string& id) { return std::find(ids->begin(), ids->end(), id) != ids->end(); });
    return ok(nullptr);
  }
  if (sub == "meetings" && parts.size() == 3 && (method == "PUT" || method == "DELETE")) {
    if (!f) return not_found();
    const std::string meeting(parts[2]);
    if (method == "DELETE") {
      // The meeting need not exist any more, so an id left in the folder can still be taken out.
      std::erase(f->meetings, meeting);
      return ok(nullptr);
    }
    if (!asker.meetings.contains(meeting)) return std::pair{404u, Json{{"message", "No such meeting"}, {"error", "not_found"}}};
    if (f->archived_at) return std::pair{409u, Json{{"message", "The folder is archived."}, {"error", "archived"}}};
    // Filing a meeting twice succeeds and keeps one entry, as PUT is expected to be repeatable.
    if (std::find(f->meetings.begin(), f->meetings.end(), meeting) == f->meetings.end()) f->meetings.push_back(meeting);
    return ok(nullptr);
  }
  if (sub == "link" && parts.size() == 2 && (method == "POST" || method == "DELETE")) {
    if (!f) return not_found();
    if (method == "DELETE") {
      // Revoking keeps the link's record and the folder's visibility but drops the address. A
      // folder that never had a link is answered unchanged.
      if (f->link.is_object()) {
        f->link["status"] = "revoked";
        f->link["url"] = nullptr;
      }
      return ok(detail(*f, asker));
    }
    // A new link replaces the one before: whoever holds the old one can no longer join.
    const std::string role = fields.value("role", std::string("viewer"));
    if (role != "viewer" && role != "collaborator") return invalid("Choose a role.");
    const Json expires = fields.value("expires_at", Json());
    if (!expires.is_null() && !expires.is_string()) return invalid("expires_at is a time.");
    const Json uses = fields.value("max_uses", Json());
    // Null means no limit was given. 0, -1 and 1.5 are refused, and 1 is the smallest accepted.
    if (!uses.is_null() && !(uses.is_number_integer() && uses.get<std::int64_t>() > 0))
      return invalid("max_uses is a whole number above zero.");
    // Reached once all fields have passed, so a refused request leaves the old link working.
    // Making a link also opens the folder to link holders and sets its general role to the link's.
    f->visibility = "link";
    f->general_role = role;
    f->link = {{"url", asker.origin + "/join/" + base::new_uuid_v4()},
               {"status", "active"},
               {"role", role},
               {"scope", fields.value("scope", Json())},
               {"expires_at", expires},
               {"max_uses", uses},
               {"use_count", 0}};
    return ok(detail(*f, asker));
  }
  if ((sub == "follow" || sub == "unfollow") && parts.size() == 2 && method == "POST") {
    if (!f) return not_found();
    const std::string uid = fields.value("series_uid", std::string());
    if (uid.empty()) return invalid("series_uid is required.");
    // Erasing first keeps the uid in the list at most once: following again moves it to the end,
    // and unfollowing an unknown one changes nothing.
    std::erase(f->calendar_uids, uid);
    if (sub == "follow") f->calendar_uids.push_back(uid);
    return ok(nullptr);
  }
  return std::nullopt;
}

// Goes by the meeting's id alone and includes archived folders.
Json DemoFolders::folder_ids(const std::string& meeting) const {
  Json ids = Json::array();
  for (const auto& f : folders_)
    if (std::find(f.meetings.begin(), f.meetings.end(), meeting) != f.meetings.end()) ids.push_back(f.id);
  return ids;
}

void DemoFolders::forget_meeting(const std::string& meeting) {
  for (auto& f : folders_) std::erase(f.meetings, meeting);
}

// load() reads these same keys back, so a field added to Folder must be added in both or it is
// lost on reload.
Json DemoFolders::to_json() const {
  Json out = Json::array();
  for (const auto& f : folders_)
    out.push_back({{"id", f.id},
                   {"user_id", f.user},
                   {"name", f.name},
                   {"description", f.description},
                   {"visibility", f.visibility},
                   {"general_role", f.general_role},
                   {"archived_at", f.archived_at ? Json(*f.archived_at) : Json()},
                   {"meetings", f.meetings},
                   {"calendar_uids", f.calendar_uids},
                   {"link", f.link},
                   {"created_at", f.created_at}});
  return out;
}

void DemoFolders::load(const Json& kept) {
  // The kept list replaces the current one and is not merged into it. Input that is no list leaves
  // no folders.
  folders_.clear();
  if (!kept.is_array()) return;
  // Tolerant where requests are strict: entries that aren't text are dropped, and a value that is
  // no list gives an empty one.
  auto texts = [](const Json& j) {
    std::vector<std::string> out;
    if (j.is_array())
      for (const auto& v : j)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  for (const auto& k : kept) {
    // A folder can't be addressed without its id, so such an entry is skipped. Other missing
    // fields fall back to defaults, with "private" for visibility, so a gap never widens access.
    if (!k.is_object() || !k.contains("id") || !k["id"].is_string()) continue;
    Folder f{.id = k["id"].get<std::string>(), .user = k.value("user_id", std::string()), .name = k.value("name", std::string())};
    if (k.contains("description") && k["description"].is_string()) f.description = k["description"];
    f.visibility = k.value("visibility", std::string("private"));
    f.general_role = k.value("general_role", std::string("viewer"));
    if (k.contains("archived_at") && k["archived_at"].is_string()) f.archived_at = k["archived_at"].get<std::string>();
    f.meetings = texts(k.value("meetings", Json()));
    f.calendar_uids = texts(k.value("calendar_uids", Json()));
    if (k.contains("link") && k["link"].is_object()) f.link = k["link"];
    f.created_at = k.value("created_at", std::string());
    folders_.push_back(std::move(f));
  }
}

}  // namespace brunq::standin
