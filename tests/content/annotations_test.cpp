// `take_screenshot` with the fake screen, a library in a temporary data folder and the stand-in service.
#include "content/annotations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "native/fake/fake_platform.h"
#include "recorder/recorder.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "service_state.h"
#include "support/test_context.h"

namespace brunq::content {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::Reply;
using namespace std::chrono_literals;

constexpr const char* kAnnotationsApp = "io.brunq.test";
// The `m1` in this path is the meeting id that `start_recording` puts into the session. Change
// both together, or uploads miss the route.
constexpr const char* kUpload = "/v1/meetings/m1/annotations/screenshots";

// Reads four bytes, highest first, as PNG stores its sizes: 00 00 00 50 gives 80. The cast keeps a
// byte of 0x80 or more from being sign-extended into the higher bits. The caller must make sure
// that four bytes exist from `at` on.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The outcome of `take` depends on what a test sets up first: a session from `start_recording`,
// with or without an owner, and a library from `open_library`. With both the picture is kept for
// later, otherwise it is uploaded during the call.
class TakeScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    state_ = service_state(signed_in_.emplace(service_, kAnnotationsApp, "u1"), rt_.clock(), screen_);
    // Width and height differ so that a swap would show in the image header.
    screen_->set_screen(80, 60);
    register_annotation_commands(registry_);
    // The upload succeeds by default. A test that needs a failure routes the same path again.
    service_.route("POST", kUpload, Reply::with_json(201, {{"data", {{"id", "a1"}}}}), standin::Auth::access);
  }
  void TearDown() override {
    service_.stop();
    signed_in_.reset();
  }

  fs::path app_dir() const { return data_.path() / "io.brunq.desktop"; }
  // Without this call the state has no library, which leads to the direct upload. The database
  // lies beside `app_dir()`, not inside it, so `saved_files` does not count it.
  std::shared_ptr<store::Store> open_library() {
    auto store = store::open_store(data_.path() / "library.sqlite");
    EXPECT_TRUE(store);
    state_->store.set(*store);
    return *store;
  }
  // Fills the session slot directly, without a real recording. An empty `owner` makes a session
  // that belongs to no user.
  void start_recording(std::optional<std::string> owner) {
    auto recorder = state_->recorder;
    // The captures live in the closure, not in the coroutine, so `fill` must stay alive until the
    // coroutine ends. The blocking `get()` below sees to that.
    auto fill = [recorder, owner]() -> boost::asio::awaitable<void> {
      auto slot = co_await recorder->session.lock();
      recorder::RecordingSession session;
      session.meeting_id = "m1";
      session.owner_user_id = owner;
      // The start comes from the recorder's own clock, so the time into the meeting is zero as
      // long as that clock stands still.
      session.started = recorder->clock.monotonic();
      *slot = std::move(session);
    };
    boost::asio::co_spawn(rt_.executor(), fill(), boost::asio::use_future).get();
  }
  // The call points at a context on this stack frame. Blocking until the body has finished keeps
  // that pointer valid.
  core::CommandResult take() {
    test::TestContext context(state_);
    core::CommandCall call{"take_screenshot"};
    call.state = state_;
    call.context = &context;
    auto body = registry_.find("take_screenshot")->async_body;
    return boost::asio::co_spawn(rt_.executor(), body(call), boost::asio::use_future).get();
  }
  // Consumes one wake of the upload loop. If none comes within 10 seconds the test raises it
  // itself, because the waiting coroutine would otherwise still be pending when the runtime is
  // torn down.
  bool woken() {
    auto wait = state_->uploads_wake.wait();
    auto done = boost::asio::co_spawn(rt_.executor(), std::move(wait), boost::asio::use_future);
    if (done.wait_for(10s) == std::future_status::ready) return true;
    state_->uploads_wake.raise();  // lets the wait end before the runtime goes
    return false;
  }
  // Lists regular files only, so empty folders left behind do not count as a kept screenshot. A
  // missing app folder gives an empty list.
  std::vector<fs::path> saved_files() const {
    std::vector<fs::path> out;
    if (fs::exists(app_dir()))
      for (const auto& e : fs::recursive_directory_iterator(app_dir()))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  test::TempDir data_;
  test::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().c_str()};
  // A manual task clock: the time into the meeting is what the test sets, not how long the machine took.
  base::Runtime rt_{2, 1, "brunq-rt", std::make_shared<base::ManualClock>()};
  standin::Standin service_;
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<core::AppState> state_;
  std::shared_ptr<native::fake::FakeScreenCapture> screen_ = std::make_shared<native::fake::FakeScreenCapture>();
  core::CommandRegistry registry_;
};

TEST_F(TakeScreenshot, IdleIsNoMeetingAndNoCapture) {
  auto r = take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"error", "no_meeting"}, {"message", "no meeting"}, {"status", 0}}));
  EXPECT_TRUE(screen_->requests().empty());
}

