/*
 * Checks the fixed table of commands and the dispatcher that runs them. An invocation is looked up
 * by exact name, its arguments are checked, then the managed state, and only then does the
 * registered body run, synchronously or as a coroutine. The order shows in which error wins when
 * several apply. A known command gets one answer whatever its body does, while an unknown name
 * gets none. The tests fill a registry of their own, so they can put small bodies behind real
 * command names.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <stdexcept>

#include "app/app_state.h"
#include "app/config.h"
#include "app/core_commands.h"
#include "base/runtime.h"

namespace brunq::app {
namespace {

TEST(CommandTable, NamesLengthsAndKinds) {
  auto table = command_table();
  // Adding or removing a command means changing this number, and the list below as well if the
  // command is synchronous.
  ASSERT_EQ(table.size(), 72u);
  // Neighbours with equal names would pass this check, but not the look-up in the loop.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const CommandDef& a, const CommandDef& b) { return a.name < b.name; }));
  std::set<std::string_view> sync;
  std::set<size_t> lengths;
  for (const auto& c : table) {
    if (!c.async) sync.insert(c.name);
    lengths.insert(c.name.size());
    // Compares addresses, so the look-up must return this very entry. Of two entries with one
    // name, at least one would fail. The loop variable has to be a reference for the same reason.
    EXPECT_EQ(find_command(c.name), &c) << c.name;
  }
  EXPECT_EQ(sync, (std::set<std::string_view>{"adding_account", "analytics_capture", "app_info",
                                              "cancel_browser_sign_in", "detect_calls", "language_state",
                                              "list_microphones", "login_item_enabled", "microphone_allowed",
                                              "open_web", "preferences", "prompt_card", "remember_language",
                                              "report_error", "set_login_item", "start_level_meter",
                                              "stop_level_meter"}));
  EXPECT_EQ(*lengths.begin(), 3u);
  EXPECT_EQ(*lengths.rbegin(), 27u);
  // Name lengths within the range from 3 to 27 that no command has; a new command with one of them
  // has to be reflected here.
  for (size_t n : {4u, 5u, 6u, 23u, 26u}) EXPECT_FALSE(lengths.contains(n)) << n;
}

TEST(CommandTable, LookupIsExact) {
  // Each is close to a real name: another case, a character missing or added, a space at either
  // end. The last has 27 characters, the longest length in the table, and is wrong only in its
  // final letter.
  for (std::string_view name : {"API", "Api", "app_Info", "ap", "apii", "app_info ", " app_info",
                                "set_panel_hidden_from_sharE"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  // The explicit length keeps the NUL in the view. Without it the text would end at the NUL and
  // match "api".
  EXPECT_EQ(find_command(std::string_view("api\0", 4)), nullptr);
  EXPECT_EQ(find_command(std::string(1000, 'a')), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

// A dispatcher over a registry of our choosing, with or without a managed state.
struct Fixture {
  // Without state the pointer stays null, which the dispatcher reports as not managed. The
  // dispatcher is built while the registry is still empty; bodies that a test adds afterwards are
  // found all the same.
  explicit Fixture(bool with_state) {
    if (with_state) state = std::make_shared<AppState>(app_config(), nullptr, std::nullopt);
    dispatcher = std::make_unique<Dispatcher>(registry, state, nullptr, runtime);
  }
  // Dispatches and waits for the one answer.
  CommandResult call(std::string name, json args = json::object(), bool bytes = false) {
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    // Shared with the callback by copy, so a second answer that arrives after call() has returned
    // can still be counted. It is reported as a failure and does not touch the promise, which
    // could not be set twice.
    auto count = std::make_shared<std::atomic<int>>(0);
    bool known = dispatcher->dispatch(host::Invocation{name, std::move(args), bytes, "main"},
                                      [&answer, count](CommandResult r) {
                                        if (count->fetch_add(1) == 0) answer.set_value(std::move(r));
                                        else ADD_FAILURE() << "a second answer";
                                      });
    EXPECT_TRUE(known) << name;
    // A lost answer becomes a test failure after five seconds instead of a hang.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << name;
      return std::unexpected(json("no answer"));
    }
    return future.get();
  }
  // Members are destroyed in reverse order, so the dispatcher goes first, while the runtime and
  // the registry it works with still exist.
  base::Runtime runtime{2, 1};
  CommandRegistry registry;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST(Dispatcher, UnknownNamesAreDroppedUnanswered) {
  Fixture f(true);
  bool answered = false;
  EXPECT_FALSE(f.dispatcher->dispatch(host::Invocation{"no_such_command", json::object(), false, "main"},
                                      [&](CommandResult) { answered = true; }));
  EXPECT_FALSE(answered);
}

TEST(Dispatcher, BytePayloadFailsAtTheFirstArgument) {
  Fixture f(true);
  f.registry.add_sync("detect_calls", [](Invocation&) -> CommandResult { return json("ran"); });
  f.registry.add_async("set_muted", [](Invocation) -> boost::asio::awaitable<CommandResult> { co_return json(1); });
  EXPECT_EQ(f.call("set_muted", json(), true).error(),
            "invalid argument `muted` of command `set_muted`: expected a value, found a byte payload");
  // No body is registered for this command, yet the argument error is what comes back: arguments
  // are checked before a body is looked for.
  EXPECT_EQ(f.call("remember_language", json(), true).error(),
            "invalid argument `choice` of command `remember_language`: expected a value, found a byte payload");
  // A command without arguments runs.
  EXPECT_EQ(f.call("detect_calls", json(), true).value(), "ran");
}

TEST(Dispatcher, StateNotManagedComesAfterTheArguments) {
  Fixture f(false);
  bool ran = false;
  f.registry.add_sync("app_info", [&](Invocation&) -> CommandResult {
    ran = true;
    return json(nullptr);
  });
  EXPECT_EQ(f.call("app_info").error(), "state not managed for `state` in command `app_info`");
  EXPECT_EQ(f.call("is_muted").error(), "state not managed for `state` in command `is_muted`");
  // Both the argument and the state are missing here, and the argument is the one reported.
  EXPECT_EQ(f.call("set_muted").error(), "invalid argument `muted` of command `set_muted`: the required key is missing");
  EXPECT_FALSE(ran);
  // Without state, a command that does not declare it still runs (its body is not built here).
  EXPECT_EQ(f.call("stop_meeting").error(), "not available yet: stop_meeting");
}

TEST(Dispatcher, FailingBodiesStillAnswerOnce) {
  Fixture f(true);
  f.registry.add_sync("detect_calls", [](Invocation&) -> CommandResult { throw std::runtime_error("boom"); });
  // The co_return is never reached but is needed: it makes the lambda a coroutine, so the
  // exception is raised inside the awaited body and not by the plain call.
  f.registry.add_async("is_muted", [](Invocation) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("bang");
    co_return json(nullptr);
  });
  f.registry.add_async("is_paused", [](Invocation) -> boost::asio::awaitable<CommandResult> {
    co_return std::unexpected(json{{"status", 401}, {"error", "signed_out"}, {"message", "signed out"}});
  });
  EXPECT_EQ(f.call("detect_calls").error(), "command detect_calls failed: boom");
  EXPECT_EQ(f.call("is_muted").error(), "command is_muted failed: bang");
  // A body's own failure value is passed on unchanged.
  EXPECT_EQ(f.call("is_paused").error()["error"], "signed_out");
}

TEST(Dispatcher, CancelBrowserSignIn) {
  Fixture f(true);
  register_core_commands(f.registry);
  {
    // The inner scope releases the lock before the command runs, since the command needs the same
    // slot.
    auto slot = f.state->pending_sign_in.lock();
    **slot = PendingSignIn{"verifier", "challenge"};
  }
  EXPECT_TRUE(f.call("cancel_browser_sign_in").value().is_null());
  EXPECT_FALSE(f.state->pending_sign_in.lock().value().get().has_value());
  // Cancelling with nothing pending is no error, so a page may call it at any time.
  EXPECT_TRUE(f.call("cancel_browser_sign_in").value().is_null());
  // A poisoned slot is left alone and the answer is still null.
  f.state->pending_sign_in.poison();
  EXPECT_TRUE(f.call("cancel_browser_sign_in").value().is_null());
}

}  // namespace
}  // namespace brunq::app
