// Deep links ("io.brunq.desktop://settings/...", "io.brunq.desktop://auth?code=...") and second launches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/browser_sign_in.h"
#include "app/url.h"

namespace brunq::app {

class Backend;

// The route of the main window that a settings link names: "/settings", "/settings/<section>" or
// "/settings/<section>#<anchor>", built only from known sections and a checked anchor.
std::string settings_route(const Url& url);

// What the browser sign-in hands back through an auth link.
using HandoffInput = api::HandoffInput;

// Whether a link is an auth link (host "auth", or a path that is "auth" between slashes).
bool is_auth_link(const Url& url);
// The input an auth link carries: "error" wins over "code"; the last occurrence of each counts.
std::optional<HandoffInput> auth_input(const Url& url);

// The listener of the deep-link event: `urls` must all be absolute URLs, or the whole event is ignored. An auth
// link starts the sign-in hand-off as a task of its own, without waiting for it.
void handle_deep_links(Backend& backend, const std::vector<std::string>& urls);

// The link a launch opens: its one argument after the program path, when that is a URL of `scheme`.
std::optional<std::string> launch_link(const std::vector<std::string>& args, std::string_view scheme);

// A second start of the program handed over its arguments (program path first): a lone link of our scheme
// becomes a deep-link event; the main window is shown in every case.
void on_second_launch(Backend& backend, const std::vector<std::string>& args);

// The arguments after the program path that a restart into an update runs with: the launch's own, but not the
// link it opened (this run routed it already).
std::vector<std::string> restart_args(const std::vector<std::string>& args, std::string_view scheme);

// The link this run was started with, routed as a second launch's is (main thread, once the handler is in).
void open_launch_link(Backend& backend);

}  // namespace brunq::app
