/*
 * Keeps the running meeting's notebook in step between the pages, the library row and the service.
 * A read answers from the shared slot or fills it with a GET; a write announces the text, stores
 * it in the row and the slot, then sends it with a PUT that names the revision it is based on.
 * `text` differing from `synced` is what marks unsent work. Load, push and reset each take the
 * slot's lock themselves, so a caller must let go of its own guard before awaiting them.
 */
#include "content/notebook.h"

#include <limits>
#include <utility>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/encoding.h"
#include "content/content_state.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"
#include "store/store.h"

namespace brunq::content {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

api::ApiError no_meeting() { return api::ApiError{"no meeting", "no_meeting", 0}; }

asio::awaitable<std::expected<std::string, api::ApiError>> require_meeting_id(recorder::Recorder& recorder) {
  std::optional<std::string> id = co_await recorder::current_meeting_id(recorder);
  if (!id) co_return std::unexpected(no_meeting());
  co_return std::move(*id);
}

}  // namespace

// The pointer to the notebook leaves only inside a guard that owns the lock, so a reference taken
// through it must not be used once the guard is gone.
asio::awaitable<NotebookSlot::Guard> NotebookSlot::lock() {
  base::AsyncMutex::Lock lock = co_await mutex_.lock();
  co_return Guard(std::move(lock), &value_);
}

std::string notebook_path(std::string_view meeting_id) {
  return "/meetings/" + base::percent_encode_segment(meeting_id) + "/notebook";
}

