/*
 * Pairs the slot's lock with a pointer to its session in one guard, and holds two enums to equal
 * values at compile time.
 */
#include "recorder/recorder.h"

#include "native/audio_chunk.h"

namespace brunq::recorder {

static_assert(static_cast<int>(ChannelKind::Microphone) == static_cast<int>(native::AudioSource::Microphone));
static_assert(static_cast<int>(ChannelKind::System) == static_cast<int>(native::AudioSource::System));

boost::asio::awaitable<SessionSlot::Guard> SessionSlot::lock() {
  auto lock = co_await mutex_.lock();
  co_return Guard(std::move(lock), &value_);
}

}  // namespace brunq::recorder
