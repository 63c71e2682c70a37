// brunq-headless: the real back end and start-up path on the fake host, driven by JSON lines on standard
// input; answers, events, deliveries and log records go out as JSON lines on standard output.
//
// In:  {"id":1,"invoke":"app_info","args":{},"window":"main"}        (also "url", "main_frame", "raw")
//      {"id":2,"control":"deep_link","urls":["io.brunq.desktop://settings/general"]}
//      {"id":3,"control":"second_launch","args":["brunq","--background"]}
//      {"id":4,"control":"window_event","window":"main","event":"close_requested"}   ("moved" with x, y)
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
//      {"id":9,"control":"test_body","command":"is_paused","delay_ms":200,"value":"slow"}  ("echo":true
//       answers the call's arguments; "args":[["key","text"|"optional_text"|"boolean"|"number"|"object"|
//       "value"|"text_list"|"optional_object"],…] declares its arguments in order; registers an async command,
//       before its first call)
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
//       over and over; null: that source fails to start; a source left out is unchanged)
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/backend.h"
#include "awareness/awareness_state.h"
#include "awareness/prompt_window.h"
#include "core/command_registry.h"
#include "core/config.h"
#include "base/json_types.h"
#include "base/log.h"
#include "base/task_clock.h"
#include "base/time.h"
#include "base/encoding.h"
#include "host/fake/fake_host.h"
#include "host/fake/fake_update.h"
#include "host/single_instance.h"
#include "api/api_error.h"
#include "commands/start_meeting.h"
#include "native/audio_capture.h"
#include "native/fake/fake_audio_capture.h"
#include "native/fake/fake_platform.h"
#include "native/native_error.h"
#include "native/recording_wav.h"
#include "recorder/end_recording.h"
#include "recorder/accessors.h"
#include "recorder/start_recording.h"
#include "recorder/unfinished.h"
#include "store/store.h"
#include "core/app_state.h"
#include "shell/shell_state.h"
#include "shell/tray_menu.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace asio = boost::asio;
namespace host = brunq::host;
namespace app = brunq::app;
namespace core = brunq::core;
namespace log = brunq::base::log;

std::mutex g_out_mutex;

// Ordered, so answers keep the member order the bridge replied with.
void out(const ordered_json& line) {
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::lock_guard g(g_out_mutex);
  std::cout << text << '\n' << std::flush;
}

std::optional<host::WindowEventKind> event_kind(std::string_view name) {
  if (name == "close_requested") return host::WindowEventKind::close_requested;
  if (name == "moved") return host::WindowEventKind::moved;
  if (name == "resized") return host::WindowEventKind::resized;
  if (name == "focused") return host::WindowEventKind::focused;
  if (name == "blurred") return host::WindowEventKind::blurred;
  if (name == "destroyed") return host::WindowEventKind::destroyed;
  if (name == "scale_changed") return host::WindowEventKind::scale_changed;
  return std::nullopt;
}

std::optional<core::ArgKind> arg_kind(std::string_view name) {
  using core::ArgKind;
  for (auto kind : {ArgKind::text, ArgKind::optional_text, ArgKind::boolean, ArgKind::number, ArgKind::object,
                    ArgKind::value, ArgKind::text_list, ArgKind::optional_object})
    if (core::arg_kind_name(kind) == name) return kind;
  return std::nullopt;
}