TEST_F(TakeScreenshot, WithALibraryAndAnOwnerItIsKeptForTheUploads) {
  auto store = open_library();
  start_recording("u1");
  EXPECT_EQ(take(), json(nullptr));
  EXPECT_EQ(service_.count("POST", kUpload), 0u);
  // One capture without a rectangle, which stands for the whole screen.
  ASSERT_EQ(screen_->requests(), (std::vector<std::optional<native::ScreenRect>>{std::nullopt}));
  auto rows = store->pending_screenshot_rows("u1", std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].meeting_id, "m1");
  // The file is named after its row's id, which ties the two together.
  EXPECT_EQ(fs::path(rows[0].file_path), app_dir() / "screenshots" / "m1" / (rows[0].id + ".png"));
  // Compared for equality, so extra rights for the group or others fail as well: 0600 for the
  // file, 0700 for both folders.
  EXPECT_EQ(fs::status(rows[0].file_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(app_dir() / "screenshots" / "m1").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(app_dir() / "screenshots").permissions(), fs::perms::owner_all);
  std::ifstream in(rows[0].file_path, std::ios::binary);
  std::string png{std::istreambuf_iterator<char>(in), {}};
  // The reads below reach byte 23. An 8-byte signature, a 4-byte length and a 4-byte type put the
  // width at 16 and the height at 20.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(big_endian(png, 16), 80u);  // IHDR: the screen's size
  EXPECT_EQ(big_endian(png, 20), 60u);
  EXPECT_TRUE(woken());
}

// An owner alone is not enough to keep the picture: with no library to hold a row, it goes up
// within the call and no file is left.
TEST_F(TakeScreenshot, WithoutALibraryItIsSentAtOnce) {
  test::LogCapture logs;
  start_recording("u1");
  EXPECT_EQ(take(), json(nullptr));
  auto sent = service_.requests("POST", kUpload);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parts.size(), 3u);
  EXPECT_EQ(sent[0].parts[0].name, "file");
  EXPECT_EQ(sent[0].parts[0].filename, "screenshot.png");
  EXPECT_EQ(sent[0].parts[0].content_type, "image/png");
  EXPECT_EQ(sent[0].parts[1].name, "client_id");
  EXPECT_EQ(sent[0].parts[1].data.size(), 36u);
  EXPECT_EQ(sent[0].parts[2].name, "at_ms");
  EXPECT_EQ(sent[0].parts[2].data, "0");  // the task clock did not move
  // The log line names the same id that was uploaded as `client_id`.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"info brunq_desktop_lib::annotations screenshot " +
                                                   sent[0].parts[1].data + " at 0 ms into m1"});
  EXPECT_TRUE(saved_files().empty());
}

TEST_F(TakeScreenshot, AFailedDirectUploadAnswersItsErrorAndKeepsNothing) {
  service_.route("POST", kUpload, Reply::with_json(500, {{"message", "storage down"}}), standin::Auth::access);
  open_library();
  start_recording(std::nullopt);  // no owner: nothing can be kept
  auto r = take();
  ASSERT_FALSE(r);
  // The reply has no `error` field, so that key is null while message and status are passed on.
  EXPECT_EQ(r.error(), json({{"error", nullptr}, {"message", "storage down"}, {"status", 500}}));
  EXPECT_TRUE(saved_files().empty());
}

// Saving the file works but recording it does not, so the command must fall back to the direct
// upload and remove the file, whether or not that upload succeeds.
TEST_F(TakeScreenshot, ARowThatCannotBeWrittenSendsItDirectlyAndLeavesNoFile) {
  auto store = open_library();
  // A second connection drops the table after the store was opened, so the failure first appears
  // when the row is inserted.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_.path() / "library.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE meeting_annotations", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  start_recording("u1");
  struct Case {
    Reply reply;
    json answer;
  } cases[] = {
      {Reply::with_json(201, {{"data", {{"id", "a1"}}}}), nullptr},
      // The saved file has no row, so nothing would ever send it later.
      {Reply::with_json(500, {{"message", "storage down"}}),
       {{"error", nullptr}, {"message", "storage down"}, {"status", 500}}},
  };
  for (const auto& c : cases) {
    service_.route("POST", kUpload, c.reply, standin::Auth::access);
    service_.clear_log();
    auto r = take();
    // Value and error are both JSON, so one column holds the expected answer for success and
    // failure alike.
    EXPECT_EQ(r ? *r : r.error(), c.answer);
    EXPECT_EQ(service_.count("POST", kUpload), 1u) << c.answer;
    EXPECT_TRUE(saved_files().empty()) << c.answer;
  }
}

// The failure is set after the session starts, so the command gets past the meeting check and ends
// at the capture, before any upload.
TEST_F(TakeScreenshot, AFailedCaptureIsCaptureFailed) {
  start_recording("u1");
  screen_->fail_with(native::NativeError::screen("no screen"));
  auto r = take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"error", "capture_failed"}, {"message", "screenshot: no screen"}, {"status", 0}}));
  EXPECT_EQ(service_.count("POST", kUpload), 0u);
}

}  // namespace
}  // namespace brunq::content
