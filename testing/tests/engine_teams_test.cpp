// Three engines, each over its own store and loopback Tor client, against the
// mailbox on the server double, forming a team: the owner creates it and
// invites two contacts, their acceptances are admitted without the owner
// doing anything, and every roster version reaches everyone through the
// ordinary one-to-one envelopes. Then posts (one held until the roster that
// admits its sender arrives), removal, leaving, channel pages and presence;
// and the guards on equal-version answers, on taking over a left team's
// record and on read marks of a profile opened read-only.
#include "team_engines.hpp"

#include "fmt/format.h"

#include <algorithm>
#include <set>

namespace qen::testing {
namespace {

// form_team leaves the roster at version 5, which this test and the later ones build on: their
// next owner changes are version 6, then 7. Alice's copy is the reference. Bob and Carol are
// compared with her stored signed roster as a whole, not field by field, so a re-encoded but equal
// roster would fail.
TEST_F(EngineTeamsTest, InvitationsAcceptedAreAdmittedAndTheRosterReachesEveryone) {
  form_team();
  const engine::Team at_alice = team_at(*alice);
  EXPECT_EQ(roster_at(*alice).ver, 5u);
  EXPECT_EQ(roster_at(*alice).name, "Crew");
  for (EngineProfile* p : {bob.get(), carol.get()}) {
    const engine::Team t = team_at(*p);
    EXPECT_EQ(t.current, at_alice.current) << "every member holds the owner's signed body byte for byte";
    EXPECT_EQ(t.state, TeamState::Active);
    EXPECT_FALSE(t.accepted);
  }
  EXPECT_EQ(role_at(*bob, *alice), Role::Owner);
  EXPECT_EQ(role_at(*carol, *bob), Role::Member);
  EXPECT_TRUE(bob->read([](engine::Store& s) { return s.state().presence_dirty; }))
      << "joining marks this identity's presence as due";
  // The roster versions a member adopted are kept for answering requests.
  EXPECT_TRUE(bob->read([&](engine::Store& s) {
    // The kept copy is looked up by the hash of its body. Alice's previous roster is version 4, so
    // this asks whether Bob still holds the exact bytes he had before version 5 replaced them; a
    // member who lacks a version can then be answered from Bob's store.
    engine::StoreBatch batch = s.batch();
    return engine::kept_roster(batch, team_id, engine::sha256_hex(at_alice.previous.value().body)).has_value();
  }));
}

// Setup stops with version 5 still queued at Alice. Dropping Bob's copy and delivering to Carol
// alone leaves Carol active at 5 while Bob stays at 4, where she is still invited. Her post then
// reaches Bob before the roster that lets her write.
TEST_F(EngineTeamsTest, APostFromAMemberNotYetListedIsHeldUntilItsRosterArrivesThenReplayed) {
  form_team_up_to_carols_admission();
  // Alice's copy of Carol's admission to Bob is lost: Bob must learn it from Carol.
  const auto lost = queued(*alice, alice_bob, "ctl:team");
  ASSERT_EQ(lost.size(), 1u);
  // The deletion has to come before any delivery from Alice, or Bob would receive version 5
  // directly and nothing would be held.
  alice->change([&](engine::StoreBatch& batch) {
    batch.queue_message_delete(lost[0].message_id);
    return 0;
  });
  deliver(*alice, {carol.get()});
  ASSERT_EQ(team_at(*carol).state, TeamState::Active);

  auto post = run(engine::send_channel_text(*carol->engine, team_id, channel_id, "hello crew", std::nullopt));
  ASSERT_TRUE(post) << post.error().text();
  deliver(*carol, {bob.get()});
  engine::Team held = team_at(*bob);
  EXPECT_EQ(engine::read_roster(held.current.body)->ver, 4u);
  ASSERT_EQ(held.held.size(), 1u) << "Carol is only invited in Bob's roster, and her post names a newer one";
  EXPECT_FALSE(held.held[0].unnamed);
  // While held, the post lives in the team record and not among the messages, so no row exists yet
  // under its id. The row appears when the post is replayed.
  EXPECT_FALSE(bob->message(post->id));
  ASSERT_EQ(queued(*bob, bob_carol, "ctl:team").size(), 1u) << "Bob asks Carol for the rosters he lacks";

  // Two deliveries in this order: Bob's request goes to Carol, then her answer comes back. The
  // answer carries versions 4 and 5; Bob already has 4, adopts 5, and that adoption replays the
  // held post in the same step, with no further call from the test.
  deliver(*bob, {carol.get()});
  deliver(*carol, {bob.get()});
  const engine::Team replayed = team_at(*bob);
  EXPECT_EQ(engine::read_roster(replayed.current.body)->ver, 5u);
  EXPECT_TRUE(replayed.held.empty());
  const auto row = bob->message(post->id);
  ASSERT_TRUE(row) << "the held post is taken once the roster admitting Carol is adopted";
  EXPECT_EQ(row->text, "hello crew");
  EXPECT_EQ(row->author, hex_of(*carol));
  EXPECT_EQ(replayed.unread.at(channel_id), 1u);
  EXPECT_TRUE(queued(*bob, bob_carol, "ctl:team").empty())
      << "the repeat of Bob's own version 4 in Carol's answer draws no answer back";
}

// A channel post has one row of its own, plus a copy for a recipient whose envelope cannot be made
// yet. Removing the recipient must delete that copy and work out the post's status again from the
// recipients who remain, or the post would go on waiting for someone who is no longer in the team.
TEST_F(EngineTeamsTest, RemovingAMemberDeletesItsHeldCopiesAndRecomputesThePost) {
  form_team();
  // Carol's contact at Alice runs an app too old for sessions: her copies wait.
  alice->change([&](engine::StoreBatch& batch) {
    engine::find_contact_for_change(batch.state, alice_carol.contact_id)->caps = 0;
    return 0;
  });
  auto post = run(engine::send_channel_text(*alice->engine, team_id, channel_id, "to both", std::nullopt));
  ASSERT_TRUE(post);
  const auto copies = alice->read([&](engine::Store& s) {
    auto batch = s.batch();
    // The result pairs a member's signing key in hex with the waiting copy. Bob is not in it,
    // since his contact was left unchanged; the one entry is Carol's, and its message id is kept
    // to check the deletion after her removal.
    return engine::make_recipient_copies(batch, team_id);
  });
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].first, hex_of(*carol));
  const std::string held_copy = copies[0].second.message_id;

