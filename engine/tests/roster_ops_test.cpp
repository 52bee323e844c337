/*
 * Follows a requested team change from a single edit to a signed next roster. apply_roster_op
 * edits a roster in place and reports whether anything changed; build_next_roster and
 * try_next_roster read the current body, apply a list of such operations and sign the result, and
 * the first also fills in member statements from a map. That map comes from
 * collect_member_statements, and lists of waiting changes are thinned by testing each one against
 * a roster. Checks on the roster as a whole, such as an owner being left, show up when the next
 * roster is built, not when an operation is applied.
 */
#include "qen/engine/teams/ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvane/base64.hpp"
#include "qen/engine/teams/judge.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;
namespace op = team_op;

// Sixteen lower-case hex digits, the form a channel id needs: building a roster refuses upper case
// and shorter ids.
constexpr std::string_view kRandom = "00000000000000aa";

class OpsTest : public ::testing::Test {
 protected:
  // The cases rely on these positions: members A (owner), B (member) and C (invited) at 0, 1 and
  // 2, and the archived channel at 1 after the general one. No entry has a since of 4, so an
  // operation applied for version 4 leaves a visible mark.
  OpsTest() {
    base = first_roster(a);
    base.ver = 3;
    base.members.push_back(b.as(Role::Member, 2));
    base.members.push_back(c.as(Role::Invited, 3));
    base.channels.push_back(Channel{std::string(kRandom), "random", true});
  }

  static std::string with_zero_pq(const Person& p) {
    auto bytes = corvane::decode_base64(p.block).value();
    // Needs a block of at least 64 decoded bytes. The text stays valid base64 of the same length,
    // so an invitation fails over the key's content and not its encoding.
    std::fill(bytes.begin() + 64, bytes.end(), 0);
    return corvane::encode_base64(bytes);
  }
  static std::string other_text_same_key(const Person& p) {
    auto bytes = corvane::decode_base64(p.block).value();
    // Flipping all bits of the last byte is sure to change the text, for instance 0x00 to 0xff,
    // while the signing key that identifies the member stays the same.
    bytes.back() ^= 0xff;
    return corvane::encode_base64(bytes);
  }

  const Person a{1}, b{2}, c{3}, d{4};
  Roster base;
};

TEST_F(OpsTest, EachOperationAndWhenItCountsAsChanged) {
  struct Case {
    std::string_view what;
    Op op;
    std::function<void(Roster&)> expected;  // empty: nothing changes
  };
  const std::string general(kGeneral), random(kRandom);
  // Applying an operation checks less than building a roster does: the id "BAD" is added here,
  // though the finished list would be refused. Names are cleaned before they are compared or
  // stored, so "  Crew" with a trailing control character counts as the current name, and a name
  // that cleans to nothing changes nothing. An invited member becomes a member through Admit
  // alone; SetRole has no effect on one.
  const Case cases[] = {
      {"invite a newcomer", op::Invite{d.block},
       [&](Roster& r) { r.members.push_back(Member{d.block, Role::Invited, 4, {}}); }},
      {"invite an owner", op::Invite{a.block}, {}},
      {"invite an invited member again", op::Invite{c.block}, {}},
      {"invite the same key under other text", op::Invite{other_text_same_key(b)}, {}},
      {"invite text that is not base64", op::Invite{"%%%"}, {}},
      {"invite keys that are unusable", op::Invite{with_zero_pq(d)}, {}},
      {"admit an invited member", op::Admit{c.hex},
       [](Roster& r) {
         r.members[2].role = Role::Member;
         // since takes the version passed to apply_roster_op, here 4, replacing the 3 from the
         // invitation.
         r.members[2].since = 4;
       }},
      {"admit a member", op::Admit{b.hex}, {}},
      {"admit an owner", op::Admit{a.hex}, {}},
      {"admit an unknown key", op::Admit{d.hex}, {}},
      {"remove a member", op::Remove{b.hex}, [](Roster& r) { r.members.erase(r.members.begin() + 1); }},
      {"remove an unknown key", op::Remove{d.hex}, {}},
      {"promote a member", op::SetRole{b.hex, Role::Owner},
       [](Roster& r) {
         r.members[1].role = Role::Owner;
         r.members[1].since = 4;
       }},
      {"demote an owner", op::SetRole{a.hex, Role::Member},
       [](Roster& r) {
         // A is the sole owner, yet the demotion goes through here. The rule that an owner must
         // remain is enforced when the next roster is built.
         r.members[0].role = Role::Member;
         r.members[0].since = 4;
       }},
      {"role it already has", op::SetRole{b.hex, Role::Member}, {}},
      {"role invited", op::SetRole{b.hex, Role::Invited}, {}},
      {"role of an invited member", op::SetRole{c.hex, Role::Owner}, {}},
      {"role of an unknown key", op::SetRole{d.hex, Role::Owner}, {}},
      {"rename the team", op::RenameTeam{" \tNew\x01 name  "}, [](Roster& r) { r.name = "New name"; }},
      {"rename to the current name once cleaned", op::RenameTeam{"  Crew\x7f "}, {}},
      {"rename to nothing once cleaned", op::RenameTeam{"\x01 \x02\xc2\x85  "}, {}},
      {"add a channel", op::AddChannel{"00000000000000bb", "  ideas\n"},
       [](Roster& r) { r.channels.push_back(Channel{"00000000000000bb", "ideas", false}); }},
      {"add a channel with a malformed id", op::AddChannel{"BAD", "x"},
       [](Roster& r) { r.channels.push_back(Channel{"BAD", "x", false}); }},
      {"add an existing id under another name", op::AddChannel{general, "other"}, {}},
      {"add a channel without a name", op::AddChannel{"00000000000000bb", " \x01"}, {}},
      {"rename a channel", op::RenameChannel{random, " chat "}, [](Roster& r) { r.channels[1].name = "chat"; }},
      {"rename a channel to its name", op::RenameChannel{random, "random "}, {}},
      {"rename a channel to nothing", op::RenameChannel{random, "\x1f"}, {}},
      {"rename an unknown channel", op::RenameChannel{"00000000000000cc", "x"}, {}},
      {"archive a channel", op::ArchiveChannel{general, true}, [](Roster& r) { r.channels[0].archived = true; }},
      {"bring one back", op::ArchiveChannel{random, false}, [](Roster& r) { r.channels[1].archived = false; }},
      {"archive an archived channel", op::ArchiveChannel{random, true}, {}},
      {"archive an unknown channel", op::ArchiveChannel{"00000000000000cc", true}, {}},
  };
  for (const auto& tc : cases) {
    // Every case starts from a fresh copy, so the changes do not add up.
    Roster got = base;
    const bool changed = apply_roster_op(tc.op, got, 4);
    Roster want = base;
    if (tc.expected) tc.expected(want);
    EXPECT_EQ(changed, static_cast<bool>(tc.expected)) << tc.what;
    // Comparing the whole roster also catches an operation that reports no change but has altered
    // something.
    EXPECT_EQ(got, want) << tc.what;
    // The test without applying must agree with the real run: no effect exactly where no expected
    // edit is given.
    EXPECT_EQ(is_op_without_effect(tc.op, base), !tc.expected) << tc.what;
  }
}

