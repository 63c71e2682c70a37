// One GTK window with its WebKit view (internal to this folder).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "host/host.h"

namespace brunq::host::gtk {

class GtkHost;

class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(GtkHost& host, const WindowOptions& options);
  ~GtkHostWindow() override;

  // Creates the toolkit objects and loads the page. Main thread.
  HostResult<void> create();

  const std::string& label() const override { return label_; }
  std::string url() const override;
  HostResult<void> show() override;
  HostResult<void> hide() override;
  HostResult<void> set_focus() override;
  HostResult<void> minimize() override;
  HostResult<void> unminimize() override;
  HostResult<void> close() override;
  HostResult<bool> is_visible() const override;
  HostResult<bool> is_minimized() const override;
  HostResult<Position> outer_position() const override;
  HostResult<Size> outer_size() const override;
  HostResult<Size> inner_size() const override;
  HostResult<double> scale_factor() const override;
  HostResult<std::optional<Monitor>> current_monitor() const override;
  HostResult<std::optional<Monitor>> primary_monitor() const override;
  HostResult<std::vector<Monitor>> available_monitors() const override;
  HostResult<void> set_position(Position physical) override;
  HostResult<void> set_size(Size physical) override;
  HostResult<void> set_always_on_top(bool on) override;
  HostResult<void> set_focusable(bool on) override;
  HostResult<void> set_decorations(bool on) override;
  HostResult<void> set_ignore_cursor_events(bool on) override;
  HostResult<void> set_capture_protection(bool on) override;
  HostResult<void> navigate(std::string_view page) override;

  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }
  bool alive() const { return window_ != nullptr; }

  // Signal plumbing.
  void on_destroyed();
  void on_close_requested();
  void on_configure(int x, int y, int width, int height);
  void on_state(GdkWindowState state);
  void on_focus(bool in);
  void on_scale_changed();
  void on_load_started();
  void on_page_report(const std::string& json_text);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  HostResult<void> check() const;
  void fire(const WindowEvent& event);
  int scale() const;
  GdkRectangle outer_frame() const;

  GtkHost& host_;
  WindowOptions options_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool minimized_ = false;
  bool painted_ = false;
  // The URL of the document shown now, set when a load commits. The view's URI already names the target of a
  // load the host started while the old document still runs, so it does not say who sent a script message.
  std::string document_url_;
  Position last_position_{-1, -1};
  Size last_size_{-1, -1};
  int last_scale_ = 0;
};

// Monitors in physical pixels.
std::vector<Monitor> list_monitors();
std::optional<Monitor> to_monitor(GdkMonitor* monitor);

}  // namespace brunq::host::gtk
