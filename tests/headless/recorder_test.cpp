// A recording end to end through brunq-headless: spoken WAV files as the fake captures, the stand-in service in
// demo mode with its stand-in speech provider, the library on disk.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/files.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/headless.h"
#include "support/small_disk.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "support/tone_analysis.h"

namespace brunq::test {
namespace {

// Signs user "u1" in through the program's credentials file, then starts the program; the session's tokens, none
// when the file could not be written (reported).
std::optional<standin::TokenPair> start_signed_in(Headless& app, standin::Standin& service) {
  auto pair = service.issue_session("u1");
  auto credentials = api::make_file_secret_store(app.home() / "credentials.json");
  auto written = credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                    api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token}));
  EXPECT_TRUE(written) << "the credentials file";
  if (!written) return std::nullopt;
  app.start();
  return pair;
}

// Signs `app` in as "u1" through its credentials file, starts it and records two tones with a take running;
// the start's answer, none when a step failed (reported).
std::optional<json> record_tones_with_a_take(Headless& app, standin::Standin& service) {
  if (!start_signed_in(app, service)) return std::nullopt;
  EXPECT_TRUE(app.control("fake_capture", {{"microphone", {{"tone", 440}}}, {"system", {{"tone", 220}}}}));
  auto started = app.control("recorder", {{"action", "start"}});
  if (!started) {
    ADD_FAILURE() << started.error();
    return std::nullopt;
  }
  if (auto toggled = app.invoke("toggle_audio_recording"); !toggled) {
    ADD_FAILURE() << toggled.error();
    return std::nullopt;
  }
  return *started;
}

// The take's WAV file of `kind` ("microphone" or "system") in the meeting's folder.
std::optional<std::filesystem::path> take_wav(const std::filesystem::path& folder, std::string_view kind) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().ends_with("-" + std::string(kind) + ".wav")) return e.path();
  return std::nullopt;
}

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
  const auto pair = start_signed_in(app, service);
  ASSERT_TRUE(pair);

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
  // A page opened (or reloaded) now reads the lines so far: the stored lines as finals of the interface's events.
  auto so_far = app.invoke("live_transcript");
  ASSERT_TRUE(so_far) << so_far.error();
  std::set<std::string> answered_channels;
  {
    auto reader = store::open_store(app.app_data_dir() / "brunq.sqlite");
    ASSERT_TRUE(reader) << reader.error().text();
    auto rows = (*reader)->meeting_segments(meeting_id);
    ASSERT_TRUE(rows);
    for (const auto& line : *so_far) {
      EXPECT_EQ(line["is_final"], true);
      auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.id == line["id"]; });
      ASSERT_NE(row, rows->end()) << line.dump();
      EXPECT_EQ(line["text"], row->text);
      EXPECT_EQ(line["channel"], row->channel);
      EXPECT_DOUBLE_EQ(line["start"].get<double>(), static_cast<double>(row->start_ms) / 1000.0);
      answered_channels.insert(line["channel"].get<std::string>());
    }
  }
  EXPECT_EQ(answered_channels, both);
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
  EXPECT_EQ(app.invoke("live_transcript").value(), json::array());
  // The meeting is among those this computer keeps for the signed-in user (known once the pages read the state),
  // with its end.
  ASSERT_TRUE(app.invoke("account_state"));
  auto kept = app.invoke("local_meetings");
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1u) << kept->dump();
  EXPECT_EQ((*kept)[0]["id"], meeting_id);
  EXPECT_TRUE((*kept)[0]["started_at"].is_string());
  EXPECT_TRUE((*kept)[0]["ended_at"].is_string());
  EXPECT_EQ(app.finish(), 0);

  // The library holds the lines and the meeting is complete.
  auto library = store::open_store(app.app_data_dir() / "brunq.sqlite");
  ASSERT_TRUE(library) << library.error().text();
  auto lines = (*library)->meeting_segments(meeting_id);
  ASSERT_TRUE(lines);
  // The list counted the lines the library holds.
  EXPECT_FALSE(lines->empty());
  EXPECT_EQ((*kept)[0]["line_count"], lines->size());
  EXPECT_EQ(stored_channels(app, meeting_id), both);
  EXPECT_TRUE((*library)->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).empty());

  // No log line carries a key.
  std::vector<std::string> secrets{pair->access_token, pair->refresh_token};
  for (const auto& connection : provider.connections()) {
    for (const auto& [name, value] : connection.headers) {
      if (name == "Authorization" || name == "authorization") secrets.push_back(value.substr(value.find(' ') + 1));
    }
  }
  for (const auto& line : app.logs()) {
    for (const auto& secret : secrets) EXPECT_EQ(line.dump().find(secret), std::string::npos) << line.dump();
  }
}

