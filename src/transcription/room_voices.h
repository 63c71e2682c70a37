// The voice numbers of a recording's in-person room streams, shared by the stream task and every Soniox room
// connection it opens (two of which may overlap).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace brunq::transcription {

class RoomVoices {
 public:
  // The generation of the next room connection: one more than the last (the first is 1).
  std::uint32_t next_generation();

  // The number of (generation, provider label): the one given before, else a new one, one more than the last
  // given (the first is 1). Numbers are never reused; the same label in two generations is two voices.
  std::uint32_t voice_number(std::uint32_t generation, const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> voices_;
  std::uint32_t last_number_ = 0;
  std::uint32_t generation_ = 0;
};

}  // namespace brunq::transcription
