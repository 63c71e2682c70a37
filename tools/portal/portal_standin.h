// A stand-in for the desktop portal on a private session bus, for the Wayland tests: it owns
// org.freedesktop.portal.Desktop and serves /org/freedesktop/portal/desktop as the portal's front end does. A
// call returns its org.freedesktop.portal.Request object's path at once (the one the caller's handle_token
// names) and the answer follows as that object's Response signal, sent to the caller alone.
//
// Screenshot (org.freedesktop.portal.Screenshot, version 2): the picture is the compositor's whole output,
// taken with grim as a wlroots portal back end takes it, written into the stand-in's pictures folder, and
// answered as response 0 with its file URI (or, when told, a file named as it is). Each call's answer is
// scripted per kind (interactive or not): the picture, the user's cancel (response 1) or another ending
// (response 2).
//
// GlobalShortcuts (org.freedesktop.portal.GlobalShortcuts, version 1), when asked for: CreateSession answers
// with the session's handle and serves its org.freedesktop.portal.Session object (Close ends it); BindShortcuts
// binds the list as given (each shortcut's preferred trigger taken as is) and answers with it, or as scripted:
// answers 0 with an empty list (a desktop that bound nothing), or never answers. The test presses a bound
// shortcut with press(): Activated, then Deactivated, sent to the session's owner; close_session() ends a
// session from the desktop's side (its Closed signal).
//
// Everything runs on a thread of the stand-in's own with its own main context and bus connection, so the
// process under test may hold its own connection to the same bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brunq::portal {

enum class Answer {
  picture,    // response 0 with "uri"
  cancelled,  // response 1: the user cancelled
  ended,      // response 2: ended some other way (the desktop refused)
};

enum class BindAnswer {
  as_asked,  // response 0 naming every shortcut, on its preferred trigger
  nothing,   // response 0 naming none
  never,     // no Response at all
};

class PortalStandin {
 public:
  struct Options {
    std::string bus_address;               // the bus to own the portal's name on
    bool screenshot = true;                // false: no Screenshot interface
    bool global_shortcuts = false;         // true: the GlobalShortcuts interface too
    Answer non_interactive = Answer::picture;
    Answer interactive = Answer::picture;
    BindAnswer bind = BindAnswer::as_asked;
    std::filesystem::path pictures;        // where pictures are written (created when missing)
    // When set, a picture answer names this file as it is and takes no new picture (a desktop naming a file
    // that was there before the call).
    std::filesystem::path answer_file;
    std::vector<std::string> grim_environment;  // "NAME=value" added to grim's environment (WAYLAND_DISPLAY...)
  };
  explicit PortalStandin(Options options);
  ~PortalStandin();
  PortalStandin(const PortalStandin&) = delete;
  PortalStandin& operator=(const PortalStandin&) = delete;

  bool ok() const;
  std::string failure() const;

  struct ScreenshotCall {
    std::string sender;         // the caller's unique bus name
    std::string parent_window;
    bool interactive = false;
    bool modal = false;
    std::string handle;         // the Request object's path
    unsigned response = 0;      // what the Response signal carried
    std::string uri;            // the picture's URI for response 0
  };
  // Every Screenshot call answered so far, in order.
  std::vector<ScreenshotCall> screenshot_calls() const;
  // Waits (bounded) until `count` calls were answered; false on timeout.
  bool wait_for_screenshot_calls(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Changes the scripted answers for the calls that come next.
  void set_screenshot_answers(Answer non_interactive, Answer interactive);

  struct Binding {
    std::string session;  // the session's handle
    std::string sender;
    struct Shortcut {
      std::string id, description, preferred_trigger;
    };
    std::vector<Shortcut> shortcuts;
    bool closed = false;  // its session was closed since
  };
  // Every BindShortcuts answered so far, in order.
  std::vector<Binding> bindings() const;
  // Waits (bounded) until `count` binds were answered; false on timeout.
  bool wait_for_bindings(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Presses and releases the shortcut `id` of the latest open session that bound it; false when none did.
  bool press(const std::string& id);
  // How many sessions CreateSession made so far.
  std::size_t sessions_made() const;
  // Closes the latest open session as the desktop does (its Closed signal to the owner); false when none is open.
  bool close_session();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brunq::portal
