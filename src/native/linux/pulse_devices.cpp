// The input devices: the server's capture endpoints and its default one, each listing on a connection of its own.
#include "native/linux/pulse_audio.h"
#include "native/linux/pulse_connection.h"

namespace brunq::native::pulse {

namespace {

std::expected<ServerView, int> list_sources() {
  Connection conn;
  const auto deadline = Clock::now() + kPulseListTimeout;
  if (int e = conn.connect(deadline, nullptr)) return std::unexpected(e);
  return read_server(conn, deadline, nullptr);
}

}  // namespace

std::optional<std::string> PulseAudioDevices::default_input_name() {
  auto view = list_sources();
  if (!view) return std::nullopt;
  const SourceInfo* s = default_endpoint(*view);
  if (!s || !s->description) return std::nullopt;
  return *s->description;
}

std::expected<std::vector<std::string>, NativeError> PulseAudioDevices::input_device_names() {
  auto view = list_sources();
  if (!view) return std::unexpected(NativeError::audio(backend_specific(view.error())));
  std::vector<std::string> names;
  for (const auto& s : view->sources) {
    if (!s.monitor && s.description) names.push_back(*s.description);
  }
  return names;
}

}  // namespace brunq::native::pulse
