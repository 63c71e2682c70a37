// Plugin pieces that need no display: the start-at-login entry and the accelerator translation.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host/gtk/plugins.h"
#include "host/gtk/gtk_host.h"
#include "host/host_config.h"
#include "host/url_scheme.h"
#include "support/temp_dir.h"

namespace {

using brunq::host::gtk::AutostartPlugin;

// The command a desktop session runs for an entry: the Exec value unescaped as a string, "%%" as "%", then
// split by the quoting rules (what GLib's desktop-entry launcher does).
std::vector<std::string> exec_argv(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this function
  // has to return a vector.
  EXPECT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  // A missing Exec key gives null, which becomes an empty string here. Splitting that fails below,
  // so the caller gets an empty vector and its comparison fails cleanly.
  std::string value = exec ? exec : "";
  g_free(exec);
  std::string unpercent;
  for (size_t i = 0; i < value.size(); ++i) {
    unpercent += value[i];
    // One percent sign has already been copied, so skipping the second turns "/50%%/" into
    // "/50%/". A single "%" stays as it is.
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
  }
  gint argc = 0;
  gchar** argv = nullptr;
  std::vector<std::string> out;
  // argv is filled in only on success, so only this branch frees it.
  if (g_shell_parse_argv(unpercent.c_str(), &argc, &argv, nullptr)) {
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
  }
  return out;
}

TEST(Autostart, TheEntryRunsTheProgramWithExactlyTheBackgroundArgument) {
  // The second path needs quoting for its space. The third mixes a double quote, a dollar sign,
  // backticks, a percent sign and a backslash, each special to at least one of the layers
  // exec_argv undoes.
  const char* paths[] = {"/usr/bin/brunq", "/opt/My Apps/brunq", "/home/a\"b/$HOME/`x`/50%/back\\slash/brunq"};
  for (const char* path : paths) {
    auto made = brunq::host::gtk::autostart_entry("Brunq", path, {"--background"});
    ASSERT_TRUE(made) << path;
    const std::string& entry = *made;
    // Comparing the split arguments instead of the raw text lets the entry use any quoting that
    // yields the same command.
    EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{path, "--background"})) << entry;
    EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  }
}

TEST(Autostart, EnablingWritesTheEntryUnderTheConfigFolderAndDisablingRemovesIt) {
  brunq::test::TempDir dir;
  // Set before the plugin exists, so the entry is expected under the temporary folder and not in
  // the user's own configuration.
  brunq::test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
  brunq::host::gtk::GtkHost host;  // not built
  brunq::host::Handlers handlers;
  std::vector<std::string> args{"brunq"};
  brunq::host::gtk::PluginContext context{host, brunq::host::host_config(), handlers, args};
  AutostartPlugin plugin({"--background"});
  ASSERT_TRUE(plugin.initialize(context));

  auto path = dir.path() / "autostart" / "io.brunq.desktop.desktop";
  EXPECT_EQ(plugin.entry_path(), path);
  EXPECT_EQ(plugin.enabled(), false);
  ASSERT_TRUE(plugin.set_enabled(true));
  EXPECT_EQ(plugin.enabled(), true);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto argv = exec_argv(text);
  // ASSERT, since the indexing below would run out of range on a shorter vector.
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], brunq::host::current_executable()->string());
  EXPECT_EQ(argv[1], "--background");
  ASSERT_TRUE(plugin.set_enabled(false));
  EXPECT_EQ(plugin.enabled(), false);
  EXPECT_TRUE(plugin.set_enabled(false));  // already off: still fine
}

TEST(GlobalShortcut, AcceleratorsTranslateToKeyGrabText) {
  using brunq::host::gtk::to_gtk_accelerator;
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // Repeated modifiers collapse into one, and a plus sign after the separator is itself the key,
  // so "Ctrl++" gives "<Control>plus" while "Ctrl+" has no key and yields nullopt. An unknown
  // modifier or a key such as F25 is rejected too.
  const Case cases[] = {
      {"CommandOrControl+Shift+R", "<Control><Shift>R"},
      {"CmdOrCtrl+Alt+1", "<Control><Alt>1"},
      {"Ctrl+Shift+Space", "<Control><Shift>space"},
      {"Super+F12", "<Super>F12"},
      {"Alt+Up", "<Alt>Up"},
      {"Control+Plus", "<Control>plus"},
      {"Ctrl++", "<Control>plus"},
      {"Shift+a", "<Shift>A"},
      {"Ctrl+Ctrl+K", "<Control>K"},
      {"Hyper+K", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_gtk_accelerator(c.in), c.out) << c.in;
}

}  // namespace
