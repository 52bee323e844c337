// The outbound pass over a scripted transport and a real store: the order of
// a conversation's rows, which conversations get a job, the drop pool of a
// session frame, the circuit each row travels on, what each answer does to
// the row, and how a row's outcome is written when the row moved on meanwhile.
#include <gtest/gtest.h>

#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/teams/roster.hpp"
#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "qen/proto/identity.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/fake_transport.hpp"

namespace qen::engine::testing {
namespace {

// Builds an outgoing row that is ready to go as stored: sealed, with a wire copy and the status
// Sending. A q of 0 marks a row without a number, which is ordered by epoch and chain instead.
StoredMessage queued_row(std::string id, std::string conv, std::uint64_t q, std::uint32_t epoch,
                         std::string kind = {}, std::uint32_t chain = 0, std::string copy_of = {}) {
  StoredMessage m;
  m.message_id = std::move(id);
  m.conversation_id = std::move(conv);
  m.outgoing = true;
  m.status = MessageStatus::Sending;
  m.chain_index = chain;
  m.copy_of = std::move(copy_of);
  m.payload = bytes_of("body");
  WireCopy w;
  // The nonce also tells one wire copy from another: a later test changes only this to stand for a
  // row that was sealed again.
  w.nonce = corvane::Bytes(24, 1);
  w.tag = corvane::Bytes(16, 2);
  w.ciphertext = bytes_of("sealed");
  w.epoch = epoch;
  w.kind = std::move(kind);
  w.q = q;
  w.sealed = true;
  m.wire = std::move(w);
  return m;
}

std::vector<std::string> ids_of(const std::vector<StoredMessage>& rows) {
  std::vector<std::string> out;
  for (const auto& m : rows) out.push_back(m.message_id);
  return out;
}

TEST(PendingRowOrder, UnnumberedRowsFirstByEpochSessionFramesFirstThenChainThenByNumber) {
  std::vector<StoredMessage> rows = {
      queued_row("numbered-3", "c", 3, 40, "qen_session"),
      queued_row("e41-chat", "c", 0, 41, "", 1),
      queued_row("e40-chat-2", "c", 0, 40, "", 2),
      queued_row("numbered-1", "c", 1, 40),
      queued_row("e40-chat-1", "c", 0, 40, "", 1),
      queued_row("e40-start", "c", 0, 40, "qen_session", 9),
      queued_row("e40-chat-1-again", "c", 0, 40, "", 1),
      queued_row("numbered-2", "c", 2, 39),
  };
  // Epoch 40 goes before 41, and its session frame leads despite chain 9. The two rows with chain
  // 1 keep the order they came in, so the sort must be stable. Among numbered rows only the number
  // counts: numbered-2 stays behind numbered-1 although its epoch is lower, and numbered-3 stays
  // last although it is a session frame.
  sort_pending_rows(rows);
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"e40-start", "e40-chat-1", "e40-chat-1-again", "e40-chat-2",
                                                    "e41-chat", "numbered-1", "numbered-2", "numbered-3"}));
}

