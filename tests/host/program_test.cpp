// Start-up: the plugins and their order, the context thread, the fatal exits with their texts, and whether the
// pages composite through GL.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "app/program.h"
#include "base/thread_name.h"
#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/plugin.h"
#include "host/gtk/web_state.h"
#include "host/host_config.h"
#include "support/temp_dir.h"

namespace {

using brunq::app::program::kFatalStatus;
using brunq::host::HostError;
using brunq::host::HostResult;
using brunq::host::gtk::Plugin;
using brunq::host::gtk::PluginContext;
using brunq::host::gtk::PluginRegistry;

// The whole list is compared, so adding, dropping or moving a plugin in add_plugins fails here
// until the expected names are updated.
TEST(Startup, RegistersTheEightPluginsInOrder) {
  PluginRegistry plugins;
  brunq::app::program::add_plugins(plugins);
  EXPECT_EQ(plugins.names(), (std::vector<std::string>{"single-instance", "deep-link", "opener", "notification",
                                                       "updater", "global-shortcut", "autostart",
                                                       "navigation-guard"}));
  EXPECT_EQ(brunq::app::program::autostart_args(), std::vector<std::string>{"--background"});
}

// GL counts as software without a DRM render node, or when Mesa is told to use its software driver.
TEST(Startup, GlIsSoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
  struct Case {
    std::vector<std::string> dri;  // the entries of the fake /dev/dri; "-" for no folder at all
    const char* always_software;   // LIBGL_ALWAYS_SOFTWARE, null when unset
    bool software;
  };
  // With a render node present, only the values "1", "TRUE" and "yes" in this table force
  // software; "0", "false", an empty value and an unknown word do not. Without a render node the
  // answer is software even when the variable says "0".
  const std::vector<Case> cases = {
      {{"card0", "renderD128", "by-path"}, nullptr, false},
      {{"renderD129"}, nullptr, false},
      {{"card0", "renderD128"}, "0", false},
      {{"card0", "renderD128"}, "", false},
      {{"card0", "renderD128"}, "false", false},
      {{"card0", "renderD128"}, "maybe", false},
      {{"card0", "renderD128"}, "1", true},
      {{"card0", "renderD128"}, "TRUE", true},
      {{"card0", "renderD128"}, "yes", true},
      {{"card0", "by-path"}, nullptr, true},  // a display controller without a render node (a KMS-only card)
      {{}, nullptr, true},
      {{"-"}, nullptr, true},
      {{"-"}, "0", true},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps the entries of one from showing up in the next.
    brunq::test::TempDir root;
    const auto dri = root / "dri";
    // An empty list still creates the folder, so "no entries" and "no folder" are tested as
    // separate cases.
    if (c.dri != std::vector<std::string>{"-"}) {
      std::filesystem::create_directory(dri);
      // These are ordinary files, not devices, so the check has to work from the entry names
      // alone.
      for (const auto& name : c.dri) std::ofstream(dri / name).put('\n');
    }
    EXPECT_EQ(brunq::host::gtk::gl_is_software(dri, c.always_software), c.software)
        << (c.dri.empty() ? "(empty)" : c.dri.front()) << ", " << (c.always_software ? c.always_software : "unset");
  }
}

// "Inspect Element" in the views' context menu: a release (production, no tests) and a staging build have none.
TEST(WebState, DeveloperExtrasOnlyInDevelopmentAndTestBuilds) {
  // Environment 0 has the extras with or without a test build. Environment 1 has none in a plain
  // build, and environment 2 gains them only when test_build is set.
  struct Case {
    int environment;
    bool test_build;
    bool on;
  };
  for (const Case& c : {Case{0, false, true}, Case{0, true, true}, Case{1, false, false}, Case{2, false, false},
                        Case{2, true, true}})
    EXPECT_EQ(brunq::host::gtk::developer_extras_on(c.environment, c.test_build), c.on)
        << c.environment << ", " << c.test_build;
}

// A plugin that does nothing but note its name in a shared log when initialised, so the log shows
// which plugins ran and in what order.
class Recording final : public Plugin {
 public:
  Recording(std::string name, std::vector<std::string>& log, bool fail) : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  HostResult<void> initialize(PluginContext&) override {
    // Logged before the failure check, so a refusing plugin still appears as the last entry.
    log_.push_back(name_);
    if (fail_) return std::unexpected(HostError{"refused"});
    return {};
  }

