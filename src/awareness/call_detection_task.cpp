/*
 * Runs call detection as a coroutine loop and answers the one-off detect_calls command. Each
 * calls_pass asks what records and who is signed in, scans the microphone's users on the blocking
 * pool, lets decide_pass work under the calls lock, and then logs, reports and applies the outcome
 * with the lock released. Its PassEnd tells run_call_detection how long to wait or to stop.
 * calls_deps binds the passes to the running program, so the loop itself touches only CallsDeps
 * and the awareness state. detect_calls shares the platform scan but neither reads nor changes the
 * calls state.
 */
#include "awareness/call_detection_task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include <future>
#include <thread>

#include "analytics/analytics.h"
#include "api/api_client.h"
#include "awareness/call_detection.h"
#include "awareness/log_targets.h"
#include "awareness/prompt_window.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/wake_signal.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"
#include "store/preferences_cache.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::awareness {

namespace log = base::log;

namespace {

// The executables of every microphone user but this process, in list order.
std::vector<std::string> executables_of(const std::vector<native::MicrophoneUser>& users, std::uint32_t own_pid) {
  std::vector<std::string> out;
  for (const auto& user : users)
    if (user.pid != own_pid) out.push_back(user.executable);
  return out;
}

// Tells the service the call app of the running meeting, once per meeting id.
boost::asio::awaitable<PassEnd> report_call_app(AwarenessState& state, const CallsDeps& deps, std::string call_app,
                                                PassEnd end) {
  RecordingView view;
  if (deps.recording) view = co_await deps.recording();
  if (!view.meeting_id) co_return end;
  const std::string id = *view.meeting_id;
  {
    // This block ends the lock before the patch is awaited, so a slow request doesn't keep the
    // calls state locked.
    auto calls = state.calls.lock();
    if (!calls) {
      log::error(log_targets::calls, "{}", kCallsLockText);
      co_return PassEnd::stop;
    }
    if ((*calls)->reported_meeting_id == id) co_return end;
  }
  std::string path = "/meetings/" + base::percent_encode_segment(id);
  nlohmann::json body{{"call_app", call_app}};
  auto answer = co_await deps.patch(std::move(path), std::move(body));
  // reported_meeting_id stays as it was, so the next recording pass tries again.
  if (!answer) {
    log::warn(log_targets::calls, "calls: couldn't tell core the call app: {}", api::display_text(answer.error()));
    co_return end;
  }
  log::info(log_targets::calls, "calls: meeting {} is a {} call", id, call_app);
  // Locked a second time to note the id only after the service has accepted the call app.
  auto calls = state.calls.lock();
  if (!calls) {
    log::error(log_targets::calls, "{}", kCallsLockText);
    co_return PassEnd::stop;
  }
  (*calls)->reported_meeting_id = id;
  co_return end;
}

// How long a quiet pass may be followed by none: until the first seen meeting page is to be forgotten (a pass
// then forgets it, as one every 2 s would have), at most kCallsQuietLimit.
std::chrono::steady_clock::duration quiet_wait(const std::map<std::string, double>& seen_calls, double now) {
  double seconds = std::chrono::duration<double>(kCallsQuietLimit).count();
  // A page last seen at 1000 is forgotten at 1600, so at 1570 the wait is 30 s, and at 1100 it is
  // the 60 s limit. Native keys need no timer, since pruning drops them by executable and not by
  // age.
  for (const auto& [key, last_seen] : seen_calls)
    if (key.starts_with(kPageKeyPrefix)) seconds = std::min(seconds, last_seen + kSeenPageSeconds - now);
  // Rounded up so that the wait doesn't end a fraction before the page is due, which would make
  // that pass keep it. A due time already past gives a wait of zero.
  return std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Whether the platform tells `changed` of the microphone's new users, starting its watch when none runs.
boost::asio::awaitable<bool> watching(const CallsDeps& deps, std::shared_ptr<base::WakeSignal> changed) {
  if (!deps.watch) co_return false;
  // Both closures hold the signal by shared_ptr, so the platform can still raise it after this
  // coroutine has returned.
  auto start = [watch = deps.watch, changed] { return watch([changed] { changed->raise(); }); };
  try {
    co_return co_await base::run_blocking(deps.blocking, start);
  } catch (const std::exception& e) {
    // A watch that can't start costs only the long wait: the caller falls back to passes every 2
    // s.
    log::warn(log_targets::calls, "calls: couldn't watch the microphone: {}", e.what());
    co_return false;
  }
}

// The probe over the platform's facilities; a platform without them has no call detection.
std::function<ProbeResult()> platform_scan(const native::Platform& platform) {
  // The two members are copied into the closure, so the scan can run later on another thread
  // without referring to `platform`.
  return [sessions = platform.microphone_sessions, windows = platform.desktop_windows]() -> ProbeResult {
    if (!sessions || !windows)
      return std::unexpected(native::NativeError::unsupported("no list of the microphone's users"));
    return native::scan_microphone_users(*sessions, *windows);
  };
}

}  // namespace

boost::asio::awaitable<PassEnd> calls_pass(AwarenessState& state, CallsTaskState& task, const CallsDeps& deps,
                                           std::uint32_t own_pid) {
  // Cleared first, so a pass that returns early can't leave an old quiet wait in force.
  task.quiet = false;
  // What records and who is signed in, before the probe.
  RecordingView view;
  if (deps.recording) view = co_await deps.recording();
  const bool recording = view.active;
  const bool meeting_recording = recording && !view.voice_note;
  // Without a signed_in dependency this stays false, which blocks offers.
  bool signed_in = false;
  if (deps.signed_in) signed_in = co_await deps.signed_in();

  // The probe runs on the blocking pool, away from the runtime's workers.
  ProbeResult users;
  try {
    auto scan = deps.scan;
    users = co_await base::run_blocking(deps.blocking, scan);
  } catch (const std::exception& e) {
    // An exception from the probe ends the task, while a returned error other than unsupported is
    // retried after 5 s.
    log::warn(log_targets::calls, "calls: probe failed: {}", e.what());
    co_return PassEnd::stop;
  }
  if (!users) {
    if (const auto* unsupported = users.error().get_if<native::NativeError::Unsupported>()) {
      log::info(log_targets::calls, "calls: {} \xE2\x80\x94 no call prompts", unsupported->what);
      co_return PassEnd::stop;
    }
    // Only the first failure of a run is logged; a probe that works clears the flag, so a later
    // failure is logged again.
    if (!task.probe_failing)
      log::warn(log_targets::calls, "calls: couldn't list the microphone's users: {}",
                native::fmt_native_error(users.error()));
    task.probe_failing = true;
    co_return PassEnd::probe_error;
  }
  task.probe_failing = false;

  const store::AccountPreferences preferences = deps.preferences ? deps.preferences() : store::AccountPreferences{};
  PassInput input;
  input.calls = native::classify_microphone_users(*users, own_pid);
  input.ignored_call_apps = preferences.ignored_call_apps;
  input.executables = executables_of(*users, own_pid);
  input.recording = recording;
  input.meeting_recording = meeting_recording;
  input.signed_in = signed_in;
  input.stop_when_call_ends = preferences.stop_when_call_ends;

  // The decisions under the calls lock, nothing awaited while it is held.
  PassOutcome outcome;
  std::optional<std::string> recorded_call_app;
  {
    auto calls = state.calls.lock();
    if (!calls) {
      log::error(log_targets::calls, "{}", kCallsLockText);
      co_return PassEnd::stop;
    }
    // Read once the probe is over, so its delay doesn't eat into the 45 s of a new offer.
    input.now = wall_seconds(state.clock.wall());
    outcome = decide_pass(**calls, input);
    // Copied out because it is needed for the report below, after the lock is gone.
    recorded_call_app = (*calls)->recorded_call_app;
    // Checked after decide_pass, so a card it has just put up counts. The pruning has run by then
    // too: with no executables left, seen_calls holds only page keys, the ones quiet_wait looks
    // at.
    task.quiet = !recording && input.executables.empty() && std::holds_alternative<CardIdle>((*calls)->card_state);
    if (task.quiet) task.quiet_for = quiet_wait((*calls)->seen_calls, input.now);
  }
  for (const auto& line : outcome.log_lines) log::info(log_targets::calls, "{}", line);

  // The offer's analytics entry, then the card update, both outside the lock.
  const auto* show = std::get_if<ShowCard>(&outcome.update);
  // decide_card answers ShowCard once per offer and KeepCard while it stands, so each offer is
  // counted once. The countdown's card is no offer and isn't counted.
  if (show && std::holds_alternative<OfferCard>(show->card)) {
    std::optional<std::string> offered;
    {
      auto calls = state.calls.lock();
      if (!calls) {
        log::error(log_targets::calls, "{}", kCallsLockText);
        co_return PassEnd::stop;
      }
      offered = (*calls)->offered_call_app;
    }
    if (offered && deps.prompt_shown) deps.prompt_shown(nlohmann::json{{"call_app", *offered}});
  }
  // Called for every outcome, KeepCard included.
  if (deps.apply) deps.apply(outcome.update);

  const PassEnd end = recording ? PassEnd::recording : PassEnd::idle;
  // Comes after the card update, so a slow request can't delay the card. The name is there once a
  // candidate has been found during this meeting recording.
  if (meeting_recording && recorded_call_app && deps.patch)
    co_return co_await report_call_app(state, deps, std::move(*recorded_call_app), end);
  co_return end;
}

// deps is taken by value so that it lives in this coroutine's frame while passes use it by
// reference across their suspensions. state is only referred to and has to outlive the loop.
boost::asio::awaitable<void> run_call_detection(AwarenessState& state, CallsDeps deps, std::uint32_t own_pid) {
  CallsTaskState task;
  auto changed = std::make_shared<base::WakeSignal>();
  for (;;) {
    const PassEnd end = co_await calls_pass(state, task, deps, own_pid);
    switch (end) {
      case PassEnd::stop:
        co_return;
      case PassEnd::idle:
        // The order of the test matters: the watch is asked for only after a quiet pass. If it
        // isn't running, nothing would signal a new call, so the 2 s period applies.
        if (task.quiet && co_await watching(deps, changed)) {
          // A change of the microphone's users (one signalled earlier ends the wait at once) or the quiet wait.
          auto limit = state.clock.sleep(task.quiet_for);
          co_await base::raised_or(*changed, std::move(limit));
        } else {
          co_await state.clock.sleep(kCallsIdlePeriod);
        }
        break;
      case PassEnd::recording:
        co_await state.clock.sleep(kCallsRecordingPeriod);
        break;
      case PassEnd::probe_error:
        co_await state.clock.sleep(kCallsProbeErrorWait);
        break;
    }
  }
}

CallsDeps calls_deps(host::Host& host, std::shared_ptr<core::AppState> app, boost::asio::any_io_executor blocking) {
  CallsDeps deps;
  deps.scan = platform_scan(app->platform);
  deps.blocking = std::move(blocking);
  // Without microphone sessions, watch stays unset and watching() answers false.
  if (auto sessions = app->platform.microphone_sessions)
    deps.watch = [sessions](std::function<void()> changed) { return sessions->watch(std::move(changed)); };
  std::shared_ptr<AwarenessState> awareness = app->awareness;
  // A coroutine lambda reads its captures from the closure object, so deps has to stay alive while
  // an awaitable from it runs; run_call_detection sees to that by holding it in its frame. The
  // query is fetched on each call, not once at setup.
  deps.recording = [awareness]() -> boost::asio::awaitable<RecordingView> {
    auto query = awareness->recording_query();
    if (!query) co_return RecordingView{};
    co_return co_await query();
  };
  auto client = app->api_client;
  deps.signed_in = [client]() -> boost::asio::awaitable<bool> { co_return co_await client->is_signed_in(); };
  // A raw pointer, so the two closures that capture it don't keep the app alive. The caller has
  // to, as call_detection_task does with its own shared_ptr.
  core::AppState* state = app.get();
  // Looked up on each call, so a change of the active user takes effect on the next pass.
  deps.preferences = [state] { return store::account_preferences(core::active_user_id(*state)); };
  deps.prompt_shown = [state](const nlohmann::json& properties) {
    analytics::capture_event(state->analytics, kMeetingPromptShown, properties);
  };
  deps.apply = [&host, awareness](const CardUpdate& update) { apply_card_update(host, *awareness, update); };
  deps.patch = [client](std::string path, nlohmann::json body) -> boost::asio::awaitable<api::ApiResult> {
    co_return co_await client->patch_json(std::move(path), std::move(body));
  };
  return deps;
}

boost::asio::awaitable<void> call_detection_task(host::Host& host, std::shared_ptr<core::AppState> app,
                                                 boost::asio::any_io_executor blocking) {
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  // app is copied and not moved, since this frame must keep it alive for the loop and the next
  // line still reads it.
  CallsDeps deps = calls_deps(host, app, std::move(blocking));
  co_await run_call_detection(*app->awareness, std::move(deps), own_pid);
}

nlohmann::ordered_json detected_calls_json(const std::vector<native::DetectedCall>& calls) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& call : calls) {
    nlohmann::ordered_json entry;
    entry["app"] = native::meeting_app_name(call.app);
    entry["pid"] = call.pid;
    entry["executable"] = call.executable;
    entry["in_browser"] = call.in_browser;
    // A call without a title still gets the key, with null as its value.
    entry["window_title"] = call.window_title ? nlohmann::ordered_json(*call.window_title) : nullptr;
    list.push_back(std::move(entry));
  }
  return list;
}

