// The bridge: who may call, the permission sets of the windows, and events to the pages.
#include <gtest/gtest.h>

#include "support/headless.h"

namespace brunq::test {
namespace {

TEST(HeadlessBridge, OnlyTheTopLevelDocumentOfOurOriginMayCall) {
  Headless app;
  struct Case {
    const char* url;
    // The one row with false has a URL that is accepted further down, so only the frame flag can
    // cause its refusal. The accepted calls leave the flag out, which therefore counts as the main
    // frame.
    bool main_frame;
  };
  const Case refused[] = {
      {"https://example.org/", true},
      {"http://localhost/index.html", true},
      {"brunq-ui://localhost.example.org/index.html", true},
      {"brunq-ui://localhost@example.org/", true},
      {"brunq-ui://localhost:8080/", true},
      {"BRUNQ-UI://localhost/index.html", true},
      {"brunq-ui://localhost/index.html", false},  // a frame inside our page
      {"", true},
  };
  for (const auto& c : refused) {
    // The same command from the same window succeeds in the last loop, so a refusal here comes
    // from the caller's URL or frame and not from the permission sets.
    auto r = app.invoke("cancel_browser_sign_in", json::object(), "main",
                        {{"url", c.url}, {"main_frame", c.main_frame}});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), "not allowed: the calling page is not the application's own") << c.url;
    // Host commands are refused the same way.
    auto l = app.invoke("plugin:event|listen", {{"event", "brunq://x"}, {"handler", 1}}, "main",
                        {{"url", c.url}, {"main_frame", c.main_frame}});
    EXPECT_FALSE(l) << c.url;
  }
  EXPECT_TRUE(app.wait_log("bridge: dropped a call from https://example.org in window main"));
  // The path does not matter once the origin matches: a bare origin, and one followed directly by
  // a query and fragment, are both accepted.
  for (const char* ok : {"brunq-ui://localhost/index.html", "brunq-ui://localhost", "brunq-ui://localhost?x#y"})
    EXPECT_TRUE(app.invoke("cancel_browser_sign_in", json::object(), "main", {{"url", ok}})) << ok;
}

TEST(HeadlessBridge, MalformedMessagesAreAnsweredWithAnError) {
  Headless app;
  for (const char* raw : {"not json", "[]", "{\"args\":{}}", "{\"cmd\":3}", "{\"cmd\":\"app_info\",\"args\":[1]}"}) {
    // The raw text stands for the whole page message, so the command and arguments passed beside
    // it are left empty. The rows break one step each: not JSON, not an object, no cmd, cmd not a
    // string, args not an object.
    auto r = app.invoke("", json::object(), "main", {{"raw", raw}});
    ASSERT_FALSE(r) << raw;
    EXPECT_TRUE(r.error().get<std::string>().starts_with("malformed message")) << raw;
  }
  // No "args" at all is an empty argument object.
  EXPECT_TRUE(app.invoke("", json::object(), "main", {{"raw", "{\"cmd\":\"app_info\"}"}}));
}

