// A window system that records what the desktop code asks of it, with a main
// window whose state the test sets.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qen/desktop/shell.hpp"

namespace qen::desktop::testing {

// The defaulted comparison lets a test check whole lists of notifications at once.
struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

class RecordingShell final : public Shell {
 public:
  // Starts in the same state as in_front() sets. An empty optional is handed on as it is by
  // main_window().
  std::optional<WindowState> window = WindowState{true, false, true};
  // When set, show_notification fails with this text and adds nothing to the shown list.
  std::optional<std::string> refuse_notifications;
  bool tray = true;

  std::vector<Shown> shown;
  std::vector<std::pair<std::string, std::string>> pushed;
  std::vector<bool> attention;
  std::vector<std::string> tooltips;
  int raised = 0;

  void in_front() { window = WindowState{true, false, true}; }
  void minimised() { window = WindowState{true, true, false}; }

  std::optional<WindowState> main_window() override {
    std::lock_guard lock(mutex_);
    return window;
  }
  void request_attention(bool critical) override {
    std::lock_guard lock(mutex_);
    attention.push_back(critical);
  }
  void show_notification(std::string_view title, std::string_view body, NotificationDone done) override {
    std::unique_lock lock(mutex_);
    // Starts out as success, so only the refusing branch has to assign it.
    std::expected<void, std::string> outcome;
    if (refuse_notifications) {
      outcome = std::unexpected(*refuse_notifications);
    } else {
      shown.push_back({std::string(title), std::string(body)});
    }
    // The callback runs without the lock, because it may call back into this shell and std::mutex
    // cannot be locked twice by one thread.
    lock.unlock();
    done(std::move(outcome));
  }
  bool tray_ready() override {
    std::lock_guard lock(mutex_);
    return tray;
  }
  void set_tray_tooltip(std::string_view text) override {
    std::lock_guard lock(mutex_);
    tooltips.emplace_back(text);
  }
  bool emit_event(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    pushed.emplace_back(std::string(event), payload);
    // Reports success whatever the window's state, so a test cannot make an event fail here.
    return true;
  }
  void raise_main_window() override {
    std::lock_guard lock(mutex_);
    ++raised;
  }

 private:
  // Taken by each override around its use of the fields above, so calls from several threads are
  // recorded one at a time.
  std::mutex mutex_;
};

}  // namespace qen::desktop::testing
