// Who is signed in, and the browser sign-in waiting for its hand-off: the sign-in subsystem's share of the
// shared state. Each slot has its own lock; a poisoned slot reads as none.
#pragma once

#include <optional>
#include <string>

#include "base/poisonable.h"

namespace brunq::api {

struct PendingSignIn {
  std::string code_verifier;
  std::string code_challenge;
};

struct SignInState {
  base::Poisonable<std::optional<std::string>> user_id;
  base::Poisonable<std::optional<std::string>> email;
  base::Poisonable<std::optional<std::string>> organization_id;
  base::Poisonable<std::optional<PendingSignIn>> pending;
};

}  // namespace brunq::api
