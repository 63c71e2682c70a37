// Switching the active account to a parked one, and optionally to one of its workspaces, with a rollback that
// parks the target again and brings the previous account back when a step after the parking fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "api/account_services.h"
#include "api/api_error.h"

namespace brunq::api {

// Refused while recording (409). Parks the active account A (its error answers, nothing announced), restores
// `user_id`, asks "/state", and selects `organization_id` when it is given and differs from the state's
// organization id; then links the session as switched and announces. When one of those fails: the target's
// tokens go back to its parked entry when the access token's "sub" names it, its record (as it was before)
// is appended when missing, the session is cleared, A is restored (its outcome ignored), and the change is
// announced; the first error is answered. Exactly one announcement follows the parking.
asio::awaitable<std::expected<void, ApiError>> switch_account(const AccountServices& services, std::string user_id,
                                                              std::optional<std::string> organization_id);

}  // namespace brunq::api