// Runs the real outbound pass on a real store, with the transport's answers scripted. A test
// queues rows, sets drop_answer if a DROP should not simply succeed, calls pass, and then looks at
// the tally, the circuits used and what became of the rows.
class OutboundPassTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Installed before the engine opens, so that requests made while opening find an answer too.
    // Anything other than a DROP is accepted.
    transport->fallback([this](const corvane::Bytes& request) -> TransportResult {
      const std::string text = text_of(request);
      if (text.find("\"DROP\"") == std::string::npos) return bytes_of("{\"ok\":true}");
      // Looked up at each call, so a test can set drop_answer after SetUp; while it is empty every
      // DROP succeeds.
      const std::string answer = drop_answer ? drop_answer(text) : "{\"ok\":true,\"id\":\"m-1\"}";
      return bytes_of(answer);
    });
    me.open(transport, rt);
    bob = me.add_contact(bob_keys, true, now);
  }

  // The pass is handed the time at which the fixture was built, not the current time; the stamping
  // test depends on that difference.
  PassTally pass() { return rt.block_on(run_outbound_pass(*me.engine, now)); }

  // Stores all rows in one batch, so a pass never sees half of them.
  void queue(std::vector<StoredMessage> rows) {
    me.change([&](StoreBatch& batch) {
      for (auto& r : rows) batch.queue_message(std::move(r));
      return 0;
    });
  }

  // The circuit domain keys of the DROPs, in the order they went.
  std::vector<corvane::Digest32> drop_domains() const {
    std::vector<corvane::Digest32> out;
    for (const Call& c : transport->mailbox_calls())
      if (text_of(c.request).find("\"DROP\"") != std::string::npos) out.push_back(c.domain.key);
    return out;
  }

  // Rows meant to be sent take the conversation's stored epoch, because an unnumbered row of
  // another epoch would be held back.
  std::uint32_t epoch() {
    return me.read([&](Store& s) { return find_conversation(s.state(), bob.conversation_id)->epoch; });
  }

  // The runtime and the transport are declared before the profile, so they outlive the engine that
  // uses them.
  corvane::Runtime rt{2, 2};
  std::uint64_t now = corvane::now_ms();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  EngineProfile me{0x21, now};
  PeerKeys bob_keys{0x22, now};
  IntroducedContact bob;
  std::function<std::string(const std::string& request)> drop_answer;
};

