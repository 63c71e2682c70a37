// The running meeting's notebook against the stand-in service: a recording started by the recorder with scripted
// captures, a library file and a manual clock; the notebook commands' bodies called directly.
#include "content/notebook.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "content/content_state.h"
#include "core/app_state.h"
#include "host/event_sink.h"
#include "native/fake/fake_audio_capture.h"
#include "recorder/end_recording.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "recording_fixture.h"

namespace brunq::content {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;

constexpr auto kNotebookWait = 20s;
constexpr const char* kNotebook = "/v1/meetings/m-1/notebook";

template <typename T>
T bounded(std::future<T> future) {
  EXPECT_EQ(future.wait_for(kNotebookWait), std::future_status::ready);
  return future.get();
}

TEST(NotebookAnswers, TextAndRevisionAreReadOnlyWhenTheyHaveTheirTypes) {
  struct Case {
    json answer;
    std::string text;
    std::int64_t revision;
  };
  const auto max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {{{"text", "a"}, {"revision", 4}}, "a", 4},
      {{{"text", "a"}, {"revision", -3}}, "a", -3},
      {{{"text", "a"}, {"revision", max}}, "a", max},
      {{{"text", 5}, {"revision", 1.5}}, "fallback", 99},
      {{{"text", nullptr}, {"revision", "4"}}, "fallback", 99},
      {{{"revision", static_cast<std::uint64_t>(max) + 1}}, "fallback", 99},
      {json::object(), "fallback", 99},
      {json(nullptr), "fallback", 99},
      {json::array({"text", "a"}), "fallback", 99},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(c.answer, "fallback"), c.text) << c.answer;
    EXPECT_EQ(answer_revision(c.answer, 99), c.revision) << c.answer;
  }
}

TEST(NotebookAnswers, TheMeetingIdIsOnePathSegment) {
  EXPECT_EQ(notebook_path("m-1"), "/meetings/m-1/notebook");
  EXPECT_EQ(notebook_path("a/../b c?"), "/meetings/a%2F..%2Fb%20c%3F/notebook");
}

class NotebookTest : public test::RecordingFixture {
 protected:
  void SetUp() override {
    RecordingFixture::SetUp();
    state_->content = std::make_shared<ContentState>();
  }

  // A running recording of meeting "m-1" owned by "user-1"; `library` also makes it the program's library.
  void start(bool library = true) {
    route_recording_start();
    native::fake::FakeStream silence;
    silence.after_chunks = native::fake::FakeEnd::Stall;
    capture_->set_microphone(silence);
    native::fake::FakeStream refused;
    refused.start = native::fake::FakeStart::Fail;
    capture_->set_system_audio(refused);
    start_recording(library);
    standin_.clear_log();
    clear_emitted();
  }
  // The stand-in's notebook: GET answers it, PUT stores the text and answers `put_answer(body)`.
  void serve_notebook(std::string text, std::int64_t revision) {
    notebook_text_ = std::move(text);
    notebook_revision_ = revision;
    standin_.route("GET", kNotebook, [this](const standin::LoggedRequest&) {
      std::lock_guard g(mutex_);
      return Reply::with_json(200, {{"data", {{"text", notebook_text_}, {"revision", notebook_revision_}}}});
    }, Auth::access);
    standin_.route("PUT", kNotebook, [this](const standin::LoggedRequest& req) {
      std::lock_guard g(mutex_);
      notebook_text_ = req.json.value()["text"].get<std::string>();
      ++notebook_revision_;
      return Reply::with_json(200, {{"data", {{"text", notebook_text_}, {"revision", notebook_revision_}}}});
    }, Auth::access);
  }

  std::future<std::expected<void, api::ApiError>> write_async(std::string text, std::optional<std::string> from) {
    return asio::co_spawn(runtime_.executor(), notebook_write(*state_, events_, std::move(text), std::move(from)),
                          asio::use_future);
  }
  std::expected<void, api::ApiError> write(std::string text, std::optional<std::string> from = "page") {
    return bounded(write_async(std::move(text), std::move(from)));
  }
  std::expected<std::string, api::ApiError> read() {
    return bounded(asio::co_spawn(runtime_.executor(), notebook_read(*state_), asio::use_future));
  }

  // Until `done` holds (in real time: the service and the tasks run on their threads).
  bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kNotebookWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<json> notebook_events() { return emitted(kNotebookEvent); }
  std::vector<std::vector<std::string>> note_rows() {
    return store::test::RawDb(dir_ / "brunq.sqlite")
        .rows("SELECT meeting_id, owner_user_id, text, synced_text, revision, upload_attempts, "
              "next_upload_at IS NOT NULL, IFNULL(upload_error, '') FROM meeting_notes");
  }
  // "METHOD path" of every notebook request since the last clear.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : standin_.requests())
      if (r.path.ends_with("/notebook")) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::mutex mutex_;  // the stand-in's notebook
  std::string notebook_text_;
  std::int64_t notebook_revision_ = 0;
};

