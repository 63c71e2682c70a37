/*
 * Builds usage events as JSON records and keeps them in a bounded queue that is mirrored to disk.
 * Capturing an event stamps it with the current identity and language, appends it and rewrites the
 * queue file; pruning removes sent events by uuid and rewrites it again. Identity changes swap the
 * ids first and then capture their own events through the same path. Nothing is captured without a
 * project key, and a lock that cannot be had makes the operation give up quietly.
 */
#include "analytics/analytics.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <unordered_set>

#include "base/build_config.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/platform.h"
#include "base/time.h"

namespace brunq::analytics {

using nlohmann::json;

namespace {

std::string language_or_en(AnalyticsState& analytics) {
  if (auto g = analytics.language.lock(); g && **g) return ***g;
  return "en";
}

}  // namespace

void capture_event(AnalyticsState& analytics, std::string_view event, const json& properties) {
  if (!analytics.project_key) return;
  // Anything but an object, null included, counts as no properties; the keys set below overwrite
  // the caller's values of the same name.
  json props = properties.is_object() ? properties : json::object();
  {
    auto identity = analytics.identity.lock();
    if (!identity) return;
    const Identity& who = **identity;
    props["platform"] = base::platform::os();
    props["$lib"] = "brunq-desktop";
    props["$lib_version"] = base::build::kVersion;
    props["$app_version"] = base::build::kVersion;
    props["$os"] = base::platform::os_title();
    props["arch"] = base::platform::arch();
    // The standard library may report 0 when the core count is unknown.
    props["cpu_cores"] = std::max(1u, std::thread::hardware_concurrency());
    props["app_language"] = language_or_en(analytics);
    props["distinct_id"] = who.user_id ? *who.user_id : who.anonymous_id;
    // Caller properties of these names never survive: they follow the identity alone.
    props.erase("$process_person_profile");
    props.erase("$groups");
    if (!who.user_id)
      props["$process_person_profile"] = false;
    else if (who.organization_id)
      props["$groups"] = json{{"organization", *who.organization_id}};
  }
  json record{{"event", event}, {"uuid", base::new_uuid_v4()}, {"properties", std::move(props)},
              {"timestamp", base::now_rfc3339()}};
  // The identity lock is already released here; the queue lock is held through the save, so file
  // writes follow the order of the queue's changes.
  auto queue = analytics.queue.lock();
  if (!queue) return;
  (*queue)->push_back(std::move(record));
  save_analytics_queue(analytics, **queue);
}

// The caller must hold the queue lock, since this trims the vector in place, dropping the oldest
// events, even when no path is set.
void save_analytics_queue(AnalyticsState& analytics, std::vector<json>& queue) {
  if (queue.size() > kAnalyticsQueueLimit)
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kAnalyticsQueueLimit));
  std::filesystem::path path;
  {
    auto g = analytics.queue_path.lock();
    if (!g || !**g) return;
    path = ***g;
  }
  // Writing beside the target and renaming means a failed write leaves the previous queue file as
  // it was.
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  std::string text;
  append_json_array(text, queue);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    out.flush();
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

void prune_analytics_queue(AnalyticsState& analytics, const std::vector<json>& sent) {
  std::vector<std::string> uuids;
  for (const auto& e : sent)
    if (auto it = e.find("uuid"); it != e.end() && it->is_string()) uuids.push_back(it->get<std::string>());
  prune_analytics_queue(analytics, uuids);
}

// Matching by uuid rather than position keeps events that were queued while the sent ones were
// under way. The set only views the strings of `sent_uuids`, which must outlive it.
void prune_analytics_queue(AnalyticsState& analytics, const std::vector<std::string>& sent_uuids) {
  const std::unordered_set<std::string_view> sent(sent_uuids.begin(), sent_uuids.end());
  auto queue = analytics.queue.lock();
  if (!queue) return;
  std::vector<json>& q = **queue;
  std::erase_if(q, [&](const json& e) {
    auto it = e.find("uuid");
    return it != e.end() && it->is_string() && sent.contains(it->get_ref<const std::string&>());
  });
  save_analytics_queue(analytics, q);
}

void append_json_array(std::string& out, const std::vector<json>& events) {
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    // Invalid UTF-8 is replaced, because the default handler would throw on it.
    out += events[i].dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += ']';
}

void identify(AnalyticsState& analytics, const std::optional<std::string>& user_id,
              const std::optional<std::string>& organization_id) {
  if (!user_id) {
    std::string fresh;
    {
      auto identity = analytics.identity.lock();
      // Already signed out: the anonymous id stays, so repeated calls do not rotate it.
      if (!identity || !(*identity)->user_id) return;
      fresh = base::new_uuid_v4();
      **identity = Identity{fresh, std::nullopt, std::nullopt};
    }
    std::optional<std::filesystem::path> path;
    if (auto g = analytics.identity_path.lock()) path = **g;
    if (path) (void)base::write_file_atomic(*path, json{{"anonymous_id", fresh}}.dump());
    return;
  }

  bool identity_changed = false;
  bool organization_changed = false;
  std::string anonymous_id;
  {
    auto identity = analytics.identity.lock();
    if (!identity) return;
    Identity& who = **identity;
    if (!who.user_id) {
      identity_changed = true;
    } else if (*who.user_id != *user_id) {
      identity_changed = true;
      // Going straight from one user to another takes a fresh anonymous id, so the `$identify`
      // below does not tie the second user to the first one's. A first sign-in keeps its id, which
      // links the earlier anonymous events.
      who.anonymous_id = base::new_uuid_v4();
    }
    organization_changed = who.organization_id != organization_id;
    who.user_id = user_id;
    who.organization_id = organization_id;
    // Copied out so that the lock is released before `capture_event`, which takes it again.
    anonymous_id = who.anonymous_id;
  }
  if (identity_changed)
    capture_event(analytics, "$identify",
                  json{{"$anon_distinct_id", anonymous_id}, {"$set", {{"app_language", language_or_en(analytics)}}}});
  // Leaving an organization sends nothing; later events simply carry no `$groups`.
  if (organization_changed && organization_id)
    capture_event(analytics, "$groupidentify", json{{"$group_type", "organization"}, {"$group_key", *organization_id}});
}

}  // namespace brunq::analytics
