#include "support/xvfb.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace brunq::test {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

XvfbServer::XvfbServer(Options options) {
  using namespace std::chrono_literals;
  const auto number_file = dir_ / "display";
  const auto log_file = dir_ / "xvfb.log";
  // Xvfb writes its display number to fd 3 once it accepts connections.
  const std::string command = "exec Xvfb -displayfd 3 -screen 0 " + std::to_string(options.width) + "x" +
                              std::to_string(options.height) + "x" + std::to_string(options.depth) +
                              " -nolisten tcp -noreset 3>'" + number_file.string() + "' >'" + log_file.string() + "' 2>&1";
  server_ = ChildProcess::spawn({"sh", "-c", command});
  if (!server_) {
    failure_ = "could not start sh";
    return;
  }
  // Up to a minute: on a machine short of processors and memory the server's start (its key map compiled by a
  // child process) has taken more than 15 s.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string number;
  while (std::chrono::steady_clock::now() < deadline) {
    number = read_file(number_file);
    if (number.find('\n') != std::string::npos) break;
    if (!server_->alive()) break;
    std::this_thread::sleep_for(20ms);
  }
  if (number.find('\n') == std::string::npos) {
    failure_ = "did not start (is Xvfb installed?): " + read_file(log_file);
    server_.reset();
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  env_.emplace("DISPLAY", display_.c_str());
}

XvfbServer::~XvfbServer() {
  env_.reset();
  server_.reset();
}

}  // namespace brunq::test
