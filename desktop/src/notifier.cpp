/*
 * Turns engine events into desktop notifications and keeps the tray's count of unseen items.
 * notify_for_event sorts an event by its type and, except for team events, drops it while the main
 * window is in front. Ordinary messages are gathered in a batch, which a delayed task later shows
 * as one notification. Names and message text appear only while previews are on; otherwise the
 * wording is general. The batch and the two sets of remembered ids each have their own lock, and
 * every notification passes through show_notification, which escapes its text.
 */
#include "qen/desktop/notifier.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "app_log.hpp"
#include "corvane/log.hpp"
#include "qen/desktop/startup.hpp"

namespace qen::desktop {
namespace {

// A missing key, a value that is not text and an empty text all give nullopt, so callers fall back
// to their general wording in each of these cases.
std::optional<std::string> nonempty_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  return nonempty_text(object, key).value_or("");
}

// Unicode White_Space at one position of valid UTF-8: its length, else 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads the byte at i without a check, so i must lie inside the text.
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = s.substr(i);
  for (std::string_view w : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                             "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (rest.starts_with(w)) return w.size();
  }
  // These characters share their first two bytes and differ only in the third, from 0x80 to 0x8a,
  // so one range test stands in for eleven table entries.
  if (rest.size() >= 3 && rest.starts_with("\xe2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

// The tests run from the highest lead byte down, so 0xe2 fails the first and gives 3. A byte that
// cannot lead a character gives 1: the result is never 0, and loops that step by it always end.
std::size_t scalar_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Only a team in the state "invited" matters, and each team id is told at most once while the
// program runs, however often its event comes again.
void handle_team(Shell& shell, Notifier& n, const engine::TeamEvent& event) {
  if (!event.team.is_object() || text_or_empty(event.team, "state") != "invited") return;
  bool fresh = false;
  {
    std::lock_guard lock(n.teams_lock);
    // The second part of insert's result is true only for an id not seen before. A team without an
    // id is stored as empty text, so all such teams count as one.
    fresh = n.notified_teams.insert(text_or_empty(event.team, "id")).second;
  }
  if (!fresh || main_window_in_front(shell)) return;
  auto inviter = nonempty_text(event.team, "invited_by");
  if (n.previews.load() && inviter) {
    show_notification(shell, "invitation-preview", "Team invitation",
                      fmt::format("{} invited you to {}", *inviter, text_or_empty(event.team, "name")));
  } else {
    show_notification(shell, "invitation", kProductName, "New team invitation");
  }
}

// A request from a stranger is counted and shown once per conversation, and its later messages do
// nothing here. Messages from contacts are each counted at once, but shown through the batch.
void handle_message(Shell& shell, Notifier& n, const engine::MessageView& m) {
  if (m.outgoing) return;
  if (m.from_request) {
    bool fresh = false;
    {
      std::lock_guard lock(n.requests_lock);
      fresh = n.notified_requests.insert(m.conversation_id).second;
    }
    if (fresh) {
      count_unseen(shell, n);
      show_notification(shell, "request", kProductName, "Someone who is not in your contacts wrote to you");
    }
    return;
  }
  count_unseen(shell, n);
  bool start = false;
  {
    std::lock_guard lock(n.batch_lock);
    // Only the first message of a burst leaves its text and author. The later ones just raise the
    // count, because two or more are shown as a number without any text.
    if (n.batch.count == 0) {
      n.batch.conversation_id = m.conversation_id;
      n.batch.preview = m.kind == "attachment" ? "Sent a file" : m.kind == "text" ? m.text : "";
      n.batch.author_name = m.author_name;
    }
    n.batch.count += 1;
    // Only the message that finds no timer running starts one. If three arrive within the delay,
    // the first starts it, the count reaches 3 and a single notification says "3 new messages".
    start = !n.batch.timer_running;
    n.batch.timer_running = true;
  }
  // Called after the lock is released, since the task takes the same lock and a delay that ran it
  // at once would block on itself. Shell and notifier are held by reference and must outlive the
  // delay.
  if (start && n.after_burst_delay) {
    n.after_burst_delay([&shell, &n] { run_message_notification(shell, n); });
  }
}

void handle_call(Shell& shell, Notifier& n, const nlohmann::json& payload) {
  if (!payload.is_object()) return;
  auto kind = payload.find("kind");
  if (kind == payload.end() || !kind->is_string()) return;
  // Only a JSON true counts as video; a missing key or the text "true" gives the wording for a
  // plain call.
  const bool video = payload.contains("video") && payload.at("video") == true;
  const bool previews = n.previews.load();
  const std::string k = kind->get<std::string>();
  // A kind that none of these branches names shows nothing.
  if (k == "call_incoming") {
    std::string title = video ? "Incoming video call" : "Incoming call";
    if (auto name = nonempty_text(payload, "name"); previews && name) {
      show_notification(shell, "call-preview", title, fmt::format("{} is calling you. Open Qen Desktop to answer.", *name));
    } else {
      show_notification(shell, "call", kProductName, fmt::format("{}. Open Qen Desktop to answer.", title));
    }
  } else if (k == "group_call_invite") {
    std::string title = video ? "Group video call" : "Group call";
    if (auto host = nonempty_text(payload, "host"); previews && host) {
      show_notification(shell, "group-call-preview", title,
                        fmt::format("{} invites you to a group call. Open Qen Desktop to join.", *host));
    } else {
      show_notification(shell, "group-call", kProductName, fmt::format("{} invitation. Open Qen Desktop to join.", title));
    }
  } else if (k == "meeting_started") {
    if (auto host = nonempty_text(payload, "host"); previews && host) {
      show_notification(shell, "meeting-preview", "Meeting started",
                        fmt::format("{} started a meeting in your team", *host));
    } else {
      show_notification(shell, "meeting", kProductName, "A meeting started in one of your teams");
    }
  }
}

}  // namespace

// An unknown visibility or focus counts as not in front, so in doubt a notification is shown
// rather than lost. An unknown minimized state alone does not prevent the answer true.
bool main_window_in_front(Shell& shell) {
  auto window = shell.main_window();
  if (!window) return false;
  return window->visible.value_or(false) && !window->minimized.value_or(false) && window->focused.value_or(false);
}

// Works byte by byte, which is sound for UTF-8 because these three signs never occur inside a
// longer character. Each input byte is looked at once, so the signs added here are not escaped
// again.
std::string notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The kind is used only in the log, which so tells what sort of notification was shown without its
// title or text. It is copied into the callback, which may run after the caller's view has gone.
void show_notification(Shell& shell, std::string_view kind, std::string_view title, std::string_view body) {
  // Names and message text are a peer's: a service that reads markup would
  // otherwise draw their tags and make their links clickable.
  shell.show_notification(notification_markup(title), notification_markup(body),
                          [kind = std::string(kind)](std::expected<void, std::string> shown) {
    if (shown) {
      app_log().info("notification shown: {}", kind);
    } else {
      app_log().warn("notification not shown ({}): {}", kind, shown.error());
    }
  });
}

void count_unseen(Shell& shell, Notifier& notifier) {
  // fetch_add gives the count from before, so one is added for this item's own number: the first
  // after a clear reads 1. Two threads counting together get different numbers.
  std::uint32_t n = notifier.unseen.fetch_add(1) + 1;
  app_log().info("tray: {} unseen", n);
  shell.set_tray_tooltip(fmt::format("{} · {} new", kProductName, n));
}

// Reading and zeroing are one atomic step, so an item counted at the same moment is either cleared
// here or stays counted. A count already at 0 leaves log and tooltip alone.
void clear_unseen(Shell& shell, Notifier* notifier) {
  if (notifier == nullptr || notifier->unseen.exchange(0) == 0) return;
  app_log().info("tray: unseen cleared");
  shell.set_tray_tooltip(kProductName);
}

void show_main_window(Shell& shell, Notifier* notifier) {
  if (shell.main_window()) shell.raise_main_window();
  clear_unseen(shell, notifier);
}

// True means that the window was hidden and must not be closed as well; false leaves the closing
// to the caller. The hint about the tray is shown after the first hiding and then kept back by a
// marker file.
bool close_to_tray(Shell& shell, Notifier* notifier, const std::function<void()>& hide) {
  // Hidden without a tray to come back from, the window would be lost while
  // the program runs on: it closes instead.
  if (notifier == nullptr || !notifier->hide_on_close || !shell.tray_ready()) return false;
  hide();
  if (!notifier->tray_hint_path) return true;
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link also counts as the marker. If
  // the look fails, the marker counts as absent and the hint is shown.
  auto status = std::filesystem::symlink_status(*notifier->tray_hint_path, ec);
  if (!ec && std::filesystem::exists(status)) return true;
  show_notification(shell, "tray-hint", "Qen Desktop is still running",
                    "It keeps receiving messages and calls. To quit, right-click the Qen icon next to the clock.");
  // A marker that cannot be written only means the hint comes again.
  std::ofstream marker(*notifier->tray_hint_path, std::ios::binary | std::ios::trunc);
  marker << "1";
  return true;
}

// Trims white space at both ends and cuts after kPreviewChars characters, counted as Unicode
// scalars and not as bytes. Text of nothing but white space becomes "New message".
std::string preview_body(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t w = white_space_at(text, begin);
    if (w == 0) break;
    begin += w;
  }
  // Trailing white space: walk scalars forward and remember the last non-space end.
  std::size_t last = begin;
  for (std::size_t i = begin; i < end;) {
    std::size_t w = white_space_at(text, i);
    if (w != 0) {
      i += w;
      continue;
    }
    i += scalar_length(static_cast<unsigned char>(text[i]));
    // A last character with bytes missing would claim more than the text holds; the limit keeps
    // the end inside it.
    last = std::min(i, end);
  }
  std::string_view trimmed = text.substr(begin, last - begin);
  if (trimmed.empty()) return "New message";
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < trimmed.size(); i += scalar_length(static_cast<unsigned char>(trimmed[i]))) {
    // The test comes before the count, so a text of exactly the limit stays whole. With a limit of
    // 3, "abc" is returned as it is and "abcd" becomes "abc…"; the cut always falls on the start
    // of a character.
    if (scalars == kPreviewChars) return std::string(trimmed.substr(0, i)) + "…";
    ++scalars;
  }
  return std::string(trimmed);
}

