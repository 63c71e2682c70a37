// Plugins of the desktop host: each is set up once while the host builds, in the order it was added, and then
// serves the host's calls in its area (opener, notifications, shortcuts, ...). No GTK in this header.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace brunq::host {
struct HostConfig;
}

namespace brunq::host::gtk {

struct PluginContext {
  Host& host;
  const HostConfig& config;
  // The app's handlers, registered before the build (a plugin keeps what it needs of them).
  const Handlers& handlers;
  // The process's arguments, program path first.
  const std::vector<std::string>& args;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Once, on the main thread, during the build. An error fails the build.
  virtual HostResult<void> initialize(PluginContext& context) = 0;
};

class PluginRegistry {
 public:
  void add(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
  std::vector<std::string> names() const;
  // Initialises every plugin in registration order; stops at the first failure, answering
  // "plugin <name>: <message>".
  HostResult<void> initialize_all(PluginContext& context);
  // The first plugin of type T, or null.
  template <typename T>
  T* find() const {
    for (auto& p : plugins_)
      if (auto* t = dynamic_cast<T*>(p.get())) return t;
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace brunq::host::gtk
