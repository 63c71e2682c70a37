// `take_screenshot` and the screen `ask_meeting` attaches, captured by the X11 back end from a private X server
// whose root window holds a known drawing, with the stand-in service (and for screenshots a library in a
// temporary data folder and the background uploads task).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "content/annotations.h"
#include "content/ask.h"
#include "content/content_state.h"
#include "content/uploads_task.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/config.h"
#include "native/linux/x11_screen_capture.h"
#include "recorder/recorder.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/bounded_wait.h"
#include "support/headless.h"
#include "support/log_capture.h"
#include "support/png_rgb.h"
#include "support/signed_in.h"
#include "support/sleeper_wait.h"
#include "support/temp_dir.h"
#include "support/x_client.h"
#include "support/xvfb.h"
#include "support/test_context.h"

namespace brunq::content {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::Auth;
using standin::Reply;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

// Paints a picture in which each pixel encodes its own position, has commands capture it through
// X11, and checks the PNG that reaches the service pixel by pixel. The fixture paints the root
// window and builds a signed-in state; run looks a command up in the registry and waits for it on
// the runtime. The recording is only a session record written by start_recording, with no audio
// behind it. The uploads task sleeps on the manual clock, so its test waits until it is asleep
// before advancing time or judging results.
constexpr const char* kApp = "io.brunq.test";
constexpr const char* kUpload = "/v1/meetings/m1/annotations/screenshots";
constexpr const char* kStream = "/v1/ask/chats/c1/turns/stream";
constexpr int kWidth = 200;
constexpr int kHeight = 100;

// The drawing on the root window, as 0xRRGGBB: every pixel tells where it is.
std::uint32_t drawing(int x, int y) {
  // Red is x and green is twice y, and both stay below 256 on a 200 by 100 screen; only blue
  // wraps. At (150, 30) this gives 0x963cb4, and at (199, 99) the sum 298 wraps to 42, giving
  // 0xc7c62a.
  return std::uint32_t(x) << 16 | std::uint32_t(y * 2) << 8 | std::uint32_t((x + y) & 0xff);
}

// The drawing as a depth-24 server stores it: blue, green, red, unused.
std::vector<std::uint8_t> drawing_image() {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t c = drawing(x, y);
      // The narrowing casts keep the low byte, so 0x963cb4 becomes b4 3c 96 00; the whole image
      // takes 200 * 100 * 4 = 80000 bytes.
      out.insert(out.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 0});
    }
  return out;
}

// Whether `png` decodes to width × height pixels of the drawing from (left, top); the first difference else.
testing::AssertionResult shows_drawing(const std::string& png, int left, int top, int width, int height) {
  auto image = test::decode_png_rgb(png);
  if (!image) return testing::AssertionFailure() << "not a PNG";
  if (image->width != std::uint32_t(width) || image->height != std::uint32_t(height))
    return testing::AssertionFailure() << "a PNG of " << image->width << "x" << image->height;
  // Pixel (0, 0) of the PNG must be the drawing's (left, top), so a capture of the right size from
  // the wrong place fails too.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (image->at(x, y) != drawing(left + x, top + y))
        return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex << image->at(x, y);
  return testing::AssertionSuccess();
}

// Runs xrandr on the test's display: a failure fails the test; a missing xrandr skips it, unless CI is set.
#define BRUNQ_XRANDR(args)                                                                     \
  do {                                                                                         \
    const int status = std::system(("xrandr " + std::string(args) + " >/dev/null").c_str());   \
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !std::getenv("CI"))                 \
      GTEST_SKIP() << "xrandr is missing";                                                     \
    ASSERT_EQ(status, 0) << "xrandr " << (args);                                               \
  } while (0)

class ScreenOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    BRUNQ_REQUIRE_XVFB(xvfb_);
    test::XClient client;
    ASSERT_TRUE(client.ok());
    // A depth-24 server may store a pixel in three bytes or in four; drawing_image writes four.
    ASSERT_EQ(client.bits_per_pixel(), 32u);
    client.put_root_image(0, 0, kWidth, kHeight, drawing_image());
    service_.start();
    state_ = std::make_shared<core::AppState>(
        core::app_config(), signed_in_.emplace(service_, kApp, "u1").client(api::default_http_options()), std::nullopt);
    state_->recorder = std::make_shared<recorder::Recorder>(*clock_);
    state_->content = std::make_shared<ContentState>();
    state_->platform.screen_capture = std::make_shared<native::X11ScreenCapture>();
    **state_->sign_in.user_id.lock() = "u1";
    register_annotation_commands(registry_);
    register_ask_commands(registry_);
  }
  void TearDown() override {
    // The uploads task holds a pointer to the runtime and calls the service, so it is stopped
    // before the service goes.
    runtime_.shutdown();
    service_.stop();
    signed_in_.reset();
  }

  // The library lies beside this folder, not in it, so saved_files() does not count the database.
  fs::path app_dir() const { return data_.path() / "io.brunq.desktop"; }
  fs::path library() const { return data_.path() / "library.sqlite"; }
  void open_library() {
    auto store = store::open_store(library());
    ASSERT_TRUE(store);
    state_->store.set(*store);
  }
  void start_recording(std::optional<std::string> owner) {
    auto recorder = state_->recorder;
    auto fill = [recorder, owner]() -> boost::asio::awaitable<void> {
      auto slot = co_await recorder->session.lock();
      recorder::RecordingSession session;
      session.meeting_id = "m1";
      session.owner_user_id = owner;
      session.started = recorder->clock.monotonic();
      *slot = std::move(session);
    };
    test::bounded_get(boost::asio::co_spawn(runtime_.executor(), fill(), boost::asio::use_future));
  }
  core::CommandResult run(const char* command, json args = json::object()) {
    test::TestContext context(state_);
    core::CommandCall call{command};
    call.args = std::move(args);
    call.state = state_;
    call.context = &context;
    auto body = registry_.find(command)->async_body;
    // The call and its context are locals that the coroutine uses, so it has to finish before this
    // method returns.
    return test::bounded_get(boost::asio::co_spawn(runtime_.executor(), body(call), boost::asio::use_future));
  }
  std::vector<fs::path> saved_files() const {
    std::vector<fs::path> out;
    if (fs::exists(app_dir()))
      for (const auto& e : fs::recursive_directory_iterator(app_dir()))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  test::XvfbServer xvfb_{{.width = kWidth, .height = kHeight, .depth = 24}};
  test::TempDir data_;
  // Set while the fixture is constructed, hence before the body of SetUp runs; data_ must stay
  // declared above it to supply the path.
  test::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().c_str()};
  test::ScopedEnv config_env_{"XDG_CONFIG_HOME", data_.path().c_str()};  // the default account settings
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 1, "screen-x11-rt", clock_};
  standin::Standin service_;
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<core::AppState> state_;
  core::CommandRegistry registry_;
};

TEST_F(ScreenOnX, AScreenshotKeptInTheLibraryIsSentByTheWokenUploadsTask) {
  open_library();
  start_recording("u1");
  service_.route("POST", kUpload, Reply::with_json(201, {{"data", nullptr}}), Auth::access);
  runtime_.spawn(uploads_task(UploadsTask{.state = state_, .runtime = &runtime_,
                                          .accounts_file = data_.path() / "accounts.json"}),
                 "uploads");
  // The task must be asleep before the clock moves. Advanced too early, the clock would pass it
  // by, and the task would then sleep for the full delay counted from the new time.
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, kUploadsDelay));
  clock_->advance(kUploadsDelay);  // the launch pass finds nothing; the task waits for a wake
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, kUploadsInterval));

  EXPECT_EQ(run("take_screenshot"), json(nullptr));
  ASSERT_TRUE(brunq::test::Headless::eventually([&] {
    auto settled = store::test::RawDb(library()).rows("SELECT id FROM meeting_annotations WHERE uploaded_at IS NOT NULL");
    return !settled.empty();
  }));
  // Asleep again also means that the task's pass is over, so the checks below on the request log
  // and the deleted file do not race with it.
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, kUploadsInterval));  // woken, not by the clock

  // One upload, the task's: the row it settled is the screenshot the command kept.
  auto rows = store::test::RawDb(library()).rows(
      "SELECT id, meeting_id, owner_user_id, kind, at_ms, file_path FROM meeting_annotations");
  ASSERT_EQ(rows.size(), 1u);
  // The id is not known beforehand, so it is read from the row and then required in the file name
  // and in the second part of the upload.
  const std::string id = rows[0][0];
  // Between the start of the recording and the screenshot the clock moved only by kUploadsDelay,
  // so the expected 20000 is that delay in milliseconds.
  EXPECT_EQ(rows[0], (std::vector<std::string>{id, "m1", "u1", "screenshot", "20000",
                                               (app_dir() / "screenshots" / "m1" / (id + ".png")).string()}));
  auto sent = service_.requests("POST", kUpload);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parts.size(), 3u);
  EXPECT_EQ(sent[0].parts[1].data, id);
  EXPECT_EQ(sent[0].parts[2].data, "20000");
  EXPECT_TRUE(shows_drawing(sent[0].parts[0].data, 0, 0, kWidth, kHeight));
  EXPECT_TRUE(saved_files().empty());  // sent and settled: the file goes
}

