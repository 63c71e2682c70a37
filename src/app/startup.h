#pragma once

namespace brunq::app {

// The whole life of the process's main thread: logging, configuration, error reporting, the host and its
// event loop. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace brunq::app
