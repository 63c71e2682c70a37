/*
 * Finds the processes capturing from the microphone and decides which of them are in a call.
 * scan_microphone_users joins the audio system's process ids with window titles and executable
 * names; classify_microphone_users then works on that result alone, without asking the system
 * again. A known meeting executable settles the application by itself, while a browser is judged
 * by its titles, through the Meet rules first and then by words for Teams and Zoom. Users that
 * match nothing are still reported, as Other.
 */
#include "base/variant_move_warning.h"
#include "native/meeting_apps.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native {

namespace {

// Names are compared byte for byte, so a new row must be written in lower case as the scan
// delivers it.
struct AppRow {
  std::string_view executable;
  MeetingApp app;
};

// The Windows image names, and what the same applications run as on Linux.
constexpr std::array kMeetingExecutables = {
    AppRow{"zoom.exe", MeetingApp::Zoom},
    AppRow{"zoomus.exe", MeetingApp::Zoom},
    AppRow{"cpthost.exe", MeetingApp::Zoom},
    AppRow{"teams.exe", MeetingApp::Teams},
    AppRow{"msteams.exe", MeetingApp::Teams},
    AppRow{"ms-teams.exe", MeetingApp::Teams},
    AppRow{"webex.exe", MeetingApp::Webex},
    AppRow{"webexmta.exe", MeetingApp::Webex},
    AppRow{"ciscocollabhost.exe", MeetingApp::Webex},
    AppRow{"slack.exe", MeetingApp::Slack},
    AppRow{"discord.exe", MeetingApp::Discord},
    AppRow{"zoom", MeetingApp::Zoom},
    AppRow{"teams-for-linux", MeetingApp::Teams},
    AppRow{"slack", MeetingApp::Slack},
    AppRow{"discord", MeetingApp::Discord},
    AppRow{"ciscocollabhost", MeetingApp::Webex},
};

// The size must match the number of names: a spare slot would hold an empty name and make a
// process with an unknown executable count as a browser.
constexpr std::array<std::string_view, 16> kBrowsers = {
    "arc.exe", "brave.exe", "opera.exe", "chrome.exe", "msedge.exe", "firefox.exe", "vivaldi.exe",
    "chrome", "chromium", "chromium-browser", "brave", "opera", "msedge", "firefox", "firefox-esr",
    "vivaldi-bin",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A meeting code: exactly three hyphen-separated parts of 3, 4 and 3 letters.
bool is_meeting_code(std::string_view piece) {
  // Only lengths are checked here; callers pass pieces already limited to lower-case letters and
  // hyphens.
  constexpr std::array<std::size_t, 3> kLengths = {3, 4, 3};
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = piece.find('-', start);
    const std::size_t end = dash == std::string_view::npos ? piece.size() : dash;
    // The index is tested before the array is read, so a fourth part as in "abc-defg-hij-k" ends
    // here.
    if (part >= kLengths.size() || end - start != kLengths[part]) return false;
    ++part;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Rejects a piece that ran out early: "abc-defg" leaves part at 2.
  return part == kLengths.size();
}

// Skips leading characters with the Unicode White_Space property.
std::string_view trim_leading_white_space(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    std::int32_t next = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8; trimming stops there and leaves those
    // bytes in place. Decoding whole characters lets a two-byte space such as U+00A0 be skipped
    // too.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return text.substr(static_cast<std::size_t>(i));
}

// The pointer refers into `titles` and holds only while that vector is unchanged.
const std::string* first_title_where(const std::vector<std::string>& titles, auto predicate) {
  for (const auto& t : titles)
    if (predicate(std::string_view(t))) return &t;
  return nullptr;
}

std::optional<std::string> first_title(const std::vector<std::string>& titles) {
  if (titles.empty()) return std::nullopt;
  return titles.front();
}

}  // namespace

std::string_view meeting_app_name(MeetingApp app) {
  // Without a default label a compiler can warn about an enumerator that has no case; Other and
  // values outside the enum reach the final return.
  switch (app) {
    case MeetingApp::Zoom:
      return "zoom";
    case MeetingApp::Teams:
      return "teams";
    case MeetingApp::Meet:
      return "meet";
    case MeetingApp::Webex:
      return "webex";
    case MeetingApp::Slack:
      return "slack";
    case MeetingApp::Discord:
      return "discord";
    case MeetingApp::Facetime:
      return "facetime";
    case MeetingApp::Other:
      break;
  }
  return "other";
}

std::optional<MeetingApp> meeting_app_of_executable(std::string_view executable) {
  for (const auto& row : kMeetingExecutables)
    if (row.executable == executable) return row.app;
  return std::nullopt;
}

bool is_browser_executable(std::string_view executable) {
  return std::find(kBrowsers.begin(), kBrowsers.end(), executable) != kBrowsers.end();
}

// The span views a constant of static storage, so it stays valid for the whole run.
std::span<const std::string_view> browser_executables() { return kBrowsers; }

// The result is a view into `title`, so the title must outlive it.
std::optional<std::string_view> meeting_code_in(std::string_view title) {
  std::size_t start = 0;
  // Running one step past the last byte makes the end act as a separator, so a code that closes
  // the title is tested too.
  for (std::size_t i = 0; i <= title.size(); ++i) {
    const bool cut = i == title.size() || !((title[i] >= 'a' && title[i] <= 'z') || title[i] == '-');
    if (!cut) continue;
    // In "Meet: abc-defg-hij" the capital, colon and space separate, "eet" fails the length test,
    // and the last piece is returned. The i > start test skips the empty pieces between
    // neighbouring separators.
    if (i > start && is_meeting_code(title.substr(start, i - start))) return title.substr(start, i - start);
    start = i + 1;
  }
  return std::nullopt;
}

bool is_meet_title(std::string_view title) {
  const std::string_view rest = trim_leading_white_space(title);
  // The escaped bytes are the UTF-8 form of the en dash, U+2013.
  if (rest.starts_with("Meet \xE2\x80\x93 ") || rest.starts_with("Meet - ")) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    // The pieces are cut by the same rule as in meeting_code_in; a change to one must be made to
    // the other for them to agree on a title.
    const bool cut = i == rest.size() || !((rest[i] >= 'a' && rest[i] <= 'z') || rest[i] == '-');
    if (!cut) continue;
    if (i > start && is_meeting_code(rest.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

std::expected<std::vector<MicrophoneUser>, NativeError> scan_microphone_users(MicrophoneSessions& sessions,
                                                                              DesktopWindows& windows) {
  auto pids = sessions.active_capture_pids();
  // An audio failure is passed on before any window is asked for.
  if (!pids) return std::unexpected(std::move(pids.error()));
  // Nobody holds the microphone (the usual case, every pass): no window list to ask the display for.
  if (std::ranges::all_of(*pids, [](std::uint32_t pid) { return pid == 0; })) return std::vector<MicrophoneUser>{};

  // Titles by process, then by executable over the processes in ascending pid order.
  std::map<std::uint32_t, std::vector<std::string>> titles_by_pid;
  for (auto& w : windows.visible_windows()) {
    // Process id 0 stands for an unknown owner, and keeping it would lump unrelated windows
    // together.
    if (w.pid == 0 || w.title.empty()) continue;
    titles_by_pid[w.pid].push_back(std::move(w.title));
  }
  std::map<std::string, std::vector<std::string>, std::less<>> titles_by_executable;
  for (const auto& [pid, titles] : titles_by_pid) {
    // A process that has gone or can't be named adds nothing to the shared lists, but its titles
    // can still be matched by its id below.
    auto name = windows.process_executable_name(pid);
    if (!name) continue;
    auto& list = titles_by_executable[*name];
    list.insert(list.end(), titles.begin(), titles.end());
  }

  std::vector<MicrophoneUser> users;
  for (const std::uint32_t pid : *pids) {
    if (pid == 0) continue;
    MicrophoneUser user;
    user.pid = pid;
    user.executable = windows.process_executable_name(pid).value_or(std::string());
    // Own titles win over shared ones. If process 300 of chrome captures without a window while
    // process 100 of chrome shows "Meet - Standup", 300 takes that title; with a titled window of
    // its own it would keep just its own.
    if (auto own = titles_by_pid.find(pid); own != titles_by_pid.end() && !own->second.empty()) {
      user.titles = own->second;
    } else if (auto same = titles_by_executable.find(user.executable); same != titles_by_executable.end()) {
      user.titles = same->second;
    }
    users.push_back(std::move(user));
  }
  return users;
}

std::vector<DetectedCall> classify_microphone_users(std::span<const MicrophoneUser> users, std::uint32_t own_pid) {
  std::vector<DetectedCall> calls;
  for (const auto& user : users) {
    // This program's own capture must not be reported as a call.
    if (user.pid == own_pid) continue;
    DetectedCall call;
    call.executable = user.executable;
    call.pid = user.pid;
    call.in_browser = is_browser_executable(user.executable);
    // The executable outranks the titles: a user running as "slack" is Slack whatever its windows
    // say.
    if (auto app = meeting_app_of_executable(user.executable)) {
      call.app = *app;
      call.window_title = first_title(user.titles);
    } else if (!call.in_browser) {
      call.window_title = first_title(user.titles);
    } else if (const auto* meet = first_title_where(user.titles, is_meet_title)) {
      call.app = MeetingApp::Meet;
      call.window_title = *meet;
    } else if (const auto* teams = first_title_where(user.titles, [](std::string_view t) {
                 return contains(t, "Microsoft Teams") && (contains(t, "Meeting") || contains(t, "Call"));
               })) {
      call.app = MeetingApp::Teams;
      call.window_title = *teams;
    } else if (first_title_where(user.titles,
                                 [](std::string_view t) { return contains(t, "Zoom") && contains(t, "Meeting"); })) {
      call.app = MeetingApp::Zoom;
      call.window_title = first_title(user.titles);
    } else {
      // A browser holding the microphone with no recognised title stays in the result with
      // in_browser set and the app as Other.
      call.window_title = first_title(user.titles);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace brunq::native

BRUNQ_SILENCE_VARIANT_MOVE_END
