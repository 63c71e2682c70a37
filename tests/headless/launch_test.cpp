// Second launches across real processes, the single-instance socket and the URL-scheme registration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/headless.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

TEST(HeadlessLaunch, SecondLaunchHandsItsLinkToTheFirst) {
  Headless first;
  ASSERT_TRUE(first.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}}));
  ASSERT_TRUE(first.control("window_event", {{"window", "main"}, {"event", "close_requested"}}));

  auto socket = first.runtime_dir() / "io.brunq.desktop.sock";
  struct stat st{};
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string output;
  EXPECT_EQ(Headless::run_once({"io.brunq.desktop://settings/privacy"}, first.environment(), 30s, &output), 0);
  EXPECT_EQ(output, "");  // it handed over and ended before building anything

  auto event = first.wait_event("brunq://open-path");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "/settings/privacy");
  ASSERT_TRUE(first.invoke("app_info"));
  auto windows = first.control("dump", {{"what", "windows"}});
  EXPECT_EQ((*windows)["main"]["visible"], true);

  // With more than one argument, or another scheme, only the window is shown.
  ASSERT_TRUE(first.control("window_event", {{"window", "main"}, {"event", "close_requested"}}));
  EXPECT_EQ(Headless::run_once({"io.brunq.desktop://settings/help", "--x"}, first.environment()), 0);
  EXPECT_EQ(Headless::run_once({"/home/someone/file.txt"}, first.environment()), 0);
  ASSERT_TRUE(Headless::eventually([&] {
    auto w = first.control("dump", {{"what", "windows"}});
    return w && (*w)["main"]["visible"] == true;
  }));
  ASSERT_TRUE(first.invoke("app_info"));
  EXPECT_EQ(first.events("brunq://open-path").size(), 1u);
  EXPECT_EQ(first.finish(), 0);
  // The socket goes with the instance.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// A link that starts the program (no copy running) opens once the main page listens, and only once; a launch
// with more than the link opens nothing.
TEST(HeadlessLaunch, TheLinkThatStartsTheProgramOpensOnce) {
  Headless first(Headless::Options{.args = {"io.brunq.desktop://settings/general"}});
  ASSERT_TRUE(first.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}}));
  auto event = first.wait_event("brunq://open-path");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "/settings/general");
  EXPECT_EQ((*event)["to"], "main");
  EXPECT_EQ((*first.control("dump", {{"what", "windows"}}))["main"]["visible"], true);
  // A later listener of the page (after a reload) is not sent it again.
  ASSERT_TRUE(first.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 2}}));
  ASSERT_TRUE(first.invoke("app_info"));
  EXPECT_EQ(first.events("brunq://open-path").size(), 1u);
  EXPECT_EQ(first.finish(), 0);

  Headless two(Headless::Options{.args = {"io.brunq.desktop://settings/general", "--x"}});
  ASSERT_TRUE(two.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}}));
  ASSERT_TRUE(two.invoke("app_info"));
  EXPECT_TRUE(two.events("brunq://open-path").empty());
  EXPECT_EQ(two.finish(), 0);
}

TEST(HeadlessLaunch, PeersOfAnotherUserAreRefused) {
  // The running instance expects another user id than the one the second launch runs as.
  Headless first(Headless::Options{.env = {{"BRUNQ_TEST_PEER_UID", std::to_string(getuid() + 4242)}}});
  ASSERT_TRUE(first.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}}));
  auto env = first.environment();
  for (auto& [k, v] : env)
    if (k == "BRUNQ_TEST_PEER_UID") v = std::to_string(getuid());
  std::string output;
  EXPECT_EQ(Headless::run_once({"io.brunq.desktop://settings/help"}, env, 30s, &output), 1) << output;
  EXPECT_NE(output.find("did not take the arguments"), std::string::npos) << output;
  ASSERT_TRUE(first.wait_log("single instance: refused a hand-over from another user"));
  ASSERT_TRUE(first.invoke("app_info"));
  EXPECT_TRUE(first.events("brunq://open-path").empty());

  // The other way round: a second launch that finds a socket owned by another user sends nothing.
  for (auto& [k, v] : env)
    if (k == "BRUNQ_TEST_PEER_UID") v = std::to_string(getuid() + 1);
  EXPECT_EQ(Headless::run_once({"io.brunq.desktop://settings/help"}, env, 30s, &output), 1);
  EXPECT_NE(output.find("belongs to another user"), std::string::npos) << output;
  EXPECT_EQ(first.finish(), 0);
}

