/*
 * Runs commands through the dispatcher over small registries and checks what comes back. Argument
 * structs declare their JSON keys, the registry holds a body under a name, and Fixture::call hands
 * an invocation to the dispatcher and waits for a value or an error. The tests pin the order of
 * checks: name, arguments, managed state, then body. Others compare the registry's JSON
 * description, the encoded reply text and the lines logged for failures. Whether the service is
 * away is kept outside the fixture, so the test that changes it also resets it.
 */
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <ranges>
#include <set>
#include <stdexcept>
#include <tuple>

#include "api/api_error.h"
#include "api/service_reach.h"
#include "core/app_state.h"
#include "core/config.h"
#include "commands/app_commands.h"
#include "core/command_registry.h"
#include "base/runtime.h"
#include "host/bridge.h"
#include "support/log_capture.h"

namespace brunq::core {
namespace {

// A required argument: leaving out the key is an error, and the member's default of false does not
// stand in for it.
struct MutedArgs {
  bool muted = false;
  static constexpr auto fields = std::tuple{field("muted", &MutedArgs::muted)};
};
// An optional argument may be absent, yet a byte payload still fails on it, because bytes are not
// the same as a missing key.
struct ChoiceArgs {
  std::optional<std::string> choice;
  static constexpr auto fields = std::tuple{field("choice", &ChoiceArgs::choice)};
};
// The member types alone decide the described kinds: the vector becomes text_list and the optional
// string optional_text.
struct ZetaArgs {
  std::vector<std::string> a;
  std::optional<std::string> b;
  static constexpr auto fields = std::tuple{field("a", &ZetaArgs::a), field("b", &ZetaArgs::b)};
};
// One field of every kind, in the order of ArgKind.
struct AllKindsArgs {
  std::string text;
  std::optional<std::string> optional_text;
  bool boolean = false;
  double number = 0;
  // The wrapper types hold their JSON or list in a value member and mark kinds that a plain C++
  // type would not tell apart, such as a required object and an optional one.
  ObjectArg object;
  ValueArg value;
  std::vector<std::string> text_list;
  OptionalObjectArg optional_object;
  OptionalTextListArg optional_text_list;
  // The order of this tuple is the order of conversion and of the described args, so moving an
  // entry changes which failure is reported first. The keys are independent of the member names.
  static constexpr auto fields = std::tuple{
      field("t", &AllKindsArgs::text),       field("ot", &AllKindsArgs::optional_text),
      field("b", &AllKindsArgs::boolean),    field("n", &AllKindsArgs::number),
      field("o", &AllKindsArgs::object),     field("v", &AllKindsArgs::value),
      field("tl", &AllKindsArgs::text_list), field("oo", &AllKindsArgs::optional_object),
      field("otl", &AllKindsArgs::optional_text_list)};
};

TEST(CommandTable, NamesNotBuiltAreSortedAndDistinct) {
  const auto& names = commands_not_built();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Comparing neighbours is enough to find duplicates because the list is sorted, which puts equal
  // names side by side.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (auto name : names) EXPECT_TRUE(is_command_not_built(name)) << name;
}

TEST(CommandTable, LookupIsExact) {
  CommandRegistry registry;
  registry.add_sync({.name = "app_info"}, [](CommandCall&) -> CommandResult { return json(nullptr); });
  for (std::string_view name : {"APP_INFO", "App_info", "app_Info", "app_inf", "app_infoo", "app_info ", " app_info"}) {
    EXPECT_EQ(registry.find(name), nullptr) << name;
  }
  // The explicit length of 9 keeps the trailing NUL in the view. A lookup that compared C strings
  // would stop after the 8 letters and wrongly match.
  EXPECT_EQ(registry.find(std::string_view("app_info\0", 9)), nullptr);
  EXPECT_EQ(registry.find(""), nullptr);
  // Shows that the misses above come from the spelling and not from a failed registration.
  ASSERT_NE(registry.find("app_info"), nullptr);
  for (std::string_view name : {"API", "Api", "ap", "apii", "set_panel_hidden_from_sharE", ""})
    EXPECT_FALSE(is_command_not_built(name)) << name;
  EXPECT_FALSE(is_command_not_built(std::string(1000, 'a')));
}

TEST(CommandTable, TheDescriptionListsDeclarationsAndWhatIsNotBuilt) {
  CommandRegistry registry;
  registry.add_async<MutedArgs>({.name = "set_muted", .state = true},
                                [](CommandCall, MutedArgs) -> boost::asio::awaitable<CommandResult> { co_return json(nullptr); });
  registry.add_sync<ZetaArgs>({.name = "zeta"}, [](CommandCall&, ZetaArgs) -> CommandResult { return json(nullptr); });
  registry.add_event({.name = "brunq://x", .payload = "string"});
  // Nothing is called here: the description is built from the declarations alone, with arguments
  // in field order and the kind taken from add_sync or add_async.
  json d = describe(registry);
  EXPECT_EQ(d["commands"], json::parse(R"([
    {"name":"set_muted","kind":"async","state":true,"args":[{"key":"muted","type":"boolean"}]},
    {"name":"zeta","kind":"sync","state":false,"args":[{"key":"a","type":"text_list"},{"key":"b","type":"optional_text"}]}
  ])"));
  EXPECT_EQ(d["events"], json::parse(R"([{"name":"brunq://x","payload":"string"}])"));
  // A registered name is no longer listed as not built.
  std::set<std::string> not_built = d["not_built"].get<std::set<std::string>>();
  EXPECT_FALSE(not_built.contains("set_muted"));
  // Together with the check above, this requires that set_muted is not itself in
  // commands_not_built().
  for (auto name : commands_not_built()) EXPECT_TRUE(not_built.contains(std::string(name))) << name;
}

// A dispatcher over a registry of our choosing, with or without a managed state.
struct Fixture {
  // The state is handed over at construction, so a fixture made without one stays without it.
  // Commands can still be registered afterwards, because the dispatcher looks them up in the
  // fixture's registry at the time of the call.
  explicit Fixture(bool with_state) {
    if (with_state) state = std::make_shared<AppState>(app_config(), nullptr, std::nullopt);
    dispatcher = std::make_unique<Dispatcher>(registry, state, nullptr, runtime);
  }
  // Dispatches and waits for the one answer.
  CommandResult call(std::string name, json args = json::object(), bool bytes = false) {
    // A promise can be set once and throws on a second set_value, so the counter lets the first
    // answer through and turns a later one into a test failure.
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    bool known = dispatcher->dispatch(host::Invocation{name, std::move(args), bytes, "main"},
                                      [&answer, count](CommandResult r) {
                                        if (count->fetch_add(1) == 0) answer.set_value(std::move(r));
                                        else ADD_FAILURE() << "a second answer";
                                      });
    EXPECT_TRUE(known) << name;
    // A body may answer from a runtime thread, so the wait is bounded: a lost answer becomes a
    // failure after five seconds instead of hanging the test run.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << name;
      // Tests that read error() then see this text, while those that read value() get an
      // exception.
      return std::unexpected(json("no answer"));
    }
    return future.get();
  }
  // Members are destroyed in reverse order, so the dispatcher goes before the state, registry and
  // runtime it was built with. Keep it declared last.
  base::Runtime runtime{2, 1};
  CommandRegistry registry;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST(Dispatcher, UnknownNamesAreDroppedUnanswered) {
  Fixture f(true);
  bool answered = false;
  // The false return is the sole sign of an unknown name: the callback is not run, so a caller
  // that waited for it would get nothing.
  EXPECT_FALSE(f.dispatcher->dispatch(host::Invocation{"no_such_command", json::object(), false, "main"},
                                      [&](CommandResult) { answered = true; }));
  EXPECT_FALSE(answered);
}

TEST(Dispatcher, BytePayloadFailsAtTheFirstArgument) {
  Fixture f(true);
  f.registry.add_sync({.name = "detect_calls"}, [](CommandCall&) -> CommandResult { return json("ran"); });
  f.registry.add_async<MutedArgs>({.name = "set_muted", .state = true},
                                  [](CommandCall, MutedArgs) -> boost::asio::awaitable<CommandResult> { co_return json(1); });
  f.registry.add_sync<ChoiceArgs>({.name = "remember_language"},
                                  [](CommandCall&, ChoiceArgs) -> CommandResult { return json("ran"); });
  // The arguments are checked before the body, so neither the 1 nor "ran" comes back from the
  // commands that declare a field.
  EXPECT_EQ(f.call("set_muted", json(), true).error(),
            "invalid argument `muted` of command `set_muted`: expected a value, found a byte payload");
  EXPECT_EQ(f.call("remember_language", json(), true).error(),
            "invalid argument `choice` of command `remember_language`: expected a value, found a byte payload");
  // A command without arguments runs.
  EXPECT_EQ(f.call("detect_calls", json(), true).value(), "ran");
}

TEST(Dispatcher, StateNotManagedComesAfterTheArguments) {
  Fixture f(false);
  bool ran = false;
  // The body sets ran, which shows that the state check stops the call before the body and does
  // not merely replace its answer.
  f.registry.add_sync({.name = "app_info", .state = true}, [&](CommandCall&) -> CommandResult {
    ran = true;
    return json(nullptr);
  });
  f.registry.add_async({.name = "is_muted", .state = true},
                       [&](CommandCall) -> boost::asio::awaitable<CommandResult> { co_return json(nullptr); });
  f.registry.add_async<MutedArgs>({.name = "set_muted", .state = true},
                                  [&](CommandCall, MutedArgs) -> boost::asio::awaitable<CommandResult> { co_return json(nullptr); });
  f.registry.add_sync({.name = "detect_calls"}, [](CommandCall&) -> CommandResult { return json("ran"); });
  EXPECT_EQ(f.call("app_info").error(), "state not managed for `state` in command `app_info`");
  EXPECT_EQ(f.call("is_muted").error(), "state not managed for `state` in command `is_muted`");
  // With both the key and the state missing, the argument error wins. This fixes the order of the
  // two checks.
  EXPECT_EQ(f.call("set_muted").error(), "invalid argument `muted` of command `set_muted`: the required key is missing");
  EXPECT_FALSE(ran);
  // Without state, a command that does not declare it still runs.
  EXPECT_EQ(f.call("detect_calls").value(), "ran");
  // A name the interface knows without a body here answers at once, whatever its arguments.
  for (auto name : commands_not_built()) {
    // call() also expects dispatch to return true, so these names count as known, unlike a name
    // found nowhere. The byte payload below changes nothing, as no arguments are read for them.
    EXPECT_EQ(f.call(std::string(name)).error(), "not available yet: " + std::string(name));
    EXPECT_EQ(f.call(std::string(name), json(), true).error(), "not available yet: " + std::string(name));
  }
}

// The body gets the call's values in the declared struct; absent optional kinds keep their empty values, and
// the first field in declaration order that fails is the one named.
TEST(Dispatcher, ArgumentStructsAreFilledInFieldOrder) {
  Fixture f(true);
  f.registry.add_sync<AllKindsArgs>({.name = "every_kind"}, [](CommandCall&, AllKindsArgs a) -> CommandResult {
    // An absent optional text is answered as the word "absent" so that it cannot be mistaken for
    // an empty string. The list becomes a JSON array in field order.
    return ordered_json{a.text, a.optional_text ? json(*a.optional_text) : json("absent"), a.boolean, a.number,
                        a.object.value, a.value.value, a.text_list, a.optional_object.value,
                        a.optional_text_list.value};
  });
  // Holds just the keys that must be present. Of the four left out, v reads as null, oo as an
  // empty object and otl as an empty list.
  const json required = {{"t", "x"}, {"b", true}, {"n", 2.5}, {"o", {{"k", 1}}}, {"tl", {"p", "q"}}};
  EXPECT_EQ(f.call("every_kind", required).value(),
            json::parse(R"(["x","absent",true,2.5,{"k":1},null,["p","q"],{},[]])"));
  json full = required;
  full.update({{"ot", "y"}, {"v", {1, "two"}}, {"oo", {{"m", false}}}, {"otl", {"r"}}});
  EXPECT_EQ(f.call("every_kind", full).value(),
            json::parse(R"(["x","y",true,2.5,{"k":1},[1,"two"],["p","q"],{"m":false},["r"]])"));

  // Each change is laid over the required arguments. In the first case t and n are both wrong and
  // t is named, being declared first. A null for the required object counts as a missing key, a
  // bad list element is reported under the list's key, and an optional object of the wrong type
  // still fails.
  struct Case {
    json change;
    std::string failure;
  } cases[] = {
      {{{"t", 1}, {"n", "2"}}, "invalid argument `t` of command `every_kind`: invalid type: integer, expected a string"},
      {{{"n", "2"}, {"o", 3}}, "invalid argument `n` of command `every_kind`: invalid type: string, expected a number"},
      {{{"o", nullptr}}, "invalid argument `o` of command `every_kind`: the required key is missing"},
      {{{"tl", {"p", 3}}}, "invalid argument `tl` of command `every_kind`: invalid type: integer, expected a string"},
      {{{"oo", "no"}}, "invalid argument `oo` of command `every_kind`: invalid type: string, expected a map"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    json args = required;
    args.update(c.change);
    EXPECT_EQ(f.call("every_kind", args).error(), c.failure) << c.change.dump();
  }
  EXPECT_EQ(describe(f.registry)["commands"][0]["args"], json::parse(R"([
    {"key":"t","type":"text"},{"key":"ot","type":"optional_text"},{"key":"b","type":"boolean"},
    {"key":"n","type":"number"},{"key":"o","type":"object"},{"key":"v","type":"value"},
    {"key":"tl","type":"text_list"},{"key":"oo","type":"optional_object"},{"key":"otl","type":"optional_text_list"}
  ])"));
}

TEST(Dispatcher, FailingBodiesStillAnswerOnce) {
  Fixture f(true);
  f.registry.add_sync({.name = "detect_calls"}, [](CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
  // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
  // exception then leaves through the awaitable and not from the call that creates it, which is a
  // different path from the sync body above.
  f.registry.add_async({.name = "is_muted"}, [](CommandCall) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("bang");
    co_return json(nullptr);
  });
  f.registry.add_async({.name = "is_paused"}, [](CommandCall) -> boost::asio::awaitable<CommandResult> {
    co_return std::unexpected(json{{"status", 401}, {"error", "signed_out"}, {"message", "signed out"}});
  });
  EXPECT_EQ(f.call("detect_calls").error(), "command detect_calls failed: boom");
  EXPECT_EQ(f.call("is_muted").error(), "command is_muted failed: bang");
  // A body's own failure value is passed on unchanged.
  EXPECT_EQ(f.call("is_paused").error()["error"], "signed_out");
}

TEST(Dispatcher, CancelBrowserSignIn) {
  Fixture f(true);
  commands::register_app_commands(f.registry);
  {
    // The inner scope releases the lock before the command runs, since the command needs the same
    // slot.
    auto slot = f.state->sign_in.pending.lock();
    **slot = api::PendingSignIn{"verifier", "challenge"};
  }
  EXPECT_TRUE(f.call("cancel_browser_sign_in").value().is_null());
  EXPECT_FALSE(f.state->sign_in.pending.lock().value().get().has_value());
  // Cancelling with nothing pending is not an error, so the page may repeat the call.
  EXPECT_TRUE(f.call("cancel_browser_sign_in").value().is_null());
  // A poisoned slot is left alone and the answer is still null.
  f.state->sign_in.pending.poison();
  EXPECT_TRUE(f.call("cancel_browser_sign_in").value().is_null());
}

// The error object as the page reads it: members sorted, `error` null when there is no code.
TEST(Dispatcher, ErrorObjectsAreSortedWithTheirCodeOrNull) {
  Fixture f(true);
  const api::ApiResult not_found =
      api::parse_api_response(404, R"({"message":"meeting not found","error":"meeting_not_found"})");
  // error() may be read only on a failed result, so this must hold before the cases are built.
  ASSERT_FALSE(not_found);
  struct Case {
    const char* command;
    api::ApiError error;
    const char* reply;
  } cases[] = {
      {"stop_meeting", api::ApiError{"not recording", std::nullopt, 0},
       R"({"ok":false,"error":{"error":null,"message":"not recording","status":0}})"},
      {"web_request", not_found.error(),
       R"({"ok":false,"error":{"error":"meeting_not_found","message":"meeting not found","status":404}})"},
  };
  for (const auto& c : cases) {
    // The error is copied into the closure and read when the coroutine runs, so the registered
    // body must stay alive until the coroutine has finished.
    f.registry.add_async({.name = c.command}, [error = c.error](CommandCall) -> boost::asio::awaitable<CommandResult> {
      co_return std::unexpected(serialize_api_error(error));
    });
    // The reply is compared as text because the member order is part of what is tested; comparing
    // parsed objects could hide a change in it.
    EXPECT_EQ(host::Bridge::encode_reply(f.call(c.command)), c.reply) << c.command;
  }
}

// Each failure is one plain line with the command's name; a call that got no answer from the service while the
// service is known to be away adds none (the service's own line said it once), other failures still do.
TEST(Dispatcher, FailuresAreLoggedAsOnePlainLineAndNoAnswerIsLeftToTheServiceLine) {
  Fixture f(true);
  test::LogCapture log;
  const std::string unreachable = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  // A status of 0 and an absent code are left out of the parentheses: 404 with a code gives "(404,
  // meeting_not_found)", 502 alone gives "(502)". While the service is away, the transport error
  // is silent, but a status of 0 with the code no_meeting is still logged. An object whose message
  // is not text is logged as its JSON.
  struct Case {
    const char* command;
    ordered_json failure;
    bool away;
    std::optional<std::string> line;  // none: nothing logged
  } cases[] = {
      {"is_muted", ordered_json("not recording"), false, "is_muted: not recording"},
      {"web_request", serialize_api_error(api::ApiError{"meeting not found", "meeting_not_found", 404}), false,
       "web_request: meeting not found (404, meeting_not_found)"},
      {"is_paused", serialize_api_error(api::ApiError{"Bad Gateway", std::nullopt, 502}), false,
       "is_paused: Bad Gateway (502)"},
      {"accounts", serialize_api_error(api::transport_error(unreachable)), false, "accounts: " + unreachable},
      {"accounts", serialize_api_error(api::transport_error(unreachable)), true, std::nullopt},
      {"stop_meeting", serialize_api_error(api::ApiError{"no meeting", "no_meeting", 0}), true,
       "stop_meeting: no meeting (no_meeting)"},
      {"detect_calls", ordered_json{{"status", 0}, {"message", 3}}, true, R"(detect_calls: {"status":0,"message":3})"},
  };
  constexpr std::string_view kService = "http://127.0.0.1:9";
  for (const auto& c : cases) {
    // The mark outlasts a call, so both branches set it explicitly; otherwise a case would inherit
    // it from the one before.
    if (c.away) api::note_no_answer(kService, "Couldn't connect to server");
    else api::note_answer(kService);
    // The name accounts is registered twice, with the same failure both times, so the outcome does
    // not depend on which registration is used.
    f.registry.add_async({.name = c.command},
                         [failure = c.failure](CommandCall) -> boost::asio::awaitable<CommandResult> {
                           co_return std::unexpected(failure);
                         });
    // The capture spans all cases, so the count taken here lets the lines of earlier calls be
    // skipped.
    const auto before = log.lines().size();
    ASSERT_FALSE(f.call(c.command)) << c.command;
    std::vector<std::string> said;
    // The log is read as soon as call() returns, so the warning has to be written before the
    // answer is delivered. The prefix is 33 characters long, and cutting it leaves the command's
    // name and the message.
    for (const auto& line : log.lines() | std::views::drop(before))
      if (line.starts_with("warn brunq_desktop_lib::dispatch ")) said.push_back(line.substr(33));
    EXPECT_EQ(said, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{}) << c.command;
  }
  // Leaves the service marked as answering, so tests that run later in this process do not lose
  // their log lines.
  api::note_answer(kService);
}

// A record answered by a body keeps the order it was built in, through the dispatcher and the bridge's reply.
TEST(Dispatcher, RecordsKeepTheirDeclaredOrder) {
  Fixture f(true);
  f.registry.add_sync({.name = "list_microphones"}, [](CommandCall&) -> CommandResult {
    // The type matters: ordered_json keeps insertion order, while plain json sorts its keys and
    // would put is_default before name.
    ordered_json entry;
    entry["name"] = "Mic";
    entry["is_default"] = true;
    return ordered_json::array({entry});
  });
  EXPECT_EQ(host::Bridge::encode_reply(f.call("list_microphones")),
            R"({"ok":true,"value":[{"name":"Mic","is_default":true}]})");
}

}  // namespace
}  // namespace brunq::core
