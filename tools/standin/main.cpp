// brunq-standin: the stand-in service as a program.
//   brunq-standin [--port N] [--routes FILE] [--demo] [--tls-cert FILE --tls-key FILE]
// Prints the port it listens on as the first line of standard output, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "standin/standin.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: brunq-standin [--port N] [--routes FILE] [--demo] [--tls-cert FILE --tls-key FILE]\n%s",
               std::string(brunq::standin::control_routes_help()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  brunq::standin::Options options;
  std::string routes_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (arg == "--routes") routes_file = value();
    else if (arg == "--demo") options.demo = true;
    else if (arg == "--tls-cert") options.cert_file = value();
    else if (arg == "--tls-key") options.key_file = value();
    else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // Wait for the stop signals on this thread only; the server thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    brunq::standin::Standin standin(options);
    if (!routes_file.empty()) {
      std::ifstream in(routes_file);
      if (!in) throw std::runtime_error("cannot read " + routes_file);
      standin.add_routes(nlohmann::json::parse(in));
    }
    standin.start();
    std::cout << standin.port() << std::endl;
    std::fprintf(stderr, "brunq-standin: serving %s%s\n", standin.base_url().c_str(), options.demo ? " (demo)" : "");
    int sig = 0;
    sigwait(&signals, &sig);
    standin.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brunq-standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
