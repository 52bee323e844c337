// The bounds and edges of the team code, with the engines of the team tests:
// how many invitations may wait for an answer, the list of declined teams,
// the order of the team list, the names a new team takes, presence while in
// a call, meeting signals, the budget of frames kept for a newer roster, and
// an invitation to a contact whose post-quantum bits are not learnt yet, also
// when that contact is removed before they are.
#include "team_engines.hpp"

#include "corvane/log.hpp"
#include "fmt/format.h"
#include "qen/engine/contacts/proofs.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/mailbox/prekeys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace qen::testing {
namespace {

using engine::EventKind;

engine::Team invited_team(std::string id, std::string invited_by) {
  engine::Team t;
  t.id = std::move(id);
  t.state = TeamState::Invited;
  t.invited_by = std::move(invited_by);
  return t;
}

// Counts only teams still waiting for an answer, per sender and per kind of sender.
TEST(WaitingInvitations, PerSenderAndPerKindOfSender) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> waiting;  // inviter id, how many teams it invited
    std::string sender;
    bool taken;
  };
  // "acc*" are accepted contacts, "req*" contacts not accepted, "gone" no longer a contact.
  const Case cases[] = {
      {"a fourth from one sender", {{"acc1", 3}}, "acc1", true},
      {"a fifth from one sender", {{"acc1", 4}}, "acc1", false},
      {"the 24th from accepted contacts", {{"acc1", 3}, {"acc2", 4}, {"acc3", 4}, {"acc4", 4}, {"acc5", 4},
                                           {"acc6", 4}}, "acc7", true},
      {"the 25th from accepted contacts", {{"acc1", 4}, {"acc2", 4}, {"acc3", 4}, {"acc4", 4}, {"acc5", 4},
                                           {"acc6", 4}}, "acc7", false},
      {"accepted ones do not count against a request", {{"acc1", 4}, {"acc2", 4}, {"acc3", 4}}, "req1", true},
      {"the eighth from others", {{"req1", 4}, {"req2", 3}}, "req3", true},
      {"the ninth from others", {{"req1", 4}, {"req2", 4}}, "req3", false},
      {"a former contact counts with the others", {{"req1", 4}, {"gone", 4}}, "req2", false},
      {"others do not count against an accepted contact", {{"req1", 4}, {"gone", 4}}, "acc1", true},
      {"no contact at all counts with the others", {{"req1", 4}, {"req2", 4}}, "nobody", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::State state;
    for (std::string id : {"acc1", "acc2", "acc3", "acc4", "acc5", "acc6", "acc7", "req1", "req2", "req3"}) {
      engine::StoredContact contact;
      contact.id = id;
      contact.accepted = id.starts_with("acc");
      state.contacts.push_back(std::move(contact));
    }
    int n = 0;
    for (const auto& [inviter, count] : c.waiting)
      for (int i = 0; i < count; ++i) state.teams.push_back(invited_team(fmt::format("{:032x}", ++n), inviter));
    // Teams no longer waiting never count.
    for (TeamState other : {TeamState::Active, TeamState::Left, TeamState::Removed}) {
      engine::Team t = invited_team(fmt::format("{:032x}", ++n), c.sender);
      t.state = other;
      state.teams.push_back(std::move(t));
    }
    EXPECT_EQ(engine::may_take_invitation(state, c.sender), c.taken);
  }
}

