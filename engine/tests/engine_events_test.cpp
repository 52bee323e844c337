// The engine's event side: the order receivers see, the lag report of a slow
// receiver, the connection detail while connected, and the routing of a
// fetched batch (signals to their handlers, older-format missed calls held
// back per contact for ten minutes).
#include <gtest/gtest.h>

#include <mutex>

#include "qen/engine/engine/event_routing.hpp"

#include "corvane/async.hpp"
#include "corvane/clock.hpp"

namespace qen::engine {
namespace {

// Records the payloads it is handed, in order, per group.
class RecordingHandlers final : public SignalHandlers {
 public:
  // Records before its only co_return and never suspends, so the recorded order is the order in
  // which the handlers were run.
  asio::awaitable<void> handle_meeting_frame(nlohmann::json payload) override {
    record(meetings, std::move(payload));
    co_return;
  }
  asio::awaitable<void> handle_call_frame(nlohmann::json payload) override {
    record(calls, std::move(payload));
    co_return;
  }
  // The group is one of this object's own vectors, passed by reference. It is read only here, and
  // the copy is complete before the lock is let go, so a caller can walk it while handlers still
  // append.
  std::vector<nlohmann::json> taken(const std::vector<nlohmann::json>& group) {
    std::lock_guard lock(mutex);
    return group;
  }
  // Counts both groups under one lock, so a waiting test sees a consistent total.
  std::size_t seen() {
    std::lock_guard lock(mutex);
    return meetings.size() + calls.size();
  }

  // Guards both vectors: handlers run on the runtime's threads while the test thread reads.
  std::mutex mutex;
  std::vector<nlohmann::json> meetings;
  std::vector<nlohmann::json> calls;

 private:
  void record(std::vector<nlohmann::json>& group, nlohmann::json payload) {
    std::lock_guard lock(mutex);
    group.push_back(std::move(payload));
  }
};

// An empty source leaves the field out altogether instead of sending an empty string: call("", 3)
// carries just {"n": 3}. The number identifies the call when a test checks the order.
EngineEvent call(std::string source, int n) {
  nlohmann::json payload = {{"n", n}};
  if (!source.empty()) payload["source"] = std::move(source);
  return CallEvent{std::move(payload)};
}
EngineEvent notice(std::string text) { return NoticeEvent{std::move(text)}; }
// Name and text are fixed, so two events for the same contact compare equal and tests can compare
// whole events.
EngineEvent older_call(std::string contact) { return MissedCallOlderFormatEvent{std::move(contact), "Ann", "missed"}; }

class EngineEventsTest : public ::testing::Test {
 protected:
  // Takes what is there without waiting. The only accepted end is an empty channel, so a lag
  // report or a closed channel met on the way fails the test.
  std::vector<EngineEvent> drain(corvane::Broadcast<EngineEvent>::Receiver& rx) {
    std::vector<EngineEvent> out;
    for (;;) {
      auto next = rx.try_recv();
      if (!next) {
        EXPECT_EQ(next.error().kind, corvane::RecvError::Kind::empty);
        return out;
      }
      out.push_back(std::move(*next));
    }
  }
  // Spins with no time limit, so n must be a count that the handlers are sure to reach.
  void wait_for_handlers(std::size_t n) {
    while (handlers_->seen() < n) std::this_thread::yield();
  }

