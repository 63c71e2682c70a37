// Settings that only test builds read from the environment; a production build answers the defaults.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace brunq::base {

// The value of the test setting `name` (one of the BRUNQ_* variables that only test builds read) when this is a
// test build and the variable is set and not empty; none otherwise, whatever the environment holds. Every such
// setting is read here, so a build with the test option off reads none of them.
std::optional<std::string> test_setting(const char* name);

// BRUNQ_TEST_WAITS=1: the fixed waits (start-up delays and the like) shrink to a twentieth.
bool short_fixed_waits();
// `normal`, or a twentieth of it under short_fixed_waits().
std::chrono::steady_clock::duration fixed_wait(std::chrono::steady_clock::duration normal);

// BRUNQ_TEST_NO_LIBRARY=1: start as if the library could not be opened.
bool run_without_library();

// BRUNQ_TEST_AUTOMATION=1: the main window's web view answers a WebDriver automation session.
bool accepts_automation();

// The one speech-provider origin the pages' dictation may stream the microphone to ("wss://host[:port]"); the
// host's content security policy admits it and `app_info` hands it to the pages. Test builds take
// BRUNQ_TEST_DICTATION_ORIGIN instead when it is set (empty: no origin, so no dictation).
std::string dictation_origin();

}  // namespace brunq::base