// Builds arrays inside each other around the inner text: nested(2) gives [[1]].
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Deep nesting is refused before anything copies or writes it, here and in the driver; shallower values pass.
TEST(HeadlessBridge, DeeplyNestedInputIsRefused) {
  Headless app;
  // The message object and its args object add two levels to the arrays. The call with 200 arrays
  // is thus 202 deep and stays under the limit of 256, while this one is far over it.
  auto deep = app.invoke("", json::object(), "main",
                         {{"raw", R"({"cmd":"app_info","args":{"x":)" + nested(100000) + "}}"}});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "malformed message: nested deeper than 256 levels");
  EXPECT_TRUE(app.invoke("", json::object(), "main", {{"raw", R"({"cmd":"app_info","args":{"x":)" + nested(200) + "}}"}}));

  // This goes straight to the driver's input, not through a page message, so the error lacks the
  // "malformed message" prefix.
  app.send_line(R"({"id":900,"invoke":"app_info","args":{"x":)" + nested(100000) + "}}");
  // The wait looks for an "error" key instead of id 900, unlike the wrong-typed lines in the next
  // test, which are answered under their own id with "err".
  auto refused = app.wait_for([](const json& j) { return j.contains("error"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "nested deeper than 256 levels");
  EXPECT_TRUE(app.invoke("app_info"));
  EXPECT_EQ(app.finish(), 0);
}

// A driver line with a field of the wrong type answers an error line; the program goes on.
TEST(HeadlessBridge, WrongTypedDriverFieldsAnswerErrors) {
  Headless app;
  const char* lines[] = {
      R"({"id":901,"invoke":"app_info","window":5})",
      R"({"id":902,"invoke":"app_info","url":["x"]})",
      R"({"id":903,"invoke":"app_info","raw":7})",
      R"({"id":904,"invoke":"app_info","main_frame":"yes"})",
      R"({"id":905,"control":"second_launch","args":"brunq"})",
      R"({"id":906,"control":"window_event","window":"main","event":"moved","x":"1"})",
  };
  for (const char* line : lines) {
    app.send_line(line);
    auto id = json::parse(line)["id"].get<std::int64_t>();
    // Output lines without an id yield null here, which never equals the number, so unrelated
    // lines are passed over.
    auto answer = app.wait_for([id](const json& j) { return j.value("id", json()) == id; });
    ASSERT_TRUE(answer) << line;
    EXPECT_TRUE((*answer).contains("err")) << *answer;
  }
  EXPECT_TRUE(app.invoke("app_info"));
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessBridge, WindowPermissionSets) {
  Headless app;
  // The table's commands act on these windows, so both must exist before it runs. The window
  // "other" is deliberately not created.
  ASSERT_TRUE(app.control("create_window", {{"label", "panel"}, {"page", "panel.html"}}));
  ASSERT_TRUE(app.control("create_window", {{"label", "prompt"}, {"page", "prompt.html"}}));
  struct Case {
    const char* window;
    const char* command;
    json args;
    // True asks for more than permission: the command must also succeed with the given arguments.
    bool allowed;
  };
  // The rows share one app and their order matters. The prompt is hidden and then shown, and the
  // two open_url rows supply the first two entries of the opened list checked at the end.
  const Case cases[] = {
      {"panel", "plugin:window|start_dragging", json::object(), true},
      {"panel", "plugin:window|set_theme", {{"theme", "dark"}}, true},
      {"main", "plugin:window|set_theme", {{"theme", nullptr}}, true},
      {"prompt", "plugin:window|hide", json::object(), true},
      {"prompt", "plugin:window|show", json::object(), true},
      {"panel", "plugin:window|set_focus", json::object(), true},
      {"prompt", "plugin:event|emit", {{"event", "brunq://end-meeting"}, {"payload", nullptr}}, true},
      {"panel", "plugin:opener|open_url", {{"url", "https://example.org/a"}}, true},
      {"main", "plugin:opener|open_url", {{"url", "mailto:someone@example.org"}}, true},
      // Outside the sets.
      {"panel", "plugin:window|set_size", {{"width", 1}, {"height", 1}}, false},
      {"prompt", "plugin:window|close", json::object(), false},
      {"prompt", "plugin:window|create", json::object(), false},
      {"main", "plugin:window|set_position", json::object(), false},
      {"panel", "plugin:global-shortcut|register", {{"shortcut", "Ctrl+A"}}, false},
      {"prompt", "plugin:autostart|enable", json::object(), false},
      {"main", "plugin:updater|check", json::object(), false},
      {"prompt", "plugin:deep-link|register", json::object(), false},
      {"panel", "plugin:shell|execute", json::object(), false},
      {"prompt", "plugin:Event|listen", json::object(), false},
      // A window with no set gets nothing, application commands included.
      {"other", "app_info", json::object(), false},
      {"other", "plugin:event|listen", {{"event", "brunq://x"}, {"handler", 1}}, false},
      // Application commands for the three windows.
      {"prompt", "cancel_browser_sign_in", json::object(), true},
      {"panel", "app_info", json::object(), true},
  };
  for (const auto& c : cases) {
    auto r = app.invoke(c.command, c.args, c.window);
    if (c.allowed) {
      EXPECT_TRUE(r) << c.window << " " << c.command << ": " << (r ? json() : r.error());
    } else {
      ASSERT_FALSE(r) << c.window << " " << c.command;
      // The exact text proves that the permission check refused the call, not missing arguments or
      // an unknown name. For example: "app_info not allowed in window other".
      EXPECT_EQ(r.error(), std::string(c.command) + " not allowed in window " + c.window);
    }
  }
  // The opener's scope: only mailto:, tel:, http: and https:.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "/relative",
                          "https://example.org/a b"}) {
    // The main window may use this command, as the table shows, so the URL itself is what gets
    // refused. The last one has an allowed scheme but contains a space.
    auto r = app.invoke("plugin:opener|open_url", {{"url", url}}, "main");
    ASSERT_FALSE(r) << url;
  }
  // Unlike the page origin, the scheme here matches in any case, and the URL is passed on
  // unchanged.
  EXPECT_TRUE(app.invoke("plugin:opener|open_url", {{"url", "HTTPS://EXAMPLE.ORG/"}}, "main"));
  auto opened = app.control("dump", {{"what", "opened"}});
  ASSERT_TRUE(opened);
  // Exactly three entries, in call order: the refused URLs left no trace.
  EXPECT_EQ(*opened, json({"https://example.org/a", "mailto:someone@example.org", "HTTPS://EXAMPLE.ORG/"}));
  auto windows = app.control("dump", {{"what", "windows"}});
  // The later set_theme with null went to the main window, so the panel keeps its own theme.
  EXPECT_EQ((*windows)["panel"]["theme"], "dark");
  EXPECT_EQ((*windows)["prompt"]["visible"], true);
}

