/*
 * Checks the path a link takes from text to action. parse_url splits the text into parts,
 * settings_route turns a settings link into a route inside the app, and is_auth_link and
 * auth_input read a sign-in answer from a link. Those tests feed parse_url's result into the
 * function under test, so a change in the parser can fail them too. form_decode is checked on
 * plain query text, while restart_args and launch_link take the launch's raw argument list.
 */
#include <gtest/gtest.h>

#include "app/deep_links.h"
#include "app/url.h"

namespace brunq::app {
namespace {

TEST(Url, Parts) {
  // The scheme and a web host come back in lower case, the user part is left out of the host, and
  // the port stays text. The query and fragment lose their leading "?" and "#".
  auto u = parse_url("HTTPS://User@Example.ORG:8443/a/b.c?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.org");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b.c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");

  auto d = parse_url("io.brunq.desktop://Settings/help");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "Settings");  // hosts of other schemes keep their case
  // An empty web path reads as "/". Without "//" there is no host at all, so it is nullopt and the
  // rest is path. An IPv6 host keeps its brackets, which separate its own colons from the port's.
  EXPECT_EQ(parse_url("http://localhost")->path, "/");
  EXPECT_EQ(parse_url("mailto:a@b.c")->host, std::nullopt);
  EXPECT_EQ(parse_url("mailto:a@b.c")->path, "a@b.c");
  EXPECT_EQ(parse_url("http://[::1]:80/x")->host, "[::1]");

  // Each entry breaks one rule, such as a scheme that starts with a digit, a space in the host, a
  // control byte, a port that is not a number or a bracket left open.
  for (const char* bad : {"", "no scheme", "/relative", "1http://x", ":x", "http://a b/", "http://x/\x01",
                          "http://x:port/", "http://[::1/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

// URLs as web views and browsers hand them over may hold characters RFC 3986 does not allow there; the
// parts come back as written.
TEST(Url, ReadsTheLooseWebForm) {
  // The first "#" ends the query and a second one belongs to the fragment. The malformed "%zz" is
  // neither decoded nor refused.
  auto u = parse_url("https://Fonts.Example/a|b/{c}[1]/%zz/\xC3\xBC?family=A|B&x=`^\"#top#more");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "fonts.example");
  EXPECT_EQ(u->path, "/a|b/{c}[1]/%zz/\xC3\xBC");
  EXPECT_EQ(u->query, "family=A|B&x=`^\"");
  EXPECT_EQ(u->fragment, "top#more");
  EXPECT_EQ(parse_url("http://user@name@Host/")->host, "host");  // the host follows the last "@"
  // A port must be digits to its end; "80abc" is not cut down to 80.
  EXPECT_FALSE(parse_url("http://x:80abc/"));

  // "#" is ordinary text here, because form_decode expects a query already cut out of its URL.
  auto q = form_decode("q=a|b%zz&u=%C3%BC+\xC3\xBC#");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"q", "a|b%zz"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"u", "\xC3\xBC \xC3\xBC#"}));
}

TEST(Url, FormDecode) {
  // Six pieces lie between the "&" signs and the empty one is dropped, which leaves five. Repeated
  // keys stay in order, and "+" becomes a space without touching the plus that "%2B" stands for.
  auto q = form_decode("code=a%2Bb+c&error=&x&code=last%ZZ&&=v");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"code", "a+b c"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"error", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"code", "last%ZZ"}));
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"", "v"}));
}

