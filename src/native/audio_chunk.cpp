/*
 * Gives audio sources their log names; a value outside the enum reads as Microphone.
 */
#include "native/audio_chunk.h"

namespace brunq::native {

std::string_view audio_source_name(AudioSource source) {
  switch (source) {
    case AudioSource::Microphone:
      return "Microphone";
    case AudioSource::System:
      return "System";
  }
  return "Microphone";
}

}  // namespace brunq::native
