// A small program that holds the single-instance socket and restarts into itself through ExecRestarter.
//   restart_probe <socket> <log> <generation> [args...]
// Each generation appends "<generation> <pid> <claimed|handed_over|error> <args...>" to <log>; generation 0
// then restarts as generation 1 with the same arguments.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/restart.h"
#include "host/single_instance.h"

using brunq::host::SingleInstance;

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  const std::filesystem::path socket = argv[1];
  const std::string log = argv[2];
  const std::string generation = argv[3];
  std::vector<std::string> rest(argv + 4, argv + argc);

  auto claim = SingleInstance::claim(socket, std::vector<std::string>(argv, argv + argc));
  {
    std::ofstream out(log, std::ios::app);
    out << generation << ' ' << ::getpid() << ' '
        << (claim.instance ? "claimed" : claim.handed_over ? "handed_over" : "error");
    for (const auto& a : rest) out << ' ' << a;
    out << '\n';
  }
  if (!claim.instance) return 2;
  claim.instance->start([](std::vector<std::string>) {});
  if (generation != "0") return 0;

  std::unique_ptr<SingleInstance> instance = std::move(claim.instance);
  std::vector<std::string> args{socket.string(), log, "1"};
  args.insert(args.end(), rest.begin(), rest.end());
  brunq::host::ExecRestarter restarter(std::filesystem::read_symlink("/proc/self/exe"), std::move(args),
                                       {.release = [&] { instance.reset(); }, .reclaim = [] {}});
  auto r = restarter.restart();
  std::ofstream(log, std::ios::app) << "restart failed: " << r.error() << '\n';
  return 3;
}
