/*
 * Checks how the stored state and a team's signed roster are turned into the view that is shown
 * and written as JSON. The fixture signs a roster of three members, and each test changes the
 * state, the team record or the roster and builds the view afresh, so nothing carries over from an
 * earlier view. A changed roster counts only after it is signed again. Names, presence, key flags
 * and missing posts come from the state around the roster, and times are judged against a clock
 * fixed at kNow.
 */
#include "qen/engine/teams/team_view.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "corvane/clock.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "records_support.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

// Every expiry and age below is given relative to this moment, so the boundary cases are exact to
// the millisecond.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 24 * kHour;

// The signed roster lists me as owner at index 0, bo as member at 1 and stranger as invited at 2.
// Only bo has a contact; cy is in neither the roster nor the contacts until a test adds him.
class TeamViewTest : public ::testing::Test {
 protected:
  TeamViewTest() {
    state.profile_name = "Ana";
    state.identity.emplace();
    state.identity->signing_public = corvane::SecretBytes(me.keys.signing_public.view());

    roster = first_roster(me);
    // A version different from a default of zero, so that the view can be seen to take it from the
    // roster.
    roster.ver = 7;
    roster.members.push_back(bo.as(Role::Member));
    roster.members.push_back(stranger.as(Role::Invited));
    roster.channels.push_back(Channel{"00000000000000aa", "random", true});

    team.id = std::string(kTeamId);
    team.state = TeamState::Active;
    sign();
    state.contacts.push_back(contact_of(bo, "Bo"));
  }

  // team.current is a signed copy of the roster. Later changes to roster stay invisible to view()
  // until this is called again.
  void sign() { team.current = me.sign(roster); }

  // The keys are copied from the person's own key block, so the contact agrees with the roster
  // entry and raises no flag. The caps 0x1ff include both 0x80 and 0x100, the two bits whose
  // absence asks for an update.
  StoredContact contact_of(const Person& p, std::string name) {
    StoredContact c;
    c.id = "contact-" + p.hex.substr(0, 4);
    c.name = std::move(name);
    const auto block = decode_key_block(p.block).value();
    c.identity.signing_public.assign(block.signing.begin(), block.signing.end());
    c.identity.exchange_public.assign(block.exchange.begin(), block.exchange.end());
    c.identity.pq_public.assign(block.pq.begin(), block.pq.end());
    c.caps = 0x1ff;
    c.verified = true;
    return c;
  }

  TeamView view() { return build_team_view(state, team); }
  // The result points into v, so v must outlive it. A caller that passes a temporary view has to
  // copy the member within the same statement.
  const TeamMemberView& member(const TeamView& v, const Person& p) {
    for (const auto& m : v.members)
      if (m.key == p.hex) return m;
    // Marks the test as failed but still has to return a reference, so the first member stands in;
    // this needs a view with at least one member.
    ADD_FAILURE() << "no member " << p.hex;
    return v.members.front();
  }

  corvane::ManualClock clock{kNow};
  // Declared after the clock it refers to, so it is destroyed first and the override never
  // outlasts the clock.
  corvane::ScopedClockOverride clock_override{clock};
  const Person me{1}, bo{2}, stranger{3}, cy{4};
  State state;
  Roster roster;
  Team team;
};

TEST_F(TeamViewTest, TeamFieldsMembersAndChannels) {
  team.accepted = true;
  team.invited_by = state.contacts[0].id;
  // Unread counts are looked up by channel id. This is the id of the archived channel, so an
  // archived channel still shows its count, and the general one stays at 0.
  team.unread["00000000000000aa"] = 5;
  const TeamView v = view();
  EXPECT_EQ(v.id, kTeamId);
  EXPECT_EQ(v.name, "Crew");
  EXPECT_EQ(v.state, TeamState::Active);
  EXPECT_EQ(v.my_role, Role::Owner);
  EXPECT_EQ(v.version, 7u);
  EXPECT_EQ(v.invited_by, "Bo");
  EXPECT_TRUE(v.accepted);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[1].name, "Bo");
  EXPECT_EQ(v.members[1].contact_id, state.contacts[0].id);
  EXPECT_EQ(v.members[1].display_id, compute_display_id(decode_key_block(bo.block).value()));
  EXPECT_EQ(v.members[1].role, Role::Member);
  EXPECT_FALSE(v.members[1].keys_conflict);
  ASSERT_EQ(v.channels.size(), 2u);
  EXPECT_EQ(v.channels[0], (TeamChannelView{std::string(kGeneral), "general", false, 0,
                                            "ch:" + std::string(kTeamId) + ":" + std::string(kGeneral)}));
  EXPECT_EQ(v.channels[1].unread, 5u);
  EXPECT_TRUE(v.channels[1].archived);
  EXPECT_TRUE(v.needs_update.empty());

  // The roster decides, not the state: a team left keeps showing its roster.
  team.state = TeamState::Left;
  EXPECT_EQ(view().members.size(), 3u);
  // No such inviter any more.
  team.invited_by = "gone";
  EXPECT_EQ(view().invited_by, "");
}