  std::vector<engine::Op> ops{engine::team_op::Remove{hex_of(*carol)}};
  auto removed = run(engine::apply_team_change(*alice->engine, team_id, std::move(ops)));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->version, 6u);
  EXPECT_FALSE(alice->message(held_copy)) << "a copy for a member no longer listed is deleted";
  EXPECT_EQ(alice->message(post->id)->status, MessageStatus::Sending) << "Bob's copy still waits to go";
}

// The versions trace the steps: form_team ends at 5, promoting Bob makes 6, Alice's leave makes 7,
// and Bob's admission of Carol's leave makes 8. An owner's leave is a new roster signed by that
// owner, while a plain member can only tell the owners, one of whom then writes the roster without
// her.
TEST_F(EngineTeamsTest, AnOwnerLeavesOnlyWithASecondOwnerAndAMembersLeaveIsAdmittedAsRemoval) {
  form_team();
  auto refused = run(engine::leave_team(*alice->engine, team_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "you are the only owner: make another member an owner first");
  EXPECT_EQ(team_at(*alice).state, TeamState::Active);

  // The promotion must come before the second attempt. With Bob as an owner in version 6, the team
  // still has someone who can sign rosters after Alice is gone.
  std::vector<engine::Op> promote{engine::team_op::SetRole{hex_of(*bob), Role::Owner}};
  ASSERT_TRUE(run(engine::apply_team_change(*alice->engine, team_id, std::move(promote))));
  auto left = run(engine::leave_team(*alice->engine, team_id));
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->state, TeamState::Left);
  EXPECT_EQ(left->version, 7u);
  deliver(*alice, {bob.get(), carol.get()});
  EXPECT_EQ(roster_at(*bob).ver, 7u);
  EXPECT_FALSE(role_at(*carol, *alice));
  EXPECT_EQ(role_at(*carol, *bob), Role::Owner);

  auto carol_left = run(engine::leave_team(*carol->engine, team_id));
  ASSERT_TRUE(carol_left);
  EXPECT_EQ(queued(*carol, carol_bob, "ctl:team").size(), 1u) << "a member tells each owner";
  deliver(*carol, {bob.get()});
  // Bob's engine writes version 8 while taking in Carol's message; the test makes no roster change
  // on his side.
  EXPECT_EQ(roster_at(*bob).ver, 8u);
  EXPECT_FALSE(role_at(*bob, *carol));
}

