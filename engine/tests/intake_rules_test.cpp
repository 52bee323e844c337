// The intake's rules of time and number: when a sealed message counts as sent
// earlier, how long a replaced session's key still opens a call signal, how
// often carried statements in older envelopes and bundle probes are looked
// at, how many message requests stay, how many rounds a refeed runs, and
// that a refeed keeps nothing when its conversation goes.
#include <gtest/gtest.h>

#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/proto/identity.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

constexpr std::uint64_t kWeekMs = 604'800'000;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kHourMs = 3'600'000;

StoredMessage rules_chat(Peer& from, std::string_view text) {
  return from.change([&](StoreBatch& batch) {
    auto row = check_send_allowed(batch, from.me, from.own, from.services, from.contact_id, bytes_of(text), 0, "", kNow);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().text());
    return row.value_or(StoredMessage{});
  });
}

template <class F>
void rules_edit_contact(Peer& side, F&& edit) {
  side.change([&](StoreBatch& batch) {
    edit(*find_contact_for_change(batch.state, side.contact_id));
    return 0;
  });
}

TEST(IntakeRules, ASealedMessageShowsTheEarlierOfItsTimesAndIsMarkedWhenAWeekOld) {
  // Sealed at kNow; taken by a receiver whose clock reads `taken_at`.
  const struct {
    const char* what;
    std::uint64_t taken_at;
    std::uint64_t shown_at;
    bool sent_earlier;
  } cases[] = {
      {"a week later to the millisecond", kNow + kWeekMs, kNow, false},
      {"a millisecond more than a week later", kNow + kWeekMs + 1, kNow, true},
      {"by a receiver whose clock is behind", kNow - 5'000, kNow - 5'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    const StoredMessage sent = rules_chat(*p.alice, "when");
    (void)p.bob->take({fetched(*p.alice, *p.bob, sent, "srv-1")}, c.taken_at);
    const auto stored = p.bob->message(sent.message_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->timestamp_ms, c.shown_at);
    EXPECT_EQ(stored->sent_earlier, c.sent_earlier);
  }
}

TEST(IntakeRules, AReplacedSessionsKeyOpensCallSignalsForTenMinutes) {
  StoredConversation conv;
  conv.epoch = kEpoch;
  conv.root_key = corvane::SecretBytes(corvane::Bytes(32, 0x11));
  PrevSession& prev = conv.prev.emplace();
  prev.epoch = kEpoch - 1;
  prev.root_key = corvane::SecretBytes(corvane::Bytes(32, 0x22));
  prev.replaced_at_ms = kNow;

  const auto current = inbound::session_key_for_call_signal(conv, kEpoch, kNow + 900'000);
  ASSERT_TRUE(current);
  EXPECT_EQ(corvane::Bytes(current->view().begin(), current->view().end()), corvane::Bytes(32, 0x11));
  const auto late = inbound::session_key_for_call_signal(conv, kEpoch - 1, kNow + 599'999);
  ASSERT_TRUE(late);
  EXPECT_EQ(corvane::Bytes(late->view().begin(), late->view().end()), corvane::Bytes(32, 0x22));
  EXPECT_FALSE(inbound::session_key_for_call_signal(conv, kEpoch - 1, kNow + 600'000));
  EXPECT_FALSE(inbound::session_key_for_call_signal(conv, kEpoch - 2, kNow));
}

// A statement carried by an envelope of an older format.
inbound::OpenedEnvelope older_envelope_with_statement(const Peer& from) {
  inbound::OpenedEnvelope env;
  env.fields.sender_tag = display_id_of(from.me.signing_public.view());
  env.fields.message_id = new_uuid();
  env.fields.id_sig = qen::proto::build_identity_statement(from.me, caps::kAll).value();
  env.format = 1;
  return env;
}

TEST(IntakeRules, StatementsInOlderEnvelopesAreLookedAtOnceADay) {
  Pair p;
  Peer& bob = *p.bob;
  const auto env = older_envelope_with_statement(*p.alice);
  const struct {
    std::uint64_t at;
    std::uint64_t noted_ms;  // when the contact's statement was last looked at
  } steps[] = {
      {kNow, kNow},
      {kNow + kDayMs - 1, kNow},
      {kNow + kDayMs, kNow + kDayMs},
  };
  for (const auto& s : steps) {
    (void)bob.take({{"srv-" + std::to_string(s.at), env}}, s.at);
    EXPECT_EQ(bob.contact().proto.v4.older_statement_ms, s.noted_ms) << s.at - kNow;
  }
}

TEST(IntakeRules, AContactWithoutTheV4BitsIsProbedAtMostOnceAnHour) {
  Pair p;
  Peer& bob = *p.bob;
  const auto env = fetched(*p.alice, bob, rules_chat(*p.alice, "probe me"), "srv-0");
  const struct {
    std::uint64_t at;
    bool probed;
  } steps[] = {{kNow, true}, {kNow + kHourMs - 1, false}, {kNow + kHourMs, true}};
  std::uint64_t last = 0;
  for (const auto& s : steps) {
    // What opens teaches the bits again, so they are taken away before each batch.
    rules_edit_contact(bob, [](StoredContact& c) { c.caps &= ~0x100u; });
    const auto out = bob.take({{"srv-" + std::to_string(s.at), env.second}}, s.at);
    EXPECT_EQ(out.probe_contacts, s.probed ? std::vector<std::string>{bob.contact_id} : std::vector<std::string>{})
        << s.at - kNow;
    if (s.probed) last = s.at;
    EXPECT_EQ(bob.contact().proto.v4.trigger_ms, last);
  }
  // A contact that shows both bits is not probed for them.
  rules_edit_contact(bob, [](StoredContact& c) { c.caps |= 0x100u; });
  EXPECT_TRUE(bob.take({{"srv-last", env.second}}, kNow + 5 * kHourMs).probe_contacts.empty());
}

// Requests that never showed a message: the newest 64 stay, and none older than a week.
TEST(IntakeRules, OnlyTheNewest64MessageRequestsOfAWeekStay) {
  const struct {
    const char* what;
    int requests;
    std::uint64_t oldest_age_ms;
    bool oldest_stays;
    bool second_stays;
  } cases[] = {
      {"64 of this week", 64, 1'000, true, true},
      {"64, the oldest a week and a millisecond old", 64, kWeekMs + 1, false, true},
      {"64, the oldest a week old", 64, kWeekMs, true, true},
      {"65 of this week", 65, 1'000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    Peer& bob = *p.bob;
    std::vector<std::string> requests;  // oldest first
    std::string heard;
    bob.change([&](StoreBatch& batch) {
      for (int i = 0; i <= c.requests; ++i) {
        const corvane::Identity stranger = identity_of_byte(static_cast<std::uint8_t>(0x40 + i));
        auto id = check_new_contact_keys(batch.state, bob.me, bob.services, my_public_identity(stranger), "", true,
                                         false, kNow);
        EXPECT_TRUE(id.has_value());
        StoredContact& contact = *find_contact_for_change(batch.state, *id);
        contact.added_at_ms = kNow - 1'000 + static_cast<std::uint64_t>(i);
        if (i == 0) {
          // A request the user heard of in some way is no candidate, however old.
          contact.verified = true;
          heard = *id;
          contact.added_at_ms = kNow - 2 * kWeekMs;
        } else {
          requests.push_back(*id);
        }
      }
      find_contact_for_change(batch.state, requests[0])->added_at_ms = kNow - c.oldest_age_ms;
      return 0;
    });
    bob.change([&](StoreBatch& batch) {
      inbound::Intake in{batch, bob.me, bob.own, bob.services, kNow, {}, {}, {}, {}};
      inbound::clean_up_message_requests(in);
      return 0;
    });
    auto stays = [&](const std::string& id) { return find_contact(bob.store->state(), id) != nullptr; };
    EXPECT_EQ(stays(requests[0]), c.oldest_stays);
    EXPECT_EQ(stays(requests[1]), c.second_stays);
    EXPECT_TRUE(stays(requests.back()));
    EXPECT_TRUE(stays(heard));
    EXPECT_TRUE(stays(bob.contact_id)) << "an accepted contact is no request";
  }
}

// Parks `count` session frames of Alice at Bob.
void park_starts(Pair& p, int count) {
  Peer& bob = *p.bob;
  std::vector<ParkedEnvelope> list;
  for (int i = 0; i < count; ++i) list.push_back({kNow, envelope_of(*p.alice, bob, placeholder_start_row("QNS3"))});
  bob.change([&](StoreBatch& batch) {
    inbound::store_parked_envelopes(batch, bob.conversation_id, list);
    return 0;
  });
}

// Each refeed round takes the first parked start, which moves the session and
// wakes the contact for the next round; the others wait for a key.
TEST(IntakeRules, ARefeedRunsAtMostEightRounds) {
  Pair p;
  Peer& bob = *p.bob;
  constexpr int kParked = 10;
  park_starts(p, kParked);
  int left = kParked;  // parked when the round began
  int seen = 0;        // starts looked at in this round
  int taken = 0;
  bob.services.start_answer = [&] {
    StartResult r;
    r.epoch = kEpoch + 1;
    r.outcome = seen == 0 ? 0 : 3;
    if (seen == 0) ++taken;
    if (++seen == left) {
      seen = 0;
      --left;
    }
    return r;
  };
  bob.change([&](StoreBatch& batch) {
    inbound::Intake in{batch, bob.me, bob.own, bob.services, kNow, {}, {}, {}, {}};
    inbound::wake_contact(in.follow.wake, bob.contact_id);
    inbound::retry_parked_envelopes(in);
    EXPECT_TRUE(in.follow.wake.empty()) << "what the last round woke is not carried over";
    return 0;
  });
  EXPECT_EQ(taken, 8);
  EXPECT_EQ(bob.conversation().v3.parked, static_cast<std::uint32_t>(kParked - 8));
}

// A team frame whose handling takes the conversation away, as a contact's
// removal would.
class ConversationTakingServices final : public SessionServices {
 public:
  ConversationTakingServices(FakeSessionServices& inner, bool whole_contact)
      : inner_(inner), whole_contact_(whole_contact) {}
  std::expected<inbound::OpenedEnvelope, std::string> open_envelope(
      corvane::ByteView raw, const corvane::Identity& me, std::span<const corvane::ByteView> prekeys) override {
    return inner_.open_envelope(raw, me, prekeys);
  }
  std::expected<StartResult, corvane::ProtoError> accept_start(
      const corvane::Identity& me, corvane::ByteView block, corvane::ByteView blob, corvane::ByteView start,
      corvane::ByteView signature, const qen::proto::ContactProtocolInputs& inputs, const StoredConversation& conv,
      std::span<const corvane::ByteView> prekeys, std::uint64_t now) override {
    return inner_.accept_start(me, block, blob, start, signature, inputs, conv, prekeys, now);
  }
  std::expected<StepFrame, corvane::ProtoError> prepare_frame(const corvane::Identity& me, corvane::ByteView block,
                                                              corvane::ByteView blob,
                                                              const qen::proto::ContactProtocolInputs& inputs,
                                                              const StoredConversation& conv,
                                                              const qen::proto::StepContext& step) override {
    return inner_.prepare_frame(me, block, blob, inputs, conv, step);
  }
  TeamFrameResult handle_team_frame(StoreBatch& batch, const corvane::Identity&, const std::string& contact_id,
                                    const ParsedFrame&, std::uint64_t) override {
    ++frames;
    if (whole_contact_) {
      inbound::remove_contact_entirely(batch, contact_id);
      return {};
    }
    auto& conversations = batch.state.conversations;
    for (auto it = conversations.cbegin(); it != conversations.cend();)
      it = it->contact_id == contact_id ? conversations.erase(it) : std::next(it);
    return {};
  }
  std::optional<StoredAttachment> decode_attachment(corvane::ByteView bytes) override {
    return inner_.decode_attachment(bytes);
  }
  bool has_id_clash(const State& state, const corvane::Identity& me, const PublicIdentity& keys) override {
    return inner_.has_id_clash(state, me, keys);
  }
  int frames = 0;

 private:
  FakeSessionServices& inner_;
  bool whole_contact_;
};

// The first envelope fed again takes the conversation away: the contact is
// removed, whose removal queued the deletion of what it had parked, or the
// conversation alone goes. What was parked under it is never stored again.
TEST(IntakeRules, ARefeedThatLosesItsConversationKeepsNothingParked) {
  for (const bool whole_contact : {true, false}) {
    SCOPED_TRACE(whole_contact ? "the contact is removed" : "the conversation goes");
    Pair p;
    Peer& bob = *p.bob;
    std::vector<ParkedEnvelope> list;
    for (int i = 0; i < 3; ++i) {
      const StoredMessage frame = p.alice->change([&](StoreBatch& batch) {
        auto row = check_send_allowed(batch, p.alice->me, p.alice->own, p.alice->services, p.alice->contact_id,
                                      frame_of("team.leave"), 0, "", kNow);
        EXPECT_TRUE(row.has_value());
        return row.value_or(StoredMessage{});
      });
      list.push_back({kNow + static_cast<std::uint64_t>(i), envelope_of(*p.alice, bob, frame)});
    }
    const std::string conv_id = bob.conversation_id;
    bob.change([&](StoreBatch& batch) {
      inbound::store_parked_envelopes(batch, conv_id, list);
      return 0;
    });
    ConversationTakingServices services(bob.services, whole_contact);
    bob.change([&](StoreBatch& batch) {
      inbound::Intake in{batch, bob.me, bob.own, services, kNow, {}, {}, {}, {}};
      inbound::wake_contact(in.follow.wake, bob.contact_id);
      inbound::retry_parked_envelopes(in);
      return 0;
    });
    EXPECT_EQ(services.frames, 1);
    auto batch = bob.store->batch();
    EXPECT_FALSE(batch.read_blob(parked_blob_key(conv_id)).value().has_value());
  }
}

}  // namespace
}  // namespace qen::engine::testing