TEST_F(TeamViewTest, UnreadableRosterShowsOnlyTheRecord) {
  // Valid JSON but no roster, and no longer the text that was signed.
  team.current.body = "{\"v\":1}";
  team.state = TeamState::Invited;
  team.accepted = true;
  team.invited_by = state.contacts[0].id;
  // Comparing the whole view also proves that name, role, version, members and channels keep their
  // defaults, while the fields from the team record and the inviter's name are still filled in.
  TeamView expected;
  expected.id = team.id;
  expected.state = TeamState::Invited;
  expected.accepted = true;
  expected.invited_by = "Bo";
  EXPECT_EQ(view(), expected);
}

TEST_F(TeamViewTest, OwnEntry) {
  struct Case {
    std::string profile_name;
    std::string my_status;
    bool in_meeting;
    std::string name, status;
  };
  // The rows show the order of choice: a meeting outweighs the chosen status, an empty status
  // becomes "available", and an empty profile name becomes "You".
  const Case cases[] = {
      {"Ana", "", false, "Ana", "available"},
      {"", "busy", false, "You", "busy"},
      {"Ana", "away", true, "Ana", "meeting"},
  };
  // A stale presence entry under our own key is not what we show.
  state.presence[me.hex] = Presence{"away", 5, 0};
  for (const auto& c : cases) {
    state.profile_name = c.profile_name;
    state.my_status = c.my_status;
    state.in_meeting = c.in_meeting;
    // A copy, since the view it comes from is gone at the end of the statement.
    const TeamMemberView m = view().members[0];
    EXPECT_TRUE(m.is_me);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.status, c.status);
    // The stale entry has 5 here, so a zero shows that neither its word nor its time is used for
    // the own member.
    EXPECT_EQ(m.status_since_ms, 0u);
    EXPECT_FALSE(m.keys_unverified);
    EXPECT_FALSE(m.needs_update);
  }
  // Without an identity nobody is this user and there is no role.
  state.identity.reset();
  const TeamView v = view();
  EXPECT_FALSE(v.members[0].is_me);
  EXPECT_FALSE(v.my_role.has_value());
}

TEST_F(TeamViewTest, MemberWithoutContact) {
  // Without a contact there are no caps to judge and no stored keys to compare, so needs_update
  // and keys_conflict stay false; the keys merely count as unverified. The name is made from the
  // first eight hex digits of the key.
  const TeamMemberView m = member(view(), stranger);
  EXPECT_EQ(m.name, "Member " + stranger.hex.substr(0, 8));
  EXPECT_TRUE(m.keys_unverified);
  EXPECT_EQ(m.contact_id, "");
  EXPECT_FALSE(m.needs_update);
  EXPECT_FALSE(m.keys_conflict);
  EXPECT_FALSE(m.is_me);
  EXPECT_EQ(m.role, Role::Invited);
}

TEST_F(TeamViewTest, PresenceExpires) {
  struct Case {
    std::string_view what;
    std::optional<Presence> entry;
    std::string status;
    std::uint64_t since;
  };
  // The third number is the expiry, and 0 means none. An entry holds through its expiry moment:
  // kNow still counts and kNow - 1 does not. Expiry clears the word but keeps the time, so the
  // expired row still expects 10.
  const Case cases[] = {
      {"no entry", std::nullopt, "", 0},
      {"no expiry", Presence{"busy", 10, 0}, "busy", 10},
      {"expires later", Presence{"away", 10, kNow + 1}, "away", 10},
      {"expires now", Presence{"away", 10, kNow}, "away", 10},
      {"expired", Presence{"away", 10, kNow - 1}, "", 10},
      {"any word the member sent", Presence{"on leave", 11, 0}, "on leave", 11},
  };
  for (const auto& c : cases) {
    state.presence.clear();
    if (c.entry) state.presence[bo.hex] = *c.entry;
    const TeamMemberView m = member(view(), bo);
    EXPECT_EQ(m.status, c.status) << c.what;
    EXPECT_EQ(m.status_since_ms, c.since) << c.what;
  }
}

