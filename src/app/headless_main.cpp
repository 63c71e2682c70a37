// brunq-headless: the real back end and start-up path on the fake host, driven by JSON lines on standard
// input; answers, events, deliveries and log records go out as JSON lines on standard output.
//
// In:  {"id":1,"invoke":"app_info","args":{},"window":"main"}        (also "url", "main_frame", "raw")
//      {"id":2,"control":"deep_link","urls":["io.brunq.desktop://settings/general"]}
//      {"id":3,"control":"second_launch","args":["brunq","--background"]}
//      {"id":4,"control":"window_event","window":"main","event":"close_requested"}   ("moved" with x, y; "by_user": false for a placement by the desktop)
//      {"id":5,"control":"navigate","window":"main","url":"https://example.org/"}
//      {"id":6,"control":"dump","what":"windows"}      ("tray", "shortcuts", "opened", "schemes", "tasks",
//       "commands": the declared commands, the names not built yet and the declared events)
//      {"id":11,"control":"tray_event","kind":"click","button":"left","state":"up"}
//      {"id":12,"control":"menu","item":"settings"}
//      {"id":7,"control":"create_window","label":"panel","page":"panel.html","width":412,"height":86}
//      {"id":8,"control":"open_fails","on":true}
//      {"id":13,"control":"screen","monitors":[{"x":0,"y":0,"width":1920,"height":1080,"work_height":1040,
//        "scale":1.0}],"primary":0,"fails":["current_monitor"],"no_current_monitor":false,
//        "capture_protection":false}
//        (the fake screen; "fails": "current_monitor", "primary_monitor", "scale_factor", "outer_position",
//        "outer_size", "is_visible", "set_position", "set_size", "set_focusable", "set_focus")
//      {"id":14,"control":"shortcut_taken","accelerators":["Control+Alt+Shift+KeyS"]}  (held by another program)
//      {"id":15,"control":"press_shortcut","accelerator":"Control+Alt+Shift+KeyP","state":"pressed"}
//      {"id":16,"control":"recording","active":true,"paused":false,"muted":false}  (the recorder's switches as
//        the shell reads them; apply_paused logs "recording: apply_paused(<bool>)"; refreshes the shortcuts;
//        "voice_note":false and "meeting_id":"<id>"|null as call detection reads them)
//      {"id":19,"control":"capture_protection","supported":true}  (the fake screen's "capture_protection"
//        alone: whether windows can be kept out of screen capture)
//      {"id":20,"control":"microphone_users","users":[{"pid":4242,"executable":"zoom","titles":["Zoom Meeting"]}],
//       "fails":null}  (the fake platform's microphone users, their executables and window titles; "fails":
//       "unsupported" or any other text makes the listing fail with that; "pid":"self" is this process; without
//       "users" nothing changes) -> {"scans": <listings made so far>}
//      {"id":9,"control":"test_body","command":"is_paused","delay_ms":200,"value":"slow"}  (answers after
//       "delay_ms" of the task clock, which only "clock" moves; "echo":true answers the call's arguments;
//       "args":[["key","text"|"optional_text"|"boolean"|"number"|"object"|"value"|"text_list"|"optional_object"],…]
//       declares its arguments in order; registers an async command, before its first call)
//      {"id":13,"control":"clock","advance":10}       (seconds, fractions allowed; or "set":"<RFC 3339>" for the
//       wall time; neither: only the answer) -> {"now","woken","sleepers":[{"clock":"monotonic"|"wall",
//       "remaining":<s>}]}. The tasks' clock is a manual one that only these controls move.
//      {"id":17,"control":"create_window_fails","on":true}
//      {"id":18,"control":"prompt_card","card":{"kind":"offer","service":"Zoom","seconds":45}}  (shows the card
//       as call detection and reminders do; "ended" {seconds}, "reminder" {event_id,title,platform,with,extra,
//       seconds})
//      {"id":21,"control":"updater","install_fails":"disk full","restart_fails":null}  (the fake installer and
//       restarter that install_update uses; a text makes every later install or restart fail with it, null
//       makes them succeed, an absent key changes nothing) -> {"installed":["<base64 of each package>"],
//       "restarts":<restarts asked for>}
//      {"id":22,"control":"fake_capture","microphone":{"wav":"<path>"}|{"tone":<Hz>}|null,"system":{…}|null}
//       (the fake capture back end plays a 16-bit PCM WAV file or a tone at real-time pace, in 20 ms chunks,
//       over and over; null: that source fails to start; a source left out is unchanged; "on_task_clock":true
//       beside "wav" or "tone": at the pace of the task clock instead, so that only "clock" lets its audio go)
//      {"id":23,"control":"recorder","action":"start","title":"…","voice_note":false,"notes":true}
//       -> {"meeting_id","system_audio_error","system_audio_mode","holds_library"} (and begins the unfinished
//       record: "recording.json" when the session holds no library, and the heartbeat; refused like start_meeting
//       while an update is being installed); "action":"stop" ends the
//       recording, writes its end to the library row, finishes the meeting on the service and, when that
//       succeeds, marks the row completed and removes "recording.json" -> {"notes_started","segments","from_session"}
//      {"id":10,"control":"quit"}
// Out: {"id":1,"ok":<value>} | {"id":1,"err":<value>} | {"id":1,"bytes":"<base64>"}
//      {"event":"brunq://recording","payload":true,"to":"*"}
//      {"deliver":{"window":"main","event":"...","id":3,"payload":...}}
//      {"log":{"level":"info","target":"...","message":"..."}}
// At the end of input it waits for outstanding answers, then exits 0.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/backend.h"
#include "app/headless_driver.h"
#include "app/library_lock.h"
#include "base/log.h"
#include "base/task_clock.h"
#include "core/config.h"
#include "host/fake/fake_host.h"
#include "host/fake/fake_update.h"
#include "host/log_targets.h"
#include "host/single_instance.h"

