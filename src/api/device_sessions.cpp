#include "api/device_sessions.h"

#include <nlohmann/json.hpp>

#include "api/api_client.h"
#include "base/log.h"

namespace brunq::api {

namespace {
constexpr std::string_view kTarget = "brunq_desktop_lib::device";
}

asio::awaitable<bool> link_device_session(ApiClient& client, std::string app_id, std::optional<Tokens> tokens,
                                          bool switched) {
  auto key = co_await device_key_async(std::move(app_id));
  if (!key) co_return false;
  auto body = nlohmann::json::object();
  if (switched) body["switched"] = true;
  std::optional<nlohmann::json> sent(std::move(body));
  auto answer = co_await client.send_with_device_key(Method::Post, "/auth/device/sessions", std::move(sent),
                                                     AuthMode::Access, std::move(*key), std::move(tokens));
  if (answer) co_return true;
  base::log::info(kTarget, "device: link not made ({})", answer.error().status);
  co_return false;
}

}  // namespace brunq::api
