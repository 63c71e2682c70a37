#include "core/dispatcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/service_reach.h"
#include "core/app_state.h"
#include "base/log.h"
#include "base/runtime.h"
#include "core/log_targets.h"

namespace brunq::core {

namespace {

namespace asio = boost::asio;

json failure_of_exception(std::string_view name, std::exception_ptr e) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
  }
  return fmt::format("command {} failed: {}", name, what);
}

// A failure as one plain line: a text as it is; a service error {"status", "message", "error"} as its message,
// then its status and code when it has them ("Not Found (404, not_found)"); anything else as compact JSON.
std::string failure_text(const ordered_json& e) {
  if (e.is_string()) return e.get<std::string>();
  const auto message = e.is_object() ? e.find("message") : e.end();
  if (message == e.end() || !message->is_string())
    return e.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::vector<std::string> about;
  if (const auto status = e.find("status"); status != e.end() && status->is_number_integer() && *status != 0)
    about.push_back(status->dump());
  if (const auto code = e.find("error"); code != e.end() && code->is_string())
    about.push_back(code->get<std::string>());
  if (about.empty()) return message->get<std::string>();
  return fmt::format("{} ({})", message->get<std::string>(), fmt::join(about, ", "));
}

// A failure without an answer from the service (status 0, no code) while the service is known to be away: the
// service's own line said so once, so the calls failing meanwhile add nothing.
bool said_by_the_service_line(const ordered_json& e) {
  if (!e.is_object()) return false;
  const auto status = e.find("status");
  const auto message = e.find("message");
  const auto code = e.find("error");
  return status != e.end() && *status == 0 && message != e.end() && message->is_string() &&
         (code == e.end() || code->is_null()) && api::service_away();
}

// Gives the answer; a failure is logged with the command's name and the failure (never the arguments), so
// what a page shows as a general error can be found in the log.
void answer(std::string_view name, const host::ReplyFn& reply, CommandResult result) {
  if (!result && !said_by_the_service_line(result.error()))
    base::log::warn(log_targets::dispatch, "{}: {}", name, failure_text(result.error()));
  reply(std::move(result));
}

// One asynchronous call, from argument checks to the answer. Everything it needs is a parameter, so the
// coroutine frame owns it: a registration that replaces the command meanwhile cannot touch a running call.
asio::awaitable<void> run_async(CommandDecl decl, AsyncBody body, CommandCall call, host::ReplyFn reply) {
  CommandResult result;
  std::exception_ptr error;
  try {
    result = co_await body(std::move(call));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A cancelled runtime (shutdown) or a body that threw: the page still gets its one answer.
    answer(decl.name, reply, std::unexpected(failure_of_exception(decl.name, error)));
    co_return;
  }
  answer(decl.name, reply, std::move(result));
}

}  // namespace

Dispatcher::Dispatcher(const CommandRegistry& registry, std::shared_ptr<AppState> state, host::Host* host,
                       base::Runtime& runtime, Context* context)
    : registry_(registry), state_(std::move(state)), host_(host), runtime_(runtime), context_(context) {}

bool Dispatcher::dispatch(host::Invocation call, host::ReplyFn reply) {
  const Command* command = registry_.find(call.command);
  if (!command) {
    if (!is_command_not_built(call.command)) return false;
    reply(std::unexpected(not_available_text(call.command)));
    return true;
  }

  CommandCall inv;
  inv.command = command->decl.name;
  inv.args = std::move(call.args);
  inv.bytes_payload = call.bytes_payload;
  inv.window = std::move(call.window);
  inv.state = state_;
  inv.host = host_;
  inv.context = context_;

  if (command->async) {
    runtime_.spawn(run_async(command->decl, command->async_body, std::move(inv), std::move(reply)), command->decl.name);
    return true;
  }

  CommandResult result;
  try {
    result = command->sync(inv);
  } catch (...) {
    result = std::unexpected(failure_of_exception(command->decl.name, std::current_exception()));
  }
  answer(command->decl.name, reply, std::move(result));
  return true;
}

}  // namespace brunq::core