TEST_F(OutboundPassTest, ConversationsWhoseContactCannotTakeSealedSessionsGetNoJob) {
  const struct {
    const char* label;
    std::function<void(StoredContact&)> change;
    bool job;
  } cases[] = {
      {"full peer", [](StoredContact&) {}, true},
      {"without sessions", [](StoredContact& c) { c.caps &= ~caps::kSessionV3; }, false},
      {"without the v4 bit 0x100", [](StoredContact& c) { c.caps &= ~0x100u; }, false},
      {"retired", [](StoredContact& c) { c.proto.retired = RetiredNote{}; }, false},
      {"with a signed-key conflict", [](StoredContact& c) { c.proto.signed_conflict = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto job = me.read([&](Store& store) {
      // Each case changes a copy of the state, so it starts again from a full peer and the store
      // keeps the contact intact.
      State state = copy_state(store.state());
      c.change(*find_contact_for_change(state, bob.contact_id));
      const OwnStanding own = own_standing(state);
      std::vector<StoredMessage> rows = {queued_row("a", bob.conversation_id, 1, 40),
                                         queued_row("old", bob.conversation_id, 0, 39),
                                         queued_row("b", bob.conversation_id, 0, 40)};
      auto made = pending_row_order(state, me.me(), own, now, bob.conversation_id, std::move(rows));
      return made ? std::optional(ids_of(made->rows)) : std::nullopt;
    });
    ASSERT_EQ(job.has_value(), c.job);
    // A row of an older epoch without a number waits for the epoch to come back.
    if (job) {
      // The rows went in as a, old, b. The unnumbered b moves ahead of the numbered a, and old is
      // left out.
      EXPECT_EQ(*job, (std::vector<std::string>{"b", "a"}));
    }
  }
}

TEST_F(OutboundPassTest, SessionFramesOfUnlistedConversationsGoToTheFirstTeamListingTheContact) {
  // Rosters list members by the base64 of their key block, so this is what ties Bob to a team.
  const std::string bob_block = corvane::encode_base64(qen::proto::key_block_of(bob_keys.me));
  // Teams in a jumbled order; only active ones whose roster lists Bob as owner or member count.
  const struct {
    const char* id;
    TeamState state;
    std::optional<Role> bob;  // none: Bob is not in the roster
    bool readable = true;
  } teams[] = {
      {"team-b", TeamState::Active, Role::Member},
      {"team-a", TeamState::Active, Role::Owner},
      {"team-a0", TeamState::Active, Role::Member},
      {"team-", TeamState::Declined, Role::Member},
      {"team-0", TeamState::Active, Role::Invited},
      {"team-00", TeamState::Active, std::nullopt},
      {"team", TeamState::Active, Role::Member, false},
  };
  // Works out the pool key for a conversation that is listed or not, with the first team_count
  // entries of the table as its teams. It works on a copied state, so the calls do not affect each
  // other.
  auto pool_of = [&](bool listed, std::size_t team_count) {
    return me.read([&](Store& store) {
      State state = copy_state(store.state());
      find_conversation_for_change(state, bob.conversation_id)->listed = listed;
      for (std::size_t i = 0; i < team_count; ++i) {
        const auto& t = teams[i];
        Roster roster;
        roster.team = t.id;
        roster.ver = 1;
        roster.name = t.id;
        if (t.bob) roster.members.push_back(Member{bob_block, *t.bob, 1, {}});
        Team team;
        team.id = t.id;
        team.state = t.state;
        team.current = write_roster(me.me().signing_private.view(), roster);
        // Spoilt after the roster was written, so the team is active and lists Bob but its roster
        // cannot be parsed.
        if (!t.readable) team.current.body = "{not a roster";
        state.teams.push_back(std::move(team));
      }
      // The only row is a session frame. No team post follows it that could supply the pool, so
      // the rosters have to decide.
      std::vector<StoredMessage> rows = {queued_row("s", bob.conversation_id, 1, 40, "qen_session", 0, "ctl:session")};
      auto job = pending_row_order(state, me.me(), own_standing(state), now, bob.conversation_id,
                                   std::move(rows));
      EXPECT_TRUE(job);
      // No job and no pool both come out as empty here; the check above tells them apart.
      return job ? job->pool_key : std::nullopt;
    });
  };
  // By id the order is team, team-, team-0, team-00, team-a, team-a0, team-b. The first four drop
  // out: an unreadable roster, a declined team, Bob only invited, Bob not listed. That leaves
  // team-a, even though team-b stands first in the table.
  EXPECT_EQ(pool_of(false, std::size(teams)), drop_pool_key("team-a"));
  EXPECT_EQ(pool_of(true, std::size(teams)), std::nullopt) << "a listed conversation has no pool";
  EXPECT_EQ(pool_of(false, 0), std::nullopt);
}

TEST_F(OutboundPassTest, EachRowTravelsOnItsCircuitAndARefusalFailsOnlyThatRow) {
  const std::string conv = bob.conversation_id;
  const std::uint32_t e = epoch();
  // A copy of a team post for Bob. Its team is known only from the g field of the frame in its
  // payload.
  StoredMessage team_copy = queued_row("copy", conv, 3, e, "", 0, "post-1");
  team_copy.payload = write_frame(new_control_message("7eab00000000000000000000000000aa", "team.post", 1), bytes_of("hello team"));
  // Makes sure the frame reads back with its team id; otherwise the circuit check below could fail
  // for the wrong reason.
  auto parsed = parse_frame(team_copy.payload);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->header.g, "7eab00000000000000000000000000aa");
  // Also a copy of a post, but no team can be read from its payload, so it falls back to the
  // contact's own circuit.
  StoredMessage unreadable_copy = queued_row("junk-copy", conv, 5, e, "", 0, "post-2");
  unreadable_copy.payload = bytes_of("not a frame at all");
  queue({queued_row("start", conv, 2, e, "qen_session", 0, "ctl:session"), std::move(team_copy),
         queued_row("chat", conv, 4, e), std::move(unreadable_copy)});
  // Refuses just the requests that carry a wake label, which singles out one row without the
  // script having to count DROPs.
  drop_answer = [](const std::string& request) {
    return request.find("\"wake\"") != std::string::npos ? "{\"ok\":false,\"error\":\"unknown recipient\"}"
                                                         : "{\"ok\":true,\"id\":\"m-1\"}";
  };

  const PassTally tally = pass();
  EXPECT_EQ(tally.sent, 3u);
  EXPECT_EQ(tally.failed, 1u);
  const corvane::Digest32 contact = drop_key(bob_keys.key_bytes());
  // In order of number: start (2) takes the team pool of the copy behind it, copy (3) uses its own
  // team's pool, and chat (4) and junk-copy (5) use the contact's key.
  EXPECT_EQ(drop_domains(), (std::vector<corvane::Digest32>{drop_pool_key("7eab00000000000000000000000000aa"), drop_pool_key("7eab00000000000000000000000000aa"),
                                                            contact, contact}))
      << "a session frame goes the way of the row after it";
  EXPECT_EQ(me.message("chat")->status, MessageStatus::Failed) << "only the chat row carried a wake label";
  // A refused row keeps its wire copy, unlike one that was sent.
  EXPECT_TRUE(me.message("chat")->wire.has_value());
  EXPECT_FALSE(me.message("start")) << "a sent control row leaves the store";
  // The row after the refusal was still tried: sent, and gone with the other sent copies of its post.
  EXPECT_FALSE(me.message("junk-copy"));
}

TEST_F(OutboundPassTest, RowsThatCannotGoAsStoredEndTheirConversationsTurn) {
  const std::uint32_t e = epoch();
  // An unsealed copy is made again instead of going out unchanged.
  StoredMessage unsealed = queued_row("unsealed", bob.conversation_id, 1, e);
  unsealed.wire->sealed = false;
  // The second row is fit to send, yet it must wait: going out now would put it ahead of the row
  // before it.
  queue({std::move(unsealed), queued_row("behind", bob.conversation_id, 2, e)});
  const PassTally remade = pass();
  EXPECT_EQ(remade.deferred, 1u);
  EXPECT_TRUE(drop_domains().empty());
  const auto again = me.message("unsealed");
  ASSERT_TRUE(again);
  // The row may have been sealed anew within the pass or may still be waiting for it; both are
  // accepted, as long as the unsealed copy is gone.
  EXPECT_TRUE(!again->wire || again->wire->sealed) << "the old copy left the queue";
  EXPECT_EQ(me.message("behind")->status, MessageStatus::Sending);

  // A bundle that cannot be used marks the contact's bundle as wanted.
  me.change([&](StoreBatch& batch) {
    // Ten bytes cannot be read as a bundle, so no new session can be started from it.
    find_contact_for_change(batch.state, bob.contact_id)->proto.v4.bundle = corvane::Bytes(10, 0);
    return 0;
  });
  const PassTally waiting = pass();
  EXPECT_GE(waiting.deferred, 1u);
  EXPECT_EQ(waiting.sent, 0u);
  EXPECT_TRUE(drop_domains().empty());
  const StoredContact c = me.contact(bob.contact_id);
  EXPECT_TRUE(c.proto.v4.wanted);
  // The time is noted along with the mark, so it is known since when the bundle has been missing.
  EXPECT_NE(c.proto.v4.missing_since_ms, 0u);
  EXPECT_EQ(me.message("behind")->status, MessageStatus::Sending);
}

TEST_F(OutboundPassTest, AnOutcomeForARowThatMovedOnKeepsWhatTheRowBecame) {
  const std::uint32_t e = epoch();
  const StoredMessage row = queued_row("m", bob.conversation_id, 1, e);
  const struct {
    const char* label;
    std::function<void(StoredMessage&)> meanwhile;
    MessageStatus status;
    bool keeps_wire;
  } cases[] = {
      {"delivered meanwhile", [](StoredMessage& m) { m.status = MessageStatus::Delivered; }, MessageStatus::Delivered,
       false},
      {"sealed again meanwhile", [](StoredMessage& m) { m.wire->nonce = corvane::Bytes(24, 9); },
       MessageStatus::Sending, true},
      {"unchanged", [](StoredMessage&) {}, MessageStatus::Sent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StoredMessage moved = row;
    c.meanwhile(moved);
    // The id is the same in every case, so this replaces the row the previous case left behind.
    queue({moved});
    // Reports on the copy as it was first sealed, not on the changed row. A delivered row is not
    // set back to Sent but does lose its wire copy. A row with nonce 9 no longer matches the
    // reported nonce 1, so the result is ignored and the new copy stays queued.
    rt.block_on(record_send_outcome(*me.engine, "m", *row.wire, MessageStatus::Sent));
    const auto stored = me.message("m");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_EQ(stored->wire.has_value(), c.keeps_wire);
  }
}

TEST_F(OutboundPassTest, SentMessagesAreListedUnconfirmedUpTo256) {
  me.change([&](StoreBatch& batch) {
    auto& list = find_conversation_for_change(batch.state, bob.conversation_id)->v3.unconfirmed;
    // One short of the limit, so the first row sent fills the list and the second finds it full.
    for (int i = 0; i < 255; ++i) list.push_back(Unconfirmed{"old-" + std::to_string(i), now});
    return 0;
  });
  const std::uint32_t e = epoch();
  queue({queued_row("256th", bob.conversation_id, 1, e), queued_row("257th", bob.conversation_id, 2, e)});
  EXPECT_EQ(pass().sent, 2u);
  const auto list = me.read([&](Store& s) { return find_conversation(s.state(), bob.conversation_id)->v3.unconfirmed; });
  // Both rows were sent, but the full list takes no more: the 257th goes unlisted and no older
  // entry is pushed out for it.
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list.back().id, "256th");
}

// Each row's entry carries the time its answer was written: DROPs that take
// long must not age the rows after them.
TEST_F(OutboundPassTest, AnUnconfirmedEntryIsStampedWhenItsRowsStepStarts) {
  corvane::ManualClock clock(now, corvane::steady_ms());
  // Replaces the clock until the end of the test. Declared after the manual clock, it is undone
  // before that clock is destroyed.
  corvane::ScopedClockOverride clock_override(clock);
  drop_answer = [&](const std::string&) {
    clock.set_now_ms(clock.now_ms() + 1'800'000);  // half an hour per DROP
    return std::string("{\"ok\":true,\"id\":\"m-1\"}");
  };
  const std::uint32_t e = epoch();
  queue({queued_row("first", bob.conversation_id, 1, e), queued_row("second", bob.conversation_id, 2, e)});
  EXPECT_EQ(pass().sent, 2u);
  const auto list = me.read([&](Store& s) { return find_conversation(s.state(), bob.conversation_id)->v3.unconfirmed; });
  ASSERT_EQ(list.size(), 2u);
  // Already half an hour past the time given to the pass, so the stamp is read from the clock
  // after the row's DROP was answered. One stamp for the whole pass would give both entries the
  // same time.
  EXPECT_EQ(list[0].taken_ms, now + 1'800'000);
  EXPECT_EQ(list[1].taken_ms, now + 3'600'000);
}

TEST_F(OutboundPassTest, SentCopiesOfATeamPostGoOnceNoneIsSendingAndFailedOnesStay) {
  StoredMessage post = queued_row("post", "ch:t:c", 0, 0);
  // The post itself never travels; only its copies carry something to send, and its status is
  // derived from theirs.
  post.wire.reset();
  const std::uint32_t e = epoch();
  std::vector<StoredMessage> copies;
  // The copies are tied to the post by its id in copy_of, which is how an outcome finds the
  // others.
  for (const char* id : {"c1", "c2", "c3"}) copies.push_back(queued_row(id, bob.conversation_id, 1, e, "", 0, "post"));
  copies.insert(copies.begin(), std::move(post));
  queue(std::move(copies));
  auto outcome = [&](const char* id, MessageStatus s) {
    // The helper gives every row the same nonce, so this wire copy matches the stored one and the
    // outcome applies. The conversation is left blank because only the wire copy is passed on.
    rt.block_on(record_send_outcome(*me.engine, id, *queued_row(id, "", 1, e).wire, s));
  };
  outcome("c1", MessageStatus::Sent);
  EXPECT_TRUE(me.message("c1")) << "a sent copy stays while others are still sending";
  EXPECT_EQ(me.message("post")->status, MessageStatus::Sending);
  outcome("c2", MessageStatus::Failed);
  // The last open copy settles the post: c1 and c3 leave together, and c2 stays as the failed one.
  // One failure out of three still makes the post Sent, with the failure counted in failed_copies.
  outcome("c3", MessageStatus::Sent);
  EXPECT_FALSE(me.message("c1"));
  EXPECT_FALSE(me.message("c3"));
  ASSERT_TRUE(me.message("c2"));
  EXPECT_EQ(me.message("c2")->status, MessageStatus::Failed);
  EXPECT_EQ(me.message("post")->status, MessageStatus::Sent);
  EXPECT_EQ(me.message("post")->failed_copies, 1u);
}

}  // namespace
}  // namespace qen::engine::testing