TEST_F(TeamViewTest, MissingPosts) {
  struct Case {
    std::string_view what;
    SeqTrack track;
    std::uint64_t missing;
  };
  // The count is the span above the first number minus the posts held there. With 10 and {12, 15},
  // the span is 15 - 10 = 5, two are held, and 11, 13 and 14 are missing. Gaps older than seven
  // days count as 0, while exactly seven days still counts. In the damaged row the highest number,
  // 4, is below 10, where an unsigned subtraction would give a huge count.
  const Case cases[] = {
      {"gap an hour old", SeqTrack{10, {12, 15}, kNow - kHour, 0}, 3},
      {"gap eight days old", SeqTrack{10, {12, 15}, kNow - 8 * kDay, 0}, 0},
      {"gap exactly seven days old", SeqTrack{10, {12, 15}, kNow - 7 * kDay, 0}, 3},
      {"gap seen in the future", SeqTrack{10, {12}, kNow + kDay, 0}, 1},
      {"nothing above", SeqTrack{10, {}, kNow, 0}, 0},
      {"a damaged track does not wrap round", SeqTrack{10, {3, 4}, kNow, 0}, 0},
  };
  for (const auto& c : cases) {
    team.seq_seen[bo.hex] = c.track;
    EXPECT_EQ(member(view(), bo).missing, c.missing) << c.what;
  }
  team.seq_seen.clear();
  EXPECT_EQ(member(view(), bo).missing, 0u);
}

TEST_F(TeamViewTest, KeyFlagsAndUpdateNotice) {
  struct Case {
    std::string_view what;
    std::function<void(StoredContact&)> change;
    bool unverified, conflict, needs_update;
  };
  // Verification settles the matter first. For an unverified contact a predecessor makes the keys
  // unverified, whatever else is set; after that, signed keys or being added by the user is
  // enough. A conflict is a separate question: the contact's exchange or post-quantum key differs
  // from the one in the roster.
  const Case cases[] = {
      {"verified", [](StoredContact&) {}, false, false, false},
      {"verified despite a predecessor", [](StoredContact& c) { c.proto.successor_of = "x"; }, false, false, false},
      {"a predecessor", [](StoredContact& c) {
         // The user's own adding is set as well, to show that the predecessor outweighs it.
         c.verified = false;
         c.proto.successor_of = "x";
         c.added_by_user = true;
       }, true, false, false},
      {"added by the user", [](StoredContact& c) {
         c.verified = false;
         c.added_by_user = true;
       }, false, false, false},
      {"signed keys", [](StoredContact& c) {
         c.verified = false;
         c.proto.signed_ = true;
       }, false, false, false},
      {"neither signed nor added", [](StoredContact& c) { c.verified = false; }, true, false, false},
      {"other exchange key", [](StoredContact& c) { c.identity.exchange_public[0] ^= 1; }, false, true, false},
      {"other post-quantum key", [](StoredContact& c) { c.identity.pq_public.back() ^= 1; }, false, true, false},
      {"caps without 0x100", [](StoredContact& c) { c.caps = 0x80; }, false, false, true},
      {"caps without 0x80", [](StoredContact& c) { c.caps = 0x100; }, false, false, true},
  };
  // Each row starts from this untouched copy, so the changes of one case do not leak into the
  // next.
  const StoredContact original = state.contacts[0];
  for (const auto& c : cases) {
    StoredContact changed = original;
    c.change(changed);
    state.contacts[0] = std::move(changed);
    // Kept in a variable because m refers into it and the list of names is checked too.
    const TeamView v = view();
    const TeamMemberView& m = member(v, bo);
    EXPECT_EQ(m.keys_unverified, c.unverified) << c.what;
    EXPECT_EQ(m.keys_conflict, c.conflict) << c.what;
    EXPECT_EQ(m.needs_update, c.needs_update) << c.what;
    EXPECT_EQ(v.needs_update, c.needs_update ? std::vector<std::string>{"Bo"} : std::vector<std::string>{}) << c.what;
  }
}

