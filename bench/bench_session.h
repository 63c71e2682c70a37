// Around the benches that run WebKit views in a session of their own: the tools they need, a fresh folder for
// their homes, and the environment a launched program gets.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace brunq::bench {

// Whether every tool is on the PATH; names the first missing one as the reason the bench is skipped.
inline bool have_tools(const char* bench, std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::printf("%s: %s missing, skipped\n", bench, tool);
      return false;
    }
  }
  return true;
}

// A fresh folder under /tmp with a private runtime folder "run" in it; empty when it cannot be made.
inline std::filesystem::path make_bench_home() {
  char tmpl[] = "/tmp/brunq-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  const std::filesystem::path home = tmpl;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return home;
}

// In a launched child: the X display, and HOME with its XDG folders and runtime folder under `home`.
inline void use_home(const std::filesystem::path& home, const std::string& display) {
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
}

}  // namespace brunq::bench