// A recording without a library: a page that opens or reloads mid-meeting still reads every final line shown so far
// (kept beside the marker), as it does with one.
TEST(HeadlessRecorder, WithoutALibraryAPageStillReadsTheLinesSoFar) {
  standin::Provider provider(standin::ProviderOptions{.demo = true});
  provider.start();
  standin::Standin service(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
  service.start();
  TempDir dir;
  ASSERT_TRUE(speak_to_wav(dir / "microphone.wav", "Hello everyone, thanks for joining the weekly sync."));

  for (const bool library : {true, false}) {
    SCOPED_TRACE(library ? "with a library" : "without a library");
    std::vector<std::pair<std::string, std::string>> env{{"BRUNQ_API_URL", service.base_url()}};
    if (!library) env.emplace_back("BRUNQ_TEST_NO_LIBRARY", "1");
    Headless app(Headless::Options{.env = env, .start = false});
    ASSERT_TRUE(start_signed_in(app, service));
    ASSERT_TRUE(app.control("fake_capture", {{"microphone", {{"wav", (dir / "microphone.wav").string()}}},
                                             {"system", nullptr}}));
    auto started = app.control("recorder", {{"action", "start"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["holds_library"].get<bool>(), library);

    // The final lines the pages were shown, by id (a final without one is an empty answer, never a line).
    auto finals = [&] {
      std::set<std::string> ids;
      for (const auto& e : app.events("brunq://transcript")) {
        const json& line = e.at("payload");
        if (line.value("is_final", false) && line.contains("id")) ids.insert(line.at("id").get<std::string>());
      }
      return ids;
    };
    ASSERT_TRUE(Headless::eventually([&] { return !finals().empty(); }, std::chrono::seconds(60)));
    // Every final line shown before the read is among the lines it answers, with its text.
    const std::set<std::string> shown = finals();
    std::set<std::string> answered;
    ASSERT_TRUE(Headless::eventually([&] {
      auto so_far = app.invoke("live_transcript");
      if (!so_far) return false;
      answered.clear();
      for (const auto& line : *so_far) answered.insert(line.at("id").get<std::string>());
      return std::includes(answered.begin(), answered.end(), shown.begin(), shown.end());
    }, std::chrono::seconds(10))) << "shown " << shown.size() << ", answered " << answered.size();

    ASSERT_TRUE(app.control("recorder", {{"action", "stop"}}));
    EXPECT_EQ(app.invoke("live_transcript").value(), json::array());
    EXPECT_EQ(app.finish(), 0);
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
  auto started = record_tones_with_a_take(first, service);
  ASSERT_TRUE(started);
  const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
  EXPECT_FALSE((*started)["holds_library"].get<bool>());

  // Until both tracks hold more than a second of audio, then the process dies without a word.
  const auto folder = first.app_data_dir() / "recordings" / meeting_id;
  auto wav_of = [&](std::string_view kind) { return take_wav(folder, kind); };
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
  ASSERT_TRUE(Headless::eventually([&] { return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder); }));
  EXPECT_EQ(next.finish(), 0);
}

// The stand-in speech provider and service in demo mode, started.
struct DemoServices {
  standin::Provider provider{standin::ProviderOptions{.demo = true}};
  std::optional<standin::Standin> service;
  DemoServices() {
    provider.start();
    service.emplace(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
    service->start();
  }
};

// The take's uploads that the launch `next` sends (the service answering them), moving its task clock until the
// three tracks have gone; fewer if they do not within a minute.
std::vector<standin::LoggedRequest> take_uploads_of_next_launch(Headless& next, standin::Standin& service,
                                                                const std::string& meeting_id) {
  const std::string recordings = "/v1/meetings/" + meeting_id + "/recordings";
  service.route("POST", recordings, standin::Reply::with_json(201, {{"data", nullptr}}), standin::Auth::access);
  if (!next.invoke("account_state")) return {};
  Headless::eventually([&] { return next.control("clock", {{"advance", 5}}) && service.count("POST", recordings) == 3; },
                       std::chrono::seconds(60));
  return service.requests("POST", recordings);
}

// A take through a disk that fills: the pages hear at once that its audio is no longer saved, with one warning
// per track; a second take is refused while the disk stays full; the take is kept, and once there is room the
// next launch's uploads send every track with the end of the audio that reached the disk.
TEST(HeadlessRecorder, ATakeThroughADiskThatFillsIsKeptAndSentOnceThereIsRoom) {
  SmallDisk disk(16 << 20);
  ASSERT_EQ(disk.error(), "");
  DemoServices demo;
  standin::Standin& service = *demo.service;
  const std::vector<std::pair<std::string, std::string>> env{{"BRUNQ_API_URL", service.base_url()},
                                                             {"BRUNQ_TEST_WAITS", "1"}};

  Headless first(Headless::Options{.env = env, .home = disk.path(), .start = false});
  auto started = record_tones_with_a_take(first, service);
  ASSERT_TRUE(started);
  const std::string meeting_id = (*started)["meeting_id"].get<std::string>();

  // A second of audio in both tracks, then the disk fills.
  const auto folder = first.app_data_dir() / "recordings" / meeting_id;
  auto wav_of = [&](std::string_view kind) { return take_wav(folder, kind).value_or(std::filesystem::path()); };
  ASSERT_TRUE(Headless::eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(wav_of("microphone"), ec) > 96044 &&
           std::filesystem::file_size(wav_of("system"), ec) > 96044;
  }, std::chrono::seconds(30)));
  const std::size_t logs_before = first.logs().size();
  ASSERT_TRUE(disk.fill());

  ASSERT_TRUE(Headless::eventually([&] { return first.events("brunq://recording-problem").size() == 2; }));
  std::set<std::string> channels;
  for (const auto& e : first.events("brunq://recording-problem")) {
    EXPECT_EQ(e["payload"]["take"], true) << e.dump();
    EXPECT_EQ(e["payload"]["message"], "audio: recording: No space left on device") << e.dump();
    channels.insert(e["payload"]["channel"].get<std::string>());
  }
  EXPECT_EQ(channels, (std::set<std::string>{"microphone", "system"}));

  // The take stops; a new one cannot start while there is no room.
  auto stopped = first.invoke("toggle_audio_recording");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, false);
  auto refused = first.invoke("toggle_audio_recording");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["error"], "record_failed");
  EXPECT_EQ(refused.error()["message"], "no space left on the disk for the audio take");
  ASSERT_TRUE(first.control("recorder", {{"action", "stop"}}));
  EXPECT_EQ(first.finish(), 0);

  // One warning per track for the take's writing; the whole fault stays within a handful of warnings.
  std::vector<std::string> warnings;
  const auto logs = first.logs();
  for (std::size_t i = logs_before; i < logs.size(); ++i)
    if (logs[i].value("level", "") == "warn") warnings.push_back(logs[i].dump());
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("recording: audio: recording:") != w.npos; }),
            2);
  // Beside the two track warnings: the library's refusals and the finish kept beside it, each said once.
  EXPECT_LE(warnings.size(), 16u) << ::testing::PrintToString(warnings);

  // Kept: the files hold what reached the disk.
  const auto microphone = wav_of("microphone");
  ASSERT_FALSE(microphone.empty());
  const std::uint64_t audio_ms = std::max(wav_audio_ms(microphone), wav_audio_ms(wav_of("system")));
  EXPECT_GT(audio_ms, 1000u);

  disk.make_room();
  Headless next(Headless::Options{.env = env, .home = disk.path()});
  const auto uploads = take_uploads_of_next_launch(next, service, meeting_id);
  ASSERT_EQ(uploads.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& r : uploads) {
    kinds.push_back(r.parts.at(3).data);
    EXPECT_EQ(std::stoull(r.parts.at(5).data) - std::stoull(r.parts.at(4).data), audio_ms);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"microphone", "system", "mixed"}));
  ASSERT_TRUE(Headless::eventually([&] { return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder); }));
  EXPECT_EQ(next.finish(), 0);
}

