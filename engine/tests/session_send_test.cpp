/*
 * Calls the engine's send check, session step, key derivation, contact-key check and binding
 * record directly, each for its own result; no frame crosses from one side to the other. Most
 * tests build a fresh pair of peers, alter the stored state of one through a store change, run the
 * call inside another change, and then read back the rows, contact marks and conversation it left.
 * The session-step tests put a canned answer in the peer's services, so they cover what the engine
 * does with a step and not how a start is made.
 */
#include <gtest/gtest.h>

#include "corvane/log.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/proto/pq.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

// Runs the send check inside one store change at the fixed time kNow. An empty copy_of gives plain
// chat, "ctl:team" a team control frame, and a message id a copy of that post.
std::expected<StoredMessage, EngineError> send(Peer& from, std::string copy_of = "", std::string_view text = "hi") {
  return from.change([&](StoreBatch& batch) {
    return check_send_allowed(batch, from.me, from.own, from.services, from.contact_id, bytes_of(text), 0,
                              std::move(copy_of), kNow);
  });
}

// The contact is dereferenced without a check, so it must already be in the side's store. The
// returned 0 carries no meaning; it is just the callback's result.
template <class F>
void edit_contact(Peer& side, F&& f) {
  side.change([&](StoreBatch& batch) {
    f(*find_contact_for_change(batch.state, side.contact_id));
    return 0;
  });
}

TEST(SendCheck, RefusalsNameWhyNothingWasSent) {
  const struct {
    const char* name;
    std::function<void(Peer&)> setup;
    // The first three cases refuse even plain chat. The last two need a control frame: with the
    // same contact state, plain chat is accepted and held, as the next test shows.
    std::string copy_of;
    EngineError::Kind kind;
    std::string text;
  } cases[] = {
      {"own retired", [](Peer& p) { p.own.retired = true; }, "", EngineError::Kind::Refused,
       std::string(refusal_text::kOwnRetired)},
      {"contact retired", [](Peer& p) { edit_contact(p, [](StoredContact& c) { c.proto.retired = RetiredNote{1, 2, {}, {}}; }); },
       "", EngineError::Kind::Refused, std::string(refusal_text::kContactRetired)},
      {"blocked", [](Peer& p) { edit_contact(p, [](StoredContact& c) { c.blocked = true; }); }, "",
       EngineError::Kind::Refused, std::string(refusal_text::kBlocked)},
      {"team frame to a signed conflict", [](Peer& p) { edit_contact(p, [](StoredContact& c) { c.proto.signed_conflict = true; }); },
       "ctl:team", EngineError::Kind::Refused, std::string(refusal_text::kSignedKeys)},
      {"control message to an older app", [](Peer& p) { edit_contact(p, [](StoredContact& c) { c.caps = 0x7f; c.name = "Ann"; }); },
       "ctl:team", EngineError::Kind::Refused, "Ann needs to update Qen to keep chatting"},
  };
  for (const auto& c : cases) {
    // A new pair for each case, so that a mark set by one setup cannot be the cause of the next
    // refusal.
    Pair p;
    c.setup(*p.alice);
    auto sent = send(*p.alice, c.copy_of);
    // Must stop the test here, because error() may only be read when the result holds no value.
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().kind(), c.kind) << c.name;
    EXPECT_EQ(sent.error().text(), c.text) << c.name;
  }
}

// Being held counts as success: the caller gets a stored row with its payload but no wire copy.
// The marks on the contact differ with the reason for the wait.
TEST(SendCheck, ChatToAContactThatCannotTakeItNowIsHeld) {
  const struct {
    const char* name;
    std::function<void(StoredContact&)> setup;
    // Set when the contact's app or bundle is the obstacle; a signed key conflict holds the
    // message without it.
    bool held_mark;
    // Set only when the bundle fails to verify, since a new bundle would help there but not with
    // an older app.
    bool wanted;
  } cases[] = {
      {"signed conflict", [](StoredContact& c) { c.proto.signed_conflict = true; }, false, false},
      {"older app", [](StoredContact& c) { c.caps = 0x7f; }, true, false},
      {"bundle no longer verifies", [](StoredContact& c) { c.proto.v4.bundle.back() ^= 1; }, true, true},
  };
  for (const auto& c : cases) {
    Pair p;
    edit_contact(*p.alice, c.setup);
    auto sent = send(*p.alice);
    ASSERT_TRUE(sent.has_value()) << c.name;
    EXPECT_FALSE(sent->wire.has_value()) << c.name;
    EXPECT_EQ(sent->payload, bytes_of("hi"));
    EXPECT_TRUE(p.alice->message(sent->message_id).has_value());
    EXPECT_EQ(p.alice->contact().proto.v4.held, c.held_mark) << c.name;
    EXPECT_EQ(p.alice->contact().proto.v4.wanted, c.wanted) << c.name;
  }
}

