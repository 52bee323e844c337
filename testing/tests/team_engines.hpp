// Three engines, each over its own store and loopback Tor client, against the
// mailbox on the server double, as contacts of one another with live
// sessions and the real team code: the fixture of the team tests. The test
// runs every pass and poll itself.
#pragma once

#include "mailbox_support.hpp"

#include "qen/test_support/engine_profiles.hpp"

#include "qen/engine/engine/engine_sessions.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"

#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"

namespace qen::testing {

using engine::MessageStatus;
using engine::Role;
using engine::TeamState;
using engine::testing::EngineProfile;
using engine::testing::IntroducedContact;

inline std::string hex_of(const EngineProfile& p) { return corvane::to_hex_lower(p.me().signing_public.view()); }

class EngineTeamsTest : public MailboxLoopTest {
 public:
  void SetUp() override {
    start({});
    mailbox->faults().no_hold = true;
    join(carol_party, 0xC3);
    now = corvane::now_ms();
    alice = open_profile(0x1a, MailboxLoopTest::alice);
    bob = open_profile(0x2b, MailboxLoopTest::bob);
    carol = open_profile(0x3c, carol_party);
    alice_bob = alice->add_contact(bob->keys, true, now);
    bob_alice = bob->add_contact(alice->keys, false, now);
    alice_carol = alice->add_contact(carol->keys, true, now);
    carol_alice = carol->add_contact(alice->keys, false, now);
    bob_carol = bob->add_contact(carol->keys, true, now);
    carol_bob = carol->add_contact(bob->keys, false, now);
  }

  std::unique_ptr<EngineProfile> open_profile(std::uint8_t fill, Party& party) {
    auto p = std::make_unique<EngineProfile>(fill, now);
    p->sessions = std::make_shared<engine::testing::SessionsWithTeams>();
    p->open(party.transport, rt);
    return p;
  }

  void pass(EngineProfile& p) { (void)run(engine::run_outbound_pass(*p.engine, corvane::now_ms())); }
  // Everything waiting in the mailbox, then what the engine loop's next cycle,
  // which an intake wakes, does for the team: issue the changes still pending.
  void poll(EngineProfile& p) {
    for (int fetch = 0; fetch < 100 && !run(engine::mailbox_poll_pass(p.engine->mailbox)); ++fetch) {
    }
    if (team_id.empty()) return;
    p.change([&](engine::StoreBatch& batch) {
      engine::TeamContext ctx(batch, p.me(), *p.sessions);
      (void)engine::issue_pending_team_ops(ctx, team_id, corvane::now_ms());
      return 0;
    });
  }
  void deliver(EngineProfile& from, std::initializer_list<EngineProfile*> to) {
    pass(from);
    for (EngineProfile* p : to) poll(*p);
  }

  engine::Team team_at(EngineProfile& p) {
    return p.read([&](engine::Store& s) {
      const engine::Team* t = engine::find_team(s.state(), team_id);
      return t ? *t : engine::Team{};
    });
  }
  engine::Roster roster_at(EngineProfile& p) { return engine::read_roster(team_at(p).current.body).value(); }
  std::optional<Role> role_at(EngineProfile& p, const EngineProfile& of) {
    const engine::Roster r = roster_at(p);
    const engine::Member* m = engine::find_member_by_key(r.members, hex_of(of));
    return m ? std::optional<Role>(m->role) : std::nullopt;
  }

  // Queued control rows of one conversation.
  std::vector<engine::StoredMessage> queued(EngineProfile& p, const IntroducedContact& to, std::string_view label) {
    std::vector<engine::StoredMessage> out;
    for (auto& m : p.pending())
      if (m.conversation_id == to.conversation_id && m.copy_of == label) out.push_back(std::move(m));
    return out;
  }

  // Created by Alice; Bob admitted and active; Carol invited and accepted, her admission queued at Alice.
  void form_team_up_to_carols_admission() {
    auto made = run(engine::create_team(*alice->engine, "  Crew  "));
    ASSERT_TRUE(made) << made.error().text();
    team_id = made->id;
    ASSERT_EQ(made->version, 1u);
    ASSERT_EQ(made->channels.size(), 1u);
    channel_id = made->channels[0].id;
    ASSERT_TRUE(run(engine::invite_to_team(*alice->engine, team_id, alice_bob.contact_id)));
    auto v3 = run(engine::invite_to_team(*alice->engine, team_id, alice_carol.contact_id));
    ASSERT_TRUE(v3);
    ASSERT_EQ(v3->version, 3u);
    deliver(*alice, {bob.get(), carol.get()});
    ASSERT_EQ(team_at(*bob).state, TeamState::Invited);
    ASSERT_EQ(team_at(*carol).state, TeamState::Invited);

    ASSERT_TRUE(run(engine::respond_to_invitation(*bob->engine, team_id, true)));
    deliver(*bob, {alice.get()});
    ASSERT_EQ(role_at(*alice, *bob), Role::Member) << "an acceptance is admitted by the owner's engine itself";
    deliver(*alice, {bob.get(), carol.get()});
    ASSERT_EQ(team_at(*bob).state, TeamState::Active);

    ASSERT_TRUE(run(engine::respond_to_invitation(*carol->engine, team_id, true)));
    deliver(*carol, {alice.get()});
    ASSERT_EQ(role_at(*alice, *carol), Role::Member);
  }

  void form_team() {
    form_team_up_to_carols_admission();
    deliver(*alice, {bob.get(), carol.get()});
    ASSERT_EQ(team_at(*carol).state, TeamState::Active);
  }

  std::vector<engine::MessageView> page(EngineProfile& p, std::optional<std::string> before, std::uint32_t limit) {
    return run(engine::channel_messages(*p.engine, team_id, channel_id, std::move(before), limit));
  }

  // One cycle of the profile's engine loop once the presence gap since the last send has passed.
  void loop_after_presence_gap(EngineProfile& p) {
    p.change([](engine::StoreBatch& batch) {
      batch.state.presence_sent_ms -= engine::kPresenceResendMs;
      return 0;
    });
    run(engine::run_engine_cycle(p.engine, engine::engine_loop_parts(p.sessions)));
  }

  // Runs a team frame from `contact_id` into the profile's team code, as its intake would.
  engine::TeamOutcome frame_outcome(EngineProfile& p, const std::string& contact_id, engine::Header header,
                                    std::string_view body) {
    return p.change([&](engine::StoreBatch& batch) {
      engine::TeamContext ctx(batch, p.me(), *p.sessions);
      const corvane::ByteView bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
      return engine::handle_inbound_team_frame(ctx, contact_id, header, bytes, corvane::now_ms());
    });
  }
  // The same; true when it queued a reply.
  bool hand_frame(EngineProfile& p, const std::string& contact_id, engine::Header header, std::string_view body) {
    return frame_outcome(p, contact_id, std::move(header), body).wake;
  }

  Party carol_party;
  std::uint64_t now = 0;
  std::unique_ptr<EngineProfile> alice, bob, carol;
  IntroducedContact alice_bob, bob_alice, alice_carol, carol_alice, bob_carol, carol_bob;
  std::string team_id;
  std::string channel_id;
};

}  // namespace qen::testing