// Test-only bodies: an async command that answers `value` after `delay_ms`.
asio::awaitable<core::CommandResult> delayed(int delay_ms, json value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// A prompt card from its JSON form.
std::optional<brunq::awareness::PromptCard> card_from(const json& j) {
  namespace aw = brunq::awareness;
  std::string kind = j.value("kind", "");
  if (kind == "offer") return aw::OfferCard{j.at("service").get<std::string>(), j.value("seconds", 45.0)};
  if (kind == "ended") return aw::EndedCard{j.value("seconds", 20.0)};
  if (kind == "reminder") {
    aw::ReminderCard r;
    r.event_id = j.value("event_id", "");
    r.title = j.value("title", "");
    if (j.contains("platform") && j["platform"].is_string()) r.platform = j["platform"].get<std::string>();
    r.with = j.value("with", std::vector<std::string>{});
    r.extra = j.value("extra", std::uint64_t{0});
    r.seconds = j.value("seconds", 60.0);
    return r;
  }
  return std::nullopt;
}

class Driver {
 public:
  Driver(host::FakeHost& host, app::Backend& backend, core::CommandRegistry& registry,
         brunq::base::ManualClock& clock, host::FakeInstaller& installer, host::FakeRestarter& restarter)
      : host_(host), backend_(backend), registry_(registry), clock_(clock), installer_(installer),
        restarter_(restarter) {}

  std::atomic<int> outstanding{0};

  // Never aborts on its input: a line that is no object, nests too deeply or has a field of the wrong type
  // answers an error line.
  void handle_line(const std::string& text) {
    auto parsed = brunq::base::parse_json_text(text);
    if (!parsed && parsed.error() == brunq::base::JsonTextError::too_deep) {
      out(json{{"error", fmt::format("nested deeper than {} levels", brunq::base::kMaxJsonDepth)},
               {"line", text.substr(0, 200)}});
      return;
    }
    if (!parsed || !parsed->is_object()) {
      out(json{{"error", "not a JSON object"}, {"line", text}});
      return;
    }
    const json& line = *parsed;
    json id = line.value("id", json(nullptr));
    try {
      if (line.contains("invoke")) return invoke(id, line);
      if (line.contains("control")) return control(id, line);
    } catch (const json::exception& e) {
      out(json{{"id", id}, {"err", e.what()}});
      return;
    }
    out(json{{"id", id}, {"err", "expected \"invoke\" or \"control\""}});
  }

 private:
  void invoke(const json& id, const json& line) {
    // Reads every field before anything is sent: a wrong type throws here, with no answer outstanding.
    std::string window = line.value("window", "main");
    std::string url = line.contains("url") ? line.at("url").get<std::string>() : host_.page_url(window);
    bool main_frame = line.value("main_frame", true);
    std::string message;
    if (line.contains("raw"))
      message = line.at("raw").get<std::string>();
    else
      message = json{{"cmd", line.at("invoke")}, {"args", line.value("args", json::object())}}.dump();
    ++outstanding;
    host_.bridge().handle_message(window, url, main_frame, message, [this, id](std::string reply_text) {
      ordered_json reply = ordered_json::parse(reply_text, nullptr, false);
      if (reply.value("ok", false)) {
        if (reply.contains("bytes"))
          out(ordered_json{{"id", id}, {"bytes", reply["bytes"]}});
        else
          out(ordered_json{{"id", id}, {"ok", reply.value("value", ordered_json(nullptr))}});
      } else {
        out(ordered_json{{"id", id}, {"err", reply.value("error", ordered_json(nullptr))}});
      }
      --outstanding;
    });
  }

  void control(const json& id, const json& line) {
    std::string what = line["control"].is_string() ? line["control"].get<std::string>() : "";
    auto ok = [&](json v) { out(json{{"id", id}, {"ok", std::move(v)}}); };
    auto err = [&](std::string v) { out(json{{"id", id}, {"err", std::move(v)}}); };
    try {
      if (what == "deep_link") {
        host_.deep_link(line.at("urls").get<std::vector<std::string>>());
        return ok(nullptr);
      }
      if (what == "second_launch") {
        host_.second_launch(line.at("args").get<std::vector<std::string>>(), line.value("cwd", ""));
        return ok(nullptr);
      }
      if (what == "window_event") {
        auto kind = event_kind(line.value("event", ""));
        if (!kind) return err("unknown window event");
        host::WindowEvent ev{*kind, {line.value("x", 0), line.value("y", 0)},
                             {line.value("width", 0), line.value("height", 0)}};
        auto r = host_.window_event(line.value("window", "main"), ev);
        if (!r) return err(r.error().message);
        return ok(json{{"prevented", ev.prevent_close}});
      }
      if (what == "navigate") {
        // New-window requests of a page ask the same guard.
        std::string window = line.value("window", "main");
        if (!host_.window(window)) return err("window not found");
        auto d = host_.navigate(window, line.value("url", ""));
        return ok(d == host::NavigationDecision::allow ? "allow" : "deny");
      }
      if (what == "dump") {
        if (line.value("what", "") == "tasks") return ok(backend_.tasks().record());
        if (line.value("what", "") == "commands") return ok(core::describe(registry_));
        return ok(host_.dump(line.value("what", "windows")));
      }
      if (what == "tray_event") {
        host::TrayEvent ev{std::string(brunq::shell::kTrayId), host::TrayEventKind::click};
        std::string kind = line.value("kind", "click");
        if (kind == "double_click") ev.kind = host::TrayEventKind::double_click;
        else if (kind == "enter") ev.kind = host::TrayEventKind::enter;
        else if (kind == "leave") ev.kind = host::TrayEventKind::leave;
        std::string button = line.value("button", "left");
        if (button == "right") ev.button = host::MouseButton::right;
        else if (button == "middle") ev.button = host::MouseButton::middle;
        ev.state = line.value("state", "up") == "down" ? host::ButtonState::down : host::ButtonState::up;
        if (host_.handlers().tray_event) host_.handlers().tray_event(ev);
        return ok(nullptr);
      }
      if (what == "menu") {
        if (host_.handlers().menu_event) host_.handlers().menu_event(line.at("item").get<std::string>());
        return ok(nullptr);
      }
      if (what == "create_window") {
        host::WindowOptions o;
        o.label = line.at("label").get<std::string>();
        o.page = line.value("page", o.label + ".html");
        o.width = line.value("width", 800.0);
        o.height = line.value("height", 600.0);
        if (line.contains("x")) o.x = line["x"].get<double>();
        if (line.contains("y")) o.y = line["y"].get<double>();
        auto r = host_.create_window(o);
        if (!r) return err(r.error().message);
        return ok(nullptr);
      }
      if (what == "screen") {
        host::FakeScreen screen;
        for (const auto& m : line.value("monitors", json::array())) {
          host::Monitor mon;
          mon.name = m.value("name", "");
          mon.position = {m.value("x", 0), m.value("y", 0)};
          mon.size = {m.at("width").get<int>(), m.at("height").get<int>()};
          mon.work_position = {m.value("work_x", mon.position.x), m.value("work_y", mon.position.y)};
          mon.work_size = {m.value("work_width", mon.size.width), m.value("work_height", mon.size.height)};
          mon.scale_factor = m.value("scale", 1.0);
          screen.monitors.push_back(std::move(mon));
        }
        if (line.contains("primary") && line["primary"].is_number_unsigned())
          screen.primary = line["primary"].get<std::size_t>();
        for (const auto& f : line.value("fails", json::array())) {
          std::string name = f.get<std::string>();
          if (name == "current_monitor") screen.current_monitor_fails = true;
          else if (name == "primary_monitor") screen.primary_monitor_fails = true;
          else if (name == "scale_factor") screen.scale_factor_fails = true;
          else if (name == "outer_position") screen.outer_position_fails = true;
          else if (name == "outer_size") screen.outer_size_fails = true;
          else if (name == "is_visible") screen.is_visible_fails = true;
          else if (name == "set_position") screen.set_position_fails = true;
          else if (name == "set_size") screen.set_size_fails = true;
          else if (name == "set_focusable") screen.set_focusable_fails = true;
          else if (name == "set_focus") screen.set_focus_fails = true;
          else return err("unknown failing request " + name);
        }
        screen.no_current_monitor = line.value("no_current_monitor", false);
        screen.capture_protection = line.value("capture_protection", false);
        host_.set_screen(std::move(screen));
        return ok(nullptr);
      }
      if (what == "capture_protection") {
        host::FakeScreen screen = host_.screen();
        screen.capture_protection = line.value("supported", true);
        host_.set_screen(std::move(screen));
        return ok(nullptr);
      }
      if (what == "shortcut_taken") {
        host_.set_taken_shortcuts(line.value("accelerators", std::vector<std::string>{}));
        return ok(nullptr);
      }
      if (what == "press_shortcut") {
        auto state = line.value("state", "pressed") == "released" ? host::ShortcutState::released
                                                                  : host::ShortcutState::pressed;
        if (!host_.press_shortcut(line.at("accelerator").get<std::string>(), state)) return err("not registered");
        return ok(nullptr);
      }
      if (what == "recording") {
        // Stands in for the recorder: its queries answer these values, pausing is logged, and the shortcuts
        // are refreshed as a start or stop does.
        auto switches = std::make_shared<brunq::shell::RecordingSwitches>();
        switches->recording = line.value("active", false);
        switches->paused = line.value("paused", false);
        switches->muted = line.value("muted", false);
        auto& actions = backend_.state()->shell->actions;
        actions.recording = [switches](core::Context&) -> boost::asio::awaitable<brunq::shell::RecordingSwitches> {
          co_return *switches;
        };
        actions.apply_paused = [switches](core::Context&, bool paused) -> boost::asio::awaitable<void> {
          switches->paused = paused;
          log::info("brunq_desktop_lib::headless", "recording: apply_paused({})", paused);
          co_return;
        };
        if (actions.refresh_shortcuts) actions.refresh_shortcuts(backend_);
        brunq::awareness::RecordingView view;
        view.active = switches->recording;
        view.voice_note = line.value("voice_note", false);
        if (line.contains("meeting_id") && line["meeting_id"].is_string())
          view.meeting_id = line["meeting_id"].get<std::string>();
        backend_.state()->awareness->set_recording_query(
            [view]() -> boost::asio::awaitable<brunq::awareness::RecordingView> { co_return view; });
        return ok(nullptr);
      }
      if (what == "microphone_users") {
        auto scans = microphone_users(line);
        if (!scans) return err("not the fake platform");
        return ok(json{{"scans", *scans}});
      }
      if (what == "open_fails") {
        host_.set_open_fails(line.value("on", true));
        return ok(nullptr);
      }
      if (what == "create_window_fails") {
        host_.set_create_window_fails(line.value("on", true));
        return ok(nullptr);
      }
      if (what == "prompt_card") {
        auto card = card_from(line.at("card"));
        if (!card) return err("unknown card kind");
        brunq::awareness::show_prompt_card(host_, *backend_.state()->awareness, *card);
        return ok(nullptr);
      }
      if (what == "test_body") {
        int delay = line.value("delay_ms", 0);
        json value = line.value("value", json(nullptr));
        bool echo = line.value("echo", false);
        core::CommandDecl decl{.name = line.at("command").get<std::string>()};
        for (const auto& pair : line.value("args", json::array())) {
          auto kind = arg_kind(pair.at(1).get<std::string>());
          if (!kind) return err("unknown argument type " + pair.at(1).dump());
          decl.args.push_back({pair.at(0).get<std::string>(), *kind});
        }
        registry_.add_async(std::move(decl), [delay, value, echo](core::Invocation call) {
          return delayed(delay, echo ? call.args : value);
        });
        return ok(nullptr);
      }
      if (what == "clock") return ok(move_clock(line));
      if (what == "updater") return ok(updater(line));
      if (what == "fake_capture") {
        auto fake = std::dynamic_pointer_cast<brunq::native::fake::FakeAudioCapture>(
            backend_.state()->platform.audio_capture);
        if (!fake) return err("not the fake platform");
        for (const char* source : {"microphone", "system"}) {
          if (!line.contains(source)) continue;
          const bool system = std::string_view(source) == "system";
          auto stream = fake_stream(line[source], system ? 2 : 1);
          if (!stream) return err(stream.error());
          if (system) fake->set_system_audio(std::move(*stream));
          else fake->set_microphone(std::move(*stream));
        }
        return ok(nullptr);
      }
      if (what == "recorder") {
        const std::string action = line.value("action", "");
        if (action == "start") {
          brunq::recorder::StartRequest request;
          if (line.contains("title") && line["title"].is_string()) request.title = line["title"].get<std::string>();
          request.voice_note = line.value("voice_note", false);
          request.notes_after_meeting = line.value("notes", true);
          ++outstanding;
          backend_.runtime().spawn(recorder_start(id, std::move(request)), "headless recorder start");
          return;
        }
        if (action == "stop") {
          ++outstanding;
          backend_.runtime().spawn(recorder_stop(id), "headless recorder stop");
          return;
        }
        return err("unknown recorder action");
      }
      if (what == "quit") {
        ok(nullptr);
        quit_ = true;
        return;
      }
    } catch (const std::exception& e) {
      return err(e.what());
    }
    err("unknown control");
  }

  // Scripts the fake platform's microphone users: their pids, executables and one window per title. Without
  // "users" it changes nothing. Answers how many listings the platform has made; none when it is not the fake.
  std::optional<int> microphone_users(const json& line) {
    namespace native = brunq::native;
    auto& platform = backend_.state()->platform;
    auto sessions = std::dynamic_pointer_cast<native::fake::FakeMicrophoneSessions>(platform.microphone_sessions);
    auto windows = std::dynamic_pointer_cast<native::fake::FakeDesktopWindows>(platform.desktop_windows);
    if (!sessions || !windows) return std::nullopt;
    if (!line.contains("users")) return sessions->scans();
    std::vector<std::uint32_t> pids;
    std::vector<native::TopLevelWindow> shown;
    for (const auto& user : line.value("users", json::array())) {
      const json& p = user.at("pid");
      const auto pid = p.is_string() && p.get<std::string>() == "self" ? static_cast<std::uint32_t>(::getpid())
                                                                        : p.get<std::uint32_t>();
      pids.push_back(pid);
      if (user.contains("executable")) windows->set_executable(pid, user["executable"].get<std::string>());
      for (const auto& title : user.value("titles", std::vector<std::string>{}))
        shown.push_back({shown.size() + 1, pid, title});
    }
    windows->set_windows(std::move(shown));
    std::optional<native::NativeError> failure;
    if (line.contains("fails") && line["fails"].is_string()) {
      const std::string text = line["fails"].get<std::string>();
      failure = text == "unsupported" ? native::NativeError::unsupported("no list of the microphone's users")
                                      : native::NativeError::audio(text);
    }
    sessions->fail_with(std::move(failure));
    sessions->set(std::move(pids));
    return sessions->scans();
  }

  json updater(const json& line) {
    auto failure = [&](const char* key) -> std::optional<std::string> {
      return line[key].is_string() ? std::optional(line[key].get<std::string>()) : std::nullopt;
    };
    if (line.contains("install_fails")) installer_.fail_with(failure("install_fails"));
    if (line.contains("restart_fails")) restarter_.fail_with(failure("restart_fails"));
    json installed = json::array();
    for (const auto& package : installer_.installed())
      installed.push_back(brunq::base::base64_encode(std::span<const std::uint8_t>(package)));
    return json{{"installed", installed}, {"restarts", restarter_.restarts()}};
  }

  // A fake capture stream from {"wav": path} (16-bit PCM, canonical header), {"tone": Hz} or null (the start
  // fails), played at real-time pace in 20 ms chunks, over and over.
  static std::expected<brunq::native::fake::FakeStream, std::string> fake_stream(const json& source,
                                                                                 std::uint16_t channels) {
    namespace native = brunq::native;
    native::fake::FakeStream stream;
    if (source.is_null()) {
      stream.start = native::fake::FakeStart::Fail;
      stream.start_error = native::NativeError::audio("no such source in this run");
      return stream;
    }
    stream.interval = std::chrono::milliseconds(20);
    stream.after_chunks = native::fake::FakeEnd::Repeat;
    if (source.contains("tone")) {
      stream.channels = channels;
      stream.chunks = native::fake::FakeStream::tone(48000, channels, source["tone"].get<double>(), 960, 50);
      return stream;
    }
    if (!source.contains("wav")) return std::unexpected(std::string("expected \"wav\" or \"tone\""));
    const std::filesystem::path path = source["wav"].get<std::string>();
    std::ifstream in(path, std::ios::binary);
    unsigned char header[28] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::unexpected("cannot read " + path.string());
    const std::uint16_t file_channels = static_cast<std::uint16_t>(header[22] | header[23] << 8);
    const std::uint32_t rate = header[24] | header[25] << 8 | header[26] << 16 | static_cast<std::uint32_t>(header[27]) << 24;
    auto samples = native::read_recording_samples(path);
    if (!samples) return std::unexpected(native::fmt_native_error(samples.error()));
    if (file_channels == 0 || rate == 0) return std::unexpected("not a PCM WAV file: " + path.string());
    stream.sample_rate = rate;
    stream.channels = file_channels;
    const std::size_t per_chunk = static_cast<std::size_t>(rate / 50) * file_channels;
    for (std::size_t at = 0; at < samples->size(); at += per_chunk) {
      std::vector<float> chunk;
      for (std::size_t i = at; i < std::min(samples->size(), at + per_chunk); ++i) chunk.push_back((*samples)[i] / 32768.0f);
      stream.chunks.push_back(std::move(chunk));
    }
    if (stream.chunks.empty()) return std::unexpected("no audio in " + path.string());
    return stream;
  }

  boost::asio::awaitable<void> recorder_start(json id, brunq::recorder::StartRequest request) {
    auto& state = *backend_.state();
    brunq::recorder::StartDeps deps = brunq::commands::recorder_start_deps(backend_, backend_.events());
    std::shared_ptr<brunq::store::Store> library = deps.store;
    auto started = co_await brunq::recorder::start_recording(*state.recorder, std::move(deps), std::move(request));
    if (started) {
      brunq::commands::begin_unfinished(backend_, *started, library);
      json mode = nullptr;
      if (started->system_audio_mode) mode = brunq::native::system_audio_mode_name(*started->system_audio_mode);
      out(json{{"id", id},
               {"ok",
                {{"meeting_id", started->meeting_id},
                 {"system_audio_error", started->system_audio_error ? json(*started->system_audio_error) : json()},
                 {"system_audio_mode", mode},
                 {"holds_library", started->holds_library}}}});
    } else {
      out(json{{"id", id}, {"err", brunq::api::to_json(brunq::recorder::to_api_error(started.error()))}});
    }
    --outstanding;
  }

  boost::asio::awaitable<void> recorder_stop(json id) {
    auto& state = *backend_.state();
    auto ended = co_await brunq::recorder::end_recording(*state.recorder, backend_.runtime());
    if (!ended) {
      out(json{{"id", id}, {"err", brunq::api::to_json(ended.error())}});
      --outstanding;
      co_return;
    }
    const std::string ended_at = brunq::base::now_rfc3339();
    if (ended->store) ended->store->end_meeting(ended->meeting_id, ended_at);
    const auto& transcript = ended->transcript;
    auto finished = co_await brunq::recorder::finish_meeting(*state.api_client, ended->meeting_id, transcript.segments,
                                                             ended_at, transcript.line_speakers, transcript.room_names,
                                                             ended->notes_allowed);
    if (finished) {
      if (ended->store) ended->store->mark_meeting_completed(ended->meeting_id);
      brunq::recorder::clear_recording_marker(brunq::recorder::recording_marker_path());
      out(json{{"id", id},
               {"ok",
                {{"notes_started", *finished},
                 {"segments", transcript.segments.size()},
                 {"from_session", ended->from_session}}}});
    } else {
      out(json{{"id", id}, {"err", brunq::api::to_json(finished.error())}});
    }
    --outstanding;
  }

  json move_clock(const json& line) {
    std::size_t woken = 0;
    if (line.contains("set")) {
      auto t = brunq::base::parse_rfc3339(line["set"].get<std::string>());
      if (!t) throw std::invalid_argument("\"set\" is not an RFC 3339 time");
      woken += clock_.set(*t);
    }
    if (line.contains("advance")) {
      std::chrono::duration<double> seconds(line["advance"].get<double>());
      woken += clock_.advance(std::chrono::duration_cast<brunq::base::TaskClock::Duration>(seconds));
    }
    json sleepers = json::array();
    for (const auto& s : clock_.sleepers())
      sleepers.push_back({{"clock", s.monotonic ? "monotonic" : "wall"},
                          {"remaining", std::chrono::duration<double>(s.remaining).count()}});
    return json{{"now", brunq::base::format_rfc3339(clock_.now())}, {"woken", woken}, {"sleepers", sleepers}};
  }

 public:
  bool quit_ = false;

 private:
  host::FakeHost& host_;
  app::Backend& backend_;
  core::CommandRegistry& registry_;
  brunq::base::ManualClock& clock_;
  host::FakeInstaller& installer_;
  host::FakeRestarter& restarter_;
};

}  // namespace

