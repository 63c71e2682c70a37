#include "api/account_services.h"

namespace brunq::api {

asio::awaitable<std::expected<void, ApiError>> ensure_not_recording(const AccountServices& services) {
  bool recording = false;
  // Not inside a && expression: g++ 12 miscompiles a co_await in a short-circuit operand.
  if (services.recording) recording = co_await services.recording();
  if (recording) co_return std::unexpected(ApiError{"recording", std::string("recording"), 409});
  co_return std::expected<void, ApiError>{};
}

void announce_account_change(const AccountServices& services) {
  if (services.announce) services.announce();
}

void refresh_tray(const AccountServices& services) {
  if (services.refresh_tray) services.refresh_tray();
}

}  // namespace brunq::api