 private:
  std::string name_;
  // A reference to the test's vector, which must outlive the plugin.
  std::vector<std::string>& log_;
  bool fail_;
};

TEST(Startup, PluginsInitialiseInRegistrationOrderAndTheFirstFailureStopsTheBuild) {
  // The names come from the real registration, so the recorders below stand in the same order as
  // the program's plugins.
  std::vector<std::string> names;
  {
    PluginRegistry fresh;
    brunq::app::program::add_plugins(fresh);
    names = fresh.names();
  }
  brunq::host::gtk::GtkHost host;  // not built: only a Host reference for the context
  brunq::host::Handlers handlers;
  std::vector<std::string> args{"brunq"};
  PluginContext context{host, brunq::host::host_config(), handlers, args};

  std::vector<std::string> log;
  PluginRegistry all;
  for (const auto& n : names) all.add(std::make_unique<Recording>(n, log, false));
  ASSERT_TRUE(all.initialize_all(context));
  EXPECT_EQ(log, names);

  // Both registries write to this one log, so the first run's names must go before the second
  // starts.
  log.clear();
  PluginRegistry failing;
  // "updater" is fifth of the eight, so the log should end with it and the three plugins after it
  // must not be initialised.
  for (const auto& n : names) failing.add(std::make_unique<Recording>(n, log, n == "updater"));
  auto r = failing.initialize_all(context);
  ASSERT_FALSE(r);
  // The registry puts the plugin's name in front of the plugin's own message, "refused".
  EXPECT_EQ(r.error().message, "plugin updater: refused");
  EXPECT_EQ(log, (std::vector<std::string>{"single-instance", "deep-link", "opener", "notification", "updater"}));
}

TEST(Startup, TheContextIsMadeOnANamedThreadWithAnEightMebibyteStack) {
  std::string name;
  size_t stack = 0;
  // Starts as true so that the test fails if the callback never runs.
  bool same_thread = true;
  pthread_t caller = pthread_self();
  // The callback writes to these locals by reference and they are read straight afterwards without
  // a lock, so the call must not return before the callback has finished.
  brunq::app::program::run_on_context_thread([&] {
    name = brunq::base::current_thread_name();
    same_thread = pthread_equal(caller, pthread_self());
    pthread_attr_t attr;
    // Reads the attributes of the running thread, a GNU extension, so the size checked is the one
    // really in force and not just the one requested.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(name, "host-context");
  EXPECT_FALSE(same_thread);
  // At least 8388608 bytes; a larger stack also passes, as the system may round the size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartupDeathTest, AThreadThatCannotBeCreatedStopsWithItsText) {
  // The threadsafe style runs the test again in a fresh process instead of continuing from a plain
  // fork, which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Half the range of size_t is far more than can be mapped, so creating the thread fails. The
  // expected text says 8MiB even though another size was passed, and ".+" requires some reason
  // after it.
  EXPECT_EXIT(brunq::app::program::run_on_context_thread([] {}, std::numeric_limits<size_t>::max() / 2),
              testing::ExitedWithCode(kFatalStatus), "unable to create thread with 8MiB stack: .+");
}

TEST(StartupDeathTest, AFailingContextEndsWithOneLineAndStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception must be caught and turned into an ordinary exit with the fatal status. The
  // anchors allow exactly this one line on standard error, so any extra output there fails the
  // test.
  EXPECT_EXIT(brunq::app::program::run_on_context_thread([] { throw std::runtime_error("broken table"); }),
              testing::ExitedWithCode(kFatalStatus),
              "^the generated context failed during its creation: broken table\n$");
}

// The statement runs in the child process, so removing the variables does not affect other tests.
// Both are cleared because GTK could otherwise still reach a display through either X11 or
// Wayland.
TEST(StartupDeathTest, AHostThatCannotBeBuiltStopsWithTheRunningText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No display: the build fails before any window exists.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        brunq::host::gtk::GtkHost host;
        brunq::app::program::build_or_stop(host, brunq::host::gtk::generated_context(), {"brunq"});
      },
      testing::ExitedWithCode(kFatalStatus), "error while running Brunq: cannot open the display");
}

}  // namespace