TEST_F(OpsTest, RemoveTakesEveryEntryOfTheKey) {
  Roster r = base;
  // A second entry for B under other text. Removal goes by the signing key, so both go and four
  // entries become two; matching the text would leave B in the team.
  r.members.push_back(Member{other_text_same_key(b), Role::Member, 1, {}});
  EXPECT_TRUE(apply_roster_op(op::Remove{b.hex}, r, 4));
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].id, a.block);
  EXPECT_EQ(r.members[1].id, c.block);
}

TEST(TeamNames, Cleaning) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string a64(64, 'a');
  // Some literals are split in two because a hex escape takes in every hex digit that follows: in
  // "\x7fam" the a would become part of the escape. The case with the space works out as 63
  // letters plus " b", 65 characters after trimming, cut to 64, which leaves the space at the end.
  // Bytes that are not valid UTF-8 become U+FFFD.
  const Case cases[] = {
      {"  Team  ", "Team"},
      {"\x01Te\x7f" "am\xc2\x85", "Team"},
      {std::string(70, 'a'), a64},
      // Trimmed first, then cut: the space that ends up last is kept.
      {"  " + std::string(63, 'a') + " b", std::string(63, 'a') + " "},
      {"\x01 \t\n\x1f\xc2\x9f \xe3\x80\x80", ""},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_team_name(c.in), c.out) << c.in;
}

