/*
 * Turns libpulse's asynchronous calls into blocking steps for a thread that owns a Connection, and
 * its error codes into messages. Each request is issued and the connection's loop is then run
 * until the reply, the deadline or the stop flag. read_server builds a snapshot of the sources,
 * the two lookups pick an entry from it, and connect_record starts recording from the chosen one.
 */
#include "native/linux/pulse_connection.h"

#include <fmt/format.h>

#include "native/linux/pulse_audio.h"

namespace brunq::native::pulse {

namespace {

constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";
constexpr std::string_view kInvalidArgumentText =
    "The requested device does not support this capability (invalid argument)";

}  // namespace

std::string backend_specific(int pa_error) {
  return fmt::format("A backend-specific error has occurred: {}", pa_strerror(pa_error));
}

std::string pulse_error_text(int pa_error) {
  // A source that can't be found and a stream the server killed both read as a lost device.
  switch (pa_error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return std::string(kDeviceGoneText);
    case PA_ERR_NOTSUPPORTED:
      return std::string(kConfigRefusedText);
    case PA_ERR_INVALID:
      return std::string(kInvalidArgumentText);
    default:
      return backend_specific(pa_error);
  }
}

pa_buffer_attr record_buffer(std::uint32_t fragsize) {
  pa_buffer_attr attr;
  // In these fields -1 leaves the choice to the server; tlength, prebuf and minreq matter only for
  // playback.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = fragsize;
  return attr;
}

int connect_record(Connection& conn, pa_stream* stream, const char* source, const pa_buffer_attr& attr,
                   pa_stream_flags_t flags, Clock::time_point deadline, const std::atomic<bool>* stop) {
  if (pa_stream_connect_record(stream, source, &attr, flags) < 0) return conn.error();
  const int r =
      conn.run_until([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline, stop);
  if (r != 0) return r;
  // Leaving CREATING can also mean the stream failed or was terminated, so only READY counts as
  // success.
  return pa_stream_get_state(stream) == PA_STREAM_READY ? 0 : conn.error();
}

std::expected<ServerView, int> read_server(Connection& conn, Clock::time_point deadline,
                                           const std::atomic<bool>* stop) {
  struct Reading {
    ServerView view;
    int error = 0;
  } reading;

  auto on_server = [](pa_context*, const pa_server_info* info, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    if (info && info->default_source_name) r->view.default_source = info->default_source_name;
  };
  // The callback writes to `reading` on this stack frame; finish() cancels an unfinished
  // operation, so no callback reaches it after a return.
  if (int e = conn.finish(pa_context_get_server_info(conn.context(), on_server, &reading), deadline, stop)) {
    return std::unexpected(e);
  }

  auto on_source = [](pa_context* c, const pa_source_info* info, int eol, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    // Called once per source with eol 0, then with a positive eol at the end or a negative one on
    // failure.
    if (eol < 0) {
      r->error = pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_UNKNOWN;
      return;
    }
    if (eol > 0 || !info || !info->name) return;
    SourceInfo s;
    s.name = info->name;
    if (info->description) s.description = std::string(info->description);
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    s.sample_spec = info->sample_spec;
    s.map = info->channel_map;
    r->view.sources.push_back(std::move(s));
  };
  if (int e = conn.finish(pa_context_get_source_info_list(conn.context(), on_source, &reading), deadline, stop)) {
    return std::unexpected(e);
  }
  // A failed listing still completes its operation, so finish() returns 0 and only this field
  // reveals the error.
  if (reading.error != 0) return std::unexpected(reading.error);
  return std::move(reading.view);
}

// The result points into `view.sources` and is valid only while that vector lives unchanged.
const SourceInfo* default_endpoint(const ServerView& view) {
  if (!view.default_source) return nullptr;
  for (const auto& s : view.sources) {
    // A default that is a monitor gives null; no other source is tried in its place.
    if (s.name == *view.default_source) return s.monitor ? nullptr : &s;
  }
  return nullptr;
}

const SourceInfo* endpoint_named(const ServerView& view, const std::string& name) {
  for (const auto& s : view.sources) {
    if (!s.monitor && s.description && *s.description == name) return &s;
  }
  return nullptr;
}

}  // namespace brunq::native::pulse
