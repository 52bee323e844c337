// Notifications for engine events and the tray's count of unseen items.
// Notifications are raised only while the main window is not in front; new
// messages are gathered for 1.2 s so that a burst gives one notification;
// the preview preference decides whether names and texts show. The count
// shows in the tray tooltip until the main window is shown.
//
// Concurrency: `Notifier` is shared by the event bridge, the delayed burst
// tasks, the commands and the UI thread. Its three collections each have a
// short-held mutex of their own, never two at once and never across a window
// query, a notification or a start of a task; the counter and the preference
// are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qen/desktop/shell.hpp"
#include "qen/engine/common/engine_event.hpp"

namespace qen::desktop {

inline constexpr std::chrono::milliseconds kBurstDelay{1200};
inline constexpr std::size_t kPreviewChars = 120;

struct MessageBatch {
  std::string conversation_id;
  std::string preview;
  std::string author_name;
  std::uint32_t count = 0;
  bool timer_running = false;
};

class Notifier {
 public:
  std::optional<std::filesystem::path> previews_path;
  std::optional<std::filesystem::path> tray_hint_path;
  // The profile may keep running in the tray; whether a tray shows is asked
  // at each close, since a tray host may come or go while the program runs.
  bool hide_on_close = false;
  std::atomic<bool> previews{false};
  std::atomic<std::uint32_t> unseen{0};

  // Starts `task` once the burst delay has passed; the program uses a timer
  // of the task scheduler, tests run the task when they choose.
  std::function<void(std::function<void()> task)> after_burst_delay;
  // The name shown for a conversation, when one is known.
  std::function<std::optional<std::string>(const std::string& conversation_id)> conversation_name;

  std::mutex batch_lock;
  MessageBatch batch;
  std::mutex teams_lock;
  std::set<std::string> notified_teams;
  std::mutex requests_lock;
  std::set<std::string> notified_requests;
};

[[nodiscard]] bool main_window_in_front(Shell& shell);
// `text` as the notification service's markup shows it as it is: "&", "<"
// and ">" escaped.
[[nodiscard]] std::string notification_markup(std::string_view text);
// Title and body are plain text; the shell is handed them as markup.
void show_notification(Shell& shell, std::string_view kind, std::string_view title, std::string_view body);
void count_unseen(Shell& shell, Notifier& notifier);
void clear_unseen(Shell& shell, Notifier* notifier);
// `show_main_window`: raises the window, then clears the count.
void show_main_window(Shell& shell, Notifier* notifier);

// A close of the main window: when the program keeps running in the tray
// (`hide_on_close`, and a tray icon shows now), `hide` is called, the tray
// hint is shown once per profile, and the answer is true (the close is
// refused).
bool close_to_tray(Shell& shell, Notifier* notifier, const std::function<void()>& hide);

void notify_for_event(Shell& shell, Notifier* notifier, const engine::EngineEvent& event);
// The burst's delayed step, after its delay.
void run_message_notification(Shell& shell, Notifier& notifier);

// The body of a one-message preview: trimmed, at most 120 characters and "…".
[[nodiscard]] std::string preview_body(std::string_view text);

}  // namespace qen::desktop
