// brunq-standin: the stand-in service as a program.
//   brunq-standin [--port N] [--routes FILE] [--demo] [--demo-provider deepgram|soniox] [--demo-state FILE]
//                 [--tls-cert FILE --tls-key FILE] [--provider] [--provider-port N]
// Prints the port it listens on as the first line of standard output (and with --provider or --demo the
// stand-in speech provider's port as the second), then serves until SIGINT or SIGTERM. The speech provider runs
// in demo mode, with TLS when the service has it; demo transcription sessions point at it. With --demo-state the
// demo keeps its users, sessions and meetings in that file across runs.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "standin/provider.h"
#include "standin/standin.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: brunq-standin [--port N] [--routes FILE] [--demo] [--demo-provider deepgram|soniox]\n"
               "                     [--demo-state FILE]\n"
               "                     [--tls-cert FILE --tls-key FILE] [--provider] [--provider-port N]\n%s",
               std::string(brunq::standin::control_routes_help()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  brunq::standin::Options options;
  std::string routes_file;
  bool provider_wanted = false;
  brunq::standin::ProviderOptions provider_options;
  provider_options.demo = true;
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
    else if (arg == "--demo-provider") {
      options.demo_provider = value();
      if (options.demo_provider != "deepgram" && options.demo_provider != "soniox") {
        usage();
        return 2;
      }
    }
    else if (arg == "--demo-state") options.demo_state_file = value();
    else if (arg == "--tls-cert") options.cert_file = value();
    else if (arg == "--tls-key") options.key_file = value();
    else if (arg == "--provider") provider_wanted = true;
    else if (arg == "--provider-port") {
      provider_wanted = true;
      provider_options.port = static_cast<std::uint16_t>(std::stoi(value()));
    }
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
    // The demo's transcription sessions name the provider, so it starts first.
    provider_wanted = provider_wanted || options.demo;
    provider_options.cert_file = options.cert_file;
    provider_options.key_file = options.key_file;
    brunq::standin::Provider provider(provider_options);
    if (provider_wanted) {
      provider.start();
      options.demo_provider_url = provider.url("/" + options.demo_provider);
    }
    brunq::standin::Standin standin(options);
    if (!routes_file.empty()) {
      std::ifstream in(routes_file);
      if (!in) throw std::runtime_error("cannot read " + routes_file);
      standin.add_routes(nlohmann::json::parse(in));
    }
    standin.start();
    std::cout << standin.port() << std::endl;
    std::fprintf(stderr, "brunq-standin: serving %s%s\n", standin.base_url().c_str(), options.demo ? " (demo)" : "");
    if (provider_wanted) {
      std::cout << provider.port() << std::endl;
      std::fprintf(stderr, "brunq-standin: speech provider on %s and %s (demo)\n", provider.url("/deepgram").c_str(),
                   provider.url("/soniox").c_str());
    }
    int sig = 0;
    sigwait(&signals, &sig);
    provider.stop();
    standin.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brunq-standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
