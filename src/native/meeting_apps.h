// Meeting-app detection: which processes hold the microphone, with their executables and window titles, and
// which of them are meeting applications.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/desktop_windows.h"
#include "native/microphone_sessions.h"
#include "native/native_error.h"

namespace brunq::native {

// One process with an active capture stream.
struct MicrophoneUser {
  std::string executable;           // lower-case file name of the process image; empty when unknown
  std::vector<std::string> titles;  // its visible window titles, or those of its executable's other processes
  std::uint32_t pid = 0;
  bool operator==(const MicrophoneUser&) const = default;
};

enum class MeetingApp : std::uint8_t {
  Zoom = 0,
  Teams = 1,
  Meet = 2,
  Webex = 3,
  Slack = 4,
  Discord = 5,
  Facetime = 6,  // never detected here
  Other = 7,
};

// "zoom", "teams", "meet", "webex", "slack", "discord", "facetime", "other".
std::string_view meeting_app_name(MeetingApp app);

struct DetectedCall {
  std::string executable;
  std::optional<std::string> window_title;  // the title naming the meeting; none when the user has no titles
  std::uint32_t pid = 0;
  bool in_browser = false;
  MeetingApp app = MeetingApp::Other;
  bool operator==(const DetectedCall&) const = default;
};

// The processes holding the microphone, in the order the audio system lists them (pid 0 never), with their
// executables and titles. A process without a window of its own takes the titles of every process with the same
// executable, in ascending pid order. Fails only when the audio system does.
std::expected<std::vector<MicrophoneUser>, NativeError> scan_microphone_users(MicrophoneSessions& sessions,
                                                                              DesktopWindows& windows);

// One call per user other than `own_pid`, in the users' order.
std::vector<DetectedCall> classify_microphone_users(std::span<const MicrophoneUser> users, std::uint32_t own_pid);

// A Google Meet title: "Meet - …" / "Meet – …" after leading white space, or a meeting code (abc-defg-hij) among
// the pieces of lower-case letters and hyphens.
bool is_meet_title(std::string_view title);

// The known meeting-app executables, and the browsers whose meetings show in their titles.
std::optional<MeetingApp> meeting_app_of_executable(std::string_view executable);
bool is_browser_executable(std::string_view executable);
// The browsers whose calls run in a tab: the Windows image names and their Linux counterparts.
std::span<const std::string_view> browser_executables();
// The first meeting code (abc-defg-hij) among the title's pieces of lower-case ASCII letters and hyphens; every
// other byte separates pieces. None when there is none.
std::optional<std::string_view> meeting_code_in(std::string_view title);

}  // namespace brunq::native
