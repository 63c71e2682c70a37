#include "analytics/analytics.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/build_config.h"
#include "base/ids.h"
#include "base/platform.h"
#include "base/time.h"

namespace brunq::analytics {

using nlohmann::json;

void capture_event(AnalyticsState& analytics, std::string_view event, const json& properties) {
  if (!analytics.project_key) return;
  json props = properties.is_object() ? properties : json::object();
  props["platform"] = base::platform::os();
  props["$lib"] = "brunq-desktop";
  props["$lib_version"] = base::build::kVersion;
  props["$app_version"] = base::build::kVersion;
  props["$os"] = base::platform::os_title();
  props["arch"] = base::platform::arch();
  props["cpu_cores"] = std::max(1u, std::thread::hardware_concurrency());
  {
    std::string language = "en";
    if (auto g = analytics.language.lock(); g && **g) language = ***g;
    props["app_language"] = language;
  }
  {
    auto id = analytics.distinct_id.lock();
    if (!id) return;
    props["distinct_id"] = **id ? json(***id) : json(nullptr);
  }
  props["$process_person_profile"] = false;
  json record{{"event", event}, {"uuid", base::new_uuid_v4()}, {"properties", std::move(props)},
              {"timestamp", base::now_rfc3339()}};
  auto queue = analytics.queue.lock();
  if (!queue) return;
  (*queue)->push_back(std::move(record));
  save_analytics_queue(analytics, **queue);
}

void save_analytics_queue(AnalyticsState& analytics, std::vector<json>& queue) {
  if (queue.size() > kAnalyticsQueueLimit)
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kAnalyticsQueueLimit));
  std::filesystem::path path;
  {
    auto g = analytics.queue_path.lock();
    if (!g || !**g) return;
    path = ***g;
  }
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << json(queue).dump(-1, ' ', false, json::error_handler_t::replace);
    out.flush();
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

}  // namespace brunq::analytics
