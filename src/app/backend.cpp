/*
 * Wires the subsystems together around one shared state and one async runtime. The constructor
 * builds the runtime, then the state with its recorder, content, awareness and shell parts, then
 * the command registry and dispatcher; the tasks it provides run only once they are spawned by
 * name. Host events enter through handlers() and application commands through invoke_handler().
 * Both capture a plain `this`, so the Backend must outlive the host's use of them. Shutdown stops
 * the level meter first, then the runtime, and writes the finished records last.
 */
#include "app/backend.h"

#include "api/api_client.h"
#include "awareness/awareness_state.h"
#include "awareness/calendar.h"
#include "awareness/call_detection_task.h"
#include "app/deep_links.h"
#include "app/error_reporting.h"
#include "app/native_platform.h"
#include "app/navigation.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "app/registrations.h"
#include "base/log.h"
#include "base/runtime.h"
#include "commands/microphone_commands.h"
#include "commands/recording_switches.h"
#include "commands/stop_meeting.h"
#include "commands/update_commands.h"
#include "content/content_state.h"
#include "content/take_recovery.h"
#include "content/uploads_task.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/config.h"
#include "core/dispatcher.h"
#include "host/log_targets.h"
#include "recorder/accessors.h"
#include "recorder/finished_record.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"
#include "recorder/unfinished.h"
#include "shell/panel_window.h"
#include "shell/shell_state.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "store/preferences_cache.h"

