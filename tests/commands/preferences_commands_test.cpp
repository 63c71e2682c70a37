// The preferences commands, called as the dispatcher calls them.
#include "commands/preferences_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_state.h"
#include "core/command_registry.h"
#include "store/preferences.h"
#include "store/preferences_cache.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::commands {
namespace {

using json = nlohmann::json;

// Both commands are looked up in the registry and run against a settings file in a temporary data
// folder. Two rejected changes must leave that file alone, then an accepted one must show in its
// own answer, in a later read and in the account's settings.
TEST(PreferencesCommands, ReadAndChangeTheSettings) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_DATA_HOME", dir.path().c_str());
  store::reset_preferences_cache_for_tests();
  core::CommandRegistry registry;
  register_preferences_commands(registry);
  ASSERT_NE(registry.find("preferences"), nullptr);
  ASSERT_NE(registry.find("set_preferences"), nullptr);
  auto state = std::make_shared<core::AppState>(core::AppConfig{}, nullptr, std::nullopt);
  **state->sign_in.user_id.lock() = "u1";
  auto file = store::preferences_path();

  // The command is a coroutine, so every call gets its own `io_context`. `io.run()` returns once
  // the coroutine has ended, which means `f.get()` has its result ready.
  auto run_async = [&](json args) {
    core::CommandCall call{.command = "set_preferences", .args = std::move(args), .window = "main", .state = state};
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, registry.find("set_preferences")->async_body(call), boost::asio::use_future);
    io.run();
    return f.get();
  };

  // The entry is keyed by "u1", the user id put into the state above. Under another key the
  // account value expected below would not be found.
  test::write_text(file, "{\"accounts\":{\"u1\":{\"notes_after_meeting\":false}}}");
  // The value differs from a valid one in letter case alone, so variants are matched exactly.
  auto rejected = run_async({{"change", {{"panel_corner", "Top_Left"}}}});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            "invalid argument `change` of command `set_preferences`: unknown variant `Top_Left`, expected one of "
            "`top_left`, `top_right`, `bottom_left`, `bottom_right`");
  auto missing = run_async(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid argument `change` of command `set_preferences`: the required key is missing");
  // The text is compared whole: a rejected change must not even reformat the file.
  EXPECT_EQ(test::read_text(file), "{\"accounts\":{\"u1\":{\"notes_after_meeting\":false}}}");

  auto changed = run_async({{"change", {{"panel_corner", "bottom_left"}}}});
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["panel_corner"], "bottom_left");
  // Changing one setting keeps the account value that was already in the file.
  EXPECT_EQ((*changed)["account"]["notes_after_meeting"], false);

  core::CommandCall read{.command = "preferences", .state = state};
  auto shown = registry.find("preferences")->sync(read);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, *changed);
  EXPECT_EQ(store::account_preferences(core::active_user_id(*state)).notes_after_meeting, false);
  store::reset_preferences_cache_for_tests();
}

}  // namespace
}  // namespace brunq::commands
