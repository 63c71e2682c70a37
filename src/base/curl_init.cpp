/*
 * Guards libcurl's global set-up with call_once; callers racing the first one wait until it
 * finishes.
 */
#include "base/curl_init.h"

#include <curl/curl.h>

#include <mutex>

namespace brunq::base {

void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace brunq::base
