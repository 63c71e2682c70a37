#include "host/restart.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brunq::host {

std::expected<void, std::string> ExecRestarter::restart() {
  std::vector<std::string> argv{program_.string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  if (hooks_.release) hooks_.release();
  // The signal mask survives exec; the successor starts with none blocked, as a fresh start does.
  sigset_t none;
  sigemptyset(&none);
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &none, &previous);
  ::execv(raw[0], raw.data());
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (hooks_.reclaim) hooks_.reclaim();
  return std::unexpected(fmt::format("starting {}: {}", program_.string(), std::strerror(error)));
}

}  // namespace brunq::host
