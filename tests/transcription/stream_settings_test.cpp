/*
 * Checks that provider names map to providers and back, and that a settings cell passes changes
 * on. Settings from first_stream_settings go into a cell; its writer then changes one field, and a
 * reader taken before the change must see it while the other fields stay.
 */
#include "transcription/stream_settings.h"

#include <gtest/gtest.h>

namespace brunq::transcription {
namespace {

TEST(TranscriptionProvider, TheServiceNamesMapBothWaysAndOtherNamesAreRefused) {
  for (auto p : {TranscriptionProvider::Soniox, TranscriptionProvider::Deepgram})
    EXPECT_EQ(provider_from_name(provider_name(p)), p);
  EXPECT_EQ(provider_name(TranscriptionProvider::Soniox), "soniox");
  // The numbers are pinned as well, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(TranscriptionProvider::Soniox), 0);
  EXPECT_EQ(static_cast<int>(TranscriptionProvider::Deepgram), 1);
  // Names match by exact case.
  EXPECT_EQ(provider_from_name("Deepgram"), std::nullopt);
  EXPECT_EQ(provider_from_name(""), std::nullopt);
}

TEST(StreamSettings, ARecordingStartsWithTheProductAsItsOneTermAndNotInPerson) {
  auto writer = StreamSettingsCell::make(
      first_stream_settings("wss://stt.example/v1", "key-1", "nova-3", {"de"}, TranscriptionProvider::Deepgram));
  StreamSettingsReader reader = writer.reader();
  EXPECT_EQ(reader.get().terms, std::vector<std::string>{"Brunq"});
  EXPECT_FALSE(reader.read([](const StreamSettings& s) { return s.in_person; }));
  writer.modify([](StreamSettings& s) { s.token = "key-2"; });
  EXPECT_EQ(reader.get().token, "key-2");  // a renewed key reaches the streams' readers
  EXPECT_EQ(reader.get().url, "wss://stt.example/v1");
}

}  // namespace
}  // namespace brunq::transcription