TEST(DeepLinks, SettingsRoutes) {
  // The first segment picks the page and must match exactly, case included; otherwise the route is
  // plain "/settings" and the anchor is lost. Dashes in an anchor become underscores, and a bad
  // anchor falls back to the page's default, as "#calendars" shows.
  const std::pair<const char*, const char*> cases[] = {
      {"io.brunq.desktop://settings/help", "/settings/help"},
      {"io.brunq.desktop://settings/notes/live-panel", "/settings/notes#shortcuts"},
      {"io.brunq.desktop://settings/notes/live_panel", "/settings/notes#shortcuts"},
      {"io.brunq.desktop://settings/privacy/data-export", "/settings/privacy#data_export"},
      {"io.brunq.desktop://settings/calendar", "/settings/connections#calendars"},
      {"io.brunq.desktop://settings/calendar/google", "/settings/connections#google"},
      {"io.brunq.desktop://settings/calendar/bad.anchor", "/settings/connections#calendars"},
      {"io.brunq.desktop://settings//help//", "/settings/help"},
      {"io.brunq.desktop://settings/general/a.b", "/settings/general"},
      {"io.brunq.desktop://settings/general/a%20b", "/settings/general"},
      {"io.brunq.desktop://settings/Help", "/settings"},
      {"io.brunq.desktop://settings/live-panel", "/settings"},
      {"io.brunq.desktop://settings/shortcuts", "/settings"},
      {"io.brunq.desktop://settings/unknown/anchor", "/settings"},
      {"io.brunq.desktop://settings", "/settings"},
      {"io.brunq.desktop://settings/?section=help#help", "/settings"},
      {"io.brunq.desktop://settings/billing/plans/extra?x=1#f", "/settings/billing#plans"},
  };
  for (const auto& [link, route] : cases) {
    auto u = parse_url(link);
    ASSERT_TRUE(u) << link;
    EXPECT_EQ(settings_route(*u), route) << link;
  }
  // Anchors are capped in length.
  auto long_anchor = parse_url("io.brunq.desktop://settings/general/" + std::string(65, 'a'));
  // At 65 characters the anchor is dropped whole, not shortened to 64.
  EXPECT_EQ(settings_route(*long_anchor), "/settings/general");
  auto max_anchor = parse_url("io.brunq.desktop://settings/general/" + std::string(64, 'a'));
  EXPECT_EQ(settings_route(*max_anchor), "/settings/general#" + std::string(64, 'a'));
}

TEST(DeepLinks, AuthLinks) {
  struct Case {
    const char* link;
    bool is_auth;
    std::optional<HandoffInput::Kind> kind;
    const char* text;
  };
  // An error wins over a code in either order, and the last of repeated codes counts. auth_input
  // looks at the query alone, so "Auth?code=c" still yields a code; callers have to ask
  // is_auth_link as well.
  const Case cases[] = {
      {"io.brunq.desktop://auth?code=abc", true, HandoffInput::Kind::code, "abc"},
      {"io.brunq.desktop://auth?code=abc&error=denied", true, HandoffInput::Kind::error, "denied"},
      {"io.brunq.desktop://auth?error=a+b%21&code=x", true, HandoffInput::Kind::error, "a b!"},
      {"io.brunq.desktop://auth?code=1&code=2", true, HandoffInput::Kind::code, "2"},
      {"io.brunq.desktop://auth?state=1", true, std::nullopt, ""},
      {"io.brunq.desktop://auth", true, std::nullopt, ""},
      {"io.brunq.desktop:///auth/?code=c", true, HandoffInput::Kind::code, "c"},
      {"io.brunq.desktop://other/auth?code=c", true, HandoffInput::Kind::code, "c"},
      {"io.brunq.desktop:auth?code=c", true, HandoffInput::Kind::code, "c"},
      {"io.brunq.desktop://Auth?code=c", false, HandoffInput::Kind::code, "c"},
      {"io.brunq.desktop://other/auth/x?code=c", false, HandoffInput::Kind::code, "c"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.link);
    ASSERT_TRUE(u) << c.link;
    EXPECT_EQ(is_auth_link(*u), c.is_auth) << c.link;
    auto input = auth_input(*u);
    ASSERT_EQ(input.has_value(), c.kind.has_value()) << c.link;
    if (input) {
      EXPECT_EQ(input->kind, *c.kind) << c.link;
      EXPECT_EQ(input->text, c.text) << c.link;
    }
  }
}

// A restart into an update keeps the launch's arguments but not the link that launch opened: a used sign-in code
// or a settings page would come back after the restart.
TEST(DeepLinks, ARestartRunsWithoutTheLinkTheLaunchOpened) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Args restart;
  };
  // A link is removed only when it has the app's scheme and is the sole argument after the program
  // name. With "--x" behind it, everything stays.
  const Case cases[] = {
      {{"brunq"}, {}},
      {{"brunq", "--background"}, {"--background"}},
      {{"brunq", "io.brunq.desktop://settings/general"}, {}},
      {{"brunq", "io.brunq.desktop://auth?code=abc"}, {}},
      {{"brunq", "other.scheme://settings"}, {"other.scheme://settings"}},
      {{"brunq", "io.brunq.desktop://settings/general", "--x"}, {"io.brunq.desktop://settings/general", "--x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restart_args(c.args, "io.brunq.desktop"), c.restart) << c.args.back();
    // A bare {"brunq"} also restarts with no arguments, so the size check tells it from a launch
    // that did open a link.
    EXPECT_EQ(launch_link(c.args, "io.brunq.desktop").has_value(), c.restart.empty() && c.args.size() == 2)
        << c.args.back();
  }
}

}  // namespace
}  // namespace brunq::app
