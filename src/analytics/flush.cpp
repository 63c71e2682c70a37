#include "analytics/flush.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "analytics/analytics.h"
#include "analytics/log_targets.h"
#include "api/api_client.h"
#include "base/log.h"

namespace brunq::analytics {

using nlohmann::json;

std::string batch_url(std::string_view analytics_host) {
  while (!analytics_host.empty() && analytics_host.back() == '/') analytics_host.remove_suffix(1);
  return std::string(analytics_host) + "/batch/";
}

api::HttpOptions batch_http_options() {
  api::HttpOptions o = api::default_http_options();
  o.total_timeout = kBatchRequestTimeout;
  return o;
}

boost::asio::awaitable<FlushOutcome> flush_analytics_queue(AnalyticsState& analytics, api::HttpClient& http,
                                                           std::string key, std::string url) {
  std::vector<json> batch;
  if (auto queue = analytics.queue.lock()) batch = **queue;
  if (batch.empty()) co_return FlushOutcome::empty;

  api::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json{{"api_key", std::move(key)}, {"batch", batch}}.dump(-1, ' ', false, json::error_handler_t::replace);
  request.follow_redirects = false;
  request.total_timeout = kBatchRequestTimeout;
  api::HttpResult answer = co_await http.perform(std::move(request));

  if (!answer) {
    base::log::debug(log_targets::analytics, "analytics: batch not sent: {}", answer.error().message);
    co_return FlushOutcome::kept;
  }
  long status = answer->status;
  if (status >= 200 && status <= 299) {
    prune_analytics_queue(analytics, batch);
    co_return FlushOutcome::accepted;
  }
  if (status >= 400 && status <= 499) {
    base::log::warn(log_targets::analytics, "analytics: PostHog refused a batch ({})", status);
    prune_analytics_queue(analytics, batch);
    co_return FlushOutcome::refused;
  }
  base::log::debug(log_targets::analytics, "analytics: batch not accepted ({}); it is sent again", status);
  co_return FlushOutcome::kept;
}

boost::asio::awaitable<void> analytics_flush_task(AnalyticsState& analytics, api::HttpClient& http, std::string key,
                                                  std::string url, base::TaskClock& clock) {
  for (;;) {
    co_await clock.sleep(kFlushPeriod);
    co_await flush_analytics_queue(analytics, http, key, url);
  }
}

}  // namespace brunq::analytics
