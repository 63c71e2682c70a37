// Running a script in a real WebKit view, and taking a snapshot of it, from the tests of the toolkit windows.
#pragma once

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <string>

#include "support/main_loop.h"

namespace brunq::test {

// Runs `script` in the page and answers its value as text (empty on a script error).
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Wait {
    std::string text;
    bool done = false;
  } wait;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          char* text = jsc_value_to_string(value);
          w->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        w->done = true;
      },
      &wait);
  spin_until([&] { return wait.done; });
  return wait.text;
}

// A snapshot of the view's visible area, rendered afresh by the web process (the caller destroys it); null when
// none came.
inline cairo_surface_t* snapshot_surface(WebKitWebView* view, WebKitSnapshotOptions options) {
  struct Wait {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } wait;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, options, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        w->done = true;
      },
      &wait);
  if (!spin_until([&] { return wait.done; })) return nullptr;
  return wait.surface;
}

}  // namespace brunq::test
