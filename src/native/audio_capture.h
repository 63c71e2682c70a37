// Capture of the microphone and of the computer's audio output, as seen by the recorder and the level meter.
// Each capture runs on a thread of its own, started by the start protocol (capture_start.h), and sends
// AudioChunks on the caller's capture channel until its handle is stopped or dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "native/audio_chunk.h"
#include "native/capture_handle.h"
#include "native/native_error.h"

namespace brunq::native {

// How system audio is captured.
enum class SystemAudioMode : std::uint8_t {
  // Everything played except by this application's own process tree.
  AllButBrunq = 0,
  // Everything the default output plays, this application's sounds included.
  DefaultOutput = 1,
};

// "all_but_brunq" or "default_output", the names the interface sees.
std::string_view system_audio_mode_name(SystemAudioMode mode);

struct SystemAudioCapture {
  CaptureHandle handle;
  SystemAudioMode mode;
};

// What a running capture tells its owner besides its chunks: its device went away (or the sound server did), and
// later that it records again. Between the two no chunk of that source comes; the first chunk after `Back` is
// stamped with its own capture time, so the gap shows.
struct CaptureStatus {
  enum class Kind : std::uint8_t { Lost, Back };
  AudioSource source = AudioSource::Microphone;
  Kind kind = Kind::Lost;
  // Lost: why (the sound system's text); Back: the device now recorded.
  std::string message;
  // Lost: the name the user knows the device by, where the capture knows it (empty otherwise).
  std::string device;
};

// Called on the capture thread, so it must not block; empty: nobody listens.
using CaptureStatusSink = std::function<void(const CaptureStatus&)>;

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  // Opens the input device named exactly `device_name` (none: the system's default input) and captures it on
  // the thread "brunq-mic": chunks with source Microphone, at the device's own rate and channel count. A
  // failed send (receiver gone) drops the chunk and capture goes on. The sender is consumed in every case.
  // Errors: NoDevice (the name, or "default microphone"), Audio, Io; a start that does not report within
  // 5 s gives Audio "microphone did not start within 5 s".
  // A device that goes away while running is reported to `status` as Lost, and capture goes on by itself once
  // it can (`Back`): on the named device when it returns, else on whatever is the default input by then. A
  // capture of the default follows the default when it changes.
  virtual std::expected<CaptureHandle, NativeError> start_microphone(std::optional<std::string> device_name,
                                                                     ChunkSender chunks,
                                                                     CaptureStatusSink status = {}) = 0;

  // Captures the audio output on the thread "brunq-system-audio": chunks with source System, 48000 Hz,
  // 2 channels, 20 ms each, silence inserted while nothing plays. A failed send ends the capture. A start
  // that does not report within 5 s gives Audio "system audio did not start within 5 s". The output lost and
  // back is reported to `status` as for the microphone; the capture follows the default output.
  virtual std::expected<SystemAudioCapture, NativeError> start_system_audio(ChunkSender chunks,
                                                                           CaptureStatusSink status = {}) = 0;
};

}  // namespace brunq::native
