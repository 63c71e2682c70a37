// The product-analytics share of the shared state: the project key of this build, the queued events, and
// what each event carries (language, anonymous id) and where the queue is kept.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/poisonable.h"

namespace brunq::analytics {

struct AnalyticsState {
  explicit AnalyticsState(std::optional<std::string> key) : project_key(std::move(key)) {}
  const std::optional<std::string> project_key;
  base::Poisonable<std::vector<nlohmann::json>> queue;
  base::Poisonable<std::optional<std::string>> language;
  base::Poisonable<std::optional<std::string>> distinct_id;
  base::Poisonable<std::optional<std::filesystem::path>> identity_path;
  base::Poisonable<std::optional<std::filesystem::path>> queue_path;
};

}  // namespace brunq::analytics
