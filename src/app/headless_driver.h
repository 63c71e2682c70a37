// brunq-headless's driver: each JSON line of standard input is either an "invoke", handed to the fake host's
// bridge as a page's call, or a "control", handed to its handler in the table of controls; answers go out as
// JSON lines.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/backend.h"
#include "base/task_clock.h"
#include "host/fake/fake_host.h"
#include "host/fake/fake_update.h"

namespace brunq::app::headless {

using nlohmann::json;

// Writes one line to standard output; lines from several threads never interleave. Ordered, so answers keep
// the member order the bridge replied with.
void out(const nlohmann::ordered_json& line);

// What the controls drive: the fake host, the back end on it and the fakes the back end was given.
struct Harness {
  host::FakeHost& host;
  Backend& backend;
  base::ManualClock& clock;
  host::FakeInstaller& installer;
  host::FakeRestarter& restarter;
  std::atomic<int> outstanding{0};  // answers still to come
  bool quit = false;                // "quit" came: the driver ends once nothing is outstanding
};

// A control's answer: {"ok": value} or {"err": text}.
using ControlAnswer = std::expected<json, std::string>;
// One control: its answer now, or none when it answers later by itself (counted in `outstanding` until then).
// A field of the wrong type throws; the driver answers the exception's text.
using Control = std::function<std::optional<ControlAnswer>(Harness& harness, const json& id, const json& line)>;
using ControlTable = std::map<std::string, Control, std::less<>>;

// The controls, by name, each group from its own file.
void add_host_controls(ControlTable& table);      // the host's events and the program's own handlers
void add_fake_controls(ControlTable& table);      // the fake platform, screen, clock and updater
void add_recorder_controls(ControlTable& table);  // the recorder's own start and stop

class Driver {
 public:
  explicit Driver(Harness& harness);

  // Never aborts on its input: a line that is no object, nests too deeply or has a field of the wrong type
  // answers an error line.
  void handle_line(const std::string& text);

 private:
  void invoke(const json& id, const json& line);
  void control(const json& id, const json& line);

  Harness& harness_;
  ControlTable controls_;
};

}  // namespace brunq::app::headless
