/*
 * Feeds engine events to the notifier with a recording shell in place of the desktop, then
 * compares the titles, texts and tooltips that reached it. Ordinary messages pass through a
 * delayed step that the fixture queues and run_delayed() fires, while calls, invitations and
 * requests are shown at once. The later tests cover closing to the tray, the preview marker file
 * and the network id, each with its own objects and temporary folder.
 */
#include "qen/desktop/notifier.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "qen/desktop/app_commands.hpp"
#include "qen/desktop/startup.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "recording_shell.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::RecordingShell;
using testing::Shown;
using namespace engine;

MessageEvent incoming(std::string text, std::string kind = "text") {
  MessageView m;
  m.id = "m";
  m.conversation_id = "conv-1";
  m.kind = std::move(kind);
  m.text = std::move(text);
  return MessageEvent{m};
}

// The burst's delayed step runs when the test says so.
class Notifications : public ::testing::Test {
 protected:
  // Starts minimised, since a window in front suppresses notifications. A test that needs the
  // other state calls in_front() itself.
  Notifications() {
    notifier.after_burst_delay = [this](std::function<void()> task) { delayed.push_back(std::move(task)); };
    shell.minimised();
  }
  void run_delayed() {
    // The list is taken out before the tasks run, so a task that queues another does not change
    // the vector being walked. The new one waits for the next run_delayed().
    auto tasks = std::move(delayed);
    delayed.clear();
    for (auto& t : tasks) t();
  }

  RecordingShell shell;
  Notifier notifier;
  std::vector<std::function<void()>> delayed;
};

TEST_F(Notifications, ABurstOfMessagesGivesOneNotificationAndCountsEach) {
  for (int i = 0; i < 3; ++i) notify_for_event(shell, &notifier, incoming("hi"));
  // Three messages queue a single step, and nothing is shown until it runs.
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_TRUE(shell.shown.empty());
  run_delayed();
  EXPECT_EQ(shell.shown, (std::vector<Shown>{{"Qen Desktop", "3 new messages"}}));
  EXPECT_EQ(shell.tooltips.back(), "Qen Desktop · 3 new");
  EXPECT_EQ(notifier.unseen, 3u);

  // The next message starts a burst of its own.
  notify_for_event(shell, &notifier, incoming("again"));
  // run_delayed() emptied the list, so this one entry shows that the notifier schedules again
  // after a finished burst.
  EXPECT_EQ(delayed.size(), 1u);
}

TEST_F(Notifications, OneMessageShowsItsPreviewOnlyWithPreviewsOn) {
  // One character over the preview limit: 121 become the first 120 and an ellipsis.
  const std::string long_text(121, 'x');
  struct Case {
    bool previews;
    MessageEvent event;
    Shown want;
  };
  MessageEvent from_ana = incoming("  hello  ");
  from_ana.message.author_name = "Ana";
  // Without previews neither the sender nor the text may appear. With them, the text is trimmed,
  // and one that is blank, even by a wide space such as U+3000, falls back to "New message". An
  // event without an author name takes the same words as its title.
  const std::vector<Case> cases = {
      {false, incoming("secret"), {"Qen Desktop", "New message"}},
      {true, from_ana, {"Ana", "hello"}},
      {true, incoming(long_text), {"New message", std::string(120, 'x') + "…"}},
      {true, incoming(" \t\u3000 "), {"New message", "New message"}},
      {true, incoming("", "attachment"), {"New message", "Sent a file"}},
      {true, incoming("?", "unsupported"), {"New message", "New message"}},
  };
  for (const auto& c : cases) {
    shell.shown.clear();
    notifier.previews = c.previews;
    notify_for_event(shell, &notifier, c.event);
    run_delayed();
    EXPECT_EQ(shell.shown, std::vector<Shown>{c.want}) << c.event.message.text;
  }
  // Previews are still on from the last case. With no author name on the message, the title now
  // comes from the conversation's id.
  notifier.conversation_name = [](const std::string& id) { return std::optional<std::string>("Name of " + id); };
  shell.shown.clear();
  notify_for_event(shell, &notifier, incoming("x"));
  run_delayed();
  EXPECT_EQ(shell.shown, (std::vector<Shown>{{"Name of conv-1", "x"}}));
}

