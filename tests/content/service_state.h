#pragma once

#include <memory>
#include <optional>

#include "api/api_client.h"
#include "base/task_clock.h"
#include "core/app_state.h"
#include "core/config.h"
#include "native/fake/fake_platform.h"
#include "recorder/recorder.h"
#include "support/signed_in.h"

namespace brunq::content {

// The app state the service-backed content commands run on: the default config, a client on the session
// `signed_in` holds, a recorder on `clock` and the scripted screen.
inline std::shared_ptr<core::AppState> service_state(const test::SignedIn& signed_in, base::TaskClock& clock,
                                                     std::shared_ptr<native::fake::FakeScreenCapture> screen) {
  auto state =
      std::make_shared<core::AppState>(core::app_config(), signed_in.client(api::default_http_options()), std::nullopt);
  state->recorder = std::make_shared<recorder::Recorder>(clock);
  state->platform.screen_capture = std::move(screen);
  return state;
}

}  // namespace brunq::content
