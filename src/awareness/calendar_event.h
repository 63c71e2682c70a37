// A calendar event as the service sends it, and the strict reader of the service's answer.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace brunq::awareness {

struct Attendee {
  std::string email;
  std::optional<std::string> name;
  bool is_self = false;
  bool operator==(const Attendee&) const = default;
};

struct Event {
  std::string id;
  std::optional<std::string> ical_uid;
  std::string title;
  bool untitled = false;
  base::SystemTime start_at;
  base::SystemTime end_at;
  bool is_all_day = false;
  bool is_cancelled = false;
  std::optional<std::string> response_status;
  std::vector<Attendee> attendees;
  std::optional<std::string> join_url;
  std::optional<std::string> platform;
  bool is_recurring = false;
  bool operator==(const Event&) const = default;
};

// One event; none when a required key is missing or any known key has the wrong type (other keys ignored).
std::optional<Event> read_event(const nlohmann::json& j);
// The answer's "events" member when it is an object holding one, else the answer itself, as an array of
// events. Anything else, or one element that is no event, gives an empty list.
std::vector<Event> read_events(const nlohmann::json& answer);

}  // namespace brunq::awareness