TEST_F(Notifications, APeersNamesAndTextReachTheServiceEscaped) {
  notifier.previews = true;
  struct Case {
    std::string author, text;
    Shown want;
  };
  // Only the ampersand and the angle brackets are replaced; the quotes in the link stay as they
  // are. The ampersand has to be replaced first, or the ones added for the brackets would be
  // escaped again.
  const Case cases[] = {
      {"<b>Ana</b>", "<a href=\"https://x.example/\">open</a>",
       {"&lt;b&gt;Ana&lt;/b&gt;", "&lt;a href=\"https://x.example/\"&gt;open&lt;/a&gt;"}},
      // An entity the peer wrote stays the text it typed, not the character it names.
      {"Tom & Jerry", "&lt; is &amp;lt;", {"Tom &amp; Jerry", "&amp;lt; is &amp;amp;lt;"}},
      {"Ana", "a<b && c>d", {"Ana", "a&lt;b &amp;&amp; c&gt;d"}},
  };
  for (const Case& c : cases) {
    shell.shown.clear();
    MessageEvent event = incoming(c.text);
    event.message.author_name = c.author;
    notify_for_event(shell, &notifier, event);
    run_delayed();
    EXPECT_EQ(shell.shown, std::vector<Shown>{c.want}) << c.text;
  }
  shell.shown.clear();
  // No run_delayed() is needed, as a missed call does not wait for a burst.
  notify_for_event(shell, &notifier, MissedCallEvent{"c", "<i>Bo</i>"});
  EXPECT_EQ(shell.shown, (std::vector<Shown>{{"Missed call", "You missed a call from &lt;i&gt;Bo&lt;/i&gt;"}}));
}

TEST_F(Notifications, NothingWhileTheWindowIsInFrontAndABurstIsDroppedWhenItComesToFront) {
  shell.in_front();
  notify_for_event(shell, &notifier, incoming("hi"));
  notify_for_event(shell, &notifier, MissedCallEvent{"c", "Ana"});
  // In front, the message does not even queue the delayed step, and neither event counts as
  // unseen.
  EXPECT_TRUE(delayed.empty());
  EXPECT_EQ(notifier.unseen, 0u);

  shell.minimised();
  notify_for_event(shell, &notifier, incoming("hi"));
  // The step is already queued here, so it has to look at the window again when it runs.
  shell.in_front();
  run_delayed();
  EXPECT_TRUE(shell.shown.empty());
}

TEST_F(Notifications, EachKindWithAndWithoutPreviews) {
  const nlohmann::json video_call = {{"kind", "call_incoming"}, {"name", "Ana"}, {"video", true}};
  const nlohmann::json group = {{"kind", "group_call_invite"}, {"host", "Bo"}, {"video", false}};
  // An empty host leaves no name to use as a title, so the program's own name stands there even
  // with previews on.
  const nlohmann::json meeting = {{"kind", "meeting_started"}, {"host", ""}};
  const nlohmann::json invited = {{"id", "t1"}, {"state", "invited"}, {"invited_by", "Ana"}, {"name", "Crew"}};
  struct Case {
    bool previews;
    EngineEvent event;
    std::vector<Shown> want;
  };
  // The order matters: all cases share one notifier, and the last repeats the invitation before it
  // to show that it is remembered. An ended call expects an empty list, as it notifies nobody.
  const std::vector<Case> cases = {
      {true, CallEvent{video_call}, {{"Incoming video call", "Ana is calling you. Open Qen Desktop to answer."}}},
      {false, CallEvent{video_call}, {{"Qen Desktop", "Incoming video call. Open Qen Desktop to answer."}}},
      {true, CallEvent{group}, {{"Group call", "Bo invites you to a group call. Open Qen Desktop to join."}}},
      {false, CallEvent{group}, {{"Qen Desktop", "Group call invitation. Open Qen Desktop to join."}}},
      {true, CallEvent{meeting}, {{"Qen Desktop", "A meeting started in one of your teams"}}},
      {true, CallEvent{nlohmann::json{{"kind", "call_ended"}}}, {}},
      {true, MissedCallEvent{"c", "Ana"}, {{"Missed call", "You missed a call from Ana"}}},
      {true, MissedCallEvent{"c", ""}, {{"Qen Desktop", "Missed call"}}},
      {true, MissedCallOlderFormatEvent{"c", "Ana", "Ana tried to call"}, {{"Missed call", "Ana tried to call"}}},
      {true, TeamEvent{invited}, {{"Team invitation", "Ana invited you to Crew"}}},
      {true, TeamEvent{invited}, {}},  // the same invitation again
  };
  for (const auto& c : cases) {
    shell.shown.clear();
    notifier.previews = c.previews;
    notify_for_event(shell, &notifier, c.event);
    EXPECT_EQ(shell.shown, c.want) << c.event.index();
  }
}

