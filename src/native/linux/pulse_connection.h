// The pieces the PulseAudio back ends share: a main loop with one context driven in bounded steps, the record
// stream's release and start, and the server's sources as the device listing and the microphone read them.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brunq::native::pulse {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kConfigRefusedText =
    "The requested stream configuration is not supported by the device.";

// The longest single wait of a loop pass: a capture thread reads its stop flag at least this often.
inline constexpr std::chrono::milliseconds kPollStep{50};

// Outcome of a bounded wait: 0 done, a PulseAudio error code, or kStopped when the stop flag was set.
inline constexpr int kStopped = -1;

// One attempt of a capture to record its lost device again, connection included, gives up after this long.
inline constexpr std::chrono::milliseconds kReopenAttempt{1000};

// "A backend-specific error has occurred: " and libpulse's text of the code.
std::string backend_specific(int pa_error);

// A main loop and one context on it, driven by the owning thread in bounded steps.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {}
  ~Connection() {
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return ctx_; }

  // Whether the context is connected (or still connecting) and has not failed.
  bool alive() const { return ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }

  // Tells `callback` of the server's changes of the kinds in `mask`.
  void subscribe(pa_subscription_mask_t mask, pa_context_subscribe_cb_t callback, void* userdata) {
    pa_context_set_subscribe_callback(ctx_, callback, userdata);
    if (pa_operation* op = pa_context_subscribe(ctx_, mask, nullptr, nullptr)) pa_operation_unref(op);
  }

  // The context's last error, never 0 once something failed.
  int error() const {
    int e = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
    return e != 0 ? e : PA_ERR_UNKNOWN;
  }

  // One pass of the loop, waiting at most `wait` for an event. False when the loop can't run.
  bool iterate(Clock::duration wait) {
    const int us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    if (pa_mainloop_prepare(loop_, us) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // One pass of the loop that waits for an event as long as it takes (or until wakeup()).
  bool iterate_until_event() {
    if (pa_mainloop_prepare(loop_, -1) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // Ends a wait of the loop from another thread.
  void wakeup() { pa_mainloop_wakeup(loop_); }

  // Runs the loop until done() holds (0), the context fails (its error), the deadline passes (PA_ERR_TIMEOUT)
  // or the stop flag is set (kStopped).
  template <typename Done>
  int run_until(Done done, Clock::time_point deadline, const std::atomic<bool>* stop) {
    while (!done()) {
      if (ctx_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return error();
      if (stop && stop->load()) return kStopped;
      const auto now = Clock::now();
      if (now >= deadline) return PA_ERR_TIMEOUT;
      if (!iterate(std::min<Clock::duration>(deadline - now, kPollStep))) return PA_ERR_INTERNAL;
    }
    return 0;
  }

  int connect(Clock::time_point deadline, const std::atomic<bool>* stop,
              pa_context_flags_t flags = PA_CONTEXT_NOFLAGS) {
    if (!loop_) return PA_ERR_INTERNAL;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Brunq");
    if (!ctx_) return PA_ERR_INTERNAL;
    if (pa_context_connect(ctx_, nullptr, flags, nullptr) < 0) return error();
    return run_until([this] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }, deadline, stop);
  }

  // Waits for an introspection operation; cancels it when the wait ends otherwise.
  int finish(pa_operation* op, Clock::time_point deadline, const std::atomic<bool>* stop) {
    if (!op) return error();
    int r = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline, stop);
    if (r == 0 && pa_operation_get_state(op) != PA_OPERATION_DONE) r = error();
    if (r != 0) pa_operation_cancel(op);
    pa_operation_unref(op);
    return r;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Waits up to `wait` for `changed()` or the stop flag, in steps of at most kPollStep: the loop of `conn` runs
// while it is alive (its callbacks set what `changed` reads); without a live connection the thread just waits.
template <typename Changed>
void wait_for_change(Connection* conn, Clock::duration wait, const std::atomic<bool>& stop, Changed changed) {
  const auto until = Clock::now() + wait;
  while (!stop.load() && !changed()) {
    const auto now = Clock::now();
    if (now >= until) return;
    const auto step = std::min<Clock::duration>(until - now, kPollStep);
    if (!conn || !conn->alive() || !conn->iterate(step)) std::this_thread::sleep_for(step);
  }
}

// Releases a record stream: callbacks first, so nothing reaches the state being torn down.
class StreamGuard {
 public:
  explicit StreamGuard(pa_stream* s) : s_(s) {}
  ~StreamGuard() {
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  pa_stream* s_;
};

// A record stream's buffer: the server's defaults except the fragment size.
pa_buffer_attr record_buffer(std::uint32_t fragsize);

// Connects `stream` to record `source` and waits until it is ready: 0, kStopped, or the error code.
int connect_record(Connection& conn, pa_stream* stream, const char* source, const pa_buffer_attr& attr,
                   pa_stream_flags_t flags, Clock::time_point deadline, const std::atomic<bool>* stop);

struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec sample_spec{};
  pa_channel_map map{};
};

struct ServerView {
  std::optional<std::string> default_source;
  std::vector<SourceInfo> sources;
};

// The server's default source and its sources, in the server's order.
std::expected<ServerView, int> read_server(Connection& conn, Clock::time_point deadline,
                                           const std::atomic<bool>* stop);

// The default capture endpoint: the default source unless it is missing or a monitor.
const SourceInfo* default_endpoint(const ServerView& view);

// The first capture endpoint whose description equals `name` byte for byte.
const SourceInfo* endpoint_named(const ServerView& view, const std::string& name);

}  // namespace brunq::native::pulse
