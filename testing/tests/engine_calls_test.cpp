// Two engines calling each other over the mailbox on the server double: the
// caller's start and offer, the callee's ring, its answer and the hang-up,
// each signal sealed by one engine and opened by the other's poll pass; the
// refusals of the receiving end (a replayed nonce, the losing side of glare,
// an answer that drops the call's binding or frame format); relay passes from
// the double's TURN_PASS (the proof-of-work retry on "relay_busy", a server
// that hands out none); and a ring that runs out into a missed call.
#include "two_engines.hpp"

#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/event_log.hpp"

#include "qen/engine/calls/frame.hpp"
#include "qen/engine/calls/inbound_rules.hpp"
#include "qen/engine/calls/offer.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/engine/calls/calls.hpp"
#include "qen/engine/mailbox/poll.hpp"

#include "corvane/clock.hpp"
#include "corvane/log.hpp"

#include <functional>
#include <thread>

namespace qen::testing {
namespace {

using engine::EngineEvent;
using engine::testing::EngineProfile;
using engine::testing::IntroducedContact;
namespace calls = engine::calls;

constexpr std::string_view kOfferSdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";

using CallLog = engine::testing::EventLog;

class EngineCallsTest : public TwoEnginesTest {
 public:
  void SetUp() override {
    start({});
    open_engines();
    // As each side learns them from the other's envelopes: this build's bits.
    set_caps(*alice, at_alice, engine::kAnnouncedCaps);
    set_caps(*bob, at_bob, engine::kAnnouncedCaps);
  }

  // A signal the other engine's handler sends by itself goes in its own time,
  // and other frames of that engine may reach the double first: `p` fetches
  // until the call event of `kind` shows, for up to 30 s.
  std::optional<nlohmann::json> poll_until_call(EngineProfile& p, CallLog& log, std::string_view kind) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
      poll(p);
      if (auto event = log.wait_call(kind, {}, 1s)) return event;
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  void set_caps(EngineProfile& p, const IntroducedContact& c, std::uint32_t caps) {
    p.change([&](engine::StoreBatch& b) {
      engine::find_contact_for_change(b.state, c.contact_id)->caps = caps;
      return 0;
    });
  }

  nlohmann::json call_from(EngineProfile& from, const IntroducedContact& to, bool video = true) {
    auto started = run(calls::start_call(from.engine, to.contact_id, video));
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started.value_or(nlohmann::json::object());
  }

  // Alice calls Bob and Bob's engine rings; the ring's payload.
  nlohmann::json ring_at_bob(CallLog& bob_log, std::string& call_id) {
    const nlohmann::json outgoing = call_from(*alice, at_alice);
    call_id = outgoing.value("call_id", "");
    auto offered = run(calls::send_call_offer(*alice->engine, call_id, std::string(kOfferSdp)));
    EXPECT_TRUE(offered) << (offered ? "" : offered.error().text());
    poll(*bob);
    auto ring = bob_log.wait_call("call_incoming");
    EXPECT_TRUE(ring) << "Bob's engine rings";
    return ring.value_or(nlohmann::json::object());
  }

  std::vector<nlohmann::json> turn_pass_requests() const { return mailbox_requests_of("TURN_PASS"); }