// The size of the take's WAV file of `kind` in the meeting's folder; none while there is no such file.
std::optional<std::uintmax_t> take_wav_size(const std::filesystem::path& folder, std::string_view kind) {
  const auto wav = take_wav(folder, kind);
  std::error_code ec;
  const std::uintmax_t size = wav ? std::filesystem::file_size(*wav, ec) : 0;
  if (!wav || ec) return std::nullopt;
  return size;
}

// The samples after a take WAV file's 44-byte header, whatever the header says, as floats (16-bit little-endian).
std::vector<float> samples_after_header(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    const auto low = static_cast<std::uint8_t>(bytes[at]), high = static_cast<std::uint8_t>(bytes[at + 1]);
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(low | high << 8)) / 32768.0f);
  }
  return samples;
}

// The channels whose take writes the disk refused for lack of room, as the pages were told.
std::set<std::string> channels_without_room(const Headless& app) {
  std::set<std::string> channels;
  for (const auto& e : app.events("brunq://recording-problem"))
    if (e["payload"].value("message", "").find("No space left") != std::string::npos)
      channels.insert(e["payload"].value("channel", ""));
  return channels;
}

// The take's tracks as its uploads name them: their kinds in order, the take's length (from the start and end
// every upload names, checked to be the same for all) and each track's length (from the size of the WAV file the
// headless encoder was given).
struct SentTracks {
  std::vector<std::string> kinds;
  std::optional<std::uint64_t> take_ms;
  std::map<std::string, std::uint64_t> track_ms;
};

