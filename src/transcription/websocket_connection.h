// One provider stream's WebSocket connection, from the opening handshake to the close frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "transcription/stream_messages.h"
#include "transcription/transcript_builder.h"

namespace brunq::transcription {

// Samples per audio frame: 120 ms at 16 kHz.
inline constexpr std::size_t kFrameSamples = 1920;

// Cuts the start of `pending` into frames of 16-bit little-endian samples: whole frames, and with `flush` also
// a shorter last one. What is left (less than a frame, nothing with `flush`) stays in `pending`.
std::vector<std::vector<std::uint8_t>> split_audio_frames(std::vector<std::int16_t>& pending, bool flush);

// Whether `host` (as a URL names it, IPv6 in brackets or not) is this computer: 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(std::string_view host);

// What a connection tells its provider stream as it goes, and how its lines are chosen; each may be empty.
struct ConnectionHooks {
  // The provider has answered nothing for the patience (`what` says so): twice its slowest answer of the last
  // kPatienceWindow, and within that window's first stretch at least StreamTimings::patience, never below
  // StreamTimings::unanswered_limit nor above kLongestPatience. With this hook the connection does not end but
  // takes no more audio, asks the provider to finish, and waits for the answers it owes (up to three times the
  // patience on the task clock). Without it the stream ends as failed. `slowest_answer`: of the window.
  std::function<void(std::string what, double slowest_answer)> stalled;
  // The first answer after the stall, `wait` seconds of the task clock after the one before it.
  std::function<void(double wait)> answered_late;
  // Drops from the lines about to be sent those the channel already has from another stream.
  std::function<void(std::vector<TranscriptSegment>&)> filter;
};

// Runs the connection until it ends: no error for a clean end (always, once the audio has ended), else the
// outcome text. Error texts never hold the address or the key. A provider that sends a run of frames the stream
// cannot use ends it as failed, and so does one that answers nothing for the patience unless `hooks` take the
// stall; what it did is logged once a
// stream, after `log_name` ("microphone: stream 3"). A provider that answers the handshake with 401 or 403 has
// refused the key: "the provider refused the key ({status})". `report`, when given, says how it went.
boost::asio::awaitable<std::optional<std::string>> run_websocket(ConnectionSettings settings,
                                                                 base::Receiver<ConnectionAudio>& audio,
                                                                 TranscriptBuilder& builder,
                                                                 base::Sender<SessionEvent>& events,
                                                                 StreamTimings timings, std::string log_name,
                                                                 ConnectionReport* report = nullptr,
                                                                 ConnectionHooks hooks = {});

}  // namespace brunq::transcription