std::string answer_text(const json& answer, std::string_view fallback) {
  if (answer.is_object()) {
    auto it = answer.find("text");
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::int64_t next_revision(std::int64_t sent) {
  // Adding one to the largest signed value would be undefined behaviour, so that value stays as it
  // is; 4 becomes 5.
  return sent == std::numeric_limits<std::int64_t>::max() ? sent : sent + 1;
}

std::int64_t answer_revision(const json& answer, std::int64_t fallback) {
  if (!answer.is_object()) return fallback;
  auto it = answer.find("revision");
  if (it == answer.end()) return fallback;
  // Unsigned is tested first because the JSON library's is_number_integer is also true for
  // unsigned numbers, and its conversion to a signed type does no range check. So
  // 9223372036854775808, one past the signed maximum, gives the fallback instead of a negative
  // revision; 7 gives 7, and 7.0, a floating-point number, gives the fallback.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fallback;
}

asio::awaitable<std::expected<std::string, api::ApiError>> load_notebook(NotebookSlot& slot, api::ApiClient& client,
                                                                        std::string meeting_id) {
  // Held from the check to the last assignment: a second reader of the same meeting waits here,
  // then finds the text loaded and sends no GET of its own.
  auto notebook = co_await slot.lock();
  if (notebook->meeting_id == meeting_id) co_return notebook->text;
  BRUNQ_CO_TRY(json answer, co_await client.get_json(notebook_path(meeting_id)));
  std::string text = answer_text(answer, "");
  notebook->text = text;
  notebook->synced = text;
  notebook->meeting_id = std::move(meeting_id);
  notebook->revision = answer_revision(answer, 0);
  co_return text;
}

asio::awaitable<std::expected<void, api::ApiError>> push_notebook(NotebookSlot& slot, api::ApiClient& client) {
  auto notebook = co_await slot.lock();
  // An empty slot has no path to send to, and equal texts mean the service already holds this one;
  // both end as a success without a request.
  if (!notebook->meeting_id || notebook->text == notebook->synced) co_return std::expected<void, api::ApiError>{};
  const std::string sent = notebook->text;
  const std::int64_t based_on = notebook->revision;
  json body = {{"text", sent}, {"revision", based_on}};
  BRUNQ_CO_TRY(json answer, co_await client.send_request(api::Method::Put, notebook_path(*notebook->meeting_id),
                                                         std::move(body), api::AuthMode::Access));
  // The service's own text wins over the one sent. If "a" was sent and the answer says "b",
  // `synced` becomes "b" while `text` stays "a", so the next push sends "a" again, based on the
  // new revision. With an answer that names neither, a PUT based on revision 4 leaves `synced` as
  // sent and the revision at 5.
  notebook->synced = answer_text(answer, sent);
  notebook->revision = answer_revision(answer, next_revision(based_on));
  co_return std::expected<void, api::ApiError>{};
}

asio::awaitable<void> reset_notebook(NotebookSlot& slot) {
  auto notebook = co_await slot.lock();
  *notebook = Notebook{};
}

asio::awaitable<std::expected<std::string, api::ApiError>> notebook_read(core::AppState& state) {
  BRUNQ_CO_TRY(std::string meeting_id, co_await require_meeting_id(*state.recorder));
  co_return co_await load_notebook(state.content->notebook, *state.api_client, std::move(meeting_id));
}

asio::awaitable<std::expected<void, api::ApiError>> notebook_write(core::AppState& state,
                                                                   std::shared_ptr<host::EventSink> events,
                                                                   std::string text,
                                                                   std::optional<std::string> from) {
  BRUNQ_CO_TRY(std::string meeting_id, co_await require_meeting_id(*state.recorder));

  // Emitted before the notebook lock is taken, and while `text` is still whole, as it is moved
  // into the slot further down.
  if (events) {
    nlohmann::ordered_json payload;
    payload["text"] = text;
    payload["from"] = from ? nlohmann::ordered_json(*from) : nlohmann::ordered_json();
    events->emit(kNotebookEvent, payload);
  }

  // The row is written and marked only with both a library and the session's owner.
  std::shared_ptr<store::Store> library = state.local_store();
  std::optional<std::string> owner = co_await recorder::current_owner_user_id(*state.recorder);
  if (!owner) library = nullptr;

  NotebookSlot& slot = state.content->notebook;
  // Held in an optional so that it can be given up and taken again midway, which a plain local
  // guard would not allow before the end of its scope.
  std::optional<NotebookSlot::Guard> notebook;
  {
    auto guard = co_await slot.lock();
    notebook.emplace(std::move(guard));
  }
  if ((*notebook)->meeting_id != meeting_id) {
    // load_notebook takes the same lock, so keeping the guard here would leave it waiting for this
    // very coroutine. The slot is free for a moment between the two, which is why the meeting id
    // is compared again after a failed load.
    notebook.reset();
    auto loaded = co_await load_notebook(slot, *state.api_client, meeting_id);
    auto guard = co_await slot.lock();
    notebook.emplace(std::move(guard));
    // The service could not be read: the notebook starts from what is typed, kept here and in its row, and
    // goes to the service (based on its first revision) once it answers.
    if (!loaded && (*notebook)->meeting_id != meeting_id) **notebook = Notebook{"", "", meeting_id, 0};
  }
  // The row gets the text before the request goes out, so a failed send still leaves it in the
  // library, along with the revision it was based on. This must come before the move below, which
  // empties `text`.
  if (library) library->upsert_notes(meeting_id, *owner, text, (*notebook)->revision);
  (*notebook)->text = std::move(text);
  // push_notebook locks the slot itself and would never get it while this guard lives.
  notebook.reset();

  std::expected<void, api::ApiError> pushed = co_await push_notebook(slot, *state.api_client);

  {
    // Another write may have run since the push let go of the lock, so the row is marked with the
    // text and revision the slot holds as synced now, not with what this call sent. Taking the
    // notebook lock before the store calls also keeps the lock order.
    auto marked = co_await slot.lock();
    if (library) {
      if (pushed) library->mark_notes_synced(meeting_id, marked->synced, marked->revision);
      else library->record_upload_failure(store::UploadKind::note, meeting_id, pushed.error().message);
    }
  }
  co_return pushed;
}

namespace {

struct WriteArgs {
  std::string text;
  std::optional<std::string> from;
  static constexpr auto fields = std::tuple{core::field("text", &WriteArgs::text), core::field("from", &WriteArgs::from)};
};

}  // namespace

void register_notebook_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  using core::CommandCall;

  registry.add_async({.name = "notebook_read", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       auto text = co_await notebook_read(*call.state);
                       if (!text) co_return CommandResult(std::unexpect, core::serialize_api_error(text.error()));
                       co_return CommandResult(std::move(*text));
                     });

  registry.add_async<WriteArgs>(
      {.name = "notebook_write", .state = true}, [](CommandCall call, WriteArgs args) -> asio::awaitable<CommandResult> {
        std::shared_ptr<host::EventSink> events = call.context->events();
        auto written =
            co_await notebook_write(*call.state, std::move(events), std::move(args.text), std::move(args.from));
        if (!written) co_return CommandResult(std::unexpect, core::serialize_api_error(written.error()));
        co_return CommandResult(nullptr);
      });

  registry.add_event({.name = std::string(kNotebookEvent), .payload = "object"});
}

}  // namespace brunq::content