TEST_F(EngineTeamsTest, AFifthWaitingInvitationFromOneContactIsDropped) {
  corvane::log::ScopedCapture log;
  std::vector<std::string> teams;
  for (int i = 0; i < 5; ++i) {
    auto made = run(engine::create_team(*bob->engine, "Team " + std::to_string(i)));
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(run(engine::invite_to_team(*bob->engine, made->id, bob_alice.contact_id)));
    teams.push_back(made->id);
  }
  deliver(*bob, {alice.get()});
  auto held = [&](const std::string& id) {
    return alice->read([&](engine::Store& s) { return engine::find_team(s.state(), id) != nullptr; });
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(held(teams[i])) << i;
  EXPECT_FALSE(held(teams[4]));
  EXPECT_TRUE(log.contains("a team invitation was dropped: too many are waiting for an answer"));
}

// Team control frames of a conversation that have not gone out yet.
std::vector<engine::StoredMessage> waiting_team_frames(engine::testing::EngineProfile& profile,
                                                       const std::string& conversation_id) {
  std::vector<engine::StoredMessage> out;
  for (auto& m : profile.rows_of(conversation_id))
    if (m.copy_of == engine::kTeamCopyLabel && m.status == MessageStatus::Sending) out.push_back(std::move(m));
  return out;
}

// Alice invites Bob while some post-quantum bits are not there yet: the
// invitation must wait for them, kept and unsealed, and reach nobody.
class HeldInvitationTest : public EngineTeamsTest {
 protected:
  std::vector<engine::StoredMessage> held() { return waiting_team_frames(*alice, alice_bob.conversation_id); }

  void invite_while_bits_are_missing() {
    auto made = run(engine::create_team(*alice->engine, "Crew"));
    ASSERT_TRUE(made) << made.error().text();
    team_id = made->id;
    auto invited = run(engine::invite_to_team(*alice->engine, team_id, alice_bob.contact_id));
    ASSERT_TRUE(invited) << invited.error().text();
    ASSERT_EQ(held().size(), 1u) << "the invitation is kept, not refused";
    EXPECT_FALSE(held()[0].wire.has_value());
    deliver(*alice, {bob.get()});
    EXPECT_TRUE(team_at(*bob).id.empty()) << "nothing reaches Bob before the bits are there";
  }

  void expect_sealed_and_delivered() {
    ASSERT_EQ(held().size(), 1u);
    EXPECT_TRUE(held()[0].wire.has_value()) << "the waiting invitation is sealed once the bits are there";
    deliver(*alice, {bob.get()});
    EXPECT_EQ(team_at(*bob).state, TeamState::Invited);
    EXPECT_EQ(role_at(*bob, *bob), Role::Invited);
  }
};

// Bob's code was taken before his first prekey was stored: Alice holds his
// keys without the post-quantum bits and has seen no bundle of his. The
// invitation must wait for those bits instead of being refused and lost.
TEST_F(HeldInvitationTest, AnInvitationToAContactWhoseBitsAreNotLearntYetGoesOutOnceTheyAre) {
  alice->forget_bits_of(alice_bob.contact_id);
  ASSERT_NO_FATAL_FAILURE(invite_while_bits_are_missing());
  EXPECT_TRUE(alice->contact(alice_bob.contact_id).proto.v4.held);

  // Alice's probe finds Bob's bundle, as it does once his first prekey is stored.
  ASSERT_EQ(alice->probe_finds(bob->keys, alice_bob.contact_id), engine::ProbeVerdict::Verified);
  expect_sealed_and_delivered();
}

// Alice made the team and invited Bob before her own first prekey was stored,
// so her post-quantum bits were not announced yet: the invitation waits for
// them instead of being refused while the invitation reported success.
TEST_F(HeldInvitationTest, AnInvitationSentBeforeOurOwnBitsAreAnnouncedGoesOutOnceTheyAre) {
  alice->change([&](engine::StoreBatch& batch) {
    batch.state.v4.published = false;
    // As a start on an unpublished bundle would have built them.
    engine::rebuild_identity_proofs(batch.state, engine::kAnnouncedCaps, corvane::now_ms());
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(invite_while_bits_are_missing());
  run(engine::record_prekey_announce(alice->engine->mailbox, alice->me()));
  expect_sealed_and_delivered();
}

// Bob and Carol are invited while their bits are not learnt, then Bob is
// removed: what waits for Bob must not reach him later with a roster that no
// longer holds him, save the roster that tells him he was dropped; what waits
// for Carol, and Bob's invitation to another team, still go out.
TEST_F(HeldInvitationTest, FramesWaitingForAMemberWhoIsRemovedAreDroppedButTheRemovalIsTold) {
  alice->forget_bits_of(alice_bob.contact_id);
  alice->forget_bits_of(alice_carol.contact_id);
  auto other = run(engine::create_team(*alice->engine, "Other"));
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(run(engine::invite_to_team(*alice->engine, other->id, alice_bob.contact_id)));
  auto made = run(engine::create_team(*alice->engine, "Crew"));
  ASSERT_TRUE(made) << made.error().text();
  team_id = made->id;
  ASSERT_TRUE(run(engine::invite_to_team(*alice->engine, team_id, alice_bob.contact_id)));
  ASSERT_TRUE(run(engine::invite_to_team(*alice->engine, team_id, alice_carol.contact_id)));
  auto for_carol = [&] { return waiting_team_frames(*alice, alice_carol.conversation_id); };
  auto of_team = [](const std::vector<engine::StoredMessage>& rows, const std::string& team) {
    std::vector<engine::Header> out;
    for (const auto& row : rows)
      if (auto frame = engine::parse_frame(row.payload); frame && frame->header.g == team) out.push_back(frame->header);
    return out;
  };
  ASSERT_EQ(of_team(held(), team_id).size(), 2u) << "Bob's invitation and the roster that invites Carol";
  ASSERT_EQ(for_carol().size(), 1u);

  std::vector<engine::Op> ops{engine::team_op::Remove{hex_of(*bob)}};
  auto removed = run(engine::apply_team_change(*alice->engine, team_id, std::move(ops)));
  ASSERT_TRUE(removed) << removed.error().text();
  const std::vector<engine::Header> for_bob = of_team(held(), team_id);
  ASSERT_EQ(for_bob.size(), 1u) << "only the roster that drops Bob waits for him";
  EXPECT_EQ(for_bob[0].t, "team.roster");
  EXPECT_EQ(for_bob[0].rv, removed->version);
  EXPECT_EQ(of_team(held(), other->id).size(), 1u) << "another team's invitation is not touched";
  EXPECT_EQ(for_carol().size(), 2u) << "a member who stays keeps what waits for her";

  ASSERT_EQ(alice->probe_finds(bob->keys, alice_bob.contact_id), engine::ProbeVerdict::Verified);
  ASSERT_EQ(alice->probe_finds(carol->keys, alice_carol.contact_id), engine::ProbeVerdict::Verified);
  deliver(*alice, {bob.get(), carol.get()});
  EXPECT_TRUE(team_at(*bob).id.empty()) << "Bob never comes to hold the team";
  EXPECT_EQ(team_at(*carol).state, TeamState::Invited);
  EXPECT_FALSE(role_at(*carol, *bob)) << "Carol holds the roster without Bob";
}

TEST_F(EngineTeamsTest, TheDeclinedListKeepsThe256NewestAndForgetsRefusalsOlderThan14Days) {
  auto made = run(engine::create_team(*alice->engine, "Crew"));
  ASSERT_TRUE(made);
  ASSERT_TRUE(run(engine::invite_to_team(*alice->engine, made->id, alice_bob.contact_id)));
  deliver(*alice, {bob.get()});
  ASSERT_EQ(team_at(*bob).state, TeamState::Invited);

  // 256 refusals of the last days, the two oldest at the same time, and one
  // refusal of 15 days ago that no longer counts.
  const std::uint64_t t = corvane::now_ms();
  nlohmann::json declined = nlohmann::json::object();
  for (int i = 0; i < 256; ++i) declined[fmt::format("{:032x}", 0x1000 + i)] = t - 1'000'000 + std::max(i, 1);
  declined[fmt::format("{:032x}", 0x0fff)] = t - engine::kDeclineMemoryMs - 86'400'000;
  bob->change([&](engine::StoreBatch& batch) {
    const std::string text = declined.dump();
    batch.queue_blob_put(std::string(engine::kDeclinedTeamsBlob), corvane::Bytes(text.begin(), text.end()));
    return 0;
  });
  team_id = made->id;
  auto answered = run(engine::respond_to_invitation(*bob->engine, team_id, false));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->state, TeamState::Declined);
  EXPECT_FALSE(bob->read([&](engine::Store& s) { return engine::find_team(s.state(), team_id) != nullptr; }));

  const auto stored = bob->read([](engine::Store& s) {
    auto blob = s.batch().read_blob(std::string(engine::kDeclinedTeamsBlob)).value().value();
    return nlohmann::json::parse(blob.begin(), blob.end());
  });
  EXPECT_EQ(stored.size(), 256u);
  EXPECT_TRUE(stored.contains(team_id));
  EXPECT_FALSE(stored.contains(fmt::format("{:032x}", 0x0fff))) << "older than 14 days";
  EXPECT_FALSE(stored.contains(fmt::format("{:032x}", 0x1000))) << "the oldest, first of two at the same time";
  EXPECT_TRUE(stored.contains(fmt::format("{:032x}", 0x1001)));

  // The owner takes the refusal as a removal; inviting again within 14 days reaches nothing.
  deliver(*bob, {alice.get()});
  ASSERT_FALSE(role_at(*alice, *bob));
  ASSERT_TRUE(run(engine::invite_to_team(*alice->engine, team_id, alice_bob.contact_id)));
  corvane::log::ScopedCapture log;
  deliver(*alice, {bob.get()});
  EXPECT_TRUE(log.contains("a team invitation was dropped: the user declined that team lately"));
  EXPECT_FALSE(bob->read([&](engine::Store& s) { return engine::find_team(s.state(), team_id) != nullptr; }));
}

TEST_F(EngineTeamsTest, TeamsAreListedByLowerCaseNameAndEqualNamesKeepTheirOrder) {
  std::vector<std::string> ids;
  for (const char* name : {"beta", "Ébène", "alpha", "Zeta", "Alpha"}) {
    auto made = run(engine::create_team(*alice->engine, name));
    ASSERT_TRUE(made) << made.error().text();
    ids.push_back(made->id);
  }
  const std::vector<engine::TeamView> listed = run(engine::list_teams(*alice->engine));
  std::vector<std::string> names, order;
  for (const auto& v : listed) {
    names.push_back(v.name);
    order.push_back(v.id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha", "beta", "Zeta", "Ébène"}));
  EXPECT_EQ(order[0], ids[2]) << "equal lower-case names keep the stored order";
  EXPECT_EQ(order[1], ids[4]);
}

TEST_F(EngineTeamsTest, ANewTeamTakesItsCleanedNameAndAnEmptyOneIsRefused) {
  struct Case {
    std::string given;
    std::string kept;
  };
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "é";
  const Case cases[] = {
      {"  Crew  ", "Crew"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {accents, accents},
      {"Cr\tew\nTeam", "CrewTeam"},
  };
  for (const Case& c : cases) {
    auto made = run(engine::create_team(*alice->engine, c.given));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->name, c.kept);
  }
  const std::size_t before = run(engine::list_teams(*alice->engine)).size();
  auto refused = run(engine::create_team(*alice->engine, " \t\x01\x7f  "));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid team list: a team needs a name");
  EXPECT_EQ(run(engine::list_teams(*alice->engine)).size(), before);

  // Two teams of one name are two teams; the first version is the owner alone
  // with one open channel, and nothing leaves the machine.
  auto one = run(engine::create_team(*alice->engine, "Same"));
  auto two = run(engine::create_team(*alice->engine, "Same"));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->id, two->id);
  const engine::Roster first = alice->read([&](engine::Store& s) {
    return engine::read_roster(engine::find_team(s.state(), one->id)->current.body).value();
  });
  const engine::Roster second = alice->read([&](engine::Store& s) {
    return engine::read_roster(engine::find_team(s.state(), two->id)->current.body).value();
  });
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_EQ(first.ver, 1u);
  EXPECT_FALSE(first.prev);
  ASSERT_EQ(first.members.size(), 1u);
  EXPECT_EQ(first.members[0].role, Role::Owner);
  EXPECT_EQ(first.members[0].since, 1u);
  ASSERT_EQ(first.channels.size(), 1u);
  EXPECT_EQ(first.channels[0].name, "General");
  EXPECT_FALSE(first.channels[0].archived);
  EXPECT_TRUE(alice->pending().empty());
}

TEST_F(EngineTeamsTest, PresenceInACallSaysMeetingWithAnExpiryAndTheEndTellsTheChosenStatus) {
  form_team();
  alice->change([](engine::StoreBatch& batch) {
    batch.state.presence_sent_ms = 0;
    batch.state.my_status = "busy";
    return 0;
  });
  auto dirty = [&] { return alice->read([](engine::Store& s) { return s.state().presence_dirty; }); };
  auto at_bob = [&] {
    return bob->read([&](engine::Store& s) { return s.state().presence.at(hex_of(*alice)); });
  };

  ASSERT_TRUE(run(engine::set_in_call_presence(*alice->engine, true)));
  const auto to_bob = queued(*alice, alice_bob, "ctl:presence");
  ASSERT_EQ(to_bob.size(), 1u);
  const engine::Header in_call = engine::parse_frame(to_bob[0].payload).value().header;
  EXPECT_EQ(in_call.st, "meeting");
  EXPECT_EQ(in_call.exp, in_call.ts + engine::kMeetingPresenceLifetimeMs);
  EXPECT_EQ(in_call.g, team_id);
  EXPECT_FALSE(dirty());
  deliver(*alice, {bob.get()});
  EXPECT_EQ(at_bob().status, "meeting");

  ASSERT_TRUE(run(engine::set_in_call_presence(*alice->engine, true)));
  EXPECT_TRUE(queued(*alice, alice_bob, "ctl:presence").empty()) << "the same value changes nothing";
  EXPECT_FALSE(dirty());

  ASSERT_TRUE(run(engine::set_in_call_presence(*alice->engine, false)));
  EXPECT_TRUE(queued(*alice, alice_bob, "ctl:presence").empty()) << "within 30 s the end only marks it due";
  EXPECT_TRUE(dirty());
  loop_after_presence_gap(*alice);
  EXPECT_FALSE(dirty());
  poll(*bob);
  EXPECT_EQ(at_bob().status, "busy") << "the status chosen before the call";
  EXPECT_EQ(at_bob().expires_ms, 0u);
}

TEST_F(EngineTeamsTest, AMeetingSignalFromAMemberBecomesACallEventUpToItsSizeLimit) {
  form_team();
  engine::Header header = engine::new_control_message(team_id, "team.meet", roster_at(*alice).ver);
  header.text = "join us";
  const std::string signal = R"({"kind":"offer"})";
  const engine::TeamOutcome took = frame_outcome(*alice, alice_bob.contact_id, header, signal);
  const auto call = std::find_if(took.events.begin(), took.events.end(),
                                 [](const engine::IntakeEvent& e) { return e.kind == EventKind::Call; });
  ASSERT_NE(call, took.events.end());
  const auto payload = nlohmann::json::parse(call->payload);
  EXPECT_EQ(payload.at("source"), "team");
  EXPECT_EQ(payload.at("team"), team_id);
  EXPECT_EQ(payload.at("contact_id"), alice_bob.contact_id);
  EXPECT_EQ(payload.at("from"), hex_of(*bob));
  EXPECT_EQ(payload.at("text"), "join us");
  EXPECT_EQ(payload.at("body"), signal);

  auto calls = [&](const engine::TeamOutcome& o) {
    return std::count_if(o.events.begin(), o.events.end(),
                         [](const engine::IntakeEvent& e) { return e.kind == EventKind::Call; });
  };
  EXPECT_EQ(calls(frame_outcome(*alice, alice_bob.contact_id, header, std::string(engine::kMaxMeetBodyBytes, 'x'))),
            1);
  EXPECT_EQ(calls(frame_outcome(*alice, alice_bob.contact_id, header,
                                std::string(engine::kMaxMeetBodyBytes + 1, 'x'))),
            0);
  engine::Header other = header;
  other.g = std::string(32, 'e');
  EXPECT_EQ(calls(frame_outcome(*alice, alice_bob.contact_id, other, signal)), 0) << "a team that is not held";
}

// The budget's sums have their own tests beside the record; here, that a
// frame is kept or dropped by them and how a kept one is recorded.
TEST_F(EngineTeamsTest, FramesKeptForANewerRosterStayWithinTheirBudget) {
  auto made = run(engine::create_team(*alice->engine, "Crew"));
  ASSERT_TRUE(made);
  team_id = made->id;
  struct Case {
    const char* name;
    std::size_t named_kept, unnamed_kept;  // frames already held, one byte each
    std::size_t body;                      // the new frame's body
    bool unnamed;
    bool held;
  };
  const Case cases[] = {
      {"the 200th frame", 199, 0, 10, false, true},
      {"the 201st frame", 200, 0, 10, false, false},
      {"a body at the limit", 0, 0, 606'208, false, true},
      {"a body one byte over", 0, 0, 606'209, false, false},
      {"the 41st unnamed frame", 0, 40, 10, true, false},
      {"a named frame beside 40 unnamed", 0, 40, 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<engine::HeldFrame> after = alice->change([&](engine::StoreBatch& batch) {
      engine::Team& team = *engine::find_team(batch.state, team_id);
      team.held.clear();
      for (std::size_t i = 0; i < c.named_kept + c.unnamed_kept; ++i) {
        engine::HeldFrame f;
        f.from = hex_of(*bob);
        f.size = 1;
        f.unnamed = i >= c.named_kept;
        team.held.push_back(std::move(f));
      }
      const std::string body(c.body, 'p');
      engine::hold_team_frame(batch, team_id, hex_of(*carol), !c.unnamed,
                              engine::new_control_message(team_id, "team.msg", 2),
                              corvane::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                              corvane::now_ms());
      return engine::find_team(std::as_const(batch.state), team_id)->held;
    });
    ASSERT_EQ(after.size(), c.named_kept + c.unnamed_kept + (c.held ? 1 : 0));
    if (!c.held) continue;
    const engine::HeldFrame& kept = after.back();
    EXPECT_EQ(kept.from, hex_of(*carol));
    EXPECT_EQ(kept.unnamed, c.unnamed);
    EXPECT_EQ(kept.size, c.body);
    EXPECT_TRUE(kept.body.empty()) << "the body is kept in a blob of its own";
    EXPECT_TRUE(kept.blob.starts_with("held:" + team_id + ":"));
    const auto blob = alice->read([&](engine::Store& s) { return s.batch().read_blob(kept.blob).value(); });
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), c.body);
  }
}

}  // namespace
}  // namespace qen::testing