SentTracks sent_tracks(const std::vector<standin::LoggedRequest>& uploads) {
  SentTracks sent;
  for (const auto& r : uploads) {
    const std::string kind = r.parts.at(3).data;
    sent.kinds.push_back(kind);
    const std::uint64_t ms = std::stoull(r.parts.at(5).data) - std::stoull(r.parts.at(4).data);
    EXPECT_EQ(ms, sent.take_ms.value_or(ms)) << kind;
    sent.take_ms = ms;
    const std::string& file = r.parts.at(0).data;
    EXPECT_TRUE(file.starts_with("fake m4a of ")) << file;
    if (file.starts_with("fake m4a of ")) sent.track_ms[kind] = (std::stoull(file.substr(12)) - 44) / 2 / 48;
  }
  return sent;
}

// The disk fills before the system track's first write: its source is held back on the task clock until a
// second of the microphone's audio reached the disk and the disk is full, then let go. Beside a control run
// without the fault: once there is room, the next launch sends all three tracks, each of the take's length, the
// system track as the silence the program kept for it where its audio never reached the disk.
TEST(HeadlessRecorder, ASystemTrackTheDiskRefusedFromItsFirstWriteIsSentAsSilenceOfTheTakesLength) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "the disk full before the system track's first write" : "control");
    SmallDisk disk(16 << 20);
    BRUNQ_REQUIRE_SMALL_DISK(disk);
    DemoServices demo;
    standin::Standin& service = *demo.service;
    const std::vector<std::pair<std::string, std::string>> env{{"BRUNQ_API_URL", service.base_url()},
                                                               {"BRUNQ_TEST_WAITS", "1"}};
    Headless first(Headless::Options{.env = env, .home = disk.path(), .start = false});
    ASSERT_TRUE(start_signed_in(first, service));
    ASSERT_TRUE(first.control("fake_capture", {{"microphone", {{"tone", 440}}},
                                               {"system", {{"tone", 220}, {"on_task_clock", true}}}}));
    auto started = first.control("recorder", {{"action", "start"}});
    ASSERT_TRUE(started) << started.error();
    const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
    ASSERT_TRUE(first.invoke("toggle_audio_recording"));
    const auto folder = first.app_data_dir() / "recordings" / meeting_id;

    // A second of the microphone's audio on the disk; nothing of the system's until the clock moves.
    ASSERT_TRUE(Headless::eventually([&] { return take_wav_size(folder, "microphone").value_or(0) > 96044; },
                                     std::chrono::seconds(30)));
    ASSERT_EQ(take_wav_size(folder, "system"), 0u);
    if (fault) {
      ASSERT_TRUE(disk.fill());
    }
    ASSERT_TRUE(first.control("clock", {{"advance", 1}}));
    if (fault) {
      // Both tracks' writes refused, the system track's first among them.
      ASSERT_TRUE(Headless::eventually(
          [&] { return channels_without_room(first) == std::set<std::string>{"microphone", "system"}; },
          std::chrono::seconds(30)));
      EXPECT_EQ(take_wav_size(folder, "system"), 0u);
    } else {
      ASSERT_TRUE(Headless::eventually([&] { return take_wav_size(folder, "system").value_or(0) > 44; },
                                       std::chrono::seconds(30)));
    }
    auto stopped = first.invoke("toggle_audio_recording");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, false);
    ASSERT_TRUE(first.control("recorder", {{"action", "stop"}}));
    EXPECT_EQ(first.finish(), 0);
    // What the user keeps on the disk: the system track's tone in the control; with the fault, silence as long as
    // the microphone's track.
    const auto microphone = take_wav(folder, "microphone").value_or(std::filesystem::path());
    const auto system = take_wav(folder, "system").value_or(std::filesystem::path());
    const std::vector<float> system_samples = samples_after_header(system);
    if (fault) {
      EXPECT_TRUE(first.wait_log("the system track's audio reached the disk for 0.00 s of the take's"));
      EXPECT_EQ(take_wav_size(folder, "system"), take_wav_size(folder, "microphone"));
      EXPECT_EQ(std::count(system_samples.begin(), system_samples.end(), 0.0f),
                static_cast<std::ptrdiff_t>(system_samples.size()));
      disk.make_room();
    } else {
      EXPECT_GT(tone_level_db(system_samples, 220, 48000), -20.0);
    }
    EXPECT_GT(tone_level_db(samples_after_header(microphone), 440, 48000), -12.0);

    Headless next(Headless::Options{.env = env, .home = disk.path()});
    const auto uploads = take_uploads_of_next_launch(next, service, meeting_id);
    ASSERT_EQ(uploads.size(), 3u);
    // Every track goes with the take's start and end; each one's file (the encoder here names the size of the
    // WAV file it was given) lasts the take: with the fault, the system track's silence as well.
    auto [kinds, take_ms, track_ms] = sent_tracks(uploads);
    EXPECT_EQ(kinds, (std::vector<std::string>{"microphone", "system", "mixed"}));
    ASSERT_TRUE(take_ms);
    EXPECT_GT(*take_ms, 1000u);
    EXPECT_EQ(track_ms["mixed"], *take_ms);
    EXPECT_EQ(std::max(track_ms["microphone"], track_ms["system"]), *take_ms);
    if (fault) {
      EXPECT_EQ(track_ms["microphone"], *take_ms);
      EXPECT_EQ(track_ms["system"], *take_ms);
    }
    EXPECT_EQ(next.finish(), 0);
  }
}

