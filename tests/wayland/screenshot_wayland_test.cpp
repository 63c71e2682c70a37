// `take_screenshot` and `screenshot_status` on a Wayland desktop, with the screen capture the Linux platform
// picks there (the desktop portal): headless sway with and without XWayland, a native Wayland window of
// another program painted one colour, the portal stand-in on the session's bus, the stand-in service and a
// library in a temporary data folder. Refusals are scripted in the portal stand-in, or the portal is left out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/task_clock.h"
#include "content/annotations.h"
#include "content/content_state.h"
#include "content/uploads_task.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/config.h"
#include "host/event_sink.h"
#include "native/linux/linux_platform.h"
#include "portal/portal_standin.h"
#include "recorder/recorder.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/bounded_wait.h"
#include "support/headless.h"
#include "support/png_rgb.h"
#include "support/signed_in.h"
#include "support/sleeper_wait.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "support/test_context.h"
#include "support/wayland_session.h"

namespace brunq::content {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using portal::Answer;
using portal::PortalStandin;
using standin::Auth;
using standin::Reply;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

constexpr const char* kApp = "io.brunq.test";
constexpr const char* kUpload = "/v1/meetings/m1/annotations/screenshots";
constexpr std::uint32_t kColour = 0x2a9d5c;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Whether `png` is the whole output showing the painted window all over; the first difference else.
testing::AssertionResult shows_window(const std::string& png) {
  auto image = test::decode_png_rgb(png);
  if (!image) return testing::AssertionFailure() << "not a PNG";
  if (image->width != std::uint32_t(kWidth) || image->height != std::uint32_t(kHeight))
    return testing::AssertionFailure() << "a PNG of " << image->width << "x" << image->height;
  for (std::uint32_t y = 0; y < image->height; y += 7)
    for (std::uint32_t x = 0; x < image->width; x += 7)
      if (image->at(x, y) != kColour)
        return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex << image->at(x, y);
  return testing::AssertionSuccess();
}

class ScreenOnWayland : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    BRUNQ_REQUIRE_WAYLAND(session_);
    painted_ = session_.open_painted_window(BRUNQ_PAINTED_WINDOW, "painted-native", kColour);
    ASSERT_TRUE(painted_) << session_.log_text();
    ASSERT_FALSE(painted_->window.xwayland);
    service_.start();
    state_ = std::make_shared<core::AppState>(
        core::app_config(), signed_in_.emplace(service_, kApp, "u1").client(api::default_http_options()), std::nullopt);
    state_->recorder = std::make_shared<recorder::Recorder>(*clock_);
    state_->content = std::make_shared<ContentState>();
    // What the program itself uses on this desktop.
    state_->platform.screen_capture = native::linux_platform().screen_capture;
    **state_->sign_in.user_id.lock() = "u1";
    register_annotation_commands(registry_);
    start_recording();
  }
  void TearDown() override {
    runtime_.shutdown();
    service_.stop();
    signed_in_.reset();
  }

  std::unique_ptr<PortalStandin> start_portal(PortalStandin::Options options) {
    options.bus_address = session_.bus_address();
    if (options.pictures.empty()) options.pictures = pictures();
    options.grim_environment = session_.environment();
    auto portal = std::make_unique<PortalStandin>(options);
    EXPECT_TRUE(portal->ok()) << portal->failure();
    return portal;
  }
  fs::path pictures() const { return session_.dir() / "pictures"; }
  fs::path app_dir() const { return data_.path() / "io.brunq.desktop"; }
  fs::path library() const { return data_.path() / "library.sqlite"; }
  void open_library() {
    auto store = store::open_store(library());
    ASSERT_TRUE(store);
    state_->store.set(*store);
  }
  void start_recording() {
    auto recorder = state_->recorder;
    auto fill = [recorder]() -> boost::asio::awaitable<void> {
      auto slot = co_await recorder->session.lock();
      recorder::RecordingSession session;
      session.meeting_id = "m1";
      session.owner_user_id = "u1";
      session.started = recorder->clock.monotonic();
      *slot = std::move(session);
    };
    test::bounded_get(boost::asio::co_spawn(runtime_.executor(), fill(), boost::asio::use_future));
  }
  core::CommandResult run(const char* command) {
    test::TestContext context(state_, nullptr, events_);
    core::CommandCall call{command};
    call.args = json::object();
    call.state = state_;
    call.context = &context;
    auto body = registry_.find(command)->async_body;
    return test::bounded_get(boost::asio::co_spawn(runtime_.executor(), body(call), boost::asio::use_future));
  }
  std::vector<fs::path> files_in(const fs::path& folder) const {
    std::vector<fs::path> out;
    if (fs::exists(folder))
      for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(events_mutex_);
    return emitted_;
  }

  test::WaylandSession session_{{.width = kWidth, .height = kHeight, .xwayland = GetParam()}};
  std::optional<test::WaylandSession::PaintedWindow> painted_;
  test::TempDir data_;
  test::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().c_str()};
  test::ScopedEnv config_env_{"XDG_CONFIG_HOME", data_.path().c_str()};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 1, "screen-wayland-rt", clock_};
  standin::Standin service_;
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<core::AppState> state_;
  core::CommandRegistry registry_;
  mutable std::mutex events_mutex_;
  std::vector<std::pair<std::string, json>> emitted_;
  std::shared_ptr<host::EventSink> events_ = std::make_shared<host::EventSink>(
      [this](std::string_view, std::string_view event, const nlohmann::ordered_json& payload) {
        std::lock_guard lock(events_mutex_);
        emitted_.emplace_back(std::string(event), json::parse(payload.dump()));
      });
};

