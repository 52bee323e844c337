/*
 * Checks the path of an engine event to the page: write_event turns it into JSON text,
 * forward_event pushes that text to the shell and may ask for attention, and run_event_bridge does
 * this for what a broadcast channel delivers. RecordingShell keeps what was pushed and asked for,
 * so the tests read its lists instead of a real window. Where events are lost or cannot be
 * written, a resync goes out in their place.
 */
#include "qen/desktop/event_bridge.hpp"

#include <gtest/gtest.h>

#include "corvane/async/runtime.hpp"
#include "recording_shell.hpp"

namespace qen::desktop {
namespace {

using testing::RecordingShell;
using namespace engine;

// Builds a message with a fixed conversation and time, so the expected JSON can be written out in
// full. The direction also picks the status: Sent for outgoing, Received otherwise.
MessageView text_message(std::string id, std::string text, bool outgoing = false) {
  MessageView m;
  m.id = std::move(id);
  m.conversation_id = "conv-1";
  m.kind = "text";
  m.text = std::move(text);
  m.timestamp_ms = 1700000000000;
  m.status = outgoing ? MessageStatus::Sent : MessageStatus::Received;
  m.outgoing = outgoing;
  return m;
}

TEST(EventJson, EveryKindIsWrittenTypeFirstWithEveryKey) {
  // Has an attachment object and an empty text, while the plain message has a text and null for
  // the attachment, so both forms of that key are covered.
  MessageView with_file = text_message("m2", "");
  with_file.kind = "attachment";
  with_file.author_id = "c9";
  with_file.attachment = AttachmentView{"image/png", "a.png", 12, true, true, false, false};
  struct Case {
    EngineEvent event;
    std::string json;
  };
  // Missing values are written and not left out: no detail gives null, an unset text gives an
  // empty string and no words give an empty array.
  const std::vector<Case> cases = {
      {ConnectionEvent{ConnectionState::Connecting, std::nullopt},
       R"({"type":"connection","state":"connecting","detail":null})"},
      {ConnectionEvent{ConnectionState::Offline, "No server"}, R"({"type":"connection","state":"offline","detail":"No server"})"},
      {LongPollEvent{true}, R"({"type":"long_poll","active":true})"},
      {MessageEvent{text_message("m1", "hi")},
       R"({"type":"message","message":{"id":"m1","conversation_id":"conv-1","outgoing":false,"timestamp_ms":1700000000000,)"
       R"("status":"received","kind":"text","text":"hi","author_key":"","author_name":"","author_id":"","thread":"",)"
       R"("late":false,"failed_copies":0,"attachment":null,"from_request":false,"sent_earlier":false,"older_format":false}})"},
      {MessageChangedEvent{with_file},
       R"({"type":"message_changed","message":{"id":"m2","conversation_id":"conv-1","outgoing":false,)"
       R"("timestamp_ms":1700000000000,"status":"received","kind":"attachment","text":"","author_key":"","author_name":"",)"
       R"("author_id":"c9","thread":"","late":false,"failed_copies":0,"attachment":{"mime":"image/png","name":"a.png",)"
       R"("size":12,"available":true,"preview":true,"remote":false,"locked":false},"from_request":false,)"
       R"("sent_earlier":false,"older_format":false}})"},
      {MessageStatusEvent{"m1", "conv-1", MessageStatus::Delivered},
       R"({"type":"message_status","message_id":"m1","conversation_id":"conv-1","status":"delivered"})"},
      {PresenceEvent{"k", "away", 5}, R"({"type":"presence","key":"k","status":"away","since_ms":5})"},
      {MissedCallEvent{"c1", "Ana"}, R"({"type":"missed_call","contact_id":"c1","name":"Ana"})"},
      {MissedCallOlderFormatEvent{"c1", "Ana", "Ana called"},
       R"({"type":"missed_call_older_format","contact_id":"c1","name":"Ana","text":"Ana called"})"},
      {NoticeEvent{"note"}, R"({"type":"notice","text":"note"})"},
      {CallEvent{nlohmann::json{{"kind", "call_ended"}}}, R"({"type":"call","payload":{"kind":"call_ended"}})"},
      {PhraseEvent{"r1", "waiting", {}, "", "", ""},
       R"({"type":"phrase","run_id":"r1","stage":"waiting","words":[],"peer_id":"","peer_name":"","failure":""})"},
  };
  for (const auto& c : cases) {
    auto written = write_event(c.event);
    ASSERT_TRUE(written) << c.json;
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(*written, c.json);
  }
}

TEST(EventBridge, AsksForAttentionOnlyWhenSomethingWantsAnAnswerAndTheWindowIsNotFocused) {
  struct Case {
    EngineEvent event;
    // The flags expected, one for each request for attention; an empty list means no request. An
    // incoming call asks with true, a received message or a missed call with false.
    std::vector<bool> attention;
  };
  // Some entries resemble those that ask but must not: an outgoing message, a call payload whose
  // kind is a number, and one that is a bare string instead of an object.
  const std::vector<Case> cases = {
      {MessageEvent{text_message("m", "hi")}, {false}},
      {MessageEvent{text_message("m", "hi", true)}, {}},
      {MissedCallEvent{"c", "Ana"}, {false}},
      {CallEvent{nlohmann::json{{"kind", "call_incoming"}}}, {true}},
      {CallEvent{nlohmann::json{{"kind", "call_ended"}}}, {}},
      {CallEvent{nlohmann::json{{"kind", 3}}}, {}},
      {CallEvent{nlohmann::json("call_incoming")}, {}},
      {NoticeEvent{"n"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh shell for each case keeps one event's requests from being counted for the next.
    RecordingShell shell;
    shell.minimised();
    forward_event(shell, nullptr, c.event);
    EXPECT_EQ(shell.attention, c.attention) << *write_event(c.event);
    // The event is pushed whether or not attention was asked for.
    ASSERT_EQ(shell.pushed.size(), 1u);
    EXPECT_EQ(shell.pushed[0].first, kEventName);

    // Without the call to minimised the shell counts as focused, and then even an incoming call
    // asks for nothing.
    RecordingShell focused;
    forward_event(focused, nullptr, c.event);
    EXPECT_TRUE(focused.attention.empty());
  }
}

TEST(EventBridge, AnEventThatCannotBeWrittenBecomesAResync) {
  RecordingShell shell;
  // The byte 0xff never occurs in valid UTF-8, so this text cannot be written as JSON. The notice
  // after it goes through as usual, so one bad event does not stop the ones behind it.
  forward_event(shell, nullptr, MessageEvent{text_message("m1", "broken \xff text")});
  forward_event(shell, nullptr, NoticeEvent{"next"});
  ASSERT_EQ(shell.pushed.size(), 2u);
  EXPECT_EQ(shell.pushed[0], std::make_pair(std::string(kResyncName), std::string("null")));
  EXPECT_EQ(shell.pushed[1].second, R"({"type":"notice","text":"next"})");
}

TEST(EventBridge, KeepsOrderAndSendsOneResyncForALag) {
  corvane::Runtime runtime(1, 1);
  RecordingShell shell;
  // There is room for three events. Six are sent before anything is read, so 0, 1 and 2 are lost
  // and 3, 4 and 5 remain. The pointer lets the test end the channel while the receiver lives on.
  auto channel = std::make_unique<corvane::Broadcast<EngineEvent>>(3);
  auto receiver = channel->subscribe();
  for (int i = 0; i < 6; ++i) channel->send(NoticeEvent{std::to_string(i)});
  channel.reset();  // the bridge ends once it has read what is left
  runtime.block_on(run_event_bridge(shell, nullptr, std::move(receiver)));

  std::vector<std::string> seen;
  // Resyncs are reduced to one word so that order and number show in a single list: one resync for
  // the three lost events, ahead of those that remain.
  for (const auto& [event, payload] : shell.pushed) seen.push_back(event == kResyncName ? "resync" : payload);
  EXPECT_EQ(seen, (std::vector<std::string>{"resync", R"({"type":"notice","text":"3"})",
                                            R"({"type":"notice","text":"4"})", R"({"type":"notice","text":"5"})"}));
}

}  // namespace
}  // namespace qen::desktop
