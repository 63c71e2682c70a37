// The connect task of one provider stream: builds its connection settings and transcript builder, runs the
// WebSocket connection once, flushes the builder and reports the end to its stream task. A stream whose provider
// answers nothing for its patience reports that at once (ConnectionStalled), and its first late answer, before its
// end; its lines go through `lines`, the channel's cover, when given.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/channel.h"
#include "transcription/channel_kind.h"
#include "transcription/line_cover.h"
#include "transcription/room_voices.h"
#include "transcription/stream_messages.h"
#include "transcription/stream_settings.h"

namespace brunq::transcription {

boost::asio::awaitable<void> run_stream_connection(StreamSettings snapshot, std::uint64_t id, double from,
                                                   ChannelKind channel, std::shared_ptr<RoomVoices> room_voices,
                                                   std::uint32_t generation, StreamTimings timings,
                                                   base::Receiver<ConnectionAudio> audio,
                                                   base::Sender<ConnectionEvent> ended,
                                                   base::Sender<SessionEvent> events,
                                                   std::shared_ptr<LineCover> lines = nullptr);

}  // namespace brunq::transcription
