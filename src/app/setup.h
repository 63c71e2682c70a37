// The once-only setup, run on the main thread when the host's loop is ready.
#pragma once

namespace brunq::app {

class Backend;

// Throws when start-up cannot go on (the host then fails with "error while running Brunq").
void run_setup(Backend& backend);

}  // namespace brunq::app