TEST_F(ScreenOnX, AScreenshotThatCannotBeKeptIsSentAtOnceOrNotAtAll) {
  struct Case {
    const char* name;
    bool library;  // with a library but no owner nothing can be kept either
    Reply reply;
    json answer;
  } cases[] = {
      {"no library, sent", false, Reply::with_json(201, {{"data", nullptr}}), nullptr},
      {"no owner, the service fails", true, Reply::with_json(500, {{"message", "storage down"}}),
       {{"error", nullptr}, {"message", "storage down"}, {"status", 500}}},
  };
  // Neither case has an owner. A library once opened stays open for the cases after it, so the
  // case without one has to come first.
  start_recording(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.library) open_library();
    service_.route("POST", kUpload, c.reply, Auth::access);
    service_.clear_log();
    auto r = run("take_screenshot");
    // A failure of the service comes back as the command's error, with the message and status of
    // the reply; its error field is null, as the reply had none.
    EXPECT_EQ(r ? *r : r.error(), c.answer);
    auto sent = service_.requests("POST", kUpload);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].parts.at(0).filename, "screenshot.png");
    EXPECT_TRUE(shows_drawing(sent[0].parts.at(0).data, 0, 0, kWidth, kHeight));
    EXPECT_TRUE(saved_files().empty());
  }
  // The second case had a library, and still no row may be left in it for a later upload.
  EXPECT_EQ(store::test::RawDb(library()).rows("SELECT id FROM meeting_annotations"), Rows{});
}

TEST_F(ScreenOnX, TheQuestionCarriesTheMonitorUnderThePointer) {
  // Two monitors side by side: the primary on the left, a smaller one on the right, the bottom right
  // corner of the screen on neither.
  BRUNQ_XRANDR("--setmonitor '*left' 120/32x100/26+0+0 screen");
  BRUNQ_XRANDR("--setmonitor right 80/21x60/16+120+0 none");
  service_.route("GET", "/v1/policy/features", Reply::with_json(200, {{"data", json::object()}}), Auth::access);
  service_.route("POST", "/v1/ask/attachments", Reply::with_json(200, {{"data", {{"id", "screen-1"}}}}), Auth::access);
  Reply answer;
  answer.headers = {{"Content-Type", "application/x-ndjson"}};
  answer.chunks = {"{\"turn\":{\"id\":\"t1\"}}\n"};
  service_.route("POST", kStream, answer, Auth::access);
  start_recording("u1");
  struct Case {
    const char* name;
    int pointer_x, pointer_y;
    int left, top, width, height;  // the monitor, in root coordinates
  } cases[] = {
      {"on the second monitor", 150, 30, 120, 0, 80, 60},
      {"on the primary", 10, 90, 0, 0, 120, 100},
  };
  test::XClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the pointer differs between the cases. At (150, 30) it lies on the right monitor, so
    // the first pixel sent must be the drawing's (120, 0), which is 0x780078, and not the screen's
    // own corner.
    client.warp_pointer(c.pointer_x, c.pointer_y);
    service_.clear_log();
    test::LogCapture logs;
    auto r = run("ask_meeting",
                 {{"request", "q1"}, {"chatId", "c1"}, {"question", "What is on my screen?"}, {"timeZone", "UTC"}});
    ASSERT_TRUE(r) << r.error().dump();
    EXPECT_EQ(*r, json({{"id", "t1"}}));
    auto uploads = service_.requests("POST", "/v1/ask/attachments");
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].parts.size(), 1u);
    EXPECT_EQ(uploads[0].parts[0].filename, "screen.png");
    EXPECT_TRUE(shows_drawing(uploads[0].parts[0].data, c.left, c.top, c.width, c.height));
    auto questions = service_.requests("POST", kStream);
    ASSERT_EQ(questions.size(), 1u);
    // The id that the service gave the uploaded picture has to come back with the question, which
    // ties the two requests together.
    EXPECT_EQ(questions[0].json.value()["attachment_ids"], json({"screen-1"}));
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
  }
}

}  // namespace
}  // namespace brunq::content
