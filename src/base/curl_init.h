// libcurl's process-wide set-up, done once for every user of libcurl in the process.
#pragma once

namespace brunq::base {

// Runs curl_global_init the first time it is called; later calls (from any thread) return at once.
void curl_global_init_once();

}  // namespace brunq::base