TEST(HeadlessBridge, EventsReachOnlyListeningViewsUntilUnlisten) {
  Headless app;
  ASSERT_TRUE(app.control("create_window", {{"label", "panel"}, {"page", "panel.html"}}));
  auto l = app.invoke("plugin:event|listen", {{"event", "brunq://end-meeting"}, {"handler", 7}}, "main");
  ASSERT_TRUE(l);
  // The caller picks the listener id and gets it back as the result.
  EXPECT_EQ(*l, 7);
  // A second listener in the same window under another event name; it must not receive the
  // emission below.
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://other"}, {"handler", 8}}, "main"));

  // The panel sends an event to every window: the main window's listener 7 gets it, with the payload as is.
  json payload = {{"text", "</script><script>alert(1)</script>"}, {"n", 1}};
  ASSERT_TRUE(app.invoke("plugin:event|emit", {{"event", "brunq://end-meeting"}, {"payload", payload}}, "panel"));
  // The delivery is reported on its own output line, so wait for it before counting.
  ASSERT_TRUE(app.wait_for([](const json& j) { return j.contains("deliver"); }));
  auto first = app.deliveries("brunq://end-meeting");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["window"], "main");
  EXPECT_EQ(first[0]["id"], 7);
  // The payload holds a closing script tag, which must arrive as plain data, neither cut short nor
  // altered.
  EXPECT_EQ(first[0]["payload"], payload);
  EXPECT_EQ(app.events("brunq://end-meeting").at(0)["to"], "*");

  // emit_to a window that does not listen delivers nothing; the event itself is still emitted.
  ASSERT_TRUE(app.invoke("plugin:event|emit_to",
                         {{"target", "panel"}, {"event", "brunq://end-meeting"}, {"payload", 2}}, "main"));
  // Unlisten comes before the last emit, so that emission finds no listener in the main window.
  ASSERT_TRUE(app.invoke("plugin:event|unlisten", {{"event", "brunq://end-meeting"}, {"handler", 7}}, "main"));
  ASSERT_TRUE(app.invoke("plugin:event|emit", {{"event", "brunq://end-meeting"}, {"payload", 3}}, "panel"));
  ASSERT_TRUE(app.invoke("app_info"));  // a barrier: the emissions above are done
  // An emission is recorded whether or not a window listens: emit, emit_to and the emit after
  // unlisten make three, but only the first was delivered.
  EXPECT_EQ(app.events("brunq://end-meeting").size(), 3u);
  EXPECT_EQ(app.deliveries("brunq://end-meeting").size(), 1u);

  // Unknown listener ids are ignored; bad names and ids are refused.
  EXPECT_TRUE(app.invoke("plugin:event|unlisten", {{"event", "brunq://end-meeting"}, {"handler", 99}}));
  // The name is refused for its space; the next call has a good name but gives the handler as a
  // string instead of a number.
  EXPECT_FALSE(app.invoke("plugin:event|listen", {{"event", "bad event"}, {"handler", 1}}));
  EXPECT_FALSE(app.invoke("plugin:event|listen", {{"event", "brunq://x"}, {"handler", "1"}}));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
