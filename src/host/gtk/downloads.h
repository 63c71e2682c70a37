// Downloads started by the pages (a link with a download name) are saved in the download folder under the
// suggested name, never over an existing file (internal to this folder).
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>

namespace brunq::host::gtk {

// The user's download folder (XDG), else ~/Downloads.
std::filesystem::path default_download_folder();

// Saves every download of `context` into the folder `folder()` answers at the time it starts.
void watch_downloads(WebKitWebContext* context, std::function<std::filesystem::path()> folder);

}  // namespace brunq::host::gtk