// Copies of one team's posts wait for members on an older app up to a limit
// of 200 over all such members; past it a copy is refused, not kept.
TEST(SendCheck, AtMost200CopiesOfATeamsPostsWaitForMembersWhoMustUpdate) {
  const std::string team_id(32, 'a');
  const struct {
    const char* what;
    // The new copy counts towards the limit: with 199 waiting it becomes the 200th and is kept,
    // with 200 it would be the 201st and is refused.
    int held_before;
    bool kept;
  } cases[] = {{"199 held", 199, true}, {"200 held", 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    Peer& alice = *p.alice;
    edit_contact(alice, [](StoredContact& contact) {
      contact.caps = 0x7f;
      contact.name = "Ann";
    });
    // Lays out what the limit is counted over: a known team, a post whose conversation id names
    // that team, and copies of the post already waiting.
    alice.change([&](StoreBatch& batch) {
      Team team;
      team.id = team_id;
      batch.state.teams.push_back(std::move(team));
      StoredMessage post;
      post.message_id = "post";
      post.conversation_id = "ch:" + team_id + ":0123456789abcdef";
      post.outgoing = true;
      batch.queue_message(post);
      // These copies have a payload but no wire copy, the same shape as a held message.
      for (int i = 0; i < c.held_before; ++i) {
        StoredMessage copy;
        copy.message_id = "copy-" + std::to_string(i);
        copy.conversation_id = alice.conversation_id;
        copy.outgoing = true;
        copy.copy_of = "post";
        copy.payload = bytes_of("x");
        batch.queue_message(copy);
      }
      find_contact_for_change(batch.state, alice.contact_id)->proto.v4.held = true;
      return 0;
    });
    // The capture has to exist before the send. The refusal text is the same one an older app gets
    // for a control message, so only the log line shows that the limit was the cause.
    corvane::log::ScopedCapture log;
    auto sent = send(alice, "post");
    EXPECT_EQ(sent.has_value(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(sent.error().text(), "Ann needs to update Qen to keep chatting");
      EXPECT_TRUE(log.contains(
          "a team post for a member who needs to update was not kept: the team's hold limit is reached"));
    }
    // A copy of a post outside any known team's channels is never kept.
    EXPECT_FALSE(send(alice, "copy-0").has_value());
  }
}

// The pair starts with a usable session, so chat is sealed at once. The first message takes number
// 1, and the conversation's out_seq must agree with the number on the wire.
TEST(SendCheck, SealedRowCarriesTheWireCopy) {
  Pair p;
  auto sent = send(*p.alice);
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->wire.has_value());
  EXPECT_EQ(sent->wire->kind, "chat");
  EXPECT_EQ(sent->wire->epoch, kEpoch);
  EXPECT_EQ(sent->wire->q, 1u);
  EXPECT_EQ(sent->wire->caps, caps::kAll);
  EXPECT_TRUE(sent->wire->sealed);
  EXPECT_EQ(p.alice->conversation().v3.out_seq, 1u);
  EXPECT_TRUE(p.alice->conversation().v3.sent_any);
  EXPECT_EQ(p.alice->conversation().last_activity_ms, kNow);
}

// What one side sends with, the other must receive with, so the chains are compared crosswise
// while the root is compared directly.
TEST(SessionKeysV3, BothSidesDeriveTheSameRootAndCrossedChains) {
  const corvane::Identity a = identity_of_byte(1);
  const corvane::Identity b = identity_of_byte(2);
  auto ka = derive_session_keys_v3(a.exchange_private.view(), a.exchange_public.view(), b.exchange_public.view());
  auto kb = derive_session_keys_v3(b.exchange_private.view(), b.exchange_public.view(), a.exchange_public.view());
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(std::ranges::equal(ka->root_key.view(), kb->root_key.view()));
  EXPECT_TRUE(std::ranges::equal(ka->sending_chain.view(), kb->receiving_chain.view()));
  EXPECT_TRUE(std::ranges::equal(ka->receiving_chain.view(), kb->sending_chain.view()));
  // Without this check, a derivation giving one chain for both directions would pass the crossed
  // comparisons above.
  EXPECT_FALSE(std::ranges::equal(ka->sending_chain.view(), ka->receiving_chain.view()));

  const corvane::Bytes zero(32, 0);
  auto low_order = derive_session_keys_v3(a.exchange_private.view(), a.exchange_public.view(), zero);
  ASSERT_FALSE(low_order);
  EXPECT_EQ(low_order.error().text(), "the contact's exchange key is not usable");
}

TEST(NewContactKeys, ExchangeKeyOfAContactOrOurOwnIsRefused) {
  Pair p;
  Peer& bob = *p.bob;
  const corvane::Identity other = identity_of_byte(0x33);
  // Everything but the exchange key comes from an unrelated identity, so the refusal can only be
  // due to the exchange key.
  PublicIdentity reuse = my_public_identity(other);
  reuse.exchange_public = bob.contact().identity.exchange_public;
  PublicIdentity ours = my_public_identity(other);
  ours.exchange_public.assign(bob.me.exchange_public.begin(), bob.me.exchange_public.end());
  for (const PublicIdentity* offered : {&reuse, &ours}) {
    auto added = bob.change([&](StoreBatch& batch) {
      return check_new_contact_keys(batch.state, bob.me, bob.services, *offered, "x", false, false, kNow);
    });
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().text(), refusal_text::kKeyReused);
  }
  // Still just the contact the pair began with; neither refused offer left an entry behind.
  EXPECT_EQ(bob.store->state().contacts.size(), 1u);
}

