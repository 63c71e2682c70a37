// Starting the installed program in place of the running one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brunq::host {

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Replaces this process with the installed program. Returns only when that did not happen, with the reason;
  // a fake answers success.
  virtual std::expected<void, std::string> restart() = 0;
};

// The restart on Linux: `release` runs first (flush what must not be lost, let the single-instance socket go so
// the successor can claim it), then this process becomes `program` run with `args` (the arguments after the
// program path) through exec, keeping its process id and environment. When exec fails, `reclaim` runs (take
// the socket back) and the failure is answered; the program goes on as before.
class ExecRestarter final : public Restarter {
 public:
  struct Hooks {
    std::function<void()> release;
    std::function<void()> reclaim;
  };
  ExecRestarter(std::filesystem::path program, std::vector<std::string> args, Hooks hooks)
      : program_(std::move(program)), args_(std::move(args)), hooks_(std::move(hooks)) {}
  std::expected<void, std::string> restart() override;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  Hooks hooks_;
};

}  // namespace brunq::host