TEST_F(OpsTest, NextRosterFollowsTheCurrentBody) {
  // A received body in a key order no writer here uses: prev is its exact digest.
  const std::string written = a.sign(base).body;
  auto current = read_roster(written).value();
  // The added white space leaves the roster as read unchanged but alters the digest. A prev
  // computed from a rewritten body would therefore miss, and holders of the received text could
  // not chain the new version to theirs.
  const std::string received = " " + written + "\n";
  ASSERT_EQ(read_roster(received).value(), current);

  const std::vector<Op> ops = {op::RenameTeam{"Renamed"}, op::Admit{c.hex}};
  // The result has two layers: the outer one holds a rejection or an answer, and the answer is
  // empty when no operation changed anything. Both must be checked before the double dereference
  // below.
  auto next = build_next_roster(received, a.keys, ops, 1'800'000'000'000, {});
  ASSERT_TRUE(next.has_value()) << next.error().text();
  ASSERT_TRUE(next->has_value());
  const SignedRoster& s = **next;
  Roster r = read_roster(s.body).value();
  EXPECT_EQ(r.ver, 4u);
  EXPECT_EQ(r.prev, sha256_hex(received));
  EXPECT_EQ(r.issued, 1'800'000'000'000u);
  EXPECT_EQ(r.by, a.hex);
  EXPECT_EQ(r.name, "Renamed");
  EXPECT_EQ(r.members[2].role, Role::Member);
  // The held version is 3, so the admission is stamped with the new version 4.
  EXPECT_EQ(r.members[2].since, 4u);
  EXPECT_EQ(r.team, base.team);
  EXPECT_EQ(r.nonce, base.nonce);
  EXPECT_EQ(r.channels, base.channels);
  EXPECT_TRUE(verify_roster_signature(s, a.hex));
  // The new roster goes through the judge as another replica would use it, which ties the
  // builder's rules to the receiver's.
  EXPECT_TRUE(std::holds_alternative<verdict::Successor>(judge_incoming_roster(received, std::nullopt, s)));
}

TEST_F(OpsTest, NextRosterOutcomes) {
  const std::string current = a.sign(base).body;
  Roster sole_owner = base;
  const std::string sole = a.sign(sole_owner).body;
  Roster two_owners = base;
  two_owners.members[1].role = Role::Owner;
  const std::string two = a.sign(two_owners).body;
  Roster full = base;
  // Numbers from 10 up stay clear of the fixture's persons 1 to 4, whose keys would otherwise
  // repeat. Base has three members, so 29 are added.
  for (std::uint8_t i = 10; full.members.size() < 32; ++i) full.members.push_back(Person(i).as(Role::Member));
  const std::string thirty_two = a.sign(full).body;

  struct Case {
    std::string_view what;
    std::string body;
    const Person* me;
    std::vector<Op> ops;
    std::string expected;  // "nothing", "signed", or the rejection's text
  };
  // Operations are applied in turn and a change counts once any of them had an effect, so renaming
  // to "Other" and back to "Crew" still gives a signed version. The signer's role is read from the
  // current roster before the changes: B cannot make itself an owner and sign on the strength of
  // that.
  const Case cases[] = {
      {"a change and its undoing still count", current, &a,
       {op::RenameTeam{"Other"}, op::RenameTeam{"Crew"}}, "signed"},
      {"nothing changes", current, &a, {op::Admit{b.hex}, op::RenameTeam{"Crew"}, op::Remove{d.hex}}, "nothing"},
      {"no operations", current, &a, {}, "nothing"},
      {"the last owner removed", sole, &a, {op::Remove{a.hex}}, "invalid team list: no owner"},
      {"the last owner demotes themselves", sole, &a, {op::SetRole{a.hex, Role::Member}},
       "invalid team list: no owner"},
      {"an owner removes themselves beside another", two, &a, {op::Remove{a.hex}}, "signed"},
      {"a channel id in upper case", current, &a, {op::AddChannel{"00000000000000BB", "x"}},
       "invalid team list: bad or repeated channel id"},
      {"a short channel id", current, &a, {op::AddChannel{"0bb", "x"}},
       "invalid team list: bad or repeated channel id"},
      {"a 33rd member", thirty_two, &a, {op::Invite{d.block}}, "invalid team list: too many or no members"},
      {"built by a member", current, &b, {op::RenameTeam{"Mine"}},
       "the team list was signed by someone who is not an owner"},
      {"built by an invited member", current, &c, {op::RenameTeam{"Mine"}},
       "the team list was signed by someone who is not an owner"},
      {"built by an outsider", current, &d, {op::RenameTeam{"Mine"}},
       "the team list was signed by someone who is not an owner"},
      {"an owner only after the change", current, &b, {op::SetRole{b.hex, Role::Owner}},
       "the team list was signed by someone who is not an owner"},
      {"a current body that does not read", "{\"v\":1}", &a, {op::RenameTeam{"x"}},
       "invalid team list: roster is not readable"},
  };
  for (const auto& tc : cases) {
    auto got = try_next_roster(tc.body, tc.me->keys, tc.ops, 5);
    // The rejection is tested first, since looking into the answer is only valid when there is
    // one.
    const std::string outcome = !got ? got.error().text() : (got->has_value() ? "signed" : "nothing");
    EXPECT_EQ(outcome, tc.expected) << tc.what;
  }
}

