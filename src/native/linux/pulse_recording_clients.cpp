// The processes recording a capture endpoint, read from the server's source outputs, sources and clients.
#include "native/linux/pulse_audio.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread_name.h"
#include "base/variant_move_warning.h"
#include "native/linux/pulse_connection.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native::pulse {

namespace {

// A process id as the client property states it: decimal digits only, and not 0.
std::optional<std::uint32_t> parse_pid(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
  return pid;
}

struct RecordingStreams {
  std::vector<std::uint32_t> monitor_sources;           // indices of sources that are sinks' monitors
  std::map<std::uint32_t, std::uint32_t> client_pids;   // client index -> process id
  struct Stream {
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t source = PA_INVALID_INDEX;
  };
  std::vector<Stream> streams;                          // running source outputs, in the server's order
  int error = 0;

  void fail(pa_context* c) {
    if (error == 0) error = pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_UNKNOWN;
  }
};

// The listing on a connected `conn`.
std::expected<std::vector<std::uint32_t>, int> recording_pids(Connection& conn, Clock::time_point deadline) {
  RecordingStreams r;

  // The streams first: the sources and clients they name existed before them.
  auto on_output = [](pa_context* c, const pa_source_output_info* info, int eol, void* ud) {
    auto* r = static_cast<RecordingStreams*>(ud);
    if (eol < 0) return r->fail(c);
    if (eol > 0 || !info || info->corked) return;
    r->streams.push_back({info->client, info->source});
  };
  if (int e = conn.finish(pa_context_get_source_output_info_list(conn.context(), on_output, &r), deadline, nullptr))
    return std::unexpected(e);
  auto on_source = [](pa_context* c, const pa_source_info* info, int eol, void* ud) {
    auto* r = static_cast<RecordingStreams*>(ud);
    if (eol < 0) return r->fail(c);
    if (eol > 0 || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) r->monitor_sources.push_back(info->index);
  };
  if (int e = conn.finish(pa_context_get_source_info_list(conn.context(), on_source, &r), deadline, nullptr))
    return std::unexpected(e);

  auto on_client = [](pa_context* c, const pa_client_info* info, int eol, void* ud) {
    auto* r = static_cast<RecordingStreams*>(ud);
    if (eol < 0) return r->fail(c);
    if (eol > 0 || !info || !info->proplist) return;
    if (auto pid = parse_pid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)))
      r->client_pids[info->index] = *pid;
  };
  if (int e = conn.finish(pa_context_get_client_info_list(conn.context(), on_client, &r), deadline, nullptr))
    return std::unexpected(e);

  if (r.error != 0) return std::unexpected(r.error);

  std::vector<std::uint32_t> pids;
  for (const auto& s : r.streams) {
    if (std::find(r.monitor_sources.begin(), r.monitor_sources.end(), s.source) != r.monitor_sources.end()) continue;
    auto client = r.client_pids.find(s.client);
    if (client == r.client_pids.end()) continue;
    if (std::find(pids.begin(), pids.end(), client->second) == pids.end()) pids.push_back(client->second);
  }
  return pids;
}

}  // namespace

struct PulseMicrophoneSessions::Kept {
  std::mutex mutex;
  std::unique_ptr<Connection> conn;
};

// The subscribed connection and the thread that serves it. The thread alone drives the connection; other
// threads only wake its poll (pa_mainloop_wakeup is the one call libpulse allows them).
struct PulseMicrophoneSessions::Watch {
  std::mutex mutex;  // one start or end at a time
  std::unique_ptr<Connection> conn;
  std::function<void()> changed;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};

  ~Watch() {
    if (!thread.joinable()) return;
    stop = true;
    conn->wakeup();
    thread.join();
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* ud) {
    static_cast<Watch*>(ud)->changed();
  }

  // Sleeps in the poll until events come; a connection that fails ends the watch, and the caller hears of it
  // once more so that it lists again and goes back to its own period.
  void serve() {
    base::set_current_thread_name("brunq-mic-watch");
    while (!stop.load()) {
      if (!conn->iterate_until_event() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(conn->context()))) break;
    }
    running = false;
    if (!stop.load()) changed();
  }
};

PulseMicrophoneSessions::PulseMicrophoneSessions()
    : kept_(std::make_unique<Kept>()), watch_(std::make_unique<Watch>()) {}
PulseMicrophoneSessions::~PulseMicrophoneSessions() = default;

bool PulseMicrophoneSessions::watch(std::function<void()> changed) {
  Watch& w = *watch_;
  std::lock_guard g(w.mutex);
  if (w.running.load()) return true;
  if (w.thread.joinable()) w.thread.join();  // a watch that ended with its connection
  const auto deadline = Clock::now() + kPulseListTimeout;
  auto conn = std::make_unique<Connection>();
  if (conn->connect(deadline, nullptr, PA_CONTEXT_NOAUTOSPAWN) != 0) return false;
  w.changed = std::move(changed);
  pa_context_set_subscribe_callback(conn->context(), &Watch::on_event, &w);
  pa_operation* op = pa_context_subscribe(conn->context(), PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, nullptr, nullptr);
  if (conn->finish(op, deadline, nullptr) != 0) return false;
  w.conn = std::move(conn);
  w.stop = false;
  w.running = true;
  w.thread = std::thread([&w] { w.serve(); });
  return true;
}

std::expected<std::vector<std::uint32_t>, NativeError> PulseMicrophoneSessions::active_capture_pids() {
  std::lock_guard g(kept_->mutex);
  const auto deadline = Clock::now() + kPulseListTimeout;
  for (;;) {
    const bool fresh = !kept_->conn;
    if (fresh) {
      auto conn = std::make_unique<Connection>();
      if (int e = conn->connect(deadline, nullptr, PA_CONTEXT_NOAUTOSPAWN))
        return std::unexpected(NativeError::audio(backend_specific(e)));
      kept_->conn = std::move(conn);
    }
    auto pids = recording_pids(*kept_->conn, deadline);
    if (pids) return std::move(*pids);
    kept_->conn.reset();
    if (fresh) return std::unexpected(NativeError::audio(backend_specific(pids.error())));
  }
}

}  // namespace brunq::native::pulse

BRUNQ_SILENCE_VARIANT_MOVE_END
