// What the desktop code asks of the window system: the main window's state,
// attention requests, notifications, the tray tooltip and events pushed to
// the web view. The program implements it over Qt and the notification
// service; tests record what is asked.
//
// Concurrency: every member may be called from any thread. An implementation
// answers queries from the UI thread and waits for the answer there.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qen::desktop {

// The main window's answers; a failed query is none.
struct WindowState {
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<bool> focused;
};

using NotificationDone = std::function<void(std::expected<void, std::string>)>;

class Shell {
 public:
  virtual ~Shell() = default;
  // None while there is no main window.
  virtual std::optional<WindowState> main_window() = 0;
  // Critical for an incoming call, informational otherwise.
  virtual void request_attention(bool critical) = 0;
  // Hands the notification over without waiting for it; `done` gets the
  // outcome once the notification service answered or gave up, on any thread.
  // Title and body are the service's markup, every peer's text escaped in them.
  virtual void show_notification(std::string_view title, std::string_view body, NotificationDone done) = 0;
  // Whether a tray icon with its image shows now, so that a hidden window can
  // be brought back from it.
  virtual bool tray_ready() = 0;
  // Does nothing while there is no tray icon.
  virtual void set_tray_tooltip(std::string_view text) = 0;
  // To every web-view window; false when the push failed.
  virtual bool emit_event(std::string_view event, const std::string& payload) = 0;
  // Out of the minimised state, shown and focused; a failed step is dropped.
  virtual void raise_main_window() = 0;
};

}  // namespace qen::desktop