// The result tells the caller what to announce: 0 nothing new, 1 first recorded, 2 confirmed by a
// code, 3 in conflict with the stored hash. The calls build on each other's stored state, so their
// order matters.
TEST(PqBinding, RecordedOnceAnnouncedOnceAndConfirmedByACode) {
  Pair p;
  Peer& bob = *p.bob;
  const corvane::Bytes binding = qen::proto::build_pq_binding(p.alice->me).value();
  // The binding is the same in every call; only the source and what Bob has stored change.
  auto record = [&](std::uint8_t source) {
    return bob.change([&](StoreBatch& batch) {
      return inbound::record_pq_binding(batch.state, bob.own, bob.contact_id, binding, source);
    });
  };
  EXPECT_EQ(record(qen::proto::kBindingFromServer), 0);  // the hash known already
  EXPECT_EQ(record(qen::proto::kBindingFromCode), 2);
  EXPECT_EQ(bob.contact().proto.v4.pq_source, "code");
  EXPECT_EQ(record(qen::proto::kBindingFromCode), 0);

  // Replaces the stored hash with a different one, so Alice's genuine binding now contradicts it.
  edit_contact(bob, [](StoredContact& c) { c.proto.v4.dsa_hash.assign(32, 0x77); });
  EXPECT_EQ(record(qen::proto::kBindingFromServer), 3);
  EXPECT_TRUE(bob.contact().proto.v4.pq_conflict);
  EXPECT_EQ(record(qen::proto::kBindingFromServer), 0);  // no second notice

  // Back to a contact with no known hash, where the server's word is enough for a first record.
  edit_contact(bob, [](StoredContact& c) {
    c.proto.v4.dsa_hash.clear();
    c.proto.v4.pq_source.clear();
  });
  EXPECT_EQ(record(qen::proto::kBindingFromServer), 1);
  EXPECT_EQ(bob.contact().proto.v4.dsa_hash, p.alice->dsa_hash);
  EXPECT_EQ(bob.contact().proto.v4.pq_source, "server");
}

// Shows where each part of a step ends up in the row: the start becomes the ciphertext, the
// signature the tag, and epoch and attach are carried over. The nonce stays empty.
TEST(AdvanceSession, QueuesTheStepsStartAsASessionRow) {
  Pair p;
  Peer& alice = *p.alice;
  alice.services.step_answer = [] {
    StepFrame f;
    f.start.assign(2442, 0x33);
    f.signature.assign(64, 0x44);
    f.epoch = kEpoch + 1;
    f.kind = qen::proto::StepKind::Start;
    f.attach = 1;
    return f;
  };
  EXPECT_TRUE(alice.change([&](StoreBatch& batch) {
    return advance_session(batch, alice.me, alice.own, alice.services, alice.contact_id, true, false, kNow);
  }));
  std::vector<StoredMessage> session_rows;
  for (const auto& m : alice.rows()) {
    if (m.copy_of == "ctl:session") session_rows.push_back(m);
  }
  ASSERT_EQ(session_rows.size(), 1u);
  const WireCopy& w = *session_rows[0].wire;
  EXPECT_EQ(w.kind, "qen_session");
  EXPECT_EQ(w.ciphertext.size(), 2442u);
  EXPECT_EQ(w.tag.size(), 64u);
  EXPECT_EQ(w.epoch, kEpoch + 1);
  EXPECT_EQ(w.q, 1u);
  EXPECT_EQ(w.attach, 1);
  EXPECT_TRUE(w.nonce.empty());
}

