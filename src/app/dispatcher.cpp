/*
 * Turns a command call from a page into exactly one lookup, one round of checks and one body call,
 * driven by a table fixed at compile time. A name is found through an index by length, its
 * declared arguments and state are checked, and only then is the body from the registry run.
 * Synchronous commands do all of this inside dispatch, while asynchronous ones are handed to the
 * runtime as a coroutine that makes the same checks in the same order. Both paths turn a thrown
 * exception into a failure answer, so the page is not left waiting.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "app/app_state.h"
#include "base/log.h"
#include "base/runtime.h"

namespace brunq::app {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "brunq_desktop_lib::dispatch";

using K = ArgKind;

// Builds one table row at compile time. The args array holds seven entries, which ask_meeting
// fills completely; an eighth argument would write past the array, which constant evaluation
// rejects, so the table would stop compiling until ArgSpec storage in CommandDef grows.
constexpr CommandDef cmd(std::string_view name, bool async, bool state, std::initializer_list<ArgSpec> args = {}) {
  CommandDef def{name, async, state, {}, 0};
  for (const auto& a : args) def.args[def.arg_count++] = a;
  return def;
}
// Names for the two adjacent bool parameters of cmd. Both have the same type, so a swapped pair in
// a row would still compile.
constexpr bool SYNC = false;
constexpr bool ASYNC = true;
constexpr bool STATE = true;
constexpr bool NO_STATE = false;

// Alphabetical, as the interface knows them.
constexpr std::array<CommandDef, 72> kCommands = {
    cmd("account_state", ASYNC, STATE),
    cmd("accounts", ASYNC, STATE),
    cmd("adding_account", SYNC, NO_STATE),
    cmd("analytics_capture", SYNC, STATE, {{"event", K::text}, {"properties", K::value}}),
    cmd("api", ASYNC, STATE, {{"method", K::text}, {"path", K::text}, {"body", K::value}}),
    cmd("app_info", SYNC, STATE),
    cmd("ask_meeting", ASYNC, STATE,
        {{"request", K::text},
         {"chatId", K::text},
         {"question", K::text},
         {"timeZone", K::text},
         {"intent", K::optional_text},
         {"model", K::optional_text},
         {"attachmentIds", K::text_list}}),
    cmd("begin_adding_account", ASYNC, STATE, {{"email", K::optional_text}}),
    cmd("browser_sign_in", ASYNC, STATE, {{"provider", K::text}, {"email", K::optional_text}}),
    cmd("cancel_adding_account", ASYNC, STATE),
    cmd("cancel_browser_sign_in", SYNC, STATE),
    cmd("check_for_updates", ASYNC, NO_STATE),
    cmd("current_meeting", ASYNC, STATE),
    cmd("detect_calls", SYNC, NO_STATE),
    cmd("discard_recording", ASYNC, STATE),
    cmd("fetch_storage", ASYNC, NO_STATE, {{"url", K::text}}),
    cmd("fit_panel", ASYNC, NO_STATE, {{"width", K::number}, {"height", K::number}}),
    cmd("focus_panel", ASYNC, NO_STATE, {{"focus", K::boolean}}),
    cmd("forgot_password", ASYNC, STATE, {{"email", K::text}}),
    cmd("hide_panel", ASYNC, NO_STATE),
    cmd("install_update", ASYNC, STATE),
    cmd("is_muted", ASYNC, STATE),
    cmd("is_paused", ASYNC, STATE),
    cmd("is_recording", ASYNC, STATE),
    cmd("is_recording_audio", ASYNC, STATE),
    cmd("language_state", SYNC, NO_STATE),
    cmd("list_microphones", SYNC, NO_STATE),
    cmd("login_item_enabled", SYNC, NO_STATE),
    cmd("microphone_allowed", SYNC, NO_STATE),
    cmd("name_room_speaker", ASYNC, STATE, {{"voice", K::text}, {"name", K::text}}),
    cmd("notebook_read", ASYNC, STATE),
    cmd("notebook_write", ASYNC, STATE, {{"text", K::text}, {"from", K::optional_text}}),
    cmd("open_api_file", ASYNC, STATE, {{"path", K::text}}),
    cmd("open_in_main", ASYNC, NO_STATE, {{"path", K::text}}),
    cmd("open_microphone_settings", ASYNC, NO_STATE),
    cmd("open_web", SYNC, STATE, {{"path", K::text}}),
    cmd("pending_update", ASYNC, STATE),
    cmd("preferences", SYNC, NO_STATE),
    cmd("prompt_answer", ASYNC, STATE, {{"answer", K::text}}),
    cmd("prompt_card", SYNC, STATE),
    cmd("recording_status", ASYNC, STATE),
    cmd("remember_language", SYNC, NO_STATE, {{"choice", K::optional_text}}),
    cmd("report_error", SYNC, NO_STATE, {{"error", K::object}}),
    cmd("resend_verification_email", ASYNC, STATE),
    cmd("send_sign_in_code", ASYNC, STATE, {{"email", K::text}}),
    cmd("set_in_person", ASYNC, STATE, {{"on", K::boolean}}),
    cmd("set_login_item", SYNC, NO_STATE, {{"enabled", K::boolean}}),
    cmd("set_muted", ASYNC, STATE, {{"muted", K::boolean}}),
    cmd("set_panel_hidden_from_share", ASYNC, NO_STATE, {{"hidden", K::boolean}}),
    cmd("set_paused", ASYNC, STATE, {{"paused", K::boolean}}),
    cmd("set_preferences", ASYNC, NO_STATE, {{"change", K::object}}),
    cmd("set_shown_language", ASYNC, STATE, {{"locale", K::text}}),
    cmd("show_panel", ASYNC, NO_STATE),
    cmd("sign_in_password", ASYNC, STATE, {{"email", K::text}, {"password", K::text}}),
    cmd("sign_out", ASYNC, STATE),
    cmd("sign_out_account", ASYNC, STATE, {{"userId", K::text}}),
    cmd("sign_out_all", ASYNC, STATE),
    cmd("sign_up", ASYNC, STATE,
        {{"firstName", K::text}, {"lastName", K::text}, {"email", K::text}, {"password", K::text}}),
    cmd("sso_lookup", ASYNC, STATE, {{"email", K::text}}),
    cmd("start_level_meter", SYNC, STATE, {{"microphone", K::optional_text}}),
    cmd("start_meeting", ASYNC, STATE,
        {{"title", K::optional_text}, {"microphone", K::optional_text}, {"kind", K::optional_text}}),
    cmd("stop_level_meter", SYNC, STATE),
    cmd("stop_meeting", ASYNC, NO_STATE),
    cmd("switch_account", ASYNC, STATE, {{"userId", K::text}, {"organizationId", K::optional_text}}),
    cmd("switch_workspace", ASYNC, STATE, {{"organizationId", K::text}}),
    cmd("take_screenshot", ASYNC, STATE),
    cmd("toggle_audio_recording", ASYNC, STATE),
    cmd("verify_email", ASYNC, STATE, {{"code", K::text}}),
    cmd("verify_mfa", ASYNC, STATE, {{"pendingAuthenticationToken", K::text}, {"code", K::text}}),
    cmd("verify_sign_in_code", ASYNC, STATE, {{"email", K::text}, {"code", K::text}}),
    cmd("web_request", ASYNC, STATE, {{"method", K::text}, {"path", K::text}, {"body", K::value}}),
    cmd("workspaces", ASYNC, STATE),
};

// The length of the longest name, set_panel_hidden_from_share. It sizes the index and bounds the
// lookup, so a longer command name needs a larger value here.
constexpr std::size_t kMaxName = 27;

// Indices into kCommands grouped by name length: bucket n is [start[n], start[n + 1]).
struct LengthIndex {
  // There is one slot for each length from 0 to 27 plus an end mark, hence kMaxName + 2. Positions
  // and indices are eight bits wide, which holds as long as the table has at most 255 rows.
  std::array<std::uint8_t, kMaxName + 2> start{};
  std::array<std::uint8_t, kCommands.size()> order{};
};

// A counting pass per length: for each length it notes where the bucket begins, then appends the
// rows of that length in table order. For example, no name is shorter than three bytes, so
// start[3] is 0; "api" is row 4, so order[0] becomes 4 and start[4] becomes 1.
constexpr LengthIndex make_index() {
  LengthIndex ix;
  std::uint8_t pos = 0;
  for (std::size_t len = 0; len <= kMaxName; ++len) {
    ix.start[len] = pos;
    for (std::size_t i = 0; i < kCommands.size(); ++i)
      if (kCommands[i].name.size() == len) ix.order[pos++] = static_cast<std::uint8_t>(i);
  }
  // Closes the last bucket, so that reading start[n + 1] also works for the longest names. The
  // value is also the number of rows indexed.
  ix.start[kMaxName + 1] = pos;
  return ix;
}
constexpr LengthIndex kIndex = make_index();

// A name longer than kMaxName lands in no bucket, which leaves the indexed count below the table
// size and stops the build. The count of synchronous rows guards against a flag set by mistake, so
// adding or removing such a command means changing 17 here and in the message below.
constexpr bool all_names_fit() {
  std::size_t indexed = kIndex.start[kMaxName + 1];
  std::size_t sync = 0;
  for (const auto& c : kCommands) sync += c.async ? 0 : 1;
  return indexed == kCommands.size() && sync == 17;
}
static_assert(all_names_fit(), "every command name has 1 to 27 bytes and 17 commands are synchronous");

// Runs the reader that fits the declared kind and keeps only its error. The value that was read is
// dropped, since this step decides only whether the body may run.
std::optional<json> check_one(const ArgSpec& arg, const Invocation& call) {
  auto pick = [](const auto& r) -> std::optional<json> {
    if (r) return std::nullopt;
    return r.error();
  };
  switch (arg.kind) {
    case K::text: return pick(arg_text(call, arg.key));
    case K::optional_text: return pick(arg_optional_text(call, arg.key));
    case K::boolean: return pick(arg_bool(call, arg.key));
    case K::number: return pick(arg_number(call, arg.key));
    case K::object: return pick(arg_object(call, arg.key));
    case K::value: return pick(arg_value(call, arg.key));
    case K::text_list: return pick(arg_text_list(call, arg.key));
  }
  // Reached only by a value outside the enumerators; the compiler does not treat the switch as
  // covering each possible value of the underlying type.
  return std::nullopt;
}

// Rethrows the exception to learn its type, because an exception_ptr cannot be inspected directly.
// It must not be null, which both callers ensure. A std::exception with the text "timeout" from
// "api" gives "command api failed: timeout"; a thrown object of another type gives "unknown
// failure". The same text goes to the log and to the page.
json failure_of_exception(std::string_view name, std::exception_ptr e) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
  }
  base::log::error(kTarget, "{}: command failed: {}", name, what);
  return fmt::format("command {} failed: {}", name, what);
}

// One asynchronous call, from argument checks to the answer. Everything it needs is a parameter, so the
// coroutine frame owns it.
asio::awaitable<void> run_async(const CommandDef* def, const AsyncBody* body, Invocation call,
                                host::ReplyFn reply) {
  // The pointers def and body are copied into the frame, but not what they point to: def refers to
  // the static table, and body must stay valid until the task ends. Arguments are checked before
  // the body is looked at, so a bad argument is reported even for a command that has no body.
  if (auto failure = Dispatcher::check_arguments(*def, call)) {
    reply(std::unexpected(std::move(*failure)));
    co_return;
  }
  if (!body) {
    reply(std::unexpected(not_available_text(def->name)));
    co_return;
  }
  CommandResult result;
  std::exception_ptr error;
  try {
    // Only the body runs inside the try. The replies are made outside it, so an exception from
    // reply is not mistaken for a failed command and answered a second time.
    result = co_await (*body)(std::move(call));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A cancelled runtime (shutdown) or a body that threw: the page still gets its one answer.
    reply(std::unexpected(failure_of_exception(def->name, error)));
    co_return;
  }
  reply(std::move(result));
}

}  // namespace

const CommandDef* find_command(std::string_view name) {
  // Without this test a long name would read beyond the start array. Names that pass are compared
  // only with rows of equal length: "api" is compared with a single row.
  if (name.empty() || name.size() > kMaxName) return nullptr;
  for (std::size_t i = kIndex.start[name.size()]; i < kIndex.start[name.size() + 1]; ++i) {
    const CommandDef& c = kCommands[kIndex.order[i]];
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::span<const CommandDef> command_table() { return kCommands; }

json not_available_text(std::string_view name) { return fmt::format("not available yet: {}", name); }

// The registry and the runtime are kept by reference and the host as a plain pointer, so they must
// outlive the dispatcher. Tasks also use bodies held by the registry, which therefore has to
// outlast them too.
Dispatcher::Dispatcher(const CommandRegistry& registry, std::shared_ptr<AppState> state, host::Host* host,
                       base::Runtime& runtime)
    : registry_(registry), state_(std::move(state)), host_(host), runtime_(runtime) {}

std::optional<json> Dispatcher::check_arguments(const CommandDef& def, const Invocation& call) {
  for (const auto& arg : def.arguments())
    if (auto failure = check_one(arg, call)) return failure;
  // The state is checked last, so when both an argument and the state are at fault, the page hears
  // about the argument.
  if (def.state) {
    auto st = arg_state(call);
    if (!st) return st.error();
  }
  return std::nullopt;
}

bool Dispatcher::dispatch(host::Invocation call, host::ReplyFn reply) {
  const CommandDef* def = find_command(call.command);
  // Leaves before anything is moved out of the call and without touching reply.
  if (!def) return false;

  Invocation inv;
  inv.command = std::string(def->name);
  inv.args = std::move(call.args);
  inv.bytes_payload = call.bytes_payload;
  inv.window = std::move(call.window);
  // The call gets its own shared reference, so a running task keeps the state alive.
  inv.state = state_;
  inv.host = host_;

  if (def->async) {
    // The coroutine starts only once the runtime runs it, so true here says that a task exists,
    // not that the arguments were good. A missing body is passed on as null and answered by the
    // task. After this line inv and reply have been moved from and must not be used.
    runtime_.spawn(run_async(def, registry_.async(def->name), std::move(inv), std::move(reply)),
                   std::string(def->name));
    return true;
  }

  if (auto failure = check_arguments(*def, inv)) {
    reply(std::unexpected(std::move(*failure)));
    return true;
  }
  const SyncBody* body = registry_.sync(def->name);
  if (!body) {
    reply(std::unexpected(not_available_text(def->name)));
    return true;
  }
  CommandResult result;
  try {
    result = (*body)(inv);
  } catch (...) {
    // The exception becomes an ordinary failed result, so success and failure share the single
    // reply below.
    result = std::unexpected(failure_of_exception(def->name, std::current_exception()));
  }
  reply(std::move(result));
  return true;
}

}  // namespace brunq::app
