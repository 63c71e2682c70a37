#include "core/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_state.h"
#include "base/log.h"
#include "base/runtime.h"

namespace brunq::core {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "brunq_desktop_lib::dispatch";

using K = ArgKind;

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
    case K::optional_object: return pick(arg_optional_object(call, arg.key));
    case K::optional_text_list: return pick(arg_optional_text_list(call, arg.key));
  }
  return std::nullopt;
}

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

// Gives the answer; a failure is logged with the command's name and the failure (never the arguments), so
// what a page shows as a general error can be found in the log.
void answer(std::string_view name, const host::ReplyFn& reply, CommandResult result) {
  if (!result) {
    const auto& e = result.error();
    base::log::warn(kTarget, "{}: {}", name,
                    e.is_string() ? e.get<std::string>() : e.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
  reply(std::move(result));
}

// One asynchronous call, from argument checks to the answer. Everything it needs is a parameter, so the
// coroutine frame owns it: a registration that replaces the command meanwhile cannot touch a running call.
asio::awaitable<void> run_async(CommandDecl decl, AsyncBody body, Invocation call, host::ReplyFn reply) {
  if (auto failure = Dispatcher::check_arguments(decl, call)) {
    answer(decl.name, reply, std::unexpected(std::move(*failure)));
    co_return;
  }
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

std::optional<json> Dispatcher::check_arguments(const CommandDecl& decl, const Invocation& call) {
  for (const auto& arg : decl.args)
    if (auto failure = check_one(arg, call)) return failure;
  if (decl.state) {
    auto st = arg_state(call);
    if (!st) return st.error();
  }
  return std::nullopt;
}

bool Dispatcher::dispatch(host::Invocation call, host::ReplyFn reply) {
  const Command* command = registry_.find(call.command);
  if (!command) {
    if (!is_command_not_built(call.command)) return false;
    reply(std::unexpected(not_available_text(call.command)));
    return true;
  }

  Invocation inv;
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

  if (auto failure = check_arguments(command->decl, inv)) {
    answer(command->decl.name, reply, std::unexpected(std::move(*failure)));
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