TEST_F(OpsTest, StatementsFillOnlyEmptyEntries) {
  Roster r = base;
  r.members[1].s = "kept";
  const std::string current = a.sign(r).body;
  // A has an empty entry and gets its statement, B already has one and keeps it, and C is not in
  // the map and stays empty. D joins through the operation in this same build, so statements must
  // be filled in after the operations have run.
  const StatementMap map = {{a.hex, "c3RhdGVtZW50LWE="}, {b.hex, "replaced?"}, {d.hex, "c3RhdGVtZW50LWQ="}};
  const std::vector<Op> ops = {op::Invite{d.block}};

  auto with = build_next_roster(current, a.keys, ops, 5, map).value().value();
  Roster next = read_roster(with.body).value();
  EXPECT_EQ(next.members[0].s, "c3RhdGVtZW50LWE=");
  EXPECT_EQ(next.members[1].s, "kept");
  EXPECT_EQ(next.members[2].s, "");
  EXPECT_EQ(next.members[3].s, "c3RhdGVtZW50LWQ=");

  // The variant without a map leaves the entries of A and D empty.
  auto without = try_next_roster(current, a.keys, ops, 5).value().value();
  Roster bare = read_roster(without.body).value();
  EXPECT_EQ(bare.members[0].s, "");
  EXPECT_EQ(bare.members[3].s, "");
}

TEST(MemberStatements, CollectedFromTheOwnStatementAndSignedContacts) {
  State state;
  const Person me(1), signed_contact(2), unsigned_contact(3), later(4);
  state.identity.emplace();
  state.identity->signing_public = corvane::SecretBytes(me.keys.signing_public.view());
  auto contact = [](const Person& p, bool is_signed, corvane::Bytes statement) {
    StoredContact c;
    // The id comes from the key, so two contacts made for one person share it as well.
    c.id = p.hex.substr(0, 8);
    c.identity.signing_public = corvane::from_hex(p.hex).value();
    c.proto.signed_ = is_signed;
    c.proto.statement = std::move(statement);
    return c;
  };
  state.contacts.push_back(contact(signed_contact, true, corvane::Bytes(68, 0x22)));
  state.contacts.push_back(contact(unsigned_contact, false, corvane::Bytes(68, 0x33)));
  // Signed but with an empty statement, so it must not appear in the map.
  state.contacts.push_back(contact(later, true, {}));
  // A second contact with the key of the first: the later one is kept.
  state.contacts.push_back(contact(signed_contact, true, corvane::Bytes(68, 0x44)));
  const corvane::Bytes own(68, 0x11);

  // The second argument decides whether anything is collected: with 0x1fd the map is empty,
  // although the state is the same one that fills it with 2.
  EXPECT_TRUE(collect_member_statements(state, 0x1fd, own).empty());
  const StatementMap map = collect_member_statements(state, 2, own);
  const StatementMap expected = {{me.hex, corvane::encode_base64(own)},
                                 {signed_contact.hex, corvane::encode_base64(corvane::Bytes(68, 0x44))}};
  EXPECT_EQ(map, expected);
  // An empty statement of one's own leaves the entry out instead of storing an empty text.
  EXPECT_EQ(collect_member_statements(state, 2, {}).count(me.hex), 0u);

  state.identity.reset();
  EXPECT_EQ(collect_member_statements(state, 2, own).count(""), 1u);
}

TEST_F(OpsTest, PendingListsAreThinnedAgainstTheRoster) {
  // Against base, admitting B, renaming to the current name and removing the unknown D do nothing;
  // admitting C and archiving the general channel remain.
  const std::vector<Op> pending = {op::Admit{b.hex}, op::Admit{c.hex}, op::RenameTeam{"Crew"},
                                   op::ArchiveChannel{std::string(kGeneral), true}, op::Remove{d.hex}};
  std::vector<Op> seen;
  // The cursor is moved by next_effective_op itself, past the operations it skips as well, so it
  // must not be advanced in the loop.
  std::size_t at = 0;
  while (auto next = next_effective_op(pending, at, base)) seen.push_back(*next);
  const std::vector<Op> effective = {op::Admit{c.hex}, op::ArchiveChannel{std::string(kGeneral), true}};
  EXPECT_EQ(seen, effective);
  // The last operation has no effect, so this shows that the cursor also passes what it skips at
  // the end.
  EXPECT_EQ(at, pending.size());

  // Each is judged alone: two renames to one new name both stay.
  std::vector<Op> twice = {op::RenameTeam{"New"}, op::RenameTeam{"New"}, op::RenameTeam{"Crew"}};
  // The rename to "Crew" goes because it matches base's name, even though it would undo the
  // renames before it if the list were applied in order.
  drop_spent_ops(twice, base);
  EXPECT_EQ(twice, (std::vector<Op>{op::RenameTeam{"New"}, op::RenameTeam{"New"}}));

  std::vector<Op> list = pending;
  drop_spent_ops(list, base);
  EXPECT_EQ(list, effective);
  clear_pending_ops(list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace qen::engine