// A stored session that no longer decodes is dropped, said in the log, and
// the step runs again in the same call on a conversation without one, so the
// new start goes out now rather than at the next pass.
TEST(AdvanceSession, AStoredSessionThatDoesNotDecodeIsClearedAndTheStepRunsAgain) {
  Pair p;
  Peer& alice = *p.alice;
  alice.change([&](StoreBatch& batch) {
    conversation_of_contact_for_change(batch.state, alice.contact_id)->v3.state =
        corvane::SecretBytes(bytes_of("not a session state"));
    return 0;
  });
  // Ends at 1, not 2: the pass that meets the unreadable state never gets as far as this answer.
  int built = 0;
  alice.services.step_answer = [&] {
    ++built;
    StepFrame f;
    f.start.assign(2442, 0x33);
    f.signature.assign(64, 0x44);
    f.epoch = kEpoch + 1;
    f.kind = qen::proto::StepKind::Start;
    // A default state that encodes properly, so the check below can tell the new state from the
    // undecodable bytes put in above.
    f.state = corvane::SecretBytes(qen::proto::encode_session_state(qen::proto::SessionState{}).value().view());
    return f;
  };
  corvane::log::ScopedCapture log;
  EXPECT_TRUE(alice.change([&](StoreBatch& batch) {
    return advance_session(batch, alice.me, alice.own, alice.services, alice.contact_id, true, false, kNow);
  }));
  // Matched only up to the bracket, which leaves the detail of the decoding error open.
  EXPECT_TRUE(log.contains("the stored session with a contact is unreadable ("));
  EXPECT_EQ(built, 1);
  std::size_t session_rows = 0;
  for (const auto& m : alice.rows()) session_rows += m.copy_of == "ctl:session" ? 1 : 0;
  EXPECT_EQ(session_rows, 1u);
  const StoredConversation& conv = alice.conversation();
  EXPECT_TRUE(qen::proto::decode_session_state(conv.v3.state.view()).has_value());
  EXPECT_FALSE(conv.v3.lost) << "the new state replaces the lost one";
}

TEST(AdvanceSession, NothingForAContactWithoutProtocolV4OrANeverUsedConversation) {
  Pair p;
  Peer& alice = *p.alice;
  int built = 0;
  alice.services.step_answer = [&] {
    ++built;
    return StepFrame{};
  };
  // Takes away the single bit 0x100 and keeps every other capability, so nothing else can explain
  // why no step is made.
  edit_contact(alice, [](StoredContact& c) { c.caps = caps::kAll & ~0x100u; });
  EXPECT_FALSE(alice.change([&](StoreBatch& batch) {
    return advance_session(batch, alice.me, alice.own, alice.services, alice.contact_id, true, false, kNow);
  }));
  // The step was not even asked for, so the contact is ruled out before any start is built.
  EXPECT_EQ(built, 0);

  // Capabilities are restored first, so that the second half depends on the conversation alone.
  edit_contact(alice, [](StoredContact& c) { c.caps = caps::kAll; });
  alice.change([&](StoreBatch& batch) {
    StoredConversation& conv = *conversation_of_contact_for_change(batch.state, alice.contact_id);
    // Never used means both: no session state and epoch 0.
    conv.v3.state = corvane::SecretBytes();
    conv.epoch = 0;
    return 0;
  });
  EXPECT_FALSE(alice.change([&](StoreBatch& batch) {
    return advance_session(batch, alice.me, alice.own, alice.services, alice.contact_id, false, false, kNow);
  }));
  EXPECT_EQ(built, 0);
}

// A step may ask for the contact's bundle instead of giving a start. The call then reports false,
// and the contact keeps the request together with the time since when the bundle has been missing.
TEST(AdvanceSession, WantedBundleMarksTheContactAndQueuesNothing) {
  Pair p;
  Peer& alice = *p.alice;
  alice.services.step_answer = [] {
    StepFrame f;
    f.bundle_wanted = true;
    return f;
  };
  EXPECT_FALSE(alice.change([&](StoreBatch& batch) {
    return advance_session(batch, alice.me, alice.own, alice.services, alice.contact_id, true, false, kNow);
  }));
  EXPECT_TRUE(alice.contact().proto.v4.wanted);
  EXPECT_EQ(alice.contact().proto.v4.missing_since_ms, kNow);
  EXPECT_TRUE(alice.rows().empty());
}

}  // namespace
}  // namespace qen::engine::testing
