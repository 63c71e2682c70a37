// The product-analytics share of the shared state: the project key of this build, the queued events, who the
// events are about, and where the identity and the queue are kept.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/poisonable.h"

namespace brunq::analytics {

// Who the events are about: the anonymous id always; the user (and their workspace) once identified.
struct Identity {
  std::string anonymous_id;
  std::optional<std::string> user_id;
  std::optional<std::string> organization_id;
};

struct AnalyticsState {
  explicit AnalyticsState(std::optional<std::string> key) : project_key(std::move(key)) {}
  const std::optional<std::string> project_key;  // none: nothing is recorded, written or sent
  base::Poisonable<std::vector<nlohmann::json>> queue;
  base::Poisonable<std::optional<std::string>> language;
  base::Poisonable<Identity> identity;
  base::Poisonable<std::optional<std::filesystem::path>> identity_path;
  base::Poisonable<std::optional<std::filesystem::path>> queue_path;
};

}  // namespace brunq::analytics