// The disk fills a second into a take and gets room again: the pages hear that its audio is no longer saved,
// then, within the retry's second, that it is saved again; the take goes on, and both tracks last the take's
// time (the full time kept as silence), the tone after the return included.
TEST(HeadlessRecorder, ATakeGoesOnOnceItsFullDiskHasRoomAgain) {
  SmallDisk disk(16 << 20);
  ASSERT_EQ(disk.error(), "");
  DemoServices demo;
  standin::Standin& service = *demo.service;
  Headless app(Headless::Options{.env = {{"BRUNQ_API_URL", service.base_url()}, {"BRUNQ_TEST_WAITS", "1"}},
                                 .home = disk.path(),
                                 .start = false});
  const auto before_start = std::chrono::steady_clock::now();
  auto started = record_tones_with_a_take(app, service);
  ASSERT_TRUE(started);
  const auto after_start = std::chrono::steady_clock::now();
  const auto folder = app.app_data_dir() / "recordings" / (*started)["meeting_id"].get<std::string>();
  auto wav_of = [&](std::string_view kind) { return take_wav(folder, kind).value_or(std::filesystem::path()); };
  auto size_of = [](const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  ASSERT_TRUE(Headless::eventually(
      [&] { return size_of(wav_of("microphone")) > 96044 && size_of(wav_of("system")) > 96044; },
      std::chrono::seconds(30)));
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://recording-problem").size() == 2; }));
  disk.make_room();
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://take-saved-again").size() == 2; }));
  std::set<std::string> channels;
  for (const auto& e : app.events("brunq://take-saved-again"))
    channels.insert(e["payload"]["channel"].get<std::string>());
  EXPECT_EQ(channels, (std::set<std::string>{"microphone", "system"}));
  // Half a second of tone after the return.
  const std::uintmax_t back_at = size_of(wav_of("microphone"));
  ASSERT_TRUE(Headless::eventually([&] { return size_of(wav_of("microphone")) > back_at + 48000; }));

  const auto before_stop = std::chrono::steady_clock::now();
  auto stopped = app.invoke("toggle_audio_recording");
  ASSERT_TRUE(stopped) << stopped.error();
  const auto after_stop = std::chrono::steady_clock::now();
  auto ms = [](auto d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  for (const auto* kind : {"microphone", "system"}) {
    SCOPED_TRACE(kind);
    const double audio = static_cast<double>(wav_audio_ms(wav_of(kind)));
    // The capture's last fragment may not have come in before the stop.
    EXPECT_GE(audio, ms(before_stop - after_start) - 100);
    EXPECT_LE(audio, ms(after_stop - before_start) + 100);
  }
  ASSERT_TRUE(app.control("recorder", {{"action", "stop"}}));
  EXPECT_EQ(app.finish(), 0);
}

// The ids of the meeting's transcript lines in the library file.
std::set<std::string> stored_line_ids(const std::filesystem::path& library, const std::string& meeting_id) {
  std::set<std::string> ids;
  store::test::RawDb db(library);
  for (const auto& row : db.rows("SELECT id FROM transcript_segments WHERE meeting_id = '" + meeting_id + "'"))
    ids.insert(row.at(0));
  return ids;
}

// Whether the library file holds the meeting as completed.
bool meeting_completed(const std::filesystem::path& library, const std::string& meeting_id) {
  store::test::RawDb db(library);
  auto rows = db.rows("SELECT IFNULL(completed_at, '') FROM meetings WHERE id = '" + meeting_id + "'");
  return !rows.empty() && !rows[0].at(0).empty();
}

// The disk fills a moment into a spoken meeting with a take and is freed after the stop, beside a control run
// without the fault; once with the same run going on, once with a relaunch after the room came back. The take is
// ended on what reached its files and sent within a minute of the task clock after the room came back (or at the
// relaunch), the stop tells the pages that it waits for room, the library ends up holding every line shown, and
// the meeting is finished once: one end, never moved, and its notes started once.
TEST(HeadlessRecorder, AFullDiskAtTheStopStrandsNoTakeAndFinishesTheMeetingOnce) {
  struct Case {
    const char* name;
    bool fault;
    bool relaunch;
  };
  const std::vector<Case> cases = {{"control", false, false},
                                   {"disk full at the stop", true, false},
                                   {"disk full at the stop, then a relaunch", true, true}};
  test::TempDir audio;
  ASSERT_TRUE(speak_to_wav(audio / "microphone.wav", "Hello everyone, thanks for joining the weekly sync.") &&
              speak_to_wav(audio / "system.wav", "Good morning, the build is green again."))
      << "espeak-ng failed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(24 << 20);
    BRUNQ_REQUIRE_SMALL_DISK(disk);
    DemoServices demo;
    standin::Standin& service = *demo.service;
    const std::vector<std::pair<std::string, std::string>> env{{"BRUNQ_API_URL", service.base_url()}};
    auto first = std::make_unique<Headless>(Headless::Options{.env = env, .home = disk.path(), .start = false});
    ASSERT_TRUE(start_signed_in(*first, service));
    // The page names the account, as the main window does at its start: the uploads serve it from then on.
    ASSERT_TRUE(first->invoke("account_state"));
    // The launch's waits pass first (the take recovery's and the uploads' 20 s among them): the uploads task then
    // waits for a wake-up or its minute.
    ASSERT_TRUE(first->parked(20, 2));
    ASSERT_TRUE(first->control("clock", {{"advance", 20}}));
    ASSERT_TRUE(first->control("fake_capture", {{"microphone", {{"wav", (audio / "microphone.wav").string()}}},
                                                {"system", {{"wav", (audio / "system.wav").string()}}}}));
    auto started = first->control("recorder", {{"action", "start"}});
    ASSERT_TRUE(started) << started.error();
    const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
    ASSERT_TRUE(first->invoke("toggle_audio_recording"));
    const auto folder = first->app_data_dir() / "recordings" / meeting_id;
    // Both tracks past their first writes: the fault finds audio of each on the disk.
    ASSERT_TRUE(Headless::eventually([&] {
      return take_wav_size(folder, "microphone").value_or(0) > 96044 &&
             take_wav_size(folder, "system").value_or(0) > 96044;
    }));
    if (c.fault) {
      ASSERT_TRUE(disk.fill());
    }
    // Both sentences shown while the disk is full.
    auto shown_ids = [](const Headless& app) {
      std::set<std::string> ids;
      for (const auto& e : app.events("brunq://transcript"))
        if (e["payload"].value("is_final", false) && e["payload"].contains("id"))
          ids.insert(e["payload"]["id"].get<std::string>());
      for (const auto& e : app.events("brunq://transcript-remove")) ids.erase(e["payload"]["id"].get<std::string>());
      return ids;
    };
    ASSERT_TRUE(Headless::eventually([&] { return shown_ids(*first).size() >= 2; }, std::chrono::seconds(60)));
    // The uploads task's wait for its minute is among these.
    const std::size_t minute_sleepers = first->sleepers().count(60.0);
    auto stopped = first->invoke("stop_meeting");
    ASSERT_TRUE(stopped) << stopped.error();
    const std::set<std::string> shown = shown_ids(*first);
    const auto library = first->app_data_dir() / "brunq.sqlite";
    auto holds_every_line = [&] {
      const auto ids = stored_line_ids(library, meeting_id);
      return std::includes(ids.begin(), ids.end(), shown.begin(), shown.end());
    };
    auto completed = [&] { return meeting_completed(library, meeting_id); };
    const std::string recordings = "/v1/meetings/" + meeting_id + "/recordings";
    bool told = false;
    for (const auto& e : first->events("brunq://recording-problem"))
      told = told || (e["payload"].value("take", false) && e["payload"].value("message", "").find("lack of room") !=
                                                                std::string::npos);
    // What the fault changed at the stop, against the control: the lines shown after the disk filled are not in
    // the library yet, the take is not ended and nothing of it went, and the pages were told of the take.
    EXPECT_EQ(holds_every_line(), !c.fault);
    EXPECT_EQ(told, c.fault);
    if (c.fault) {
      // The stop woke the uploads: their pass could not encode the take on the full disk, and they wait again.
      ASSERT_TRUE(first->wait_log(": couldn't encode"));
      ASSERT_TRUE(Headless::eventually([&] { return first->sleepers().count(60.0) == minute_sleepers; }));
      EXPECT_EQ(service.count("POST", recordings), 0u);
      disk.make_room();
    }

    Headless* app = first.get();
    std::unique_ptr<Headless> next;
    if (c.relaunch) {
      EXPECT_EQ(first->finish(), 0);
      next = std::make_unique<Headless>(Headless::Options{.env = env, .home = disk.path()});
      app = next.get();
      ASSERT_TRUE(app->invoke("account_state"));
      // The recovery's wait, then the uploads' first pass.
      ASSERT_TRUE(app->parked(20, 2));
      ASSERT_TRUE(app->control("clock", {{"advance", 10}}));
      ASSERT_TRUE(app->control("clock", {{"advance", 10}}));
    } else if (c.fault) {
      // Within a minute of the room coming back.
      ASSERT_TRUE(app->control("clock", {{"advance", 60}}));
    }
    EXPECT_TRUE(Headless::eventually([&] { return service.count("POST", recordings) == 3; }, std::chrono::seconds(60)))
        << service.count("POST", recordings) << " tracks sent";
    EXPECT_TRUE(Headless::eventually([&] { return completed() && holds_every_line(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(Headless::eventually([&] {
      store::test::RawDb db(library);
      return db.rows("SELECT id FROM meeting_recordings WHERE meeting_id = '" + meeting_id + "'").empty();
    }));
    const auto patches = service.requests("PATCH", "/v1/meetings/" + meeting_id);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(service.count("POST", "/v1/meetings/" + meeting_id + "/note/generate/start"), 1u);
    store::test::RawDb db(library);
    EXPECT_EQ(db.rows("SELECT ended_at FROM meetings WHERE id = '" + meeting_id + "'").at(0).at(0),
              patches[0].json.value()["ended_at"]);
    EXPECT_EQ(app->finish(), 0);
  }
}

}  // namespace
}  // namespace brunq::test
