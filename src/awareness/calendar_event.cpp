/*
 * Turns the service's JSON into events, strictly. Small readers each check one member's type and
 * write to their out parameter only on success, and read_attendee and read_event chain them with
 * ||, so the first failure drops the whole object. A failure climbs all the way up: one bad
 * attendee voids its event, and one bad event empties the list that read_events returns.
 */
#include "awareness/calendar_event.h"

namespace brunq::awareness {

namespace {

using nlohmann::json;

// Each reader answers false when the member is present with the wrong type.
bool read_bool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  // An absent key leaves the caller's default in place, while an explicit null is no boolean and
  // fails.
  if (it == j.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_optional_text(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  // Absent and null mean the same here: out keeps what it had, which is none in a fresh Event or
  // Attendee.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_time(const json& j, const char* key, base::SystemTime& out) {
  std::string text;
  if (!read_text(j, key, text)) return false;
  auto t = base::parse_rfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

std::optional<Attendee> read_attendee(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Attendee a;
  if (!read_text(j, "email", a.email) || !read_optional_text(j, "name", a.name) ||
      !read_bool(j, "is_self", a.is_self))
    return std::nullopt;
  return a;
}

}  // namespace

std::optional<Event> read_event(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Event e;
  if (!read_text(j, "id", e.id) || !read_optional_text(j, "ical_uid", e.ical_uid) ||
      !read_text(j, "title", e.title) || !read_bool(j, "untitled", e.untitled) ||
      !read_time(j, "start_at", e.start_at) || !read_time(j, "end_at", e.end_at) ||
      !read_bool(j, "is_all_day", e.is_all_day) || !read_bool(j, "is_cancelled", e.is_cancelled) ||
      !read_optional_text(j, "response_status", e.response_status) ||
      !read_optional_text(j, "join_url", e.join_url) || !read_optional_text(j, "platform", e.platform) ||
      !read_bool(j, "is_recurring", e.is_recurring))
    return std::nullopt;
  // A missing list leaves the event without attendees, but a null one is no array and fails the
  // event.
  if (auto it = j.find("attendees"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
      auto attendee = read_attendee(a);
      if (!attendee) return std::nullopt;
      e.attendees.push_back(std::move(*attendee));
    }
  }
  return e;
}

std::vector<Event> read_events(const json& answer) {
  // A pointer picks the list without copying it. An object without "events" leaves it on the
  // object itself, which then fails the array check.
  const json* list = &answer;
  if (answer.is_object()) {
    if (auto it = answer.find("events"); it != answer.end()) list = &*it;
  }
  if (!list->is_array()) return {};
  std::vector<Event> events;
  for (const auto& j : *list) {
    auto e = read_event(j);
    if (!e) return {};
    events.push_back(std::move(*e));
  }
  return events;
}

}  // namespace brunq::awareness
