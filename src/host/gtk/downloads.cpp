/*
 * Gives the downloads of a web context a free name in the download folder. The context's
 * download-started signal hooks three handlers onto each download, and they share one Watch that
 * belongs to that signal connection. on_decide reserves the chosen path in the Watch, and the path
 * is released when the download finishes or fails, so two running downloads do not pick the same
 * name before either file exists.
 */
#include "host/gtk/downloads.h"

#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "base/log.h"
#include "host/downloads.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

namespace {

struct Watch {
  std::function<std::filesystem::path()> folder;
  // Destinations of downloads under way, whose files may not exist yet.
  std::set<std::filesystem::path> pending;
};

// The slot on the download object where on_decide leaves the reserved path for release to find.
constexpr const char* kDestinationKey = "brunq-destination";

gboolean on_decide(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  std::filesystem::path folder = watch->folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path target = unique_download_path(folder, suggested ? suggested : "",
                                                      [&](const auto& p) { return watch->pending.contains(p); });
  // WebKit is given a URI here; the conversion fails, for one, on a path that is not absolute.
  char* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    base::log::warn(log_targets::host, "host: a download has no usable destination in {}", folder.string());
    webkit_download_cancel(download);
    // TRUE tells WebKit that the decision was made here, even though the download was cancelled.
    return TRUE;
  }
  // Never over an existing file: a name taken meanwhile fails the download instead.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  watch->pending.insert(target);
  // The download owns this copy of the path and frees it when the object itself goes.
  g_object_set_data_full(G_OBJECT(download), kDestinationKey, new std::filesystem::path(target),
                         [](gpointer p) { delete static_cast<std::filesystem::path*>(p); });
  return TRUE;
}

// Does nothing for a download that ended before a destination was reserved.
void release(WebKitDownload* download, Watch* watch) {
  if (auto* target = static_cast<std::filesystem::path*>(g_object_get_data(G_OBJECT(download), kDestinationKey)))
    watch->pending.erase(*target);
}

// The URI turned back into a path for the log, or the URI itself if it does not convert; empty
// without a destination.
std::string destination_path(WebKitDownload* download) {
  const char* uri = webkit_download_get_destination(download);
  if (!uri) return {};
  char* path = g_filename_from_uri(uri, nullptr, nullptr);
  std::string out = path ? path : uri;
  g_free(path);
  return out;
}

void on_finished(WebKitDownload* download, gpointer data) {
  release(download, static_cast<Watch*>(data));
  base::log::info(log_targets::host, "host: download saved to {}", destination_path(download));
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  release(download, static_cast<Watch*>(data));
  base::log::warn(log_targets::host, "host: download to {} failed: {}", destination_path(download),
                  error ? error->message : "unknown error");
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), data);
}

}  // namespace

std::filesystem::path default_download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void watch_downloads(WebKitWebContext* context, std::function<std::filesystem::path()> folder) {
  auto* watch = new Watch{std::move(folder)};
  // The connection's destroy notifier frees the Watch, so it lives as long as the handler can be
  // called.
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_started), watch,
                        [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); }, GConnectFlags{});
}

}  // namespace brunq::host::gtk
