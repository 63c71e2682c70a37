/*
 * Uploads the queued events in one HTTP request and lets the status of the answer decide whether
 * they leave the queue. The queue lock is held while take_snapshot builds the body and is released
 * before the request goes out, so events can be recorded meanwhile. The uuids taken with the body
 * then tell the pruning which events were sent. The loop awaits one attempt before it sleeps
 * again, so its own attempts do not overlap.
 */
#include "analytics/flush.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/log_targets.h"
#include "api/api_client.h"
#include "base/log.h"

namespace brunq::analytics {

using nlohmann::json;

// Trailing slashes are cut first, so "host" and "host//" both give "host/batch/"; an empty host
// gives "/batch/".
std::string batch_url(std::string_view analytics_host) {
  while (!analytics_host.empty() && analytics_host.back() == '/') analytics_host.remove_suffix(1);
  return std::string(analytics_host) + "/batch/";
}

api::HttpOptions batch_http_options() {
  api::HttpOptions o = api::default_http_options();
  o.total_timeout = kBatchRequestTimeout;
  return o;
}

namespace {

// What one attempt sends, taken under the queue lock: the request body, written straight from the queued
// events (no copy of them), and the uuids of those events for the pruning.
struct Snapshot {
  std::optional<std::string> body;  // none: nothing queued (or a poisoned lock)
  std::vector<std::string> uuids;
};

// The body is {"api_key": key, "batch": [events]} as that JSON object dumps (its keys in this order).
Snapshot take_snapshot(AnalyticsState& analytics, const std::string& key) {
  Snapshot s;
  auto queue = analytics.queue.lock();
  if (!queue || (*queue)->empty()) return s;
  const std::vector<json>& events = **queue;
  // With the replace handler, invalid UTF-8 in the key becomes U+FFFD; the default handler would
  // throw here.
  std::string body = R"({"api_key":)" + json(key).dump(-1, ' ', false, json::error_handler_t::replace);
  body += R"(,"batch":)";
  append_json_array(body, events);
  body += '}';
  s.body = std::move(body);
  s.uuids.reserve(events.size());
  for (const auto& e : events)
    if (auto it = e.find("uuid"); it != e.end() && it->is_string()) s.uuids.push_back(it->get<std::string>());
  return s;
}

}  // namespace

boost::asio::awaitable<FlushOutcome> flush_analytics_queue(AnalyticsState& analytics, api::HttpClient& http,
                                                           std::string key, std::string url) {
  Snapshot batch = take_snapshot(analytics, key);
  if (!batch.body) co_return FlushOutcome::empty;

  api::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(batch.body);
  // A redirect is not followed: a 302 counts as neither 2xx nor 4xx, so the batch stays queued.
  request.follow_redirects = false;
  request.total_timeout = kBatchRequestTimeout;
  api::HttpResult answer = co_await http.perform(std::move(request));

  if (!answer) {
    base::log::debug(log_targets::analytics, "analytics: batch not sent: {}", answer.error().message);
    co_return FlushOutcome::kept;
  }
  long status = answer->status;
  if (status >= 200 && status <= 299) {
    prune_analytics_queue(analytics, batch.uuids);
    co_return FlushOutcome::accepted;
  }
  if (status >= 400 && status <= 499) {
    base::log::warn(log_targets::analytics, "analytics: PostHog refused a batch ({})", status);
    // Kept events would go out again with the next attempt, so a refused batch is pruned just like
    // an accepted one.
    prune_analytics_queue(analytics, batch.uuids);
    co_return FlushOutcome::refused;
  }
  base::log::debug(log_targets::analytics, "analytics: batch not accepted ({}); it is sent again", status);
  co_return FlushOutcome::kept;
}

// The references are used for as long as the loop runs, so the state, client and clock must
// outlive this coroutine.
boost::asio::awaitable<void> analytics_flush_task(AnalyticsState& analytics, api::HttpClient& http, std::string key,
                                                  std::string url, base::TaskClock& clock) {
  for (;;) {
    co_await clock.sleep(kFlushPeriod);
    co_await flush_analytics_queue(analytics, http, key, url);
  }
}

}  // namespace brunq::analytics