void run_message_notification(Shell& shell, Notifier& n) {
  MessageBatch taken;
  {
    // Taking the batch and putting back an empty one under one lock also clears timer_running, so
    // the next message starts a new delay and none is counted in two batches.
    std::lock_guard lock(n.batch_lock);
    taken = std::move(n.batch);
    n.batch = MessageBatch{};
  }
  // The window is checked again because the person may have opened it during the delay; the batch
  // is then dropped without a notification.
  if (taken.count == 0 || main_window_in_front(shell)) return;
  if (taken.count >= 2) {
    show_notification(shell, "messages", kProductName, fmt::format("{} new messages", taken.count));
  } else if (!n.previews.load()) {
    show_notification(shell, "message", kProductName, "New message");
  } else {
    std::string title = taken.author_name;
    // The conversation's name stands in only when the message has no author, and is looked up only
    // for a single message with previews on.
    if (title.empty() && n.conversation_name) title = n.conversation_name(taken.conversation_id).value_or("");
    if (title.empty()) title = "New message";
    show_notification(shell, "message-preview", title, preview_body(taken.preview));
  }
}

void notify_for_event(Shell& shell, Notifier* notifier, const engine::EngineEvent& event) {
  if (notifier == nullptr) return;
  Notifier& n = *notifier;
  // Team events come before the check for the window in front, because an invitation that arrives
  // while the person is looking must still be remembered, or its next event would announce it.
  if (const auto* team = std::get_if<engine::TeamEvent>(&event)) {
    handle_team(shell, n, *team);
    return;
  }
  if (main_window_in_front(shell)) return;
  if (const auto* message = std::get_if<engine::MessageEvent>(&event)) {
    handle_message(shell, n, message->message);
  } else if (const auto* missed = std::get_if<engine::MissedCallEvent>(&event)) {
    count_unseen(shell, n);
    if (n.previews.load() && !missed->name.empty()) {
      show_notification(shell, "missed-preview", "Missed call", fmt::format("You missed a call from {}", missed->name));
    } else {
      show_notification(shell, "missed", kProductName, "Missed call");
    }
  } else if (const auto* older = std::get_if<engine::MissedCallOlderFormatEvent>(&event)) {
    count_unseen(shell, n);
    if (n.previews.load()) {
      show_notification(shell, "missed-preview", "Missed call", older->text);
    } else {
      show_notification(shell, "missed", kProductName, "Missed call");
    }
  } else if (const auto* call = std::get_if<engine::CallEvent>(&event)) {
    handle_call(shell, n, call->payload);
  }
}

}  // namespace qen::desktop
