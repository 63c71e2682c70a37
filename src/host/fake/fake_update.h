// An installer and a restarter that only record what they were asked, for tests and brunq-headless.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/restart.h"
#include "host/update_install.h"

namespace brunq::host {

class FakeInstaller final : public Installer {
 public:
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) override {
    std::lock_guard g(mutex_);
    if (fails_) return std::unexpected(*fails_);
    installed_.emplace_back(package.begin(), package.end());
    return {};
  }
  // Every later install fails with `text` (none: they succeed again).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard g(mutex_);
    fails_ = std::move(text);
  }
  // The packages installed so far, in order.
  std::vector<std::vector<std::uint8_t>> installed() const {
    std::lock_guard g(mutex_);
    return installed_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fails_;
  std::vector<std::vector<std::uint8_t>> installed_;
};

class FakeRestarter final : public Restarter {
 public:
  std::expected<void, std::string> restart() override {
    std::lock_guard g(mutex_);
    ++restarts_;
    if (fails_) return std::unexpected(*fails_);
    return {};
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard g(mutex_);
    fails_ = std::move(text);
  }
  int restarts() const {
    std::lock_guard g(mutex_);
    return restarts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fails_;
  int restarts_ = 0;
};

}  // namespace brunq::host