  // The order of these members matters: the clock, its override, the runtime and the wake-up are
  // built before the events object that is made from them, and are destroyed after it.
  corvane::ManualClock clock_{1'000, 50'000};
  corvane::ScopedClockOverride clock_override_{clock_};
  corvane::Runtime rt_{2, 1};
  corvane::Notify outbound_wakeup_;
  EngineEvents events_{rt_.executor(), outbound_wakeup_, 50'000};
  std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>();
};

TEST_F(EngineEventsTest, ReceiversSeeEventsInPublishOrderAndStopAtNoEvent) {
  auto rx = events_.subscribe();
  events_.publish({notice("a"), notice("b")});
  // NoEvent ends the list it stands in: "c" goes out, "never" does not.
  events_.publish(std::vector<EngineEvent>{notice("c"), NoEvent{}, notice("never")});
  // A NoEvent alone publishes nothing and does not close the channel; "d" still arrives.
  events_.publish(NoEvent{});
  events_.publish(notice("d"));
  EXPECT_EQ(drain(rx), (std::vector<EngineEvent>{notice("a"), notice("b"), notice("c"), notice("d")}));
}

TEST_F(EngineEventsTest, EventsBeforeAnyReceiverAreLostWithoutHarm) {
  // Nobody is subscribed yet, and a later receiver does not get the event afterwards.
  events_.publish(notice("lost"));
  auto rx = events_.subscribe();
  events_.publish(notice("kept"));
  EXPECT_EQ(drain(rx), std::vector<EngineEvent>{notice("kept")});
}

TEST_F(EngineEventsTest, LaggingReceiverIsToldOnceAndGoesOnFromTheOldestKept) {
  auto rx = events_.subscribe();
  // Ten more than the channel keeps, so notices 0 to 9 are pushed out and "10" is the oldest one
  // left.
  const std::size_t sent = kEventChannelCapacity + 10;
  for (std::size_t i = 0; i < sent; ++i) events_.publish(notice(std::to_string(i)));

  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, corvane::RecvError::Kind::lagged);
  EXPECT_EQ(first.error().missed, 10u);
  // This also proves that the lag is reported once, because drain accepts no error but an empty
  // channel.
  auto rest = drain(rx);
  ASSERT_EQ(rest.size(), kEventChannelCapacity) << "after the one lag report every kept event follows";
  EXPECT_EQ(rest.front(), notice("10"));
  EXPECT_EQ(rest.back(), notice(std::to_string(sent - 1)));
}

TEST_F(EngineEventsTest, ConnectedDetailChangesOnlyWhileConnectedAndOnlyWhenDifferent) {
  auto rx = events_.subscribe();
  // The eight calls below yield four events. A detail set while offline or connecting is dropped
  // and does not come back once connected, as the Connected event without a detail shows.
  events_.set_connected_detail("ignored while offline");
  events_.set_connection_state(ConnectionState::Connecting, "bootstrapping 40%");
  events_.set_connected_detail("ignored while connecting");
  events_.set_connection_state(ConnectionState::Connected, std::nullopt);
  events_.set_connected_detail("mailbox slow");
  events_.set_connected_detail("mailbox slow");
  // An empty text clears the detail and is published as no detail at all, so the same call again
  // changes nothing.
  events_.set_connected_detail("");
  events_.set_connected_detail("");

  EXPECT_EQ(drain(rx), (std::vector<EngineEvent>{
                           ConnectionEvent{ConnectionState::Connecting, "bootstrapping 40%"},
                           ConnectionEvent{ConnectionState::Connected, std::nullopt},
                           ConnectionEvent{ConnectionState::Connected, "mailbox slow"},
                           ConnectionEvent{ConnectionState::Connected, std::nullopt},
                       }));
  // The status kept for later questions must agree with the last event sent.
  EXPECT_EQ(events_.connection_status(), (ConnectionStatus{ConnectionState::Connected, std::nullopt}));
}

TEST_F(EngineEventsTest, SignalsGoToTheirHandlersInArrivalOrderAndTheRestIsPublished) {
  auto rx = events_.subscribe();
  RoutedBatch batch;
  // The source field decides the route: "one_to_one" goes to the call handler, "team" and
  // "contacts" go to the meeting handler. A missing source or one that is not known, such as
  // "guest", leaves the call among the published events.
  batch.events = {notice("first"), call("one_to_one", 1), call("team", 2),  call("", 3),
                  call("guest", 4), call("contacts", 5),  call("one_to_one", 6), notice("last")};
  events_.route(std::move(batch), handlers_);

  // What is published is in the channel by the time route returns. The handlers may still be
  // running on the runtime, hence the wait for their four payloads before they are checked.
  EXPECT_EQ(drain(rx), (std::vector<EngineEvent>{notice("first"), call("", 3), call("guest", 4), notice("last")}))
      << "calls without a known source are the user interface's";
  wait_for_handlers(4);
  auto numbers = [&](const std::vector<nlohmann::json>& group) {
    std::vector<int> out;
    for (const auto& p : handlers_->taken(group)) out.push_back(p["n"].get<int>());
    return out;
  };
  // Order is checked within each group only; nothing is asserted about how meeting and call frames
  // interleave.
  EXPECT_EQ(numbers(handlers_->meetings), (std::vector<int>{2, 5}));
  EXPECT_EQ(numbers(handlers_->calls), (std::vector<int>{1, 6}));
  EXPECT_FALSE(outbound_wakeup_.has_permit()) << "nothing was queued";
}

TEST_F(EngineEventsTest, QueuedOutboundWorkRaisesTheWakeUp) {
  // The second field of the batch says that outbound work was queued. No task is waiting here, so
  // the wake-up stays behind as a permit that can be tested.
  events_.route(RoutedBatch{{}, true}, handlers_);
  EXPECT_TRUE(outbound_wakeup_.has_permit());
}

TEST_F(EngineEventsTest, OlderFormatMissedCallsAreLetThroughOncePerContactEveryTenMinutes) {
  auto rx = events_.subscribe();
  auto route = [&](std::vector<EngineEvent> events) {
    events_.route(RoutedBatch{std::move(events), false}, handlers_);
    return drain(rx);
  };

  // The limit already holds inside one batch: the second "c1" goes although no time has passed.
  // "c2" has its own quiet time, and the notice is not subject to any.
  EXPECT_EQ(route({older_call("c1"), notice("n"), older_call("c1"), older_call("c2")}),
            (std::vector<EngineEvent>{older_call("c1"), notice("n"), older_call("c2")}));
  // One millisecond short of the quiet time the call is held back. That attempt does not restart
  // the quiet time: one millisecond later, counted from the call that was let through, the next
  // one passes.
  clock_.advance_ms(kOlderFormatCallQuietMs - 1);
  EXPECT_TRUE(route({older_call("c1")}).empty()) << "still inside the quiet time";
  clock_.advance_ms(1);
  EXPECT_EQ(route({older_call("c1")}), std::vector<EngineEvent>{older_call("c1")});
}

TEST_F(EngineEventsTest, FullOlderFormatCallMapLetsNoNewContactThrough) {
  auto rx = events_.subscribe();
  std::vector<EngineEvent> many;
  // Distinct contacts fill the map exactly to its bound, and every one of them is still let
  // through.
  for (std::size_t i = 0; i < kOlderFormatCallsKept; ++i) many.push_back(older_call("c" + std::to_string(i)));
  events_.route(RoutedBatch{std::move(many), false}, handlers_);
  EXPECT_EQ(drain(rx).size(), kOlderFormatCallsKept);

  // Both calls are dropped for different reasons: "new" finds no room in the map, and "c0" is
  // inside its quiet time. Only the notice is left.
  events_.route(RoutedBatch{{older_call("new"), older_call("c0"), notice("still")}, false}, handlers_);
  EXPECT_EQ(drain(rx), std::vector<EngineEvent>{notice("still")});

  // Every entry has now run out, which makes room for a contact that was refused before.
  clock_.advance_ms(kOlderFormatCallQuietMs);
  events_.route(RoutedBatch{{older_call("new")}, false}, handlers_);
  EXPECT_EQ(drain(rx), std::vector<EngineEvent>{older_call("new")}) << "old entries leave the map";
}

TEST(EngineEventJson, KindNamesFieldsAndEnumerationTexts) {
  // The caller supplies the conversion of messages. Reducing a message to its id keeps this test
  // free of the message's own JSON form.
  auto json_of = [](const EngineEvent& e) {
    return event_ui_json(e, [](const MessageView& m) { return nlohmann::json{{"id", m.id}}; });
  };
  EXPECT_EQ(*json_of(ConnectionEvent{ConnectionState::Connecting, "40%"}),
            (nlohmann::json{{"type", "connection"}, {"state", "connecting"}, {"detail", "40%"}}));
  // A missing detail is written as null, not left out, so the field is present either way.
  EXPECT_EQ(*json_of(ConnectionEvent{}), (nlohmann::json{{"type", "connection"}, {"state", "offline"}, {"detail", nullptr}}));
  EXPECT_EQ(*json_of(MessageStatusEvent{"m1", "c1", MessageStatus::Delivered}),
            (nlohmann::json{{"type", "message_status"}, {"message_id", "m1"}, {"conversation_id", "c1"},
                            {"status", "delivered"}}));
  MessageView view;
  view.id = "m2";
  EXPECT_EQ(*json_of(MessageChangedEvent{view}), (nlohmann::json{{"type", "message_changed"}, {"message", {{"id", "m2"}}}}));
  EXPECT_EQ(*json_of(PresenceEvent{"k", "away", 7}),
            (nlohmann::json{{"type", "presence"}, {"key", "k"}, {"status", "away"}, {"since_ms", 7}}));
  EXPECT_EQ(*json_of(older_call("c9")), (nlohmann::json{{"type", "missed_call_older_format"}, {"contact_id", "c9"},
                                                        {"name", "Ann"}, {"text", "missed"}}));
  // Two plain strings in braces make a JSON array here, not an object, because neither of them is
  // itself a pair.
  EXPECT_EQ((*json_of(PhraseEvent{"r", "words", {"a", "b"}, "p", "Pat", ""}))["words"], (nlohmann::json{"a", "b"}));
  // NoEvent has no JSON form, so there is nothing to hand to the user interface.
  EXPECT_FALSE(json_of(NoEvent{}));

  // Ties each numeric tag to its text, so moving a kind to another number fails here. 13 is past
  // the named kinds and gives an empty text.
  const std::vector<std::pair<std::uint8_t, std::string_view>> kinds = {
      {0, "connection"}, {1, "long_poll"}, {2, "message"}, {3, "message_status"}, {4, "message_changed"},
      {5, "contact"}, {6, "team"}, {7, "presence"}, {8, "missed_call"}, {9, "missed_call_older_format"},
      {10, "notice"}, {11, "call"}, {12, "phrase"}, {13, ""}};
  // Cast to int because a std::uint8_t would be printed as a character.
  for (auto [tag, text] : kinds) EXPECT_EQ(event_type_text(tag), text) << int(tag);
  EXPECT_EQ(event_tag(older_call("x")), 9);
  EXPECT_EQ(message_status_text(MessageStatus::Received), "received");
  EXPECT_EQ(connection_state_text(ConnectionState::Connected), "connected");
}

}  // namespace
}  // namespace qen::engine