TEST_F(NotebookTest, WithoutAMeetingNothingIsAskedOrSent) {
  EXPECT_EQ(write("x").error(), (api::ApiError{"no meeting", "no_meeting", 0}));
  EXPECT_EQ(read().error(), (api::ApiError{"no meeting", "no_meeting", 0}));
  EXPECT_TRUE(notebook_events().empty());
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(NotebookTest, TheFirstWriteLoadsThenSendsAndTheNextOnlySends) {
  start();
  serve_notebook("agenda", 7);
  ASSERT_TRUE(write("agenda\nfirst", "page"));
  ASSERT_TRUE(write("agenda\nsecond", "panel"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /v1/meetings/m-1/notebook", "PUT /v1/meetings/m-1/notebook",
                                                  "PUT /v1/meetings/m-1/notebook"}));
  auto puts = standin_.requests("PUT", kNotebook);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].json, (json{{"text", "agenda\nfirst"}, {"revision", 7}}));
  EXPECT_EQ(puts[1].json, (json{{"text", "agenda\nsecond"}, {"revision", 8}}));
  EXPECT_EQ(notebook_events(), (std::vector<json>{{{"text", "agenda\nfirst"}, {"from", "page"}},
                                                  {{"text", "agenda\nsecond"}, {"from", "panel"}}}));
  // The row: written with the loaded revision, then marked with what the service confirmed.
  EXPECT_EQ(note_rows(), (std::vector<std::vector<std::string>>{
                             {"m-1", "user-1", "agenda\nsecond", "agenda\nsecond", "9", "0", "0", ""}}));
  // A read answers from the state.
  standin_.clear_log();
  EXPECT_EQ(read().value(), "agenda\nsecond");
  EXPECT_TRUE(requests().empty());
}

TEST_F(NotebookTest, AnUnchangedWriteSendsNothingAndStillMarksTheRowSynced) {
  start();
  serve_notebook("held", 3);
  ASSERT_TRUE(write("held", std::nullopt));
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /v1/meetings/m-1/notebook"}));
  EXPECT_EQ(notebook_events(), (std::vector<json>{{{"text", "held"}, {"from", nullptr}}}));
  EXPECT_EQ(note_rows(), (std::vector<std::vector<std::string>>{{"m-1", "user-1", "held", "held", "3", "0", "0", ""}}));
}

TEST_F(NotebookTest, AnswersWithoutTextOrRevisionKeepWhatWasSent) {
  start();
  standin_.route("GET", kNotebook, Reply::with_json(200, {{"data", {{"other", 1}}}}), Auth::access);
  standin_.route("PUT", kNotebook, Reply::with_json(200, {{"data", nullptr}}), Auth::access);
  ASSERT_TRUE(write("one"));
  ASSERT_TRUE(write("two"));
  auto puts = standin_.requests("PUT", kNotebook);
  ASSERT_EQ(puts.size(), 2u);
  // An empty notebook at revision 0 was loaded; each PUT without an answer counts one revision up.
  EXPECT_EQ(puts[0].json, (json{{"text", "one"}, {"revision", 0}}));
  EXPECT_EQ(puts[1].json, (json{{"text", "two"}, {"revision", 1}}));
  EXPECT_EQ(note_rows(), (std::vector<std::vector<std::string>>{{"m-1", "user-1", "two", "two", "2", "0", "0", ""}}));
}

TEST_F(NotebookTest, AFailedSendIsTheAnswerAndIsCountedOnTheRow) {
  start();
  standin_.route("GET", kNotebook, Reply::with_json(200, {{"data", {{"text", ""}, {"revision", 2}}}}), Auth::access);
  standin_.route("PUT", kNotebook, Reply::with_json(503, {{"message", "notebooks are resting"}, {"error", "busy"}}),
                 Auth::access);
  auto written = write("draft");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (api::ApiError{"notebooks are resting", "busy", 503}));
  EXPECT_EQ(notebook_events().size(), 1u);
  EXPECT_EQ(note_rows(), (std::vector<std::vector<std::string>>{
                             {"m-1", "user-1", "draft", "", "2", "1", "1", "notebooks are resting"}}));
  // The state kept the text with the old revision: the next send is the whole text, based on it.
  standin_.route("PUT", kNotebook, Reply::with_json(200, {{"data", {{"text", "draft"}, {"revision", 3}}}}),
                 Auth::access);
  auto pushed = bounded(asio::co_spawn(runtime_.executor(), push_notebook(state_->content->notebook, *client_),
                                       asio::use_future));
  ASSERT_TRUE(pushed);
  auto puts = standin_.requests("PUT", kNotebook);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].json, (json{{"text", "draft"}, {"revision", 2}}));
}

