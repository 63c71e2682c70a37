// A recording end to end through brunq-headless: spoken WAV files as the fake captures, the stand-in service in
// demo mode with its stand-in speech provider, the library on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace brunq::test {
namespace {

// Speaks `text` into a WAV file with espeak-ng; false when that fails.
bool speak(const std::filesystem::path& wav, const std::string& text) {
  // A pause after the words ends the utterance before the file plays again.
  const std::string command =
      "espeak-ng -m -w '" + wav.string() + "' '<speak>" + text + "<break time=\"1500ms\"/></speak>' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(wav);
}

TEST(HeadlessRecorder, StartTranscribeStopAndFinishOnTheService) {
  standin::Provider provider(standin::ProviderOptions{.demo = true});
  provider.start();
  standin::Standin service(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
  service.start();

  TempDir dir;
  ASSERT_TRUE(speak(dir / "microphone.wav", "Hello everyone, thanks for joining the weekly sync."));
  ASSERT_TRUE(speak(dir / "system.wav", "Good morning, the build is green again."));

  Headless app(Headless::Options{.env = {{"BRUNQ_API_URL", service.base_url()}}, .start = false});
  auto pair = service.issue_session("u1");
  auto credentials = api::make_file_secret_store(app.home() / "credentials.json");
  ASSERT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                 api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
  app.start();

  auto played = app.control("fake_capture", {{"microphone", {{"wav", (dir / "microphone.wav").string()}}},
                                             {"system", {{"wav", (dir / "system.wav").string()}}}});
  ASSERT_TRUE(played) << played.error();
  auto started = app.control("recorder", {{"action", "start"}, {"title", " Weekly sync "}});
  ASSERT_TRUE(started) << started.error();
  const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
  EXPECT_EQ((*started)["system_audio_mode"], "default_output");
  EXPECT_TRUE((*started)["holds_library"].get<bool>());
  auto again = app.control("recorder", {{"action", "start"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()["message"], "already recording");

  // The provider's lines reach the interface and the service's live transcript.
  ASSERT_TRUE(app.wait_event("brunq://transcript", std::chrono::seconds(60)));
  const std::string live = "/v1/meetings/" + meeting_id + "/segments/live";
  // The session task pushes on its tick, on the driver's clock.
  ASSERT_TRUE(Headless::eventually(
      [&] { return app.control("clock", {{"advance", 5}}) && service.count("POST", live) > 0; },
      std::chrono::seconds(60)));

  auto stopped = app.control("recorder", {{"action", "stop"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE((*stopped)["from_session"].get<bool>());
  EXPECT_GT((*stopped)["segments"].get<int>(), 0);
  EXPECT_TRUE((*stopped)["notes_started"].get<bool>());
  EXPECT_EQ(service.count("POST", "/v1/meetings/" + meeting_id + "/segments"), 1u);
  EXPECT_EQ(service.count("PATCH", "/v1/meetings/" + meeting_id), 1u);
  EXPECT_EQ(service.count("POST", "/v1/meetings/" + meeting_id + "/note/generate/start"), 1u);
  auto created = service.requests("POST", "/v1/meetings");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].json.value()["title"], "Weekly sync");
  EXPECT_FALSE(app.control("recorder", {{"action", "stop"}}));
  EXPECT_EQ(app.finish(), 0);

  // The library holds the lines and the meeting is complete.
  auto library = store::open_store(app.app_data_dir() / "brunq.sqlite");
  ASSERT_TRUE(library) << library.error().text();
  auto lines = (*library)->meeting_segments(meeting_id);
  ASSERT_TRUE(lines);
  EXPECT_FALSE(lines->empty());
  EXPECT_TRUE((*library)->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).empty());

  // No log line carries a key.
  std::vector<std::string> secrets{pair.access_token, pair.refresh_token};
  for (const auto& connection : provider.connections()) {
    for (const auto& [name, value] : connection.headers) {
      if (name == "Authorization" || name == "authorization") secrets.push_back(value.substr(value.find(' ') + 1));
    }
  }
  for (const auto& line : app.logs()) {
    for (const auto& secret : secrets) EXPECT_EQ(line.dump().find(secret), std::string::npos) << line.dump();
  }
}

}  // namespace
}  // namespace brunq::test