TEST_F(EngineTeamsTest, ChannelPagesComeOldestFirstAndPageBackwardsWithoutGapOrOverlap) {
  form_team();
  std::vector<std::string> ids;
  for (const char* text : {"one", "two", "three", "four", "five"}) {
    auto post = run(engine::send_channel_text(*alice->engine, team_id, channel_id, text, std::nullopt));
    ASSERT_TRUE(post);
    ids.push_back(post->id);
  }
  deliver(*alice, {bob.get()});
  for (EngineProfile* p : {alice.get(), bob.get()}) {
    // The page call takes the id to page back from, which is itself excluded, and a limit. With no
    // id it gives the newest two, "four" and "five"; paging back from "four" gives "two" and
    // "three". Order inside a page is oldest first, so the front element is the one to continue
    // from.
    const auto newest = page(*p, std::nullopt, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].id, ids[3]);
    EXPECT_EQ(newest[1].id, ids[4]);
    const auto older = page(*p, newest[0].id, 2);
    ASSERT_EQ(older.size(), 2u);
    EXPECT_EQ(older[0].id, ids[1]);
    EXPECT_EQ(older[1].id, ids[2]);
    EXPECT_EQ(page(*p, std::nullopt, 0).size(), 1u) << "a limit of 0 still answers one message";
  }
  // Reading pages does not mark anything as read: Bob has paged through the channel above and his
  // count is still all five posts.
  EXPECT_EQ(team_at(*bob).unread.at(channel_id), 5u);

  auto answer = run(engine::send_channel_text(*bob->engine, team_id, channel_id, "re: one", ids[0]));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->thread, ids[0]);
  // Threads are one level deep. The answer is itself in a thread, so it cannot start another, and
  // the refusal has the same text as for a parent outside the channel.
  auto nested = run(engine::send_channel_text(*bob->engine, team_id, channel_id, "re: re", answer->id));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "answers go under a message of the same channel");
}

