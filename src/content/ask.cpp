/*
 * Answers a question about the running meeting by posting it to the service and relaying the
 * streamed reply to the pages. The checks come first: a meeting must be recording and the feature
 * policy must allow asking. Then the recording is asked to push its transcript, the screen is
 * attached if wanted, and the request goes out. A failed hand-over or screen attachment doesn't
 * stop the question; a missing meeting, a failed policy request or a failed post does.
 */
#include "content/ask.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/api_client.h"
#include "base/channel.h"
#include "base/coro.h"
#include "base/encoding.h"
#include "base/limits.h"
#include "base/log.h"
#include "content/answer_stream.h"
#include "content/log_targets.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/host.h"
#include "native/png_encoder.h"
#include "native/screen_capture.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"
#include "store/preferences_cache.h"

namespace brunq::content {

namespace asio = boost::asio;
using namespace core;
using nlohmann::json;

namespace {

constexpr auto kTranscriptHandOver = std::chrono::seconds(5);
// Given to each request as its total timeout, so a second try after a refresh starts with a full
// 300 s again.
constexpr auto kQuestionLimit = std::chrono::seconds(300);

CommandResult ask_failure(const api::ApiError& error) { return std::unexpected(serialize_api_error(error)); }

// A feature is withheld only by "available": false; anything else leaves it available.
bool feature_available(const json& features, const char* name) {
  if (!features.is_object()) return true;
  auto f = features.find(name);
  if (f == features.end() || !f->is_object()) return true;
  auto a = f->find("available");
  // Only a real boolean false withholds: {"available": "no"} or {"available": null} still counts
  // as available.
  return !(a != f->end() && a->is_boolean() && !a->get<bool>());
}

// Sends the request and waits for the session's reply.
asio::awaitable<void> hand_over(base::Sender<recorder::SyncReply> requests) {
  auto [reply, replied] = base::make_channel<std::monostate>(1);
  // When the request can't be sent no reply will come, so there is nothing to wait for.
  if (!co_await requests.async_send(std::move(reply))) co_return;
  co_await replied.async_recv();
}

// Asks the running recording to push its live transcript now, and waits at most 5 s for it; the outcome is
// not looked at.
asio::awaitable<void> sync_live_transcript(recorder::Recorder& recorder) {
  base::Sender<recorder::SyncReply> requests;
  {
    // The lock is held just long enough to copy the sender. Waiting for the reply inside this
    // block would keep the session locked for up to the whole time limit.
    auto session = co_await recorder.session.lock();
    if (!*session) co_return;
    requests = (*session)->sync_requests;
  }
  if (!requests) co_return;
  auto op = hand_over(std::move(requests));
  co_await base::with_time_limit(recorder.clock, kTranscriptHandOver, std::move(op));
}

// Captures and uploads the screen; the attachment id, or none after a logged warning.
asio::awaitable<std::optional<std::string>> attach_screen(AppState& state, asio::any_io_executor pool) {
  auto screen = state.platform.screen_capture;
  if (!screen) {
    base::log::warn(log_targets::ask, "ask: couldn't include the screen: {}",
                    native::fmt_native_error(native::NativeError::unsupported("screen capture")));
    co_return std::nullopt;
  }
  auto capture = [screen] { return std::optional(capture_cursor_screen(*screen)); };
  std::optional<std::expected<std::vector<std::uint8_t>, native::NativeError>> captured;
  try {
    captured = co_await base::run_blocking(pool, capture);
  } catch (const std::exception& e) {
    base::log::warn(log_targets::ask, "ask: couldn't include the screen: {}", e.what());
    co_return std::nullopt;
  }
  // Refers to the capture's result inside the optional, which is filled here because the catch
  // above has returned; `!png` below therefore means that the capture failed.
  const auto& png = *captured;
  if (!png) {
    base::log::warn(log_targets::ask, "ask: couldn't include the screen: {}", native::fmt_native_error(png.error()));
    co_return std::nullopt;
  }
  api::MultipartForm form;
  form.file("file", "screen.png", "image/png", std::string(png->begin(), png->end()));
  auto uploaded = co_await state.api_client->post_multipart("/ask/attachments", std::move(form));
  if (!uploaded) {
    base::log::warn(log_targets::ask, "ask: couldn't include the screen: {}", uploaded.error().message);
    co_return std::nullopt;
  }
  if (uploaded->is_object())
    if (auto id = uploaded->find("id"); id != uploaded->end() && id->is_string()) co_return id->get<std::string>();
  base::log::warn(log_targets::ask, "ask: couldn't include the screen: {}", "no attachment id");
  co_return std::nullopt;
}

// The question request and its streamed answer, with one refresh after a first 401.
asio::awaitable<std::expected<json, api::ApiError>> post_stream(api::ApiClient& client, const std::string& path,
                                                               const std::string& body, AnswerState& answer) {
  bool refreshed = false;
  // Runs at most twice: the first 401 sets `refreshed` and goes round again, a second one falls
  // through to the error at the end.
  for (;;) {
    // Read anew on each round, so the second try carries the token the refresh left in the
    // session.
    auto tokens = co_await client.session_tokens();
    if (!tokens) co_return std::unexpected(api::signed_out_error());
    // A new stream for each try, though both write to the same `answer`. A refused try leaves that
    // untouched, since its body goes to `refused_body`.
    AnswerStream stream(answer);
    auto refused_body = std::make_shared<std::string>();
    api::HttpRequest request;
    request.method = "POST";
    request.url = client.base_url() + "/v1" + path;
    request.headers.push_back(api::HttpHeader{"Authorization", "Bearer " + tokens->access_token});
    request.headers.push_back(api::HttpHeader{"Accept", "application/x-ndjson"});
    api::with_locale_header(request, client.client_locale());
    request.headers.push_back(api::HttpHeader{"Content-Type", "application/json"});
    request.body = body;
    request.total_timeout = std::chrono::milliseconds(kQuestionLimit);
    // Runs on the client's strand while this task waits for the transfer; the stream is this frame's.
    request.on_chunk = [&stream, refused_body](long status, std::string_view chunk) {
      // The status decides where the bytes go: an error body is collected whole for parsing and
      // never read as answer lines.
      if (status >= 200 && status <= 299)
        stream.piece(chunk);
      else
        refused_body->append(chunk);
      return true;
    };
    auto got = co_await client.http().perform(std::move(request));
    // A transfer that broke off is a transport error even if a turn had already arrived.
    if (!got) co_return std::unexpected(api::transport_error(std::move(got.error().message)));
    const auto status = static_cast<std::uint16_t>(got->status);
    // Broken transfers have left above, so the stream is told of a complete body.
    if (status >= 200 && status <= 299) co_return stream.end(std::nullopt);
    if (status == 401 && !refreshed) {
      refreshed = true;
      std::optional<std::string> used = tokens->access_token;
      BRUNQ_CO_TRY_VOID(co_await client.refresh_session(std::move(used)));
      continue;
    }
    auto parsed = api::parse_api_response(status, *refused_body);
    // Should the body parse without an error under a status outside 200 to 299, the question still
    // fails, with an empty message and that status.
    co_return std::unexpected(parsed ? api::ApiError{"", std::nullopt, status} : parsed.error());
  }
}

// The arguments as the page names them, "chatId" for `chat_id` and so on. Intent and model may be
// left out.
struct AskArgs {
  std::string request, chat_id, question, time_zone;
  std::optional<std::string> intent, model;
  OptionalTextListArg attachment_ids;
  static constexpr auto fields =
      std::tuple{field("request", &AskArgs::request),       field("chatId", &AskArgs::chat_id),
                 field("question", &AskArgs::question),     field("timeZone", &AskArgs::time_zone),
                 field("intent", &AskArgs::intent),         field("model", &AskArgs::model),
                 field("attachmentIds", &AskArgs::attachment_ids)};
};

asio::awaitable<CommandResult> ask_meeting(CommandCall call, AskArgs args) {
  AppState& state = *call.state;
  std::string request = std::move(args.request);
  std::string chat_id = std::move(args.chat_id);
  std::string question = std::move(args.question);
  std::string time_zone = std::move(args.time_zone);
  std::optional<std::string> intent = std::move(args.intent);
  std::optional<std::string> model = std::move(args.model);
  std::vector<std::string> attachment_ids = std::move(args.attachment_ids.value);

  std::optional<std::string> meeting_id;
  if (state.recorder) meeting_id = co_await recorder::current_meeting_id(*state.recorder);
  if (!meeting_id) co_return ask_failure(api::ApiError{"no meeting", "no_meeting", 0});

  // Fetched for each question and consulted twice: "ask" decides whether the question may go out,
  // "live_assist" whether the screen may go with it.
  auto features = co_await state.api_client->get_json("/policy/features");
  if (!features) co_return ask_failure(features.error());
  if (!feature_available(*features, "ask")) {
    std::string message = "ask";
    // Indexing is sound because feature_available returns false only when the policy is an object
    // that holds an "ask" object. Without a text message there, the plain word "ask" is the
    // message.
    if (auto m = (*features)["ask"].find("message"); m != (*features)["ask"].end() && m->is_string())
      message = m->get<std::string>();
    co_return ask_failure(api::ApiError{message, "ask_unavailable", 403});
  }

  // Done before the question is posted, so that the answer can draw on the latest lines. The
  // recorder exists at this point, since the meeting id came from it.
  co_await sync_live_transcript(*state.recorder);

  nlohmann::ordered_json body;
  body["question"] = question;
  body["time_zone"] = time_zone;
  body["active_meeting_id"] = *meeting_id;
  body["context_meeting_id"] = *meeting_id;
  body["meeting_intent"] = intent.value_or("auto");
  // Left out entirely when the page chose none, unlike the intent, which is sent as "auto".
  if (model) body["model"] = *model;

  const auto preferences = store::account_preferences(active_user_id(state));
  // Both the account's preference and the policy must agree before the screen is captured at all.
  if (preferences.ask_include_screen && feature_available(*features, "live_assist")) {
    asio::any_io_executor pool = co_await asio::this_coro::executor;
    pool = call.context->runtime().blocking_pool().get_executor();
    // The screen's id joins the ones the page sent, after them; if attaching failed, the page's
    // own still go.
    if (auto id = co_await attach_screen(state, pool)) attachment_ids.push_back(std::move(*id));
  }
  if (!attachment_ids.empty()) body["attachment_ids"] = attachment_ids;

  // The chat id is one path segment whatever it holds.
  const std::string path = "/ask/chats/" + base::percent_encode_segment(chat_id) + "/turns/stream";
  AnswerState answer;
  answer.request = request;
  // Without a host `emit` stays empty: the model and delta events are dropped, but the final turn
  // is still returned.
  if (call.host) {
    host::Host* host = call.host;
    answer.emit = [host](std::string_view event, const nlohmann::ordered_json& payload) { host->emit(event, payload); };
  }
  // post_stream keeps references to the path, the body and `answer`. The temporary from dump()
  // lives until this full expression ends, so the call must be awaited in this same statement.
  auto result = co_await post_stream(*state.api_client, path, body.dump(), answer);
  if (!result) co_return ask_failure(result.error());
  co_return nlohmann::ordered_json(std::move(*result));
}

}  // namespace

// Captures the monitor the pointer is on and encodes it as PNG. It does all its work in the
// calling thread, which is why attach_screen runs it on the blocking pool.
std::expected<std::vector<std::uint8_t>, native::NativeError> capture_cursor_screen(native::ScreenCapture& screen) {
  BRUNQ_TRY(auto shot, screen.capture_screen(screen.monitor_at_pointer()));
  auto png = native::encode_png(shot.width, shot.height, shot.pixels);
  shot.pixels = {};
  return png;
}

void register_ask_commands(CommandRegistry& registry) {
  registry.add_async<AskArgs>({.name = "ask_meeting", .state = true}, ask_meeting);
  // These two names must match the ones handle_answer_line emits, which are written out there as
  // well.
  registry.add_event({"brunq://ask-model", "ask_model"});
  registry.add_event({"brunq://ask-delta", "ask_delta"});
}

}  // namespace brunq::content
