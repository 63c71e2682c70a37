/*
 * Pins how native errors are shown and compared, and the names and frame count of the audio types.
 * Errors are built through NativeError's factory functions, then turned into text by
 * fmt_native_error or by fmt's own formatting, which must agree. Fixed texts are compared whole,
 * while the system's wording is taken from std::error_code at run time, because it differs between
 * platforms.
 */
#include "native/native_error.h"

#include <gtest/gtest.h>

#include "native/audio_capture.h"
#include "native/audio_chunk.h"

namespace brunq::native {
namespace {

TEST(NativeError, DisplayTexts) {
  struct Case {
    NativeError error;
    std::string text;
  };
  // The kind gives the prefix and the payload follows unchanged. An empty payload still leaves the
  // colon and blank, and "recording: " is part of the payload, not a kind.
  const Case cases[] = {
      {NativeError::unsupported("screen capture"), "not supported on this platform: screen capture"},
      {NativeError::no_device("default microphone"), "no audio device: default microphone"},
      {NativeError::no_device(""), "no audio device: "},
      {NativeError::audio("microphone did not start within 5 s"), "audio: microphone did not start within 5 s"},
      {NativeError::audio("recording: no such file"), "audio: recording: no such file"},
      {NativeError::screen("the desktop refused to take a screenshot"), "screenshot: the desktop refused to take a screenshot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_native_error(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(NativeError, IoShowsTheSystemErrorText) {
  auto e = NativeError::io(std::make_error_code(std::errc::resource_unavailable_try_again));
  const std::string text = fmt_native_error(e);
  EXPECT_EQ(text.rfind("io: ", 0), 0u) << text;
  // Searched for rather than compared whole, so further text around the system's message is
  // allowed.
  EXPECT_NE(text.find(std::make_error_code(std::errc::resource_unavailable_try_again).message()), std::string::npos);
  ASSERT_NE(e.get_if<NativeError::Io>(), nullptr);
  EXPECT_TRUE(e.is<NativeError::Io>());
}

TEST(NativeError, IoWithoutACodeShowsItsMessage) {
  auto e = NativeError::io(std::string("failed to fill whole buffer"));
  EXPECT_EQ(fmt_native_error(e), "io: failed to fill whole buffer");
  // An Io error made from a message must not equal one made from an empty code, so the message
  // takes part in the comparison.
  EXPECT_NE(e, NativeError::io(std::error_code()));
}

TEST(NativeError, VariantsCompareByKindAndPayload) {
  EXPECT_EQ(NativeError::audio("x"), NativeError::audio("x"));
  EXPECT_NE(NativeError::audio("x"), NativeError::no_device("x"));
  EXPECT_NE(NativeError::audio("x"), NativeError::audio("y"));
}

TEST(AudioNames, SourceAndModeTexts) {
  EXPECT_EQ(audio_source_name(AudioSource::Microphone), "Microphone");
  EXPECT_EQ(fmt::format("{}", AudioSource::System), "System");
  // The number is pinned too; reordering the sources would change it.
  EXPECT_EQ(static_cast<int>(AudioSource::System), 1);
  EXPECT_EQ(system_audio_mode_name(SystemAudioMode::AllButBrunq), "all_but_brunq");
  EXPECT_EQ(system_audio_mode_name(SystemAudioMode::DefaultOutput), "default_output");
}

TEST(AudioChunk, FramesCountWholeFramesOfInterleavedSamples) {
  // 1920 samples over 2 channels make 960 frames.
  AudioChunk c{std::vector<float>(1920), 48000, 2, AudioSource::System};
  EXPECT_EQ(c.frames(), 960u);
  // With no channels the count is 0 and must not become a division by zero.
  AudioChunk none{{}, 48000, 0, AudioSource::Microphone};
  EXPECT_EQ(none.frames(), 0u);
}

}  // namespace
}  // namespace brunq::native