TEST_F(Notifications, AnInvitationSeenInFrontAndARequestAreNotifiedOnce) {
  // Nothing is shown in front, yet the invitation is marked as notified, so the same one stays
  // silent after the window is minimised.
  shell.in_front();
  notify_for_event(shell, &notifier, TeamEvent{{{"id", "t1"}, {"state", "invited"}}});
  shell.minimised();
  notify_for_event(shell, &notifier, TeamEvent{{{"id", "t1"}, {"state", "invited"}}});
  EXPECT_TRUE(shell.shown.empty());

  MessageEvent request = incoming("hello");
  request.message.from_request = true;
  notify_for_event(shell, &notifier, request);
  notify_for_event(shell, &notifier, request);
  // The text "hello" is left out, and the repeated request adds neither a second notification nor
  // a second count. The empty queue below shows that requests bypass the burst.
  EXPECT_EQ(shell.shown, (std::vector<Shown>{{"Qen Desktop", "Someone who is not in your contacts wrote to you"}}));
  EXPECT_EQ(notifier.unseen, 1u);
  EXPECT_TRUE(delayed.empty());
}

TEST_F(Notifications, ARefusedNotificationIsLoggedWithItsKind) {
  corvane::log::ScopedCapture log;
  shell.refuse_notifications = "no notification service";
  notify_for_event(shell, &notifier, MissedCallEvent{"c", ""});
  EXPECT_TRUE(log.contains("notification not shown (missed): no notification service"));
}

TEST_F(Notifications, ShowingTheWindowClearsTheCountOnce) {
  corvane::log::ScopedCapture log;
  // With nothing unseen the window is raised, but the tooltip is not set and no clearing is
  // logged.
  show_main_window(shell, &notifier);
  EXPECT_TRUE(shell.tooltips.empty());
  EXPECT_FALSE(log.contains("tray: unseen cleared"));
  notify_for_event(shell, &notifier, MissedCallEvent{"c", ""});
  show_main_window(shell, &notifier);
  // The count is already zero, so this adds no third tooltip. It does not raise the window either,
  // which leaves two raises from the two show calls.
  clear_unseen(shell, &notifier);
  EXPECT_EQ(shell.tooltips, (std::vector<std::string>{"Qen Desktop · 1 new", "Qen Desktop"}));
  EXPECT_EQ(shell.raised, 2);
}

TEST(CloseToTray, HidesAndShowsTheHintOncePerProfile) {
  test_support::TempFolder temp("qen-desktop");
  RecordingShell shell;
  Notifier n;
  n.hide_on_close = true;
  n.tray_hint_path = temp.path() / "tray_hint_shown";
  int hidden = 0;
  EXPECT_TRUE(close_to_tray(shell, &n, [&] { ++hidden; }));
  // The window hides again, but the marker file written by the first close keeps the hint from
  // showing twice.
  EXPECT_TRUE(close_to_tray(shell, &n, [&] { ++hidden; }));
  EXPECT_EQ(hidden, 2);
  ASSERT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(shell.shown[0].title, "Qen Desktop is still running");
  std::ifstream marker(*n.tray_hint_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "1");

  Notifier read_only;
  // With hiding not turned on, or with no notifier at all, the answer is false and the callback is
  // not run, so the count stays at 2.
  EXPECT_FALSE(close_to_tray(shell, &read_only, [&] { ++hidden; }));
  EXPECT_FALSE(close_to_tray(shell, nullptr, [&] { ++hidden; }));
  EXPECT_EQ(hidden, 2);
}

// A tray host that went away, or an icon without its image: the window closes
// rather than hide where nothing brings it back, and no hint promises an icon.
TEST(CloseToTray, ClosesWhenNoTrayIconShows) {
  test_support::TempFolder temp("qen-desktop");
  RecordingShell shell;
  shell.tray = false;
  Notifier n;
  n.hide_on_close = true;
  n.tray_hint_path = temp.path() / "tray_hint_shown";
  int hidden = 0;
  EXPECT_FALSE(close_to_tray(shell, &n, [&] { ++hidden; }));
  EXPECT_EQ(hidden, 0);
  EXPECT_TRUE(shell.shown.empty());
  // The marker must not be written when no hint was shown, or the user would never get it once an
  // icon is there.
  EXPECT_FALSE(std::filesystem::exists(*n.tray_hint_path));
  shell.tray = true;
  // The same notifier hides now, so the tray is asked at each close and the earlier refusal is not
  // kept.
  EXPECT_TRUE(close_to_tray(shell, &n, [&] { ++hidden; }));
  EXPECT_EQ(hidden, 1);
}

