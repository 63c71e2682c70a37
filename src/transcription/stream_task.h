// The transcription stream of one captured channel: opens a provider stream while there is speech (or all the
// time for the microphone in in-person mode), sends it the audio as 16-bit PCM with a 0.3 s lead-in, closes it
// after a stretch of silence, holds back after a failure, and reports every finished provider stream. The audio
// a failed provider stream had no final results for, and what comes during the hold, is kept (the newest
// `replay_limit` seconds of it) and leads the next provider stream, which opens once the hold is over.
//
// All times of the task are audio times: samples received / 16000, never the wall clock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/channel.h"
#include "transcription/channel_kind.h"
#include "transcription/line_cover.h"
#include "transcription/room_voices.h"
#include "transcription/stream_messages.h"
#include "transcription/stream_settings.h"

namespace brunq::transcription {

// The connect task of one provider stream, as the stream task spawns it: run_stream_connection in the program.
using ConnectFunction = std::function<boost::asio::awaitable<void>(
    StreamSettings snapshot, std::uint64_t id, double from, ChannelKind channel,
    std::shared_ptr<RoomVoices> room_voices, std::uint32_t generation, StreamTimings timings,
    base::Receiver<ConnectionAudio> audio, base::Sender<ConnectionEvent> ended, base::Sender<SessionEvent> events,
    std::shared_ptr<LineCover> lines)>;

// Counts the audio blocks above the speech gate, across a recording's stream tasks: the session task reads it
// to tell speech that the provider leaves unanswered.
using SpeechCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The stream task of `channel` (Microphone or System). `audio` carries blocks of 16 kHz mono float samples
// (nominally in [-1, 1]) from the audio bridge. Ends once the audio has closed and every provider stream it
// opened has reported its end, and then gives the memory the allocator keeps free back to the system (the replays
// of a provider that failed stream after stream). Each connect task is spawned on the task's io_context, outside
// its strand. A new stream's lead goes to its connect task in blocks of at most 1 s.
// Each block at or above the speech gate adds one to `speech` (when given). A provider stream whose key was
// refused, or the second failed connect in a row, calls `renewal` (when given) for a new session; a stream that
// connected tells it so and breaks the run, unless it dialled before the last failed connect (an older stream
// whose close ends late).
// A provider stream that has answered nothing for the channel's patience (StreamTimings::unanswered_limit at
// first) is replaced as a failed one is, after the hold, but left open to give the lines it still owes; every
// stream's lines go through the channel's LineCover, so that the replay's lines for time already given are
// dropped. The patience grows to twice the slowest answer of the last kPatienceWindow seconds of audio (at most
// kLongestPatience), and doubles when a replacement stalls too; it comes back down once what raised it is older
// than the window. A provider known to answer late also has its closing streams wait up to the patience.
boost::asio::awaitable<void> run_transcription_stream(StreamSettingsReader settings,
                                                      base::Receiver<std::vector<float>> audio,
                                                      base::Sender<SessionEvent> events, StreamTimings timings,
                                                      ChannelKind channel, ConnectFunction connect,
                                                      SpeechCounter speech = nullptr,
                                                      std::shared_ptr<SessionRenewalCall> renewal = nullptr);
boost::asio::awaitable<void> run_transcription_stream(StreamSettingsReader settings,
                                                      base::Receiver<std::vector<float>> audio,
                                                      base::Sender<SessionEvent> events, StreamTimings timings,
                                                      ChannelKind channel);

// One sample as 16-bit PCM: clamped to [-1, 1], times 32767, rounded with halves away from zero; NaN is 0.
std::int16_t pcm16_sample(float sample);
std::vector<std::int16_t> pcm16_samples(std::span<const float> samples);

}  // namespace brunq::transcription