namespace {

using brunq::app::headless::out;
using nlohmann::json;
using nlohmann::ordered_json;
namespace host = brunq::host;
namespace app = brunq::app;
namespace core = brunq::core;
namespace log = brunq::base::log;

// The user id the other end of the single-instance socket must have; a test may name another.
std::optional<uid_t> peer_uid() {
  if (const char* v = std::getenv("BRUNQ_TEST_PEER_UID")) return static_cast<uid_t>(std::strtoul(v, nullptr, 10));
  return std::nullopt;
}

// The fake host's emitted events and deliveries go out as lines.
void set_up_fake_host(host::FakeHost& fake) {
  // A desktop without a tray host (no StatusNotifier watcher, no system tray).
  if (const char* tray = std::getenv("BRUNQ_HEADLESS_TRAY_HOST"); tray && std::string_view(tray) == "none")
    fake.set_tray_host_present(false);
  fake.on_emit = [](const host::FakeHost::Emitted& e) {
    out(ordered_json{{"event", e.event}, {"payload", e.payload}, {"to", e.target.empty() ? "*" : e.target}});
  };
  fake.on_deliver = [](std::string_view label, std::string_view event, std::int64_t id,
                       const ordered_json& payload) {
    out(ordered_json{{"deliver", {{"window", label}, {"event", event}, {"id", id}, {"payload", payload}}}});
  };
}

// Runs the host's loop until the program asks to exit, or until input ended (or "quit" came) and no answer is
// outstanding. The exit code.
int run_loop(host::FakeHost& fake, const brunq::app::headless::Harness& harness, const std::atomic<bool>& eof) {
  for (;;) {
    fake.run_one(std::chrono::milliseconds(20));
    if (fake.exit_requested()) break;
    if ((eof.load() || harness.quit) && harness.outstanding.load() == 0) {
      fake.run_until_idle();
      if (harness.outstanding.load() == 0) break;
    }
  }
  return fake.exit_requested() ? fake.exit_code() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::init(log::options_from_env());
  log::add_observer([](const log::Record& r) {
    out(json{{"log", {{"level", log::level_name(r.level)}, {"target", r.target}, {"message", r.message}}}});
  });

  std::vector<std::string> args(argv, argv + argc);
  // The library's lock and the single-instance socket first, as the program takes them: the lock held until the
  // process ends, launches held until the back end is in place.
  auto library = app::claim_library(args, peer_uid());
  if (library.exit_status) return *library.exit_status;
  host::SingleInstance::Claim& claim = library.instance;
  if (claim.error) log::error(host::log_targets::host, "single instance: {}; running without it", *claim.error);

  host::FakeHost fake;
  set_up_fake_host(fake);
  auto clock = std::make_shared<brunq::base::ManualClock>();
  auto installer = std::make_shared<host::FakeInstaller>();
  auto restarter = std::make_shared<host::FakeRestarter>();
  app::Backend backend(fake, app::BackendOptions{
                                 .args = args, .clock = clock, .installer = installer, .restarter = restarter});
  host::Handlers handlers = backend.handlers();
  auto second_launch = handlers.second_launch;
  fake.install(std::move(handlers), backend.invoke_handler());
  if (claim.instance)
    claim.instance->deliver_to([&fake, second_launch](std::vector<std::string> a) {
      fake.post([second_launch, a = std::move(a)] { second_launch(a, ""); });
    });

  brunq::app::headless::Harness harness{fake, backend, *clock, *installer, *restarter};
  brunq::app::headless::Driver driver(harness);
  std::atomic<bool> eof{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      fake.post([&driver, line] { driver.handle_line(line); });
    }
    fake.post([&eof] { eof.store(true); });
  });

  int code = run_loop(fake, harness, eof);
  backend.shutdown();
  claim.instance.reset();
  std::cout.flush();
  // The reader may still block on standard input (after "quit"); the process ends without waiting for it.
  if (!eof.load()) {
    reader.detach();
    std::_Exit(code);
  }
  reader.join();
  return code;
}