TEST_F(EngineTeamsTest, ChannelPostIntakeOrdersClampsAndRefuses) {
  form_team();
  const std::string from = hex_of(*alice);
  // One row of header input and the expected outcome. The last three fields matter only when the
  // post is taken. Row order matters too: the final row reuses the id of the first, and is refused
  // because that one is already stored.
  struct Case {
    const char* what;
    std::string mid;
    std::int32_t mt;
    std::uint64_t lc;
    std::int64_t ts_offset;  // from the arrival time
    bool taken;
    std::uint64_t order;
    bool late;
    std::int64_t stored_offset;
  };
  // The channel's clock starts at 50 before each case.
  const std::vector<Case> cases = {
      {"a jump is cut to 10,000 above the clock", "00000000-0000-4000-8000-000000000001", 0, 1'000'000, 0, true,
       10'050, false, 0},
      {"an old post keeps its order and is late", "00000000-0000-4000-8000-000000000002", 0, 3, -180'000, true, 3,
       true, -180'000},
      {"a time in the future is held to a minute ahead", "00000000-0000-4000-8000-000000000003", 0, 51, 3'600'000,
       true, 51, false, 60'000},
      {"upper-case hex is an id", "00000000-0000-4000-8000-00000000000A", 0, 52, 0, true, 52, false, 0},
      {"35 characters are not", "00000000-0000-4000-8000-00000000000", 0, 52, 0, false, 0, false, 0},
      {"an unknown kind", "00000000-0000-4000-8000-000000000005", 5, 52, 0, false, 0, false, 0},
      {"a negative kind", "00000000-0000-4000-8000-000000000006", -1, 52, 0, false, 0, false, 0},
      {"a repeat", "00000000-0000-4000-8000-000000000001", 0, 60, 0, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    const std::uint64_t arrival = corvane::now_ms();
    auto taken = bob->change([&](engine::StoreBatch& batch) {
      // Reset for each row, because a taken post moves the clock. Without it the first row would
      // leave the clock at 10,050 and the later expected orders would no longer test what their
      // labels say.
      engine::find_team(batch.state, team_id)->lamport[channel_id] = 50;
      engine::TeamContext ctx(batch, bob->me(), *bob->sessions);
      // The 5 is the roster version the post names. It equals the one Bob holds, so the post is
      // judged at once and not held for a newer roster.
      engine::Header h = engine::new_control_message(team_id, "team.msg", 5);
      h.ch = channel_id;
      h.mid = c.mid;
      h.mt = c.mt;
      h.lc = c.lc;
      // The sum is done in signed numbers because an offset can be negative, as in the row three
      // minutes in the past, while the header's time is unsigned.
      h.ts = static_cast<std::uint64_t>(static_cast<std::int64_t>(arrival) + c.ts_offset);
      const std::string body = "text";
      auto e = engine::take_channel_post(ctx, team_id, from, h,
                                         corvane::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), 4),
                                         arrival);
      return e ? e->message : std::nullopt;
    });
    ASSERT_EQ(taken.has_value(), c.taken) << c.what;
    if (!c.taken) continue;
    EXPECT_EQ(taken->order, c.order) << c.what;
    EXPECT_EQ(taken->late, c.late) << c.what;
    EXPECT_EQ(taken->timestamp_ms, static_cast<std::uint64_t>(static_cast<std::int64_t>(arrival) + c.stored_offset))
        << c.what;
    // The clock never runs backwards: order 3 leaves it at 50, while order 10,050 moves it up to
    // 10,050.
    EXPECT_EQ(team_at(*bob).lamport.at(channel_id), std::max<std::uint64_t>(50, c.order)) << c.what;
  }
}

TEST_F(EngineTeamsTest, PostCountersCloseGapsAndGiveUpOnesOlderThanAWeek) {
  form_team();
  const std::string from = hex_of(*alice);
  std::uint64_t n = 0;
  // Hands Bob one post from Alice with counter sq, arriving at time at, and returns the resulting
  // track. A fresh id and a rising clock value from n keep the post from being refused as a
  // repeat, so the counter is the one thing that varies.
  auto post = [&](std::uint64_t sq, std::uint64_t at) {
    bob->change([&](engine::StoreBatch& batch) {
      engine::TeamContext ctx(batch, bob->me(), *bob->sessions);
      engine::Header h = engine::new_control_message(team_id, "team.msg", 5);
      h.ch = channel_id;
      h.mid = fmt::format("00000000-0000-4000-8000-{:012x}", ++n);
      h.sq = sq;
      h.lc = n;
      h.ts = at;
      return engine::take_channel_post(ctx, team_id, from, h, {}, at).has_value();
    });
    return team_at(*bob).seq_seen.at(from);
  };
  const std::uint64_t t = corvane::now_ms();
  // The first counter seen becomes the base, so 1 to 4 are not counted as missing. Then 7 is noted
  // above the base because 6 is absent, and when 6 arrives the base moves over both to 7 and the
  // set empties.
  EXPECT_EQ(post(5, t).base, 5u);
  EXPECT_EQ(post(7, t).above, (std::set<std::uint64_t>{7}));
  const engine::SeqTrack closed = post(6, t);
  EXPECT_EQ(closed.base, 7u);
  EXPECT_TRUE(closed.above.empty());
  EXPECT_TRUE(post(7 + 10'001, t).above.empty()) << "a jump of more than 10,000 is not recorded";
  EXPECT_EQ(post(10, t).gap_since_ms, t);
  // One millisecond more than a week after the gap at 8 was first seen. With base 7 and 10 and 12
  // received, the base jumps to 12; 10 had arrived, so the lost count is three and not four.
  const engine::SeqTrack given_up = post(12, t + 604'800'001);
  EXPECT_EQ(given_up.base, 12u);
  EXPECT_TRUE(given_up.above.empty());
  EXPECT_EQ(given_up.lost, 3u) << "8, 9 and 11 were given up";
}

TEST_F(EngineTeamsTest, PresenceGoesAtMostOnceIn30SecondsAndTheLoopSendsWhatWasHeldBack) {
  form_team();
  // A zero send time makes the last presence look long past, so the first change goes out at once
  // whatever form_team has already sent.
  alice->change([](engine::StoreBatch& batch) {
    batch.state.presence_sent_ms = 0;
    return 0;
  });
  ASSERT_TRUE(run(engine::set_status(*alice->engine, "busy")));
  EXPECT_EQ(queued(*alice, alice_bob, "ctl:presence").size(), 1u);
  EXPECT_EQ(queued(*alice, alice_carol, "ctl:presence").size(), 1u);
  ASSERT_TRUE(run(engine::set_status(*alice->engine, "away")));
  EXPECT_EQ(queued(*alice, alice_bob, "ctl:presence").size(), 1u) << "the second change waits for the gap";
  EXPECT_TRUE(alice->read([](engine::Store& s) { return s.state().presence_dirty; }));
  // Status names are matched by exact case. The refused value must also leave the pending "away"
  // alone, which is what Bob receives at the end.
  auto wrong = run(engine::set_status(*alice->engine, "Busy"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unknown status");

  deliver(*alice, {bob.get()});
  auto status_at_bob = [&] {
    return bob->read([&](engine::Store& s) { return s.state().presence.at(hex_of(*alice)).status; });
  };
  EXPECT_EQ(status_at_bob(), "busy");

  // The loop does the sending itself and clears the pending mark, so Bob just polls afterwards.
  // What goes out is the latest status, not a replay of each change.
  loop_after_presence_gap(*alice);
  EXPECT_FALSE(alice->read([](engine::Store& s) { return s.state().presence_dirty; }));
  poll(*bob);
  EXPECT_EQ(status_at_bob(), "away");
}

TEST_F(EngineTeamsTest, AnEqualVersionRosterIsAnsweredOnlyWhenItDiffersAndOnlyOnce) {
  form_team();
  const engine::Team held = team_at(*bob);
  // Builds a version 6 on the version 5 that Bob holds, signed with Alice's key. Two names give
  // two equally valid successors of the same roster, which is the tie this test needs.
  auto next = [&](std::string name) {
    std::vector<engine::Op> ops{engine::team_op::RenameTeam{std::move(name)}};
    return engine::build_next_roster(held.current.body, alice->me(), ops, now, {}).value().value();
  };
  engine::SignedRoster a = next("Crew A");
  engine::SignedRoster b = next("Crew B");
  // Between two rosters of equal version the one with the lower body hash wins. Which name hashes
  // lower is not known beforehand, so the pair is put in order here, before the references below
  // are bound.
  if (engine::sha256_hex(b.body) < engine::sha256_hex(a.body)) std::swap(a, b);
  const engine::SignedRoster& winner = a;
  const engine::SignedRoster& loser = b;
  auto frame = [&](const engine::SignedRoster& r) {
    return std::pair(engine::new_control_message(team_id, "team.roster", 6), engine::signed_roster_json(r));
  };
  auto [wh, wb] = frame(winner);
  const std::string winner_name = engine::read_roster(winner.body)->name;
  ASSERT_FALSE(hand_frame(*bob, bob_alice.contact_id, wh, wb));
  ASSERT_EQ(roster_at(*bob).name, winner_name);
  // Adopting the winner may already have queued team messages for Carol, so the later checks count
  // from this point and not from zero.
  const std::size_t before = queued(*bob, bob_carol, "ctl:team").size();

  auto [lh, lb] = frame(loser);
  EXPECT_TRUE(hand_frame(*bob, bob_carol.contact_id, lh, lb)) << "the holder of the losing version gets ours";
  EXPECT_EQ(queued(*bob, bob_carol, "ctl:team").size(), before + 1);
  // Answering once per version and body keeps two members who hold different rosters from sending
  // them to each other over and over.
  EXPECT_FALSE(hand_frame(*bob, bob_carol.contact_id, lh, lb)) << "the same version and body again: no answer";
  EXPECT_FALSE(hand_frame(*bob, bob_carol.contact_id, wh, wb)) << "our own body back: no answer";
  EXPECT_EQ(queued(*bob, bob_carol, "ctl:team").size(), before + 1);
  EXPECT_EQ(roster_at(*bob).name, winner_name);
}

TEST_F(EngineTeamsTest, AMemberHoldingTheLosingVersionIsBroughtOntoTheWinnersLine) {
  form_team();
  const std::string v5 = team_at(*alice).current.body;
  std::vector<engine::Op> rename{engine::team_op::RenameTeam{"Crew A"}};
  ASSERT_TRUE(run(engine::apply_team_change(*alice->engine, team_id, std::move(rename))));
  const std::string winner_hash = engine::sha256_hex(team_at(*alice).current.body);
  // The winning version never reaches Bob; a competing version of the same number that loses does.
  const auto lost = queued(*alice, alice_bob, "ctl:team");
  alice->change([&](engine::StoreBatch& batch) {
    for (const auto& m : lost) batch.queue_message_delete(m.message_id);
    return 0;
  });
  engine::SignedRoster losing;
  // Tries names until one hashes above the winner, so that this roster is sure to lose the tie.
  // The number in the name changes the body, and with it the hash, on each round.
  for (int n = 0;; ++n) {
    std::vector<engine::Op> ops{engine::team_op::RenameTeam{"Crew B" + std::to_string(n)}};
    losing = engine::build_next_roster(v5, alice->me(), ops, now, {}).value().value();
    if (engine::sha256_hex(losing.body) > winner_hash) break;
  }
  (void)hand_frame(*bob, bob_alice.contact_id, engine::new_control_message(team_id, "team.roster", 6),
                   engine::signed_roster_json(losing));
  ASSERT_EQ(engine::sha256_hex(team_at(*bob).current.body), engine::sha256_hex(losing.body));

  // Version 7 names the hash of the winning version 6 as its predecessor. Bob holds the other
  // version 6, so the numbers follow but the chain does not, and he has to ask instead of adopting
  // it.
  std::vector<engine::Op> next{engine::team_op::RenameTeam{"Crew C"}};
  ASSERT_TRUE(run(engine::apply_team_change(*alice->engine, team_id, std::move(next))));
  deliver(*alice, {bob.get()});
  EXPECT_EQ(roster_at(*bob).ver, 6u) << "version 7 does not follow Bob's version 6";
  deliver(*bob, {alice.get()});
  deliver(*alice, {bob.get()});
  EXPECT_EQ(team_at(*bob).current, team_at(*alice).current)
      << "the answer to Bob's request repeats version 6, whose winner replaces his, and then version 7";
}

TEST_F(EngineTeamsTest, ALeftTeamIsInvitedAgainOnlyByAnOwnerOfItsHeldRoster) {
  form_team();
  ASSERT_TRUE(run(engine::leave_team(*carol->engine, team_id)));
  deliver(*carol, {alice.get()});
  ASSERT_FALSE(role_at(*alice, *carol));
  const engine::Team left = team_at(*carol);
  ASSERT_EQ(left.state, TeamState::Left);

  // Bob is a plain member of the roster Carol keeps; he signs one that makes him the owner.
  engine::Roster forged = engine::read_roster(left.current.body).value();
  // The roster is made to look like a proper successor of the one Carol keeps: a higher version,
  // the right previous hash, Bob as signer and owner, and Carol listed as invited.
  forged.ver += 10;
  forged.prev = engine::sha256_hex(left.current.body);
  forged.by = hex_of(*bob);
  for (engine::Member& m : forged.members) {
    const std::string hex = engine::signing_hex_of_key_text(m.id);
    if (hex == hex_of(*bob)) m.role = Role::Owner;
    if (hex == hex_of(*carol)) m.role = Role::Invited;
  }
  forged.members.erase(std::remove_if(forged.members.begin(), forged.members.end(),
                                      [&](const engine::Member& m) {
                                        return engine::signing_hex_of_key_text(m.id) == hex_of(*alice);
                                      }),
                       forged.members.end());
  // Tried once with the nonce of the held roster and once with another, so that neither continuing
  // the kept team nor presenting a different one under its id gets past the check.
  for (bool same_nonce : {true, false}) {
    engine::Roster attempt = forged;
    if (!same_nonce) attempt.nonce = std::string(32, 'e');
    // Bob's signature is genuine, so the refusal must rest on his role in the roster Carol already
    // holds, not on the role this one gives him.
    const engine::SignedRoster signed_by_bob = engine::write_roster(bob->me().signing_private.view(), attempt);
    (void)hand_frame(*carol, carol_bob.contact_id, engine::new_control_message(team_id, "team.invite", attempt.ver),
                     engine::signed_roster_json(signed_by_bob));
    const engine::Team after = team_at(*carol);
    EXPECT_EQ(after.state, TeamState::Left) << "same nonce: " << same_nonce;
    EXPECT_EQ(after.current, left.current) << "the kept record is not taken over";
  }

  ASSERT_TRUE(run(engine::invite_to_team(*alice->engine, team_id, alice_carol.contact_id)));
  deliver(*alice, {carol.get()});
  const engine::Team again = team_at(*carol);
  EXPECT_EQ(again.state, TeamState::Invited) << "the owner of the held roster invites again";
  EXPECT_EQ(again.invited_by, carol_alice.contact_id);
}

TEST_F(EngineTeamsTest, AReadOnlyProfileKeepsItsReadMarkInMemoryOnly) {
  form_team();
  ASSERT_TRUE(run(engine::send_channel_text(*alice->engine, team_id, channel_id, "unread", std::nullopt)));
  deliver(*alice, {bob.get()});
  ASSERT_EQ(team_at(*bob).unread.at(channel_id), 1u);
  auto digests = [&] { return bob->read([](engine::Store& s) { return s.part_digests(); }); };

  const auto stored = digests();
  // The last argument says whether the profile is read-only. The mark still takes effect in
  // memory: the channel's entry is erased from the unread map, not set to zero, while the digests
  // of the stored parts stay equal.
  ASSERT_TRUE(run(engine::mark_channel_read(*bob->engine, team_id, channel_id, true)));
  EXPECT_FALSE(team_at(*bob).unread.contains(channel_id));
  EXPECT_EQ(digests(), stored) << "nothing is written on a read-only profile";

  ASSERT_TRUE(run(engine::send_channel_text(*alice->engine, team_id, channel_id, "more", std::nullopt)));
  deliver(*alice, {bob.get()});
  // Taken after the delivery, since the arriving post changes the store too; a digest from before
  // it would differ even if the mark were not saved.
  const auto before_save = digests();
  ASSERT_TRUE(run(engine::mark_channel_read(*bob->engine, team_id, channel_id, false)));
  EXPECT_FALSE(team_at(*bob).unread.contains(channel_id));
  EXPECT_NE(digests(), before_save) << "a writable profile saves its mark";
}

}  // namespace
}  // namespace qen::testing