std::expected<nlohmann::ordered_json, std::string> detect_calls(std::function<ProbeResult()> scan,
                                                                boost::asio::any_io_executor pool,
                                                                std::uint32_t own_pid, std::chrono::milliseconds bound) {
  // The promise lives with the job, so a scan that outlives the wait still has somewhere to put its answer.
  auto promise = std::make_shared<std::promise<ProbeResult>>();
  auto answer = promise->get_future();
  auto job = [promise, scan = std::move(scan)] {
    try {
      promise->set_value(scan());
    } catch (...) {
      // Handed over through the promise, so the exception is thrown again at answer.get() on the
      // waiting thread and doesn't escape on the scan's own.
      promise->set_exception(std::current_exception());
    }
  };
  // An empty executor means a thread of its own, detached because joining it would make the caller
  // wait past the bound.
  if (pool)
    boost::asio::post(pool, std::move(job));
  else
    std::thread(std::move(job)).detach();
  // The bound runs from the posting of the job, so time spent queued behind other work in the pool
  // counts as well.
  if (answer.wait_for(bound) != std::future_status::ready)
    return std::unexpected(native::fmt_native_error(native::NativeError::audio(
        fmt::format("the sound server did not answer within {} ms", bound.count()))));
  ProbeResult users;
  try {
    users = answer.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!users) return std::unexpected(native::fmt_native_error(users.error()));
  return detected_calls_json(native::classify_microphone_users(*users, own_pid));
}

void register_calls_commands(core::CommandRegistry& registry) {
  // The handler blocks its thread until the scan answers, for up to the default bound of 2 s.
  registry.add_sync({.name = "detect_calls", .state = true}, [](core::CommandCall& call) -> core::CommandResult {
    std::function<ProbeResult()> scan = platform_scan(call.state->platform);
    boost::asio::any_io_executor pool = call.context->runtime().blocking_pool().get_executor();
    auto answer = detect_calls(std::move(scan), pool, static_cast<std::uint32_t>(::getpid()));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::move(*answer);
  });
}

}  // namespace brunq::awareness

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END