namespace brunq::app {

namespace {

// "recording.json" when the application data folder resolves to an absolute path; empty otherwise.
std::filesystem::path marker_path() {
  auto path = recorder::recording_marker_path();
  // A relative path would depend on the directory the process was started from, so the empty path
  // stands for no usable marker.
  return path.is_absolute() ? path : std::filesystem::path();
}

}  // namespace

// The order of the statements matters, since later parts are built from earlier ones: the recorder
// takes the runtime's clock, and the dispatcher takes the registry, the state and the runtime. The
// base class is initialised before options_, so it reads options.args before `options` is moved
// from.
Backend::Backend(host::Host& host, BackendOptions options)
    : core::Context(host, options.args), options_(std::move(options)) {
  // One clock for every timed task, awareness's included, so that a test clock moves them all.
  std::shared_ptr<base::TaskClock> clock = options_.clock ? options_.clock : std::make_shared<base::RealClock>();
  runtime_ = std::make_unique<base::Runtime>(options_.workers, options_.blocking_threads, "brunq-rt", clock);
  core::AppConfig config = core::app_config();
  // Taken while `config` is still whole; it is moved into the state below.
  auto key = core::analytics_key_for(config.environment);
  // The main service client: its session lives in the credential entry (app id, "session").
  auto api_client = api::new_api_client(config.api_base_url, config.app_id, "session");
  state_ = std::make_shared<core::AppState>(std::move(config), std::move(api_client), std::move(key));
  state_->recorder = std::make_shared<recorder::Recorder>(runtime_->clock());
  state_->content = std::make_shared<content::ContentState>();
  state_->awareness = std::make_shared<awareness::AwarenessState>(awareness::Clock::on(clock));
  state_->shell = std::make_shared<shell::ShellState>();
  state_->shell->installer = options_.installer;
  // An installer from the options wins. Without one the fallback replaces the file that
  // install_target names, and when that names none the installer stays null.
  if (!state_->shell->installer)
    if (auto target = host::install_target()) state_->shell->installer = std::make_shared<host::FileInstaller>(*target);
  state_->shell->restarter = options_.restarter;
  // The shell reaches the commands through these slots. Each works on the context passed at the
  // call and captures nothing, so the slots do not tie the state to this Backend.
  state_->shell->actions.apply_paused = [](core::Context& c, bool on) { return commands::apply_paused(c, on); };
  state_->shell->actions.apply_muted = [](core::Context& c, bool on) { return commands::apply_muted(c, on); };
  state_->shell->actions.stop_meeting = [](core::Context& c) -> boost::asio::awaitable<void> {
    (void)co_await commands::stop_meeting_flow(c);
  };
  // The tray's and the quit's view of the recorder: whether a session runs, and its switches.
  state_->shell->actions.recording = [](core::Context& c) -> boost::asio::awaitable<shell::RecordingSwitches> {
    // With no recorder this goes back as it is, with its default values.
    shell::RecordingSwitches switches;
    std::shared_ptr<recorder::Recorder> r = c.state()->recorder;
    if (!r) co_return switches;
    // The switches count only while a session runs: if the paused flag is still set but nothing is
    // recording, `paused` is reported as false. The local `r` keeps the recorder alive across the
    // wait.
    switches.recording = co_await recorder::recording_active(*r);
    switches.paused = switches.recording && r->paused->load();
    switches.muted = switches.recording && r->muted->load();
    co_return switches;
  };
  state_->platform = make_native_platform();
  log_desktop_session(state_->platform);
  state_->error_reporting_user = set_error_reporting_user;
  events_ = host::EventSink::for_host(host_);
  registry_ = std::make_unique<core::CommandRegistry>();
  register_all_commands(*registry_);
  // This call comes before the provide calls below, because a later provide replaces an earlier
  // one of the same name: the tasks given here in the constructor win.
  provide_background_tasks(tasks_);
  dispatcher_ = std::make_unique<core::Dispatcher>(*registry_, state_, &host_, *runtime_, this);
  // Held weakly, so that the query stored in the awareness part does not keep the recorder alive
  // by itself.
  std::weak_ptr<recorder::Recorder> recorder = state_->recorder;
  state_->awareness->set_recording_query([recorder]() -> boost::asio::awaitable<awareness::RecordingView> {
    awareness::RecordingView view;
    // Locked once and held across the three awaits, so the recorder cannot be destroyed between
    // them. If it is already gone, the default view is the answer.
    auto r = recorder.lock();
    if (!r) co_return view;
    view.active = co_await recorder::recording_active(*r);
    view.voice_note = co_await recorder::recording_is_voice_note(*r);
    view.meeting_id = co_await recorder::current_meeting_id(*r);
    co_return view;
  });
  tasks_.provide(kCallsTask, [](Backend& b) {
    return awareness::call_detection_task(b.host(), b.state(), b.runtime().blocking_pool().get_executor());
  });
  tasks_.provide(kUpdatesTask, [](Backend& b) { return commands::updates_task(b); });
  tasks_.provide(kCalendarTask, [](Backend& b) { return awareness::calendar_task(b.host(), b.state()); });
  // The dependencies are gathered when the task is spawned, not when it is provided. At
  // construction the store slot is still empty, so local_store() would give null here and recovery
  // would run without the library.
  tasks_.provide(kUnfinishedTask, [](Backend& b) {
    std::shared_ptr<core::AppState> state = b.state();
    // The recorder goes in as a plain pointer. The `state` captured by the callbacks moves along
    // with the deps and keeps the recorder's owner alive as long as they are.
    recorder::RecoveryDeps deps{.recorder = state->recorder.get(),
                                .client = state->api_client,
                                .library = state->local_store(),
                                .marker = marker_path(),
                                .notes_after_meeting =
                                    [state] {
                                      // Looked up at each call, so the preference is that of the
                                      // account active at that moment, not of the one active when
                                      // the task began.
                                      auto user = core::active_user_id(*state);
                                      return store::account_preferences(user).notes_after_meeting;
                                    },
                                .unreadable = &recorder::unreadable_transcripts()};
    // The main window tells the user once; one already open hears of it now.
    deps.recovered = [state, events = b.events()](std::size_t count) {
      // Counted before the event is emitted, so that the payload already includes this recovery.
      state->start_notices.recovered(count);
      if (events) events->emit_to("main", core::kStartNoticesEvent, state->start_notices.to_json());
    };
    return recorder::recover_unfinished_meetings(std::move(deps));
  });
  tasks_.provide(kTakesTask, [](Backend& b) { return content::recover_takes(b); });
  tasks_.provide(kUploadsTask, [](Backend& b) { return content::uploads_task(b); });
}

// After an explicit shutdown() this runs the same steps a second time, so each step added there
// must bear being repeated.
Backend::~Backend() { shutdown(); }

bool Backend::tray_reachable() {
  if (host_.tray_host_present()) return true;
  // exchange returns the old value, so only the first caller to get here logs, even when two
  // threads arrive together. The host is asked afresh on each call, so a tray host that appears
  // later turns the answer to true.
  if (!no_tray_noted_.exchange(true))
    base::log::info(host::log_targets::desktop_lib,
                    "no tray host on this desktop: the tray icon is not shown, so closing the main window "
                    "quits and a start in the background shows it");
  return false;
}

void Backend::shutdown() {
  // The level meter's captures stop here, so its thread ends while the host it emits to still exists.
  if (state_) (void)commands::stop_level_meter(*state_);
  // Stopped before the flush below, so that a record kept in memory by a task in its last moments
  // is still among those written.
  if (runtime_) runtime_->shutdown();
  // A finish whose record a full disk kept in memory is written on the way out, should there be room now: the
  // next launch then completes the meeting from it instead of finishing it again.
  (void)recorder::finished_records().flush();
}

host::Handlers Backend::handlers() {
  host::Handlers h;
  h.setup = [this] { run_setup(*this); };
  h.window_event = [this](host::Window& w, const host::WindowEvent& e) { on_window_event(*this, w, e); };
  h.navigation = [this](host::Window& w, std::string_view url) { return on_navigation(host_, w.label(), url); };
  h.second_launch = [this](std::vector<std::string> args, std::string) { on_second_launch(*this, args); };
  h.deep_link = [this](std::vector<std::string> urls) {
    // Links that arrive before setup has installed the handler are dropped here, not queued. The
    // link this run was started with takes another way, through open_launch_link.
    if (deep_link_handler_installed()) handle_deep_links(*this, urls);
  };
  h.tray_event = [this](const host::TrayEvent& e) { shell::on_tray_icon_event(*this, e); };
  h.menu_event = [this](std::string_view id) { shell::on_tray_menu_event(*this, id); };
  h.shortcut = [this](std::string_view accelerator, host::ShortcutState state) {
    shell::on_shortcut_event(*this, accelerator, state);
  };
  return h;
}

host::InvokeHandler Backend::invoke_handler() {
  return [this](host::Invocation call, host::ReplyFn reply) {
    return dispatcher_->dispatch(std::move(call), std::move(reply));
  };
}

}  // namespace brunq::app
