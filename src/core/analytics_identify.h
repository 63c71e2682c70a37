// Who is signed in, as the application records it: the error-reporting user, the signed-in e-mail and
// workspace slots, the analytics identity and the active user id, in that order.
#pragma once

#include <optional>
#include <string>

namespace brunq::core {

class AppState;

// Called with the account's user id, organization id and e-mail after "/state" answers, and with nothing on
// sign-out. Each slot is taken alone; a poisoned slot is left as it is.
void analytics_identify(AppState& state, const std::optional<std::string>& user_id,
                        const std::optional<std::string>& organization_id, const std::optional<std::string>& email);

}  // namespace brunq::core