// The service cannot be reached for the first load: the text is kept in the state and the row at once (counted
// as a failed send), read back without the service, and sent based on the first revision once it answers.
TEST_F(NotebookTest, TextTypedWhileTheServiceIsDownIsKeptAndSentWhenItReturns) {
  start();
  serve_notebook("", 0);
  standin_.stop();
  auto written = write("typed offline");
  ASSERT_FALSE(written);
  EXPECT_EQ(notebook_events().size(), 1u);
  EXPECT_EQ(note_rows(), (std::vector<std::vector<std::string>>{
                             {"m-1", "user-1", "typed offline", "", "0", "1", "1", written.error().message}}));
  EXPECT_EQ(read().value(), "typed offline");

  standin_.start();
  auto pushed = bounded(asio::co_spawn(runtime_.executor(), push_notebook(state_->content->notebook, *client_),
                                       asio::use_future));
  ASSERT_TRUE(pushed) << pushed.error().message;
  auto puts = standin_.requests("PUT", kNotebook);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].json, (json{{"text", "typed offline"}, {"revision", 0}}));
  EXPECT_EQ(read().value(), "typed offline");
}

TEST_F(NotebookTest, WithoutALibraryTheTextIsStillAnnouncedAndSent) {
  start(false);
  serve_notebook("", 0);
  ASSERT_TRUE(write("no row"));
  EXPECT_EQ(notebook_events().size(), 1u);
  EXPECT_EQ(standin_.count("PUT", kNotebook), 1u);
  EXPECT_TRUE(note_rows().empty());
}

TEST_F(NotebookTest, OverlappingWritesAreServedInOrderOneRequestAtATime) {
  start();
  serve_notebook("", 0);
  ASSERT_EQ(read().value(), "");
  // A service that refuses a PUT based on a revision it no longer holds: a second request sent while the first
  // is in flight would be based on the old revision. The first answer is held until the second write is seen
  // waiting for the notebook.
  std::int64_t conflicts = 0;
  standin_.route("PUT", kNotebook, [this, &conflicts](const standin::LoggedRequest& req) {
    std::lock_guard g(mutex_);
    if (req.json.value()["revision"] != notebook_revision_) {
      ++conflicts;
      return Reply::with_json(409, {{"message", "stale"}});
    }
    notebook_text_ = req.json.value()["text"].get<std::string>();
    ++notebook_revision_;
    Reply reply = Reply::with_json(200, {{"data", {{"text", notebook_text_}, {"revision", notebook_revision_}}}});
    if (notebook_revision_ == 1) reply.hold = "first put";
    return reply;
  }, Auth::access);
  auto from_main = write_async("from main", "main");
  // The panel writes while the main window's text is on its way: it waits, sending nothing, until that is done.
  ASSERT_TRUE(standin_.wait_held("first put", 1, kNotebookWait));
  auto from_panel = write_async("from panel", "panel");
  ASSERT_TRUE(eventually([&] { return state_->content->notebook.waiting() == 1; }));
  EXPECT_EQ(standin_.count("PUT", kNotebook), 1u);
  standin_.release("first put");
  ASSERT_TRUE(bounded(std::move(from_main)));
  ASSERT_TRUE(bounded(std::move(from_panel)));
  auto puts = standin_.requests("PUT", kNotebook);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].json, (json{{"text", "from main"}, {"revision", 0}}));
  EXPECT_EQ(puts[1].json, (json{{"text", "from panel"}, {"revision", 1}}));
  EXPECT_EQ(conflicts, 0);
  EXPECT_EQ(standin_.count("GET", kNotebook), 1u);
  EXPECT_EQ(read().value(), "from panel");
  EXPECT_EQ(note_rows(), (std::vector<std::vector<std::string>>{
                             {"m-1", "user-1", "from panel", "from panel", "2", "0", "0", ""}}));
}

TEST_F(NotebookTest, ResetForgetsTheMeetingSoTheNextUseLoadsAgain) {
  start();
  serve_notebook("kept", 1);
  EXPECT_EQ(read().value(), "kept");
  bounded(asio::co_spawn(runtime_.executor(), reset_notebook(state_->content->notebook), asio::use_future));
  EXPECT_EQ(read().value(), "kept");
  EXPECT_EQ(standin_.count("GET", kNotebook), 2u);
}

}  // namespace
}  // namespace brunq::content
