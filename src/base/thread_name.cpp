#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace brunq::base {

void set_current_thread_name(std::string_view name) {
  // pthread_setname_np refuses a name over 15 bytes rather than cutting it, and needs the
  // terminator that this copy supplies.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace brunq::base
