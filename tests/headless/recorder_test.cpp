// A recording end to end through brunq-headless: spoken WAV files as the fake captures, the stand-in service in
// demo mode with its stand-in speech provider, the library on disk.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/files.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/headless.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace brunq::test {
namespace {

// The channels of the meeting's lines in the program's library (none while it cannot be read).
std::set<std::string> stored_channels(const Headless& app, const std::string& meeting_id) {
  std::set<std::string> channels;
  auto reader = store::open_store(app.app_data_dir() / "brunq.sqlite");
  if (!reader) return channels;
  for (const auto& line : (*reader)->meeting_segments(meeting_id).value_or(std::vector<store::StoredSegment>{}))
    channels.insert(line.channel);
  return channels;
}

TEST(HeadlessRecorder, StartTranscribeStopAndFinishOnTheService) {
  standin::Provider provider(standin::ProviderOptions{.demo = true});
  provider.start();
  standin::Standin service(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
  service.start();

  TempDir dir;
  ASSERT_TRUE(speak_to_wav(dir / "microphone.wav", "Hello everyone, thanks for joining the weekly sync."));
  ASSERT_TRUE(speak_to_wav(dir / "system.wav", "Good morning, the build is green again."));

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
  // Both sides speak at once, each a line of its own: no microphone line reads as an echo of the system's.
  const std::set<std::string> both{"microphone", "system"};
  ASSERT_TRUE(Headless::eventually([&] { return stored_channels(app, meeting_id) == both; }, std::chrono::seconds(60)));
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
  EXPECT_EQ(stored_channels(app, meeting_id), both);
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

// A take without a library, cut off by SIGKILL mid-take, is repaired at the next launch and every track reaches
// the service with the end of the longer track.
TEST(HeadlessRecorder, ATakeCutOffByAKillIsRecoveredAtTheNextLaunch) {
  standin::Provider provider(standin::ProviderOptions{.demo = true});
  provider.start();
  standin::Standin service(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
  service.start();

  Headless first(Headless::Options{
      .env = {{"BRUNQ_API_URL", service.base_url()}, {"BRUNQ_TEST_NO_LIBRARY", "1"}}, .start = false});
  auto pair = service.issue_session("u1");
  auto credentials = api::make_file_secret_store(first.home() / "credentials.json");
  ASSERT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                 api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
  first.start();
  ASSERT_TRUE(first.control("fake_capture", {{"microphone", {{"tone", 440}}}, {"system", {{"tone", 220}}}}));
  auto started = first.control("recorder", {{"action", "start"}});
  ASSERT_TRUE(started) << started.error();
  const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
  EXPECT_FALSE((*started)["holds_library"].get<bool>());
  auto toggled = first.invoke("toggle_audio_recording");
  ASSERT_TRUE(toggled) << toggled.error();

  // Until both tracks hold more than a second of audio, then the process dies without a word.
  const auto folder = first.app_data_dir() / "recordings" / meeting_id;
  auto wav_of = [&](std::string_view kind) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.path().filename().string().ends_with(std::string("-") + std::string(kind) + ".wav")) return e.path();
    return std::nullopt;
  };
  ASSERT_TRUE(Headless::eventually([&] {
    auto microphone = wav_of("microphone");
    auto system = wav_of("system");
    std::error_code ec;
    return microphone && system && std::filesystem::file_size(*microphone, ec) > 2 * 96000 &&
           std::filesystem::file_size(*system, ec) > 2 * 96000;
  }, std::chrono::seconds(60)));
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.finish(), 128 + SIGKILL);

  const auto microphone = *wav_of("microphone");
  const std::string take_id =
      microphone.filename().string().substr(0, microphone.filename().string().size() - std::string("-microphone.wav").size());
  auto record = nlohmann::json::parse(base::read_file(folder / (take_id + ".json")).value_or("null"));
  ASSERT_TRUE(record.is_object());
  EXPECT_FALSE(record.contains("end_ms"));
  const std::uint64_t end_ms =
      record["start_ms"].get<std::uint64_t>() + std::max(wav_audio_ms(microphone), wav_audio_ms(*wav_of("system")));
  const std::string recordings = "/v1/meetings/" + meeting_id + "/recordings";
  service.route("POST", recordings, standin::Reply::with_json(201, {{"data", nullptr}}), standin::Auth::access);

  // The next launch, with its fixed waits shortened: the recovery looks after one second of its clock.
  Headless next(Headless::Options{.env = {{"BRUNQ_API_URL", service.base_url()},
                                          {"BRUNQ_TEST_NO_LIBRARY", "1"},
                                          {"BRUNQ_TEST_WAITS", "1"}},
                                  .home = first.home()});
  ASSERT_TRUE(Headless::eventually(
      [&] { return next.control("clock", {{"advance", 1}}) && service.count("POST", recordings) == 3; },
      std::chrono::seconds(60)));
  std::vector<std::string> kinds;
  for (const auto& r : service.requests("POST", recordings)) {
    kinds.push_back(r.parts.at(3).data);
    EXPECT_EQ(r.parts.at(5).data, std::to_string(end_ms));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"microphone", "system", "mixed"}));
  EXPECT_TRUE(next.wait_log("recording " + take_id + ": recovered after the app stopped mid-take"));
  ASSERT_TRUE(Headless::eventually([&] { return std::filesystem::is_empty(folder); }));
  EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