TEST_F(TeamViewTest, NameClashes) {
  // The three additions take the indices 3, 4 and 5, which the checks below use.
  roster.members.push_back(cy.as(Role::Member));
  roster.members.push_back(Person(5).as(Role::Member));
  roster.members.push_back(Person(6).as(Role::Member));
  sign();
  // Two inner spaces here, and a leading space with a trailing zero-width space in the next name:
  // both clean to "bo smith" and so clash.
  state.contacts[0].name = "Bo  Smith";
  state.contacts.push_back(contact_of(cy, " Bo Smith\xe2\x80\x8b"));
  // A lone zero-width joiner here and a lone control character in the next contact both clean to
  // an empty string.
  state.contacts.push_back(contact_of(Person(5), "\xe2\x80\x8d"));
  state.contacts.push_back(contact_of(Person(6), "\x01"));
  const TeamView v = view();
  EXPECT_FALSE(v.members[0].name_clash);
  EXPECT_TRUE(member(v, bo).name_clash);
  EXPECT_TRUE(member(v, cy).name_clash);
  EXPECT_EQ(member(v, cy).name, " Bo Smith\xe2\x80\x8b");  // shown as stored
  // Names that clean to nothing never clash, even with each other.
  EXPECT_FALSE(v.members[4].name_clash);
  EXPECT_FALSE(v.members[5].name_clash);
  EXPECT_FALSE(member(v, stranger).name_clash);
}

TEST_F(TeamViewTest, ContactsAreFoundByLowercaseKeyHex) {
  state.contacts.push_back(contact_of(cy, "Cy"));
  std::string upper = cy.hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The result points into state.contacts, so adding a contact may invalidate it; the comparison
  // is made after the last one was added.
  EXPECT_EQ(find_contact_by_key_hex(state, cy.hex), &state.contacts[1]);
  // The match is exact: the search does not lower the case of its input, so callers must pass
  // lowercase hex.
  EXPECT_EQ(find_contact_by_key_hex(state, upper), nullptr);
  EXPECT_EQ(find_contact_by_key_hex(state, cy.hex.substr(1)), nullptr);
  EXPECT_EQ(find_contact_by_key_hex(state, stranger.hex), nullptr);
  EXPECT_EQ(find_contact_by_key_hex(state, ""), nullptr);
}

// Cleaning lowers the case, trims the ends, turns each run of white space into one space and drops
// control and zero-width characters. The ideographic space counts as white space, and a byte that
// is not valid UTF-8 becomes the replacement character U+FFFD instead of vanishing.
TEST(DisplayText, Sanitizing) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  Bo \t Smith  ", "bo smith"},
      {"B\xe2\x80\x8do\xe2\x80\x8c\xc2\xad", "bo"},
      {"\x01\x7f\xc2\x9f", ""},
      {"a\xe3\x80\x80" "b", "a b"},
      {"\xff x", "\xef\xbf\xbd x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_display_text(c.in), c.out) << c.in;
}

TEST_F(TeamViewTest, TeamEventAndJson) {
  // The team is not in state.teams yet, and an id that is not found there gives the event without
  // a tag instead of an error.
  EXPECT_EQ(event_tag(team_changed_event(state, "unknown")), kNoEventTag);
  state.teams.push_back(team);
  const EngineEvent event = team_changed_event(state, team.id);
  ASSERT_TRUE(std::holds_alternative<TeamEvent>(event));
  const nlohmann::json& j = std::get<TeamEvent>(event).team;
  EXPECT_EQ(j["id"], team.id);
  EXPECT_EQ(j["my_role"], "owner");
  EXPECT_EQ(j["members"].size(), 3u);
  EXPECT_EQ(j["members"][2]["role"], "invited");

  TeamView small;
  small.id = "t";
  small.state = TeamState::Removed;
  // The values go in by position, so a field added or moved in the type shifts them. keys_conflict
  // is the one false among the last four flags, which would show a swap with a neighbour.
  small.members.push_back(TeamMemberView{"k", "n", "CX", Role::Member, true, "busy", 4, 2, "c", true, false, true, true});
  // The largest unsigned 32-bit value, which would come out as -1 if it were written as signed.
  small.channels.push_back(TeamChannelView{"c", "g", true, 4'294'967'295u, "ch:t:c"});
  small.needs_update = {"n"};
  corvane::SecretBytes out;
  corvane::json::Writer w(out);
  ASSERT_TRUE(write_team_view(small, w));
  // Compares the exact text, so the order of the fields counts as well. A role that is not set has
  // to appear as null and empty strings have to be written out, not left away.
  EXPECT_EQ(text_of(out),
            R"({"id":"t","name":"","state":"removed","my_role":null,"version":0,"invited_by":"","accepted":false,)"
            R"("members":[{"key":"k","name":"n","display_id":"CX","role":"member","is_me":true,"status":"busy",)"
            R"("status_since_ms":4,"missing":2,"contact_id":"c","keys_unverified":true,"keys_conflict":false,)"
            R"("name_clash":true,"needs_update":true}],"channels":[{"id":"c","name":"g","archived":true,)"
            R"("unread":4294967295,"conversation_id":"ch:t:c"}],"needs_update":["n"]})");
}

}  // namespace
}  // namespace qen::engine