TEST_P(ScreenOnWayland, TheScreenshotShowsANativeWindowAndIsKeptThenSent) {
  auto portal = start_portal({});
  EXPECT_EQ(native::linux_platform().screen_capture->method(), "the desktop portal");
  EXPECT_EQ(run("screenshot_status"), json({{"offered", true}, {"reason", nullptr}}));
  open_library();
  service_.route("POST", kUpload, Reply::with_json(201, {{"data", nullptr}}), Auth::access);

  // The window may map before its painted frame reaches the output: the first pictures may still be black.
  std::string png;
  for (int attempt = 0; attempt < 50 && !shows_window(png); ++attempt) {
    ASSERT_EQ(run("take_screenshot"), json(nullptr));
    auto rows = store::test::RawDb(library()).rows(
        "SELECT file_path FROM meeting_annotations ORDER BY rowid DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    png = test::read_text(rows[0][0]);
  }
  EXPECT_TRUE(shows_window(png));
  // The first call asks without a dialog, and that was enough.
  auto calls = portal->screenshot_calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_FALSE(c.interactive);
  // The portal wrote its pictures into the pictures folder for these requests: read, they are removed.
  EXPECT_TRUE(files_in(pictures()).empty());

  // The background uploads send the kept picture.
  runtime_.spawn(uploads_task(UploadsTask{.state = state_, .runtime = &runtime_,
                                          .accounts_file = data_.path() / "accounts.json"}),
                 "uploads");
  ASSERT_TRUE(test::asleep_for(*clock_, kUploadsDelay));
  clock_->advance(kUploadsDelay);
  ASSERT_TRUE(test::Headless::eventually([&] {
    return store::test::RawDb(library())
               .rows("SELECT id FROM meeting_annotations WHERE uploaded_at IS NULL")
               .empty();
  }));
  auto sent = service_.requests("POST", kUpload);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& s) { return shows_window(s.parts.at(0).data); }));
  EXPECT_TRUE(events().empty());
}

TEST_P(ScreenOnWayland, APictureInTheTemporaryFolderIsRemovedOnceRead) {
  test::TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  auto portal = start_portal({.pictures = tmp.path()});
  service_.route("POST", kUpload, Reply::with_json(201, {{"data", nullptr}}), Auth::access);
  auto r = run("take_screenshot");  // no library: sent at once
  EXPECT_EQ(r ? *r : r.error(), json(nullptr));
  ASSERT_EQ(portal->screenshot_calls().size(), 1u);
  EXPECT_EQ(service_.requests("POST", kUpload).size(), 1u);
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

// A file the portal names that it did not make for the request (the user's own picture, or a link to it) is
// read and left as it was.
TEST_P(ScreenOnWayland, AFileThatWasThereBeforeTheRequestStays) {
  fs::create_directories(pictures());
  const auto picture = session_.grab_png();
  ASSERT_TRUE(picture);
  const fs::path own = pictures() / "Screenshot.png", link = pictures() / "Screenshot-link.png";
  test::write_text(own, *picture);
  fs::create_symlink(own, link);
  service_.route("POST", kUpload, Reply::with_json(201, {{"data", nullptr}}), Auth::access);
  for (const fs::path& named : {own, link}) {
    SCOPED_TRACE(named.filename().string());
    auto portal = start_portal({.answer_file = named});
    auto r = run("take_screenshot");  // no library: sent at once
    EXPECT_EQ(r ? *r : r.error(), json(nullptr));
    ASSERT_EQ(portal->screenshot_calls().size(), 1u);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_text(own), *picture);
  }
  EXPECT_EQ(service_.requests("POST", kUpload).size(), 2u);
  EXPECT_EQ(files_in(pictures()).size(), 2u);  // the user's file and the link to it, nothing more
}

