/*
 * Hands out generations and voice numbers under one mutex, so overlapping connections never draw
 * the same new number.
 */
#include "transcription/room_voices.h"

namespace brunq::transcription {

std::uint32_t RoomVoices::next_generation() {
  std::lock_guard lock(mutex_);
  return ++generation_;
}

std::uint32_t RoomVoices::voice_number(std::uint32_t generation, const std::string& label) {
  std::lock_guard lock(mutex_);
  // The 0 is a placeholder, replaced under the same lock before any caller can see it.
  auto [it, inserted] = voices_.try_emplace({generation, label}, 0);
  if (inserted) it->second = ++last_number_;
  return it->second;
}

}  // namespace brunq::transcription