int main(int argc, char** argv) {
  log::init(log::options_from_env());
  log::add_observer([](const log::Record& r) {
    out(json{{"log", {{"level", log::level_name(r.level)}, {"target", r.target}, {"message", r.message}}}});
  });

  std::vector<std::string> args(argv, argv + argc);

  // One instance per user; a test may name the user id the other end must have.
  std::optional<uid_t> peer_uid;
  if (const char* v = std::getenv("BRUNQ_TEST_PEER_UID")) peer_uid = static_cast<uid_t>(std::strtoul(v, nullptr, 10));
  auto claim = host::SingleInstance::claim(host::SingleInstance::socket_path(core::app_config().app_id), args,
                                           peer_uid);
  if (claim.handed_over) return 0;
  if (claim.error) {
    log::error("brunq_desktop_lib::single_instance", "single instance: {}", *claim.error);
    return 1;
  }

  host::FakeHost fake;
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

  auto clock = std::make_shared<brunq::base::ManualClock>();
  auto installer = std::make_shared<host::FakeInstaller>();
  auto restarter = std::make_shared<host::FakeRestarter>();
  app::Backend backend(fake, app::BackendOptions{
                                 .args = args, .clock = clock, .installer = installer, .restarter = restarter});
  core::CommandRegistry& registry = backend.registry();
  host::Handlers handlers = backend.handlers();
  auto second_launch = handlers.second_launch;
  fake.install(std::move(handlers), backend.invoke_handler());
  if (claim.instance)
    claim.instance->start([&fake, second_launch](std::vector<std::string> a) {
      fake.post([second_launch, a = std::move(a)] { second_launch(a, ""); });
    });

  Driver driver(fake, backend, registry, *clock, *installer, *restarter);
  std::atomic<bool> eof{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      fake.post([&driver, line] { driver.handle_line(line); });
    }
    fake.post([&eof] { eof.store(true); });
  });

  for (;;) {
    fake.run_one(std::chrono::milliseconds(20));
    if (fake.exit_requested()) break;
    if ((eof.load() || driver.quit_) && driver.outstanding.load() == 0) {
      fake.run_until_idle();
      if (driver.outstanding.load() == 0) break;
    }
  }
  int code = fake.exit_requested() ? fake.exit_code() : 0;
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
