/*
 * Tests the parts between the pages and the operating system, mostly against a fake host without
 * real windows. A page's message enters the bridge with its window label and address, and a JSON
 * envelope comes back that holds either a value or an error. Events go the other way: a sink takes
 * them from any thread and they are delivered when the main loop runs. The rest covers plain
 * functions with exact results: which commands and links are allowed, how the desktop entry is
 * quoted, how a second instance's message is parsed, and which corner a window is in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app/window_events.h"
#include "host/bridge.h"
#include "host/event_sink.h"
#include "host/fake/fake_host.h"
#include "host/permissions.h"
#include "host/single_instance.h"
#include "host/url_scheme.h"

namespace brunq::host {
namespace {

TEST(Permissions, StandardGrant) {
  auto names = Permissions::standard_host_commands();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size()) << "no duplicates";
  std::set<std::string> groups;
  for (auto n : names) {
    ASSERT_TRUE(n.starts_with("plugin:")) << n;
    // Names have the form "plugin:group|command", and the prefix is 7 characters long. In
    // "plugin:event|listen" the bar is at 12, so the group is the 5 characters from 7, "event".
    // The check after this one demands at least one character behind the bar.
    auto bar = n.find('|');
    ASSERT_NE(bar, std::string_view::npos) << n;
    ASSERT_LT(bar + 1, n.size()) << n;
    groups.insert(std::string(n.substr(7, bar - 7)));
  }
  // The complete set, so granting something from a new group fails here until it is added
  // deliberately.
  EXPECT_EQ(groups, (std::set<std::string>{"app", "deep-link", "event", "image", "menu", "notification", "opener",
                                           "path", "resources", "tray", "webview", "window"}));
  // What the pages need is granted; creating, closing, moving or resizing windows, global shortcuts, start at
  // login, updates and the deep-link registration are not.
  auto granted = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:app|version",
                           "plugin:deep-link|get_current", "plugin:opener|open_url", "plugin:notification|notify",
                           "plugin:window|show", "plugin:window|hide", "plugin:window|set_focus",
                           "plugin:window|set_theme", "plugin:window|start_dragging", "plugin:window|inner_size"})
    EXPECT_TRUE(granted(name)) << name;
  for (const char* name : {"plugin:window|create", "plugin:window|close", "plugin:window|destroy",
                           "plugin:window|set_size", "plugin:window|set_position", "plugin:webview|create_webview",
                           "plugin:global-shortcut|register", "plugin:autostart|enable", "plugin:updater|check",
                           "plugin:deep-link|register", "plugin:opener|open_path"})
    EXPECT_FALSE(granted(name)) << name;
  auto p = Permissions::standard();
  for (const char* label : {"main", "panel", "prompt"}) {
    EXPECT_TRUE(p.allows(label, "plugin:window|start_dragging"));
    // The app's own commands have no "plugin:" prefix and are allowed for the three known windows.
    EXPECT_TRUE(p.allows(label, "is_recording"));
    EXPECT_FALSE(p.allows(label, "plugin:window|set_size"));
    EXPECT_FALSE(p.allows(label, "plugin:window|close"));
  }
  // Labels are matched exactly, so another case or an empty label gets nothing, not even commands
  // that the real windows may use.
  EXPECT_FALSE(p.allows("Main", "is_recording"));
  EXPECT_FALSE(p.allows("", "plugin:event|listen"));
}

TEST(Permissions, OpenerScope) {
  // The scheme may be in either case. Web links need "//" and something after it; mail and
  // telephone links do not.
  for (const char* ok : {"https://example.org/", "http://x", "HTTP://X", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(opener_allows(ok)) << ok;
  // Besides the foreign schemes there are near misses: a single slash, a scheme that merely
  // contains "https", and white space before or inside the address.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "https:/x", "", "x-https://a",
                          "https://a b", "https://a\nb", " https://a"})
    EXPECT_FALSE(opener_allows(bad)) << bad;
}

TEST(BridgeReply, Envelopes) {
  auto reply = [](const CommandResult& r) { return json::parse(Bridge::encode_reply(r)); };
  EXPECT_EQ(reply(json{{"a", 1}}), json::parse(R"({"ok":true,"value":{"a":1}})"));
  EXPECT_EQ(reply(json(nullptr)), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(reply(std::unexpected(json("no"))), json::parse(R"({"ok":false,"error":"no"})"));
  // Binary results travel under "bytes" as base64 and not under "value". The three bytes 00 ff 10
  // split into the six-bit groups 0, 15, 60 and 16, which are the letters A, P, 8 and Q.
  EXPECT_EQ(reply(json::binary({0x00, 0xff, 0x10})), json::parse(R"({"ok":true,"bytes":"AP8Q"})"));
  // Text that is not UTF-8 still makes a valid reply.
  EXPECT_EQ(reply(json(std::string("a\xff")))["value"], "a\xEF\xBF\xBD");
}

TEST(BridgeWindow, IsVisibleMeansShownAndNotMinimised) {
  FakeHost host;
  // Returns the reply right after handing in the message, which works because the fake host's
  // bridge calls back before handle_message returns for this command.
  auto ask = [&](std::string_view label) {
    json reply;
    host.bridge().handle_message(label, host.page_url(label), true, R"({"cmd":"plugin:window|is_visible","args":{}})",
                                 [&](std::string text) { reply = json::parse(text); });
    return reply;
  };
  auto main = host.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(ask("main"), json::parse(R"({"ok":true,"value":true})"));
  ASSERT_TRUE(main->minimize());
  EXPECT_EQ(ask("main"), json::parse(R"({"ok":true,"value":false})"));
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(main->hide());
  EXPECT_EQ(ask("main"), json::parse(R"({"ok":true,"value":false})"));
  ASSERT_TRUE(main->show());
  EXPECT_EQ(ask("main"), json::parse(R"({"ok":true,"value":true})"));
  // Every window may ask about itself only; a window that is gone gets an error, never an answer.
  EXPECT_EQ(ask("panel")["ok"], false);
}

// A granted host command with arguments it cannot use, or one the bridge does not run, answers why.
TEST(BridgeHostCommands, RefusalsSayWhy) {
  FakeHost host;
  struct Case {
    const char* label;
    const char* message;
    const char* error;
  };
  // The order of checks matters in places: with a bad event name and an empty target, the name is
  // reported. A handler given as "1" is refused because it is text and not a number. The last case
  // is granted by the permissions, yet the bridge does not run it.
  const Case cases[] = {
      {"main", R"({"cmd":"plugin:event|listen","args":{"event":"a b","handler":1}})", "invalid event name"},
      {"main", R"({"cmd":"plugin:event|listen","args":{"event":"brunq://x","handler":"1"}})", "invalid listener id"},
      {"main", R"({"cmd":"plugin:event|unlisten","args":{"event":"brunq://x"}})", "invalid listener id"},
      {"main", R"({"cmd":"plugin:event|emit","args":{"payload":1}})", "invalid event name"},
      {"main", R"({"cmd":"plugin:event|emit_to","args":{"event":"a b","target":""}})", "invalid event name"},
      {"main", R"({"cmd":"plugin:event|emit_to","args":{"event":"brunq://x","target":""}})", "invalid target window"},
      {"main", R"({"cmd":"plugin:window|set_theme","args":{"theme":"blue"}})", "invalid theme"},
      {"panel", R"({"cmd":"plugin:window|show","args":{}})", "window not found"},
      {"panel", R"({"cmd":"plugin:window|is_visible","args":{}})", "window not found"},
      {"main", R"({"cmd":"plugin:opener|open_url","args":{"url":1}})", "invalid url"},
      {"main", R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
       "not allowed by the opener's scope"},
      {"main", R"({"cmd":"plugin:window|inner_size","args":{}})",
       "host command plugin:window|inner_size is not available"},
  };
  for (const Case& c : cases) {
    json reply;
    host.bridge().handle_message(c.label, host.page_url(c.label), true, c.message,
                                 [&](std::string text) { reply = json::parse(text); });
    // Compares the whole envelope, so an extra member would fail too. The parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}})) << c.message;
  }
}

TEST(UrlScheme, ExecArgumentQuoting) {
  EXPECT_EQ(desktop_exec_argument("/opt/brunq/brunq"), "\"/opt/brunq/brunq\"");
  EXPECT_EQ(desktop_exec_argument("/home/a b/brunq"), "\"/home/a b/brunq\"");
  // Two layers of escaping apply, the one for Exec quoting and the one for string values in a
  // desktop file. A dollar sign first becomes \$ and then \\$, and the backquote and the double
  // quote go the same way. The percent sign is doubled instead, since a single one starts a field
  // code.
  EXPECT_EQ(desktop_exec_argument("/x/$HOME`\"%"), "\"/x/\\\\$HOME\\\\`\\\\\"%%\"");
  // Through the same two layers one backslash becomes two and then four.
  EXPECT_EQ(desktop_exec_argument("/x\\y"), "\"/x\\\\\\\\y\"");
  // A line break would end the Exec line, so there is no result instead of a broken entry.
  EXPECT_EQ(desktop_exec_argument("/x\ny"), std::nullopt);
  auto entry = url_scheme_desktop_entry("io.brunq.desktop", "Brunq", "/opt/b/brunq");
  ASSERT_TRUE(entry);
  // The %u stands outside the quotes, so that the desktop replaces it with the link being opened.
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nName=Brunq\nExec=\"/opt/b/brunq\" %u\nTerminal=false\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/io.brunq.desktop;\n");
}

TEST(SingleInstance, Messages) {
  EXPECT_EQ(SingleInstance::parse_message(R"(["/usr/bin/brunq","io.brunq.desktop://auth?code=1"])"),
            (std::vector<std::string>{"/usr/bin/brunq", "io.brunq.desktop://auth?code=1"}));
  // An empty list is a valid message and differs from a refusal, which has no value at all.
  EXPECT_EQ(SingleInstance::parse_message("[]"), std::vector<std::string>{});
  for (const char* bad : {"", "{}", "\"x\"", "[1]", "[\"a\",null]", "[[\"a\"]]", "[\"a\"", "null"})
    EXPECT_FALSE(SingleInstance::parse_message(bad)) << bad;
  json many = json::array();
  // The loop runs to kMaxArgs inclusive and so makes one entry too many. Removing one leaves
  // exactly the limit, which must be accepted.
  for (size_t i = 0; i <= SingleInstance::kMaxArgs; ++i) many.push_back("a");
  EXPECT_FALSE(SingleInstance::parse_message(many.dump()));
  many.erase(many.begin());
  EXPECT_TRUE(SingleInstance::parse_message(many.dump()));
}

TEST(EventSink, ManyThreadsEmitWithoutWaitingAndInOrder) {
  FakeHost host;
  // Needs no lock although four threads emit: the callback that fills it runs on the main loop's
  // thread only, which the expectation inside it checks.
  std::vector<std::pair<int, int>> seen;  // (thread, sequence), on the main loop
  host.on_emit = [&](const FakeHost::Emitted& e) {
    EXPECT_TRUE(host.on_main_thread());
    seen.emplace_back(e.payload["t"].get<int>(), e.payload["n"].get<int>());
  };
  auto sink = EventSink::for_host(host);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Alternates between the two ways of emitting, so the order must hold across both and not
      // just within one.
      for (int n = 0; n < kEach; ++n) {
        if (n % 2) sink->emit("brunq://levels", json{{"t", t}, {"n", n}});
        else sink->emit_to("main", "brunq://levels", json{{"t", t}, {"n", n}});
      }
    });
  // Nobody runs the loop while they emit: emitting never waits for it.
  for (auto& th : threads) th.join();
  // Still empty after the threads have ended, which proves that the events were queued and not
  // delivered from the emitting threads.
  EXPECT_TRUE(seen.empty());
  host.run_until_idle();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  // Each thread has its own counter, so its events must arrive as 0, 1, 2 and so on. How the
  // threads are interleaved is left open.
  for (auto [t, n] : seen) EXPECT_EQ(n, next[t]++) << "thread " << t;
}

// A record emitted to the pages reaches them with its members in the order in which it was built.
TEST(EventSink, PayloadsKeepTheirMemberOrder) {
  FakeHost host;
  std::vector<std::string> delivered;
  host.on_deliver = [&](std::string_view, std::string_view, std::int64_t, const nlohmann::ordered_json& payload) {
    delivered.push_back(payload.dump());
  };
  std::string reply;
  // The page has to listen first, because the test looks at what is delivered to a listener and
  // not at what was emitted.
  host.bridge().handle_message("main", "brunq-ui://localhost/", true,
                               R"({"cmd":"plugin:event|listen","args":{"event":"brunq://x","handler":1}})",
                               [&](std::string r) { reply = std::move(r); });
  host.run_until_idle();
  ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  // A plain json object sorts its members by name and would send config, os, version. The ordered
  // type keeps the order of insertion, and the test follows it to the delivered text.
  nlohmann::ordered_json record;
  record["version"] = "1";
  record["os"] = "linux";
  record["config"] = nlohmann::ordered_json{{"environment", "development"}, {"app_id", "x"}};
  EventSink::for_host(host)->emit("brunq://x", record);
  host.run_until_idle();
  EXPECT_EQ(delivered, (std::vector<std::string>{
                           R"({"version":"1","os":"linux","config":{"environment":"development","app_id":"x"}})"}));
}

TEST(PanelCorner, FromTheWindowCentreAgainstTheWorkArea) {
  FakeHost host;
  WindowOptions o;
  o.label = "panel";
  // Half of this size is 206 by 43, which is what the boundary cases below subtract from the
  // centre of the work area.
  o.width = 412;
  o.height = 86;
  auto w = host.create_window(o).value();
  // The fake monitor's work area is 1920 x 1050: its centre is (960, 525).
  struct Case {
    Position at;
    const char* corner;
  };
  // The window's own centre decides. At (16, 16) it is (222, 59), which is top left. At x = 960 -
  // 206 it lies exactly on 960 and counts as right; at y = 525 - 43 it lies on 525 and counts as
  // bottom. The last case puts it at (959, 524), just inside the top left.
  const Case cases[] = {
      {{16, 16}, "top_left"},
      {{1492, 16}, "top_right"},
      {{16, 948}, "bottom_left"},
      {{1492, 948}, "bottom_right"},
      {{960 - 206, 100}, "top_right"},       // centre on the vertical line: right
      {{100, 525 - 43}, "bottom_left"},      // centre on the horizontal line: bottom
      {{960 - 207, 525 - 44}, "top_left"},   // one pixel up and left of both lines
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(w->set_position(c.at));
    EXPECT_EQ(app::panel_corner_of_window(*w), c.corner) << c.at.x << "," << c.at.y;
  }
}

}  // namespace
}  // namespace brunq::host