TEST(PreviewSetting, TheMarkerFileFollowsTheSetting) {
  test_support::TempFolder temp("qen-desktop");
  Notifier n;
  n.previews_path = temp.path() / "notification_previews";
  ASSERT_TRUE(set_notification_previews(n, true));
  EXPECT_TRUE(notification_previews(n));
  std::ifstream marker(*n.previews_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "1");
  ASSERT_TRUE(set_notification_previews(n, false));
  EXPECT_FALSE(fs::exists(*n.previews_path));
  // Turning off a setting that is already off succeeds, although there is no file left to remove.
  EXPECT_TRUE(set_notification_previews(n, false));
  EXPECT_FALSE(notification_previews(n));

  // The parent folder does not exist, so the marker cannot be created. The call reports failure
  // and the setting still reads as off.
  n.previews_path = temp.path() / "missing" / "notification_previews";
  EXPECT_FALSE(set_notification_previews(n, true));
  EXPECT_FALSE(notification_previews(n));
}

TEST(NetworkId, FailsWithTheStartupErrorAndTagsNetworksPerProfile) {
  corvane::Runtime runtime(1, 1);
  AppState failed;
  // The engine member holds either an opened engine or the error text of a failed start. That text
  // must come back as the error, not as the empty id that a missing route gives.
  failed.engine = std::string("local database error: disk I/O error");
  auto none = runtime.block_on(network_id(failed, [] { return std::optional<RouteFacts>(); }));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "local database error: disk I/O error");

  test_support::TempFolder temp("qen-desktop");
  AppState first = testing::open_test_app(temp.path() / "one", runtime);
  AppState second = testing::open_test_app(temp.path() / "two", runtime);
  RouteFacts home;
  home.next_hop = {192, 168, 1, 1};
  home.next_hop_link_address = corvane::Bytes{0, 1, 2, 3, 4, 5};
  RouteFacts cafe = home;
  // The same router address with another link address, as two networks often both use 192.168.1.1.
  // Only the link address tells them apart.
  cafe.next_hop_link_address = corvane::Bytes{9, 9, 9, 9, 9, 9};
  auto id = [&](const AppState& app, std::optional<RouteFacts> route) {
    // Dereferenced without a check, so use it only with profiles that opened.
    return *runtime.block_on(network_id(app, [route] { return route; }));
  };
  const std::string at_home = id(first, home);
  // 64 lowercase hex digits stand for 32 bytes.
  EXPECT_EQ(at_home.size(), 64u);
  EXPECT_EQ(at_home.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id(first, home), at_home);
  EXPECT_NE(id(first, cafe), at_home);
  // The same route gives another id in another profile, so ids cannot be matched across profiles.
  EXPECT_NE(id(second, home), at_home);
  EXPECT_EQ(id(first, std::nullopt), "");
}

TEST(NetworkId, TheFingerprintEndsByTheKindOfRoute) {
  RouteFacts gateway;
  gateway.next_hop = {10, 0, 0, 1};
  gateway.next_hop_link_address = corvane::Bytes{0xaa, 0xbb};
  // The tag and its bar take 11 bytes, the next hop 4, then a second bar and the link address: 11
  // + 4 + 1 + 2 = 18.
  EXPECT_EQ(network_fingerprint(gateway),
            (corvane::Bytes{'q', 'e', 'n', '-', 'n', 'e', 't', '-', 'v', '1', '|', 10, 0, 0, 1, '|', 0xaa, 0xbb}));
  gateway.next_hop_link_address.reset();
  // Without a link address its bar goes too, leaving 11 + 4 = 15 bytes.
  EXPECT_EQ(network_fingerprint(gateway).size(), 15u);

  RouteFacts on_link;
  on_link.interface_index = 2;
  on_link.local_address = {10, 0, 0, 7};
  // With no next hop, its four bytes are zero. The interface index follows as eight bytes, lowest
  // first, so 2 becomes 2 and seven zeros, and then the local address: 11 + 4 + 8 + 4 = 27.
  corvane::Bytes want{'q', 'e', 'n', '-', 'n', 'e', 't', '-', 'v', '1', '|', 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 7};
  EXPECT_EQ(network_fingerprint(on_link), want);
}

}  // namespace
}  // namespace qen::desktop