  // A call signal as the session code hands one over after opening it from
  // the contact `contact_id`.
  void signal_from(EngineProfile& to, const std::string& contact_id, const nlohmann::json& frame) {
    run(calls::handle_call_frame(to.engine, {{"source", "one_to_one"},
                                             {"contact_id", contact_id},
                                             {"name", "peer"},
                                             {"signal", frame},
                                             {"received_ms", corvane::now_ms()}}));
  }
  static nlohmann::json json_of(const calls::CallFrame& frame) {
    auto written = calls::write_call_frame(frame);
    EXPECT_TRUE(written);
    if (!written) return nlohmann::json::object();
    return nlohmann::json::parse(written->begin(), written->end());
  }
};

TEST_F(EngineCallsTest, CallIsStartedOfferedRungAnsweredAndHungUp) {
  CallLog alice_log(*alice->engine);
  CallLog bob_log(*bob->engine);

  const nlohmann::json outgoing = call_from(*alice, at_alice);
  EXPECT_EQ(outgoing["kind"], "call_outgoing");
  const std::string call_id = outgoing["call_id"];
  EXPECT_EQ(call_id.size(), 36u);
  EXPECT_EQ(call_id[14], '4') << "a version 4 UUID";
  EXPECT_EQ(outgoing["contact_id"], at_alice.contact_id);
  EXPECT_EQ(outgoing["video"], true);
  EXPECT_EQ(outgoing["bound"], true) << "both sides bind calls and hold a live session";
  EXPECT_EQ(outgoing["fv"], 2) << "both show bit 9";
  EXPECT_EQ(outgoing["frame_key"].get<std::string>().size(), 44u);
  EXPECT_EQ(outgoing["ice"]["policy"], "relay");
  EXPECT_EQ(outgoing["ice"]["turn_configured"], true);
  EXPECT_EQ(outgoing["ice"]["servers"][0]["urls"],
            (nlohmann::json{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349?transport=tcp"}));
  EXPECT_TRUE(mailbox->waiting(bob->keys.key_bytes()).empty()) << "starting a call sends nothing";

  ASSERT_TRUE(run(calls::send_call_offer(*alice->engine, call_id, std::string(kOfferSdp) + "\r\n")));
  CallLog waits(*alice->engine);
  ASSERT_TRUE(waits.wait_until([&] { return !mailbox->tickles().empty(); }))
      << "the double does not wake the callee itself, so a TICKLE follows the offer";
  const auto tickles = mailbox->tickles();
  ASSERT_EQ(tickles.size(), 1u);
  EXPECT_EQ(tickles[0].event, "call");

  poll(*bob);
  auto ring = bob_log.wait_call("call_incoming");
  ASSERT_TRUE(ring);
  EXPECT_EQ((*ring)["call_id"], call_id);
  EXPECT_EQ((*ring)["contact_id"], at_bob.contact_id);
  EXPECT_EQ((*ring)["video"], true);
  EXPECT_EQ((*ring)["sdp"], kOfferSdp) << "the commitment line never reaches the web view";
  EXPECT_EQ((*ring)["frame_key"], outgoing["frame_key"]) << "both sides hold the same bound frame key";
  EXPECT_EQ((*ring)["bound"], true);
  EXPECT_EQ((*ring)["fv"], 2);
  EXPECT_EQ((*ring)["relay_error"], "");
  EXPECT_EQ((*ring)["ice"]["turn_configured"], true);

  ASSERT_TRUE(run(calls::answer_call(*bob->engine, call_id, "v=0\r\na=corvane-x:y\r\ns=answer\r\n")));
  EXPECT_EQ(mailbox->tickles().size(), 1u) << "an answer asks for no wake-up";
  poll(*alice);
  auto answer = alice_log.wait_call("call_answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["call_id"], call_id);
  EXPECT_EQ((*answer)["sdp"], "v=0\r\ns=answer\r\n");

  ASSERT_TRUE(run(calls::end_call(*alice->engine, call_id, false, std::nullopt)));
  auto again = run(calls::end_call(*alice->engine, call_id, false, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "call not found");
  poll(*bob);
  auto ended = bob_log.wait_call("call_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["call_id"], call_id);
  EXPECT_EQ((*ended)["reason"], "HANGUP");
  EXPECT_TRUE(bob_log.of_kind<engine::MissedCallEvent>().empty()) << "an answered call is not missed";
  EXPECT_EQ(turn_pass_requests().size(), 2u) << "one pass for the caller's start, one for the callee's ring";
}

TEST_F(EngineCallsTest, OfferCarryingASeenNonceDoesNotRingAgain) {
  corvane::log::ScopedCapture log;
  CallLog bob_log(*bob->engine);
  const std::string call_id = call_from(*alice, at_alice)["call_id"];
  const calls::CallRecord record = [&] {
    auto s = alice->engine->calls.lock();
    return *calls::clone_call_record(calls::find_call(*s, call_id));
  }();
  auto nonce = calls::new_anti_replay_nonce();
  ASSERT_TRUE(nonce);
  auto offer = calls::build_call_offer(call_id, std::string(kOfferSdp), record, *nonce, corvane::now_ms(),
                                       alice->me().signing_public.view());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(run(calls::send_call_signal(*alice->engine, at_alice.contact_id, *offer)));
  poll(*bob);
  ASSERT_TRUE(bob_log.wait_call("call_incoming")) << "a fresh nonce rings";

  // Another call id, so only the nonce can tell that this offer was seen.
  offer->call_id = "copy-of-" + call_id;
  ASSERT_TRUE(run(calls::send_call_signal(*alice->engine, at_alice.contact_id, *offer)));
  poll(*bob);
  ASSERT_TRUE(bob_log.wait_until(
      [&] { return log.contains("a call offer failed its replay or identity check and was ignored"); }))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(bob_log.calls_of("call_incoming").size(), 1u);
}

TEST_F(EngineCallsTest, WhenBothCallAtOnceTheSmallerCallIdGivesWay) {
  CallLog alice_log(*alice->engine);
  CallLog bob_log(*bob->engine);
  const std::string alice_id = call_from(*alice, at_alice)["call_id"];
  const std::string bob_id = call_from(*bob, at_bob)["call_id"];
  ASSERT_TRUE(run(calls::send_call_offer(*alice->engine, alice_id, std::string(kOfferSdp))));
  ASSERT_TRUE(run(calls::send_call_offer(*bob->engine, bob_id, std::string(kOfferSdp))));
  poll(*alice);
  poll(*bob);

  const bool alice_smaller = alice_id < bob_id;
  CallLog& loser = alice_smaller ? alice_log : bob_log;
  CallLog& winner = alice_smaller ? bob_log : alice_log;
  const std::string& loser_id = alice_smaller ? alice_id : bob_id;
  const std::string& winner_id = alice_smaller ? bob_id : alice_id;

  auto ended = loser.wait_call("call_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["call_id"], loser_id);
  EXPECT_EQ((*ended)["reason"], "glare");
  auto ring = loser.wait_call("call_incoming");
  ASSERT_TRUE(ring);
  EXPECT_EQ((*ring)["call_id"], winner_id) << "the side that gave way rings for the other's call";

  // The side that gave way answers the other's call, which the winner still holds.
  ASSERT_TRUE(run(calls::answer_call(*(alice_smaller ? alice : bob)->engine, winner_id, "v=0\r\n")));
  poll(*(alice_smaller ? bob : alice));
  auto answer = winner.wait_call("call_answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["call_id"], winner_id);
  EXPECT_TRUE(winner.calls_of("call_incoming").empty()) << "the loser's offer was dropped";
  EXPECT_TRUE(winner.calls_of("call_ended").empty());
}

struct AnswerCase {
  std::string_view name;
  bool answer_bound;
  std::uint32_t answer_format;
  std::string_view reason;
  std::string_view notice;
};

TEST_F(EngineCallsTest, AnswerThatDropsTheBindingOrTheFrameFormatEndsTheCall) {
  const AnswerCase cases[] = {
      {"unbound answer to a bound call", false, 2, "bind",
       "The call with peer was ended: their app answered without tying the call's keys to your chat session."},
      {"format-1 answer to a format-2 call", true, 1, "frame_format",
       "The call with peer was ended: their app answered without replay protection, which both apps had announced."},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog alice_log(*alice->engine);
    CallLog bob_log(*bob->engine);
    std::string call_id;
    const nlohmann::json ring = ring_at_bob(bob_log, call_id);
    EXPECT_EQ(ring["fv"], 2);
    EXPECT_EQ(ring["bound"], true);

    ASSERT_TRUE(run(calls::send_call_signal(*bob->engine, at_bob.contact_id,
                                            calls::answer_frame(call_id, "v=0\r\n", c.answer_bound,
                                                                static_cast<std::uint8_t>(c.answer_format)))));
    poll(*alice);
    auto ended = alice_log.wait_call("call_ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], c.reason);
    auto notice = alice_log.wait_for([&](const EngineEvent& e) {
      auto* n = std::get_if<engine::NoticeEvent>(&e);
      return n && n->text == c.notice;
    });
    EXPECT_TRUE(notice);
    EXPECT_TRUE(alice_log.calls_of("call_answer").empty());

    auto hung_up = poll_until_call(*bob, bob_log, "call_ended");
    ASSERT_TRUE(hung_up) << "the caller hangs up on the refused answer";
    EXPECT_EQ((*hung_up)["reason"], "HANGUP");
  }
}

TEST_F(EngineCallsTest, FormatOneOfferBetweenTwoFormatTwoAppsIsDeclined) {
  set_caps(*alice, at_alice, engine::kAnnouncedCaps & ~calls::kCapCallFormat2);  // Alice thinks Bob lacks bit 9
  CallLog alice_log(*alice->engine);
  CallLog bob_log(*bob->engine);
  const std::string call_id = call_from(*alice, at_alice)["call_id"];
  ASSERT_TRUE(run(calls::send_call_offer(*alice->engine, call_id, std::string(kOfferSdp))));
  poll(*bob);
  ASSERT_TRUE(bob_log.wait_for([](const EngineEvent& e) { return std::holds_alternative<engine::MissedCallEvent>(e); }));
  auto notices = bob_log.of_kind<engine::NoticeEvent>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "A call from peer was refused: it did not use the current call format.");
  EXPECT_TRUE(bob_log.calls_of("call_incoming").empty());
  auto declined = poll_until_call(*alice, alice_log, "call_ended");
  ASSERT_TRUE(declined);
  EXPECT_EQ((*declined)["reason"], "DECLINE");
  EXPECT_TRUE(alice_log.of_kind<engine::MissedCallEvent>().empty()) << "a call this side started is never missed";
}

TEST_F(EngineCallsTest, BusyRelayIsAskedOnceMoreWithAProofOfWork) {
  mailbox->faults().relay_busy = true;
  (void)call_from(*alice, at_alice);
  const auto asked = turn_pass_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].contains("pow_nonce"));
  ASSERT_TRUE(asked[1].contains("pow_nonce"));
  EXPECT_TRUE(asked[1]["pow_nonce"].is_number_unsigned());
  EXPECT_EQ(asked[1]["pow_hash"].get<std::string>().size(), 64u);

  // A pass with more than an hour left is used again without asking.
  (void)call_from(*alice, at_alice);
  EXPECT_EQ(turn_pass_requests().size(), 2u);
}

TEST_F(EngineCallsTest, ServerWithoutRelayIsRememberedAndCallsAreUnavailable) {
  mailbox->faults().relay_unconfigured = true;
  EXPECT_TRUE(calls::calls_available(*alice->engine));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = run(calls::start_call(alice->engine, at_alice.contact_id, false));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "Calls are not available on this server yet.");
  }
  EXPECT_EQ(turn_pass_requests().size(), 1u) << "the refusal is remembered: the second start asks nothing";
  EXPECT_FALSE(calls::calls_available(*alice->engine));
  EXPECT_EQ(calls::get_cached_ice_servers(*alice->engine),
            (nlohmann::json{{"servers", nlohmann::json::array()}, {"policy", "relay"}, {"turn_configured", false}}));
}

TEST_F(EngineCallsTest, RingThatRunsOutEndsAsAMissedCall) {
  corvane::ScopedSteadyStepping steady;
  CallLog bob_log(*bob->engine);
  std::string call_id;
  (void)ring_at_bob(bob_log, call_id);
  steady.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(bob_log.calls_of("call_ended").empty());
  steady.advance(std::chrono::seconds(1));
  auto ended = bob_log.wait_call("call_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "timeout");
  auto missed = bob_log.wait_for([](const EngineEvent& e) { return std::holds_alternative<engine::MissedCallEvent>(e); });
  ASSERT_TRUE(missed);
  EXPECT_EQ(std::get<engine::MissedCallEvent>(*missed).contact_id, at_bob.contact_id);
  auto late = run(calls::answer_call(*bob->engine, call_id, "v=0\r\n"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "call not found");
}


struct SendCase {
  std::string_view name;
  std::function<void(engine::StoreBatch&, const std::string& contact_id)> standing;
  calls::CallFrameKind kind;
  std::string_view error;  // empty: the send succeeds
  bool sent;
};

TEST_F(EngineCallsTest, WhatASignalToAContactInDoubtOrOnAnOlderAppDoes) {
  using K = calls::CallFrameKind;
  auto conflict = [](engine::StoreBatch& b, const std::string& id) {
    engine::find_contact_for_change(b.state, id)->proto.signed_conflict = true;
  };
  auto older = [](engine::StoreBatch& b, const std::string& id) {
    engine::find_contact_for_change(b.state, id)->caps = engine::caps::kAll & ~engine::caps::kV4InUse;
  };
  auto retired_me = [](engine::StoreBatch& b, const std::string&) { b.state.retired = engine::MyRetirement{1, {}, {}, "", false}; };
  auto retired_them = [](engine::StoreBatch& b, const std::string& id) {
    engine::find_contact_for_change(b.state, id)->proto.retired = engine::RetiredNote{1, 1, {}, {}};
  };
  const SendCase cases[] = {
      {"an offer to a contact whose keys are in doubt", conflict, K::Offer, engine::refusal_text::kSignedKeys, false},
      {"a hang-up to that contact", conflict, K::Hangup, "", false},
      {"an answer to a contact on an older app", older, K::Answer, "peer needs to update Qen to keep chatting", false},
      {"a decline to that contact", older, K::Decline, "", false},
      {"anything after this identity retired", retired_me, K::Hangup, engine::refusal_text::kOwnRetired, false},
      {"anything to a contact who retired", retired_them, K::Hangup, engine::refusal_text::kContactRetired, false},
      {"a hang-up to a contact in good standing", [](engine::StoreBatch&, const std::string&) {}, K::Hangup, "", true},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    alice->change([&](engine::StoreBatch& b) {
      c.standing(b, at_alice.contact_id);
      return 0;
    });
    calls::CallFrame frame = c.kind == K::Answer ? calls::answer_frame("c-1", "v=0\r\n", false, 1)
                                                 : calls::end_frame("c-1", c.kind);
    frame.kind = c.kind;
    auto sent = run(calls::send_call_signal(*alice->engine, at_alice.contact_id, frame));
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << sent.error().text();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text(), c.error);
    }
    EXPECT_EQ(mailbox->waiting(bob->keys.key_bytes()).size(), c.sent ? 1u : 0u);
  }
}

TEST_F(EngineCallsTest, EndingAndRestartingFollowTheSidesOfTheCall) {
  CallLog bob_log(*bob->engine);
  std::string call_id;
  (void)ring_at_bob(bob_log, call_id);
  const auto kind_of_last_signal = [&](EngineProfile& to) -> std::string {
    CallLog log(*to.engine);
    poll(to);
    auto seen = log.wait_for([](const EngineEvent& e) { return std::holds_alternative<engine::CallEvent>(e); }, 5s);
    if (!seen) return "";
    const nlohmann::json& payload = std::get<engine::CallEvent>(*seen).payload;
    return payload.value("restart", payload.value("reason", ""));
  };

  // The callee may not offer a restart, nor offer the call itself.
  auto wrong = run(calls::send_call_restart(*bob->engine, call_id, "ICE_RESTART_OFFER", "v=0\r\n", "r1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "ICE_RESTART_OFFER is not sent by this side");
  auto hangup_kind = run(calls::send_call_restart(*bob->engine, call_id, "HANGUP", "", "r1"));
  ASSERT_FALSE(hangup_kind);
  EXPECT_EQ(hangup_kind.error().text(), "HANGUP is not sent by this side");
  auto offered = run(calls::send_call_offer(*bob->engine, call_id, "v=0\r\n"));
  ASSERT_FALSE(offered) << "a callee's record has no encapsulation to offer";
  EXPECT_TRUE(mailbox->waiting(alice->keys.key_bytes()).empty());
  for (std::size_t length : {std::size_t{0}, std::size_t{101}}) {
    auto no_id = run(calls::send_call_restart(*bob->engine, call_id, "ICE_RESTART_ANSWER", "v=0\r\n",
                                              std::string(length, 'r')));
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().text(), "a restart needs its id");
  }

  // A request carries neither description nor id, whatever it was given.
  ASSERT_TRUE(run(calls::send_call_restart(*bob->engine, call_id, "ICE_RESTART_REQUEST", "v=0\r\n", "r1")));
  CallLog alice_log(*alice->engine);
  poll(*alice);
  auto request = alice_log.wait_call("call_restart");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["restart"], "request");
  EXPECT_EQ((*request)["restart_id"], "");
  EXPECT_EQ((*request)["sdp"], "");
  ASSERT_TRUE(run(calls::send_call_restart(*alice->engine, call_id, "ICE_RESTART_OFFER", "v=1\r\n",
                                           std::string(100, 'r'))));
  EXPECT_EQ(kind_of_last_signal(*bob), "offer");

  // Declining a call that rings here tells the caller DECLINE; notify false tells nobody.
  ASSERT_TRUE(run(calls::end_call(*bob->engine, call_id, true, std::nullopt)));
  EXPECT_EQ(kind_of_last_signal(*alice), "DECLINE");
  const std::string own_id = call_from(*alice, at_alice)["call_id"];
  const std::size_t drops = mailbox->answered("DROP");
  ASSERT_TRUE(run(calls::end_call(*alice->engine, own_id, true, false)));
  EXPECT_EQ(mailbox->answered("DROP"), drops);
  auto unknown = run(calls::end_call(*alice->engine, "never-rang", false, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "call not found");
  auto s = alice->engine->calls.lock();
  EXPECT_TRUE(calls::is_recent_call(*s, "never-rang", corvane::now_ms()))
      << "without telling the contact, the id is noted as ended all the same";
}

TEST_F(EngineCallsTest, PendingContactNeverRingsAndMakesOneMissedCallAnHour) {
  bob->change([&](engine::StoreBatch& b) {
    engine::find_contact_for_change(b.state, at_bob.contact_id)->accepted = false;
    return 0;
  });
  CallLog bob_log(*bob->engine);
  const auto ring_note = [&]() -> std::optional<std::uint64_t> {
    auto s = bob->engine->calls.lock();
    auto it = s->request_rings.find(at_bob.contact_id);
    return it == s->request_rings.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  };
  const std::string first = call_from(*alice, at_alice)["call_id"];
  ASSERT_TRUE(run(calls::send_call_offer(*alice->engine, first, std::string(kOfferSdp))));
  poll(*bob);
  auto missed = bob_log.wait_for([](const EngineEvent& e) { return std::holds_alternative<engine::MissedCallEvent>(e); });
  ASSERT_TRUE(missed);
  EXPECT_EQ(std::get<engine::MissedCallEvent>(*missed).contact_id, at_bob.contact_id);
  const auto noted = ring_note();
  ASSERT_TRUE(noted);

  const std::string second = call_from(*alice, at_alice)["call_id"];
  ASSERT_TRUE(run(calls::send_call_offer(*alice->engine, second, std::string(kOfferSdp))));
  poll(*bob);
  ASSERT_TRUE(bob_log.wait_until([&] { return ring_note().value_or(0) > *noted; })) << "the second offer renews the note";
  EXPECT_EQ(bob_log.of_kind<engine::MissedCallEvent>().size(), 1u) << "one missed call within the hour";
  EXPECT_TRUE(bob_log.calls_of("call_incoming").empty());
  auto s = bob->engine->calls.lock();
  EXPECT_TRUE(s->calls.empty()) << "a pending contact's offer makes no call record";
}

// Frames that belong to a call already here are taken only from that call's
// contact, and an answer only for a call this side placed; a restart frame is
// taken once. Bob holds Alice's ringing call and a call of his own to her.
TEST_F(EngineCallsTest, FramesOfAKnownCallComeOnlyFromItsContactAndItsSide) {
  CallLog bob_log(*bob->engine);
  std::string incoming;
  (void)ring_at_bob(bob_log, incoming);
  const std::string own = call_from(*bob, at_bob)["call_id"];
  const std::string& alice_id = at_bob.contact_id;
  const std::string stranger = "a contact of another call";
  auto nonce = calls::new_anti_replay_nonce();
  ASSERT_TRUE(nonce);
  const nlohmann::json restart = json_of(calls::restart_frame(
      incoming, calls::CallFrameKind::IceRestartOffer, "v=0\r\n", "r1", *nonce, corvane::now_ms(),
      alice->me().signing_public.view()));
  auto candidate = [](const std::string& call_id) {
    return nlohmann::json{{"callId", call_id},
                          {"kind", "ICE_CANDIDATE"},
                          {"sdp", "candidate:1 1 udp 1 10.0.0.1 9 typ host"},
                          {"sdpMid", "0"},
                          {"sdpMLineIndex", 0}};
  };
  const nlohmann::json own_answer = json_of(calls::answer_frame(own, "v=0\r\n", true, 2));
  struct Case {
    const char* what;
    std::string from;
    nlohmann::json frame;
    std::string_view event;
    std::size_t published;
  };
  const Case cases[] = {
      {"an answer from someone else", stranger, own_answer, "call_answer", 0},
      {"an answer to the call that rings here", alice_id, json_of(calls::answer_frame(incoming, "v=0\r\n", true, 2)),
       "call_answer", 0},
      {"a hang-up from someone else", stranger, json_of(calls::end_frame(incoming, calls::CallFrameKind::Hangup)),
       "call_ended", 0},
      {"a decline from someone else", stranger, json_of(calls::end_frame(own, calls::CallFrameKind::Decline)),
       "call_ended", 0},
      {"a candidate from someone else", stranger, candidate(incoming), "call_ice", 0},
      {"a restart from someone else", stranger, restart, "call_restart", 0},
      {"a restart from the caller", alice_id, restart, "call_restart", 1},
      {"the same restart again", alice_id, restart, "call_restart", 0},
      {"a candidate from the call's contact", alice_id, candidate(incoming), "call_ice", 1},
      {"the answer of the called contact", alice_id, own_answer, "call_answer", 1},
      {"a hang-up from the call's contact", alice_id, json_of(calls::end_frame(incoming, calls::CallFrameKind::Hangup)),
       "call_ended", 1},
      {"a decline from the called contact", alice_id, json_of(calls::end_frame(own, calls::CallFrameKind::Decline)),
       "call_ended", 1},
  };
  for (const Case& c : cases) {
    const std::size_t before = bob_log.calls_of(c.event).size();
    signal_from(*bob, c.from, c.frame);
    EXPECT_EQ(bob_log.calls_of(c.event).size(), before + c.published) << c.what;
    if (c.published == 0 && c.event == "call_ended") {
      auto st = bob->engine->calls.lock();
      EXPECT_EQ(st->calls.size(), 2u) << c.what << ": both calls go on";
    }
  }
  EXPECT_EQ(bob_log.calls_of("call_ice").front()["candidate"], "candidate:1 1 udp 1 10.0.0.1 9 typ host");
  EXPECT_EQ(bob_log.of_kind<engine::MissedCallEvent>().size(), 1u) << "only the unanswered incoming call is missed";
  auto st = bob->engine->calls.lock();
  EXPECT_TRUE(st->calls.empty());
}

// A hang-up may overtake its offer; the offer that follows within ten
// minutes then only leaves a missed call.
TEST_F(EngineCallsTest, AnOfferForACallEndedInTheLastTenMinutesIsAMissedCall) {
  CallLog bob_log(*bob->engine);
  const std::string call_id = call_from(*alice, at_alice)["call_id"];
  signal_from(*bob, at_bob.contact_id, json_of(calls::end_frame(call_id, calls::CallFrameKind::Hangup)));
  EXPECT_TRUE(bob_log.calls_of("call_ended").empty()) << "nothing rang, so nothing ends";
  ASSERT_TRUE(run(calls::send_call_offer(*alice->engine, call_id, std::string(kOfferSdp))));
  poll(*bob);
  auto missed = bob_log.wait_for([](const EngineEvent& e) { return std::holds_alternative<engine::MissedCallEvent>(e); });
  ASSERT_TRUE(missed);
  EXPECT_EQ(std::get<engine::MissedCallEvent>(*missed).contact_id, at_bob.contact_id);
  EXPECT_TRUE(bob_log.calls_of("call_incoming").empty());
  auto st = bob->engine->calls.lock();
  EXPECT_TRUE(st->calls.empty());
}

// Only an offer asks the server to wake the callee, and a TICKLE follows an
// offer only when the server did not say it woke them.
TEST_F(EngineCallsTest, OnlyAnOfferAsksForAWakeUpAndATickleOnlyFollowsOneNotHandled) {
  mailbox->faults().wake_handled = true;
  corvane::log::ScopedCapture log;
  CallLog bob_log(*bob->engine);
  std::string call_id;
  (void)ring_at_bob(bob_log, call_id);
  ASSERT_TRUE(run(calls::answer_call(*bob->engine, call_id, "v=0\r\n")));
  ASSERT_TRUE(run(calls::end_call(*alice->engine, call_id, false, std::nullopt)));
  std::vector<std::string> wakes;
  for (const nlohmann::json& drop : mailbox_requests_of("DROP")) wakes.push_back(drop.value("wake", "none"));
  EXPECT_EQ(wakes, (std::vector<std::string>{"call", "none", "none"})) << "offer, answer, hang-up";
  EXPECT_TRUE(log.contains("call offer: the server wakes the callee (wake_handled) \u2014 no TICKLE"));
  EXPECT_TRUE(mailbox->tickles().empty()) << "the server woke the callee";

  mailbox->faults().wake_handled = false;
  const std::string second = call_from(*alice, at_alice)["call_id"];
  ASSERT_TRUE(run(calls::send_call_offer(*alice->engine, second, std::string(kOfferSdp))));
  ASSERT_TRUE(bob_log.wait_until([&] { return !mailbox->tickles().empty(); }));
  EXPECT_EQ(mailbox->tickles().size(), 1u);
}

}  // namespace
}  // namespace qen::testing