TEST_P(ScreenOnWayland, ARefusalIsToldOnceAndScreenshotsAreNoLongerOffered) {
  struct Case {
    const char* name;
    bool portal;
    bool interface;
    Answer non_interactive, interactive;
    std::vector<bool> calls;  // interactive or not, in order
    json answer;              // of take_screenshot
    json status;              // of screenshot_status after it
    bool told;                // kScreenshotsEvent emitted
  } cases[] = {
      {"the dialog after a refusal without one", true, true, Answer::ended, Answer::picture, {false, true}, nullptr,
       {{"offered", true}, {"reason", nullptr}}, false},
      {"the user cancels the dialog", true, true, Answer::cancelled, Answer::cancelled, {false, true},
       {{"error", "capture_failed"}, {"message", "screenshot: the screenshot was cancelled"}, {"status", 0}},
       {{"offered", true}, {"reason", nullptr}}, false},
      {"the desktop refuses both", true, true, Answer::ended, Answer::ended, {false, true},
       {{"error", "screenshots_unavailable"},
        {"message", "screenshot: the desktop refused to take a screenshot"},
        {"status", 0}},
       {{"offered", false}, {"reason", "the desktop refused to take a screenshot"}}, true},
      {"a portal without screenshots", true, false, Answer::picture, Answer::picture, {},
       {{"error", "screenshots_unavailable"},
        {"message", "screenshot: this desktop's portal does not take screenshots"},
        {"status", 0}},
       {{"offered", false}, {"reason", "this desktop's portal does not take screenshots"}}, true},
      {"no portal", false, false, Answer::picture, Answer::picture, {},
       {{"error", "screenshots_unavailable"}, {"message", "screenshot: this desktop has no screenshot portal"},
        {"status", 0}},
       {{"offered", false}, {"reason", "this desktop has no screenshot portal"}}, true},
  };
  open_library();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case: a refusal is remembered for the run.
    state_->platform.screen_capture = native::linux_platform().screen_capture;
    {
      std::lock_guard lock(events_mutex_);
      emitted_.clear();
    }
    std::unique_ptr<PortalStandin> portal;
    if (c.portal)
      portal = start_portal(
          {.screenshot = c.interface, .non_interactive = c.non_interactive, .interactive = c.interactive});
    auto r = run("take_screenshot");
    EXPECT_EQ(r ? *r : r.error(), c.answer);
    if (portal) {
      std::vector<bool> kinds;
      for (const auto& call : portal->screenshot_calls()) kinds.push_back(call.interactive);
      EXPECT_EQ(kinds, c.calls);
    }
    EXPECT_EQ(run("screenshot_status"), c.status);
    auto told = events();
    if (c.told) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].first, kScreenshotsEvent);
      EXPECT_EQ(told[0].second, c.status);
    } else {
      EXPECT_TRUE(told.empty());
    }
    if (portal && !c.status["offered"].get<bool>()) {
      // Refused: the desktop is not asked again.
      const auto before = portal->screenshot_calls().size();
      EXPECT_EQ(run("take_screenshot").error()["error"], "screenshots_unavailable");
      EXPECT_EQ(portal->screenshot_calls().size(), before);
    }
    portal.reset();
  }
  // Only the screenshot the dialog gave was kept; nothing was sent without a library row.
  EXPECT_EQ(store::test::RawDb(library()).rows("SELECT count(*) FROM meeting_annotations"), Rows{{"1"}});
  EXPECT_TRUE(service_.requests("POST", kUpload).empty());
}

INSTANTIATE_TEST_SUITE_P(Sway, ScreenOnWayland, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithXWayland" : "WaylandOnly"; });

}  // namespace
}  // namespace brunq::content

namespace brunq::content {
namespace {

// The program on the real platform names the session once in its log, with the desktop portal for
// screenshots, and answers that screenshots are offered while the portal takes them.
TEST(ProgramOnWayland, TheSessionIsNamedOnceWithWhatEachFacilityUses) {
  struct Case {
    bool xwayland;
    const char* line;
  } cases[] = {
      {true, "desktop session: Wayland with XWayland (sway); screenshots: the desktop portal; window titles: the "
             "X11 window list"},
      {false, "desktop session: Wayland without X11 (sway); screenshots: the desktop portal; window titles: none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::WaylandSession session({.width = kWidth, .height = kHeight, .xwayland = c.xwayland});
    BRUNQ_REQUIRE_WAYLAND(session);
    PortalStandin portal({.bus_address = session.bus_address(),
                          .pictures = session.dir() / "pictures",
                          .grim_environment = session.environment()});
    ASSERT_TRUE(portal.ok()) << portal.failure();
    // The real platform; its sound server an address where none listens, so no computer's own is touched.
    test::Headless app({.env = {{"BRUNQ_TEST_NATIVE", ""}, {"PULSE_SERVER", "unix:" + (session.dir() / "no-pulse").string()}}});
    ASSERT_TRUE(app.wait_log("desktop session: "));
    EXPECT_EQ(app.invoke("screenshot_status"), json({{"offered", true}, {"reason", nullptr}}));
    std::vector<std::string> named;
    for (const auto& record : app.logs())
      if (record.value("message", "").starts_with("desktop session: ")) named.push_back(record["message"]);
    EXPECT_EQ(named, std::vector<std::string>{c.line});
    EXPECT_EQ(app.finish(), 0);
  }
}

}  // namespace
}  // namespace brunq::content
