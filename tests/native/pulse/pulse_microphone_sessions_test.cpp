// The processes recording a capture endpoint, read from a private daemon's source outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "native/linux/pulse_audio.h"
#include "native/fake/fake_platform.h"
#include "native/meeting_apps.h"
#include "support/pulse_daemon.h"

namespace brunq::native {
namespace {

using namespace std::chrono_literals;
using pulse::PulseAudioCapture;
using pulse::PulseMicrophoneSessions;
using test::ChildProcess;
using test::PulseDaemon;

// parec recording `device` into nothing; its pid is parec's own.
std::optional<ChildProcess> record(const std::string& device) {
  return ChildProcess::spawn({"sh", "-c", "exec parec --raw -d '" + device + "' >/dev/null"});
}

// Scans until the daemon serves `streams` record streams and the scan has settled on them.
std::expected<std::vector<std::uint32_t>, NativeError> scan_when(PulseDaemon& daemon, int streams) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && daemon.source_output_count().value_or(-1) < streams)
    std::this_thread::sleep_for(20ms);
  return PulseMicrophoneSessions().active_capture_pids();
}

class PulseMicrophoneSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { BRUNQ_REQUIRE_PULSE_DAEMON(daemon); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon.log_text() << "\n";
  }
  PulseDaemon daemon;
};

TEST_F(PulseMicrophoneSessionsTest, ListsRecordersOfInputsOncePerProcessButNotOfMonitors) {
  auto desk = daemon.add_pipe_source("desk", "Desk Mic", "s16le", 48000, 1);
  ASSERT_TRUE(desk);
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));

  auto first = record("desk");
  auto second = record("desk");
  auto monitor = record("speakers.monitor");
  ASSERT_TRUE(first && second && monitor);

  // This process records the input twice: one entry.
  PulseAudioCapture capture;
  auto [tx1, rx1] = make_capture_channel();
  auto [tx2, rx2] = make_capture_channel();
  auto own1 = capture.start_microphone("Desk Mic", std::move(tx1));
  auto own2 = capture.start_microphone("Desk Mic", std::move(tx2));
  ASSERT_TRUE(own1 && own2);

  auto pids = scan_when(daemon, 5);
  ASSERT_TRUE(pids) << fmt_native_error(pids.error());
  const auto self = static_cast<std::uint32_t>(getpid());
  std::vector<std::uint32_t> sorted = *pids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> expected = {static_cast<std::uint32_t>(first->pid()),
                                         static_cast<std::uint32_t>(second->pid()), self};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected) << "the monitor's recorder is " << monitor->pid();

  // The classification drops this process, whatever the scan says of it.
  PulseMicrophoneSessions sessions;
  fake::FakeDesktopWindows no_windows;
  const auto users = scan_microphone_users(sessions, no_windows);
  ASSERT_TRUE(users);
  for (const auto& call : classify_microphone_users(*users, self)) EXPECT_NE(call.pid, self);
  EXPECT_EQ(classify_microphone_users(*users, self).size(), 2u);

  // A recorder that ends is no longer listed.
  ASSERT_TRUE(first->kill_and_wait(SIGTERM));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && daemon.source_output_count().value_or(-1) > 4)
    std::this_thread::sleep_for(20ms);
  // The same listing object, on the connection it kept, sees the change.
  auto after = sessions.active_capture_pids();
  ASSERT_TRUE(after);
  EXPECT_EQ(std::count(after->begin(), after->end(), static_cast<std::uint32_t>(second->pid())), 1);
  EXPECT_EQ(after->size(), 2u);
}

TEST_F(PulseMicrophoneSessionsTest, NoStreamsIsAnEmptyListAndNoServerAFailure) {
  auto none = PulseMicrophoneSessions().active_capture_pids();
  ASSERT_TRUE(none) << fmt_native_error(none.error());
  EXPECT_TRUE(none->empty());

  // One object that has kept its connection, and a new one.
  PulseMicrophoneSessions kept;
  ASSERT_TRUE(kept.active_capture_pids());
  ASSERT_TRUE(daemon.kill_daemon(SIGKILL));
  for (auto* sessions : {&kept, &kept}) {
    auto failed = sessions->active_capture_pids();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(fmt_native_error(failed.error()).starts_with("audio: A backend-specific error has occurred: "))
        << fmt_native_error(failed.error());
  }
  auto failed = PulseMicrophoneSessions().active_capture_pids();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fmt_native_error(failed.error()).starts_with("audio: A backend-specific error has occurred: "))
      << fmt_native_error(failed.error());
}

}  // namespace
}  // namespace brunq::native