TEST(HeadlessLaunch, StaleSocketIsReplaced) {
  TempDir home;
  {
    Headless first(Headless::Options{.home = home.path()});
    ASSERT_TRUE(first.invoke("app_info"));
    kill(first.pid(), SIGKILL);  // leaves the socket file behind
    first.finish();
  }
  Headless again(Headless::Options{.home = home.path()});
  EXPECT_TRUE(again.invoke("app_info"));
  EXPECT_EQ(again.finish(), 0);
}

// The socket path taken by a file that is not a socket (a runtime folder the program cannot use): the program runs
// on without the single-instance socket, as the GTK program does, and its library's lock still keeps a second
// copy on the same folders out: that copy says who holds the library and ends. Once the first has ended, the
// same launch runs.
TEST(HeadlessLaunch, WithoutTheSocketTheLibraryLockKeepsASecondCopyOut) {
  TempDir home;
  std::filesystem::create_directories(home / "run");
  { std::ofstream(home / "run" / "io.brunq.desktop.sock") << "not a socket"; }
  std::vector<std::pair<std::string, std::string>> env;
  {
    Headless first(Headless::Options{.home = home.path()});
    ASSERT_TRUE(first.invoke("app_info"));
    auto alone = first.wait_log("single instance: the socket path is taken by a file that is not ours; running without it");
    ASSERT_TRUE(alone);
    EXPECT_EQ((*alone)["level"], "error");
    env = first.environment();

    std::string output;
    EXPECT_EQ(Headless::run_once({"io.brunq.desktop://settings/help"}, env, 30s, &output), 1) << output;
    const std::string line =
        "Brunq is already running on the library in " + first.app_data_dir().string() + " (process " +
        std::to_string(first.pid()) + ") and this launch cannot reach it (nothing answers on " +
        (home / "run" / "io.brunq.desktop.sock").string() + "); this copy ends without touching the library";
    // One line: the error, and nothing started.
    ASSERT_FALSE(output.empty());
    ASSERT_EQ(output.find('\n'), output.size() - 1) << output;
    EXPECT_EQ(json::parse(output), json({{"log", {{"level", "error"}, {"target", "brunq_desktop_lib"}, {"message", line}}}}));
    ASSERT_TRUE(first.invoke("app_info"));
    EXPECT_EQ(first.finish(), 0);
  }
  std::string output;
  EXPECT_EQ(Headless::run_once({}, env, 30s, &output), 0);
  EXPECT_NE(output.find("running without it"), std::string::npos) << output;
}

TEST(HeadlessLaunch, SetupRegistersTheUrlScheme) {
  Headless app;
  ASSERT_TRUE(app.invoke("app_info"));  // setup ran before the first command
  auto file = app.data_home() / "applications" / "io.brunq.desktop.desktop";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string text = read_text(file);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/io.brunq.desktop;\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"" + Headless::program().string() + "\" %u\n"), std::string::npos) << text;
  EXPECT_EQ(*app.control("dump", {{"what", "schemes"}}), json({"io.brunq.desktop"}));
  // The desktop database of that folder names the entry as the scheme's handler.
  if (std::filesystem::exists("/usr/bin/update-desktop-database")) {
    std::string cache = read_text(app.data_home() / "applications" / "mimeinfo.cache");
    EXPECT_NE(cache.find("x-scheme-handler/io.brunq.desktop=io.brunq.desktop.desktop;"), std::string::npos) << cache;
  }
}

TEST(HeadlessLaunch, BackgroundStartHidesMain) {
  Headless hidden(Headless::Options{.args = {"--background"}});
  ASSERT_TRUE(hidden.invoke("app_info"));
  EXPECT_EQ((*hidden.control("dump", {{"what", "windows"}}))["main"]["visible"], false);
  Headless shown(Headless::Options{.args = {"--Background"}});
  ASSERT_TRUE(shown.invoke("app_info"));
  EXPECT_EQ((*shown.control("dump", {{"what", "windows"}}))["main"]["visible"], true);
}

}  // namespace
}  // namespace brunq::test
