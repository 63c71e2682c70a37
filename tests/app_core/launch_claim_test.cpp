// The launch's claim on the library and the single-instance socket: launches that arrive while the running copy
// starts are answered at once and held until it can act on them, and a launch that finds the library held by a
// copy that is still starting waits for it to listen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/library_lock.h"
#include "base/file_lock.h"
#include "host/single_instance.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::app {
namespace {

using host::SingleInstance;
using namespace std::chrono_literals;
using Launches = std::vector<std::vector<std::string>>;

// The launches an instance passed on, from any thread.
struct Received {
  std::mutex m;
  Launches launches;
  SingleInstance::OnLaunch sink() {
    return [this](std::vector<std::string> args) {
      std::lock_guard g(m);
      launches.push_back(std::move(args));
    };
  }
  Launches get() {
    std::lock_guard g(m);
    return launches;
  }
};

TEST(SingleInstance, LaunchesBeforeTheHostIsReadyAreAnsweredAndHeldInOrder) {
  test::TempDir dir;
  const auto socket = dir / "app.sock";
  auto claim = SingleInstance::claim(socket, {"brunq"});
  ASSERT_TRUE(claim.instance) << claim.error.value_or("");
  claim.instance->start();
  // Each hand-over is taken (the launch can end) though nothing acts on launches yet.
  EXPECT_TRUE(SingleInstance::hand_over(socket, {"brunq", "io.brunq.desktop://settings/general"}));
  EXPECT_TRUE(SingleInstance::hand_over(socket, {"brunq"}));
  Received received;
  claim.instance->deliver_to(received.sink());
  EXPECT_EQ(received.get(), (Launches{{"brunq", "io.brunq.desktop://settings/general"}, {"brunq"}}));
  // Later ones go straight through.
  EXPECT_TRUE(SingleInstance::hand_over(socket, {"brunq", "--x"}));
  EXPECT_EQ(received.get().size(), 3u);
  EXPECT_EQ(received.get().back(), (std::vector<std::string>{"brunq", "--x"}));
}

// A process id that no process has: a child that ended and was reaped.
pid_t ended_process() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

TEST(LibraryClaim, WhetherTheHolderMayStillAnswer) {
  const std::filesystem::path socket = "/run/user/1000/io.brunq.desktop.sock";
  const std::string self = std::to_string(getpid());
  const std::string ended = std::to_string(ended_process());
  struct Case {
    std::string note;
    bool may_answer;
  };
  const std::vector<Case> cases = {
      {"", true},                                         // the holder has just taken the lock
      {self, true},                                       // its note half written
      {self + "\n", true},                                // no socket line yet
      {self + "\n/run/user/1000/io.brunq", true},         // the socket line half written
      {self + "\n" + socket.string() + "\n", true},       // it listens here (or lets the socket go to restart)
      {self + "\n/run/user/2000/io.brunq.desktop.sock\n", false},  // it listens in another runtime folder
      {self + "\n\n", false},                             // it runs without a socket
      {ended + "\n/run/user/2000/io.brunq.desktop.sock\n", true},  // an earlier run's note, not rewritten yet
      {"x\n\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(holder_may_answer(c.note, socket), c.may_answer) << c.note;
}

class HeldLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
  }
  // The claim of `args`, made on a thread of its own.
  std::future<LibraryClaim> claim_async(std::vector<std::string> args, std::chrono::milliseconds wait = 1h) {
    return std::async(std::launch::async, [this, args = std::move(args), wait] {
      return claim_library(library_, args, std::nullopt, wait);
    });
  }
  // Until the claim says it waits for the holder (bounded).
  bool claim_waits() {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& line : log_.lines())
        if (line.find("may still answer on") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir home_;
  std::filesystem::path run_ = home_ / "run";
  std::filesystem::path library_ = home_ / "data" / "io.brunq.desktop";
  std::filesystem::path socket_ = run_ / "io.brunq.desktop.sock";
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", run_.c_str()};
  test::LogCapture log_{"warn,brunq_desktop_lib=debug"};
};

TEST_F(HeldLibrary, ALaunchWaitsForAHolderThatIsStartingAndHandsItsLinkOver) {
  std::filesystem::create_directories(library_);
  auto holder = base::FileLock::try_lock(library_ / kLibraryLockFileName);  // taken, nothing noted yet
  ASSERT_TRUE(holder);
  auto launch = claim_async({"brunq", "io.brunq.desktop://settings/general"});
  ASSERT_TRUE(claim_waits());
  // Now the holder listens.
  auto instance = SingleInstance::claim(socket_, {"brunq"});
  ASSERT_TRUE(instance.instance);
  Received received;
  instance.instance->start(received.sink());
  ASSERT_EQ(launch.wait_for(60s), std::future_status::ready);
  LibraryClaim claim = launch.get();
  EXPECT_EQ(claim.exit_status, 0);
  EXPECT_FALSE(claim.lock);
  EXPECT_EQ(received.get(), (Launches{{"brunq", "io.brunq.desktop://settings/general"}}));
}

TEST_F(HeldLibrary, ALaunchThatOutwaitsAHolderRunsItselfAndNotesItsSocket) {
  std::filesystem::create_directories(library_);
  auto holder = base::FileLock::try_lock(library_ / kLibraryLockFileName);
  ASSERT_TRUE(holder);
  auto launch = claim_async({"brunq"});
  ASSERT_TRUE(claim_waits());
  holder = std::unexpected(base::FileLock::Error{});  // the holder ends
  ASSERT_EQ(launch.wait_for(60s), std::future_status::ready);
  LibraryClaim claim = launch.get();
  EXPECT_FALSE(claim.exit_status);
  EXPECT_TRUE(claim.lock);
  ASSERT_TRUE(claim.instance.instance);
  EXPECT_EQ(test::read_text(library_ / kLibraryLockFileName), std::to_string(getpid()) + "\n" + socket_.string() + "\n");
  // It answers launches from the start, and holds them.
  EXPECT_TRUE(SingleInstance::hand_over(socket_, {"brunq", "io.brunq.desktop://settings/help"}));
  Received received;
  claim.instance.instance->deliver_to(received.sink());
  EXPECT_EQ(received.get(), (Launches{{"brunq", "io.brunq.desktop://settings/help"}}));
}

TEST_F(HeldLibrary, AHolderListeningElsewhereOrNowhereIsNotWaitedFor) {
  std::filesystem::create_directories(library_);
  for (const std::string socket_line : {"/elsewhere/io.brunq.desktop.sock", ""}) {
    auto holder = base::FileLock::try_lock(library_ / kLibraryLockFileName);
    ASSERT_TRUE(holder);
    holder->write_note(std::to_string(getpid()) + "\n" + socket_line + "\n");
    // However long the launch may wait, it ends at once.
    auto launch = claim_async({"brunq"}, 1h);
    ASSERT_EQ(launch.wait_for(60s), std::future_status::ready) << socket_line;
    LibraryClaim claim = launch.get();
    EXPECT_EQ(claim.exit_status, kLibraryHeldStatus);
    EXPECT_FALSE(claim.lock);
  }
}

}  // namespace
}  // namespace brunq::app
