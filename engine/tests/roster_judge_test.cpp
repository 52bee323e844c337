/*
 * Pins down how an incoming signed roster is judged against the one held, and which of several
 * faults is reported first. The fixture signs a version 1, and the tests build their rosters from
 * it, mostly through v2, which alters a valid version 2 before signing so that the chosen fault
 * decides the verdict. Verdicts are compared as text through describe or as variant indexes
 * through kind, so both depend on the order of the alternatives in RosterVerdict. Where two
 * versions 2 compete, a roster is searched for whose digest falls on the wanted side.
 */
#include "qen/engine/teams/judge.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "qen/engine/teams/member_keys.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

// toupper is undefined for a negative char, hence the cast to unsigned char first. Digits pass
// unchanged: "a1f" becomes "A1F".
std::string upper_hex(std::string hex) {
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex;
}

// Two owners, A and B, and a member M hold version 1; versions 2 come from them.
class JudgeTest : public ::testing::Test {
 protected:
  // The cases address members by position, A at 0, B at 1 and M at 2, so the order of these
  // insertions matters. Signing comes last because s1 must cover the finished roster.
  JudgeTest() {
    Roster r = first_roster(a);
    r.members.push_back(b.as(Role::Owner));
    r.members.push_back(m.as(Role::Member));
    v1 = r;
    s1 = a.sign(v1);
  }

  // A version 2 by `by`, renamed to `name`.
  SignedRoster v2(const Person& by, std::string name, const std::function<void(Roster&)>& change = {}) const {
    // The change runs after the successor's fields are filled in and before signing, so the
    // signature covers it and a refusal stems from the altered content. An empty function skips
    // the step.
    Roster r = successor_of(v1, s1, by);
    r.name = std::move(name);
    if (change) change(r);
    return by.sign(r);
  }

  // A version 2 by B whose digest text sorts below (or above) that of `held`.
  SignedRoster competitor(const SignedRoster& held, bool smaller) const {
    // Each number gives another name, so another body and digest. The loop has no bound and ends
    // once a digest falls on the wanted side; an equal digest would count as not smaller.
    for (int i = 0;; ++i) {
      SignedRoster s = v2(b, "B" + std::to_string(i));
      if ((sha256_hex(s.body) < sha256_hex(held.body)) == smaller) return s;
    }
  }

  static int kind(const RosterVerdict& v) { return static_cast<int>(v.index()); }
  static std::string describe(const RosterVerdict& v) {
    // Looked up by the variant's index, so the names must stand in the order of the alternatives;
    // an added alternative without a name here would read past the array.
    static const char* names[] = {"Successor", "Replace", "Keep", "Gap", "Rejected"};
    std::string out = names[v.index()];
    if (auto* r = std::get_if<verdict::Rejected>(&v)) out += ": " + r->rejection.text();
    return out;
  }

  const Person a{1}, b{2}, m{3}, outsider{4};
  Roster v1;
  SignedRoster s1;
};

TEST_F(JudgeTest, EveryVerdict) {
  const SignedRoster a2 = v2(a, "A");
  const SignedRoster smaller = competitor(a2, true);
  const SignedRoster larger = competitor(a2, false);
  // A version 3 on top of A's version 2.
  const SignedRoster a3 = [&] {
    Roster r = successor_of(read_roster(a2.body).value(), a2, a);
    return a.sign(r);
  }();
  // Version 4, far ahead: wrong signature and another nonce do not matter.
  const SignedRoster far = [&] {
    Roster r = v1;
    r.ver = 4;
    r.nonce = std::string(32, '0');
    SignedRoster s = m.sign(r);
    // The replacement depends on the character present, so the signature is sure to change; a
    // fixed character might already stand there.
    s.sig[0] = s.sig[0] == '0' ? '1' : '0';
    return s;
  }();
  // Three versions ahead of version 1 and properly signed by A, but for another team. The team is
  // compared before the distance counts, so the verdict is a rejection and not a gap.
  const SignedRoster far_other_team = [&] {
    Roster r = v1;
    r.ver = 4;
    r.team = std::string(32, 'a');
    return a.sign(r);
  }();
  // The same content as a2, which leaves the damaged signature as the one reason to refuse it.
  SignedRoster bad_sig = v2(a, "A");
  bad_sig.sig[5] = bad_sig.sig[5] == 'a' ? 'b' : 'a';
  // Another name gives this version 1 another digest than s1, so a2, whose prev is the digest of
  // s1, does not chain from it.
  const SignedRoster other_v1 = [&] {
    Roster r = v1;
    r.name = "Other";
    return a.sign(r);
  }();
  // Signed by B, an owner of version 1, but with prev pointing at the other version 1: only the
  // chain is wrong.
  const SignedRoster unchained_competitor = v2(b, "U", [&](Roster& r) { r.prev = sha256_hex(other_v1.body); });

  struct Case {
    std::string_view what;
    // The body text alone: the judge is not given the held roster's signature.
    std::string held;
    std::optional<SignedRoster> previous;
    SignedRoster incoming;
    std::string expected;
  };
  const std::string not_owner = "Rejected: the team list was signed by someone who is not an owner";
  // For equal versions the outcome hinges on the previous version. With it, the incoming roster
  // must be a proper successor of that one before the digests are compared; without it, the signer
  // is tested against the held roster and a different prev or nonce ends in Keep. So
  // unchained_competitor is rejected when s1 is given and merely not taken when it is absent. In
  // the case of M promoting itself, the role is read from the held roster, not from the incoming
  // one.
  const Case cases[] = {
      {"byte-identical body", a2.body, s1, a2, "Keep"},
      {"two first versions", s1.body, std::nullopt, other_v1, "Keep"},
      {"two first versions, other way", other_v1.body, std::nullopt, s1, "Keep"},
      {"next version", s1.body, std::nullopt, a2, "Successor"},
      {"next version by the other owner", s1.body, std::nullopt, smaller, "Successor"},
      {"next version, prev of another body", other_v1.body, std::nullopt, a2, "Gap"},
      {"several versions ahead", s1.body, std::nullopt, far, "Gap"},
      {"ahead, another team", s1.body, std::nullopt, far_other_team,
       "Rejected: the team list belongs to another team"},
      {"next version, another nonce", s1.body, std::nullopt,
       v2(a, "A", [](Roster& r) { r.nonce = std::string(32, '1'); }), "Rejected: the team list belongs to another team"},
      {"next version by an owner only in it", s1.body, std::nullopt,
       v2(m, "M", [&](Roster& r) { r.members[2].role = Role::Owner; }), not_owner},
      {"next version by a member", s1.body, std::nullopt, v2(m, "M"), not_owner},
      {"next version by an outsider", s1.body, std::nullopt, v2(outsider, "O"), not_owner},
      {"next version, wrong signature", s1.body, std::nullopt, bad_sig,
       "Rejected: the team list's signature does not verify"},
      {"next version without an owner", s1.body, std::nullopt,
       v2(a, "A", [](Roster& r) {
         // Both owners have to go, since one left over would keep the list valid. A still signs as
         // an owner of version 1, so the missing owner is what gets reported.
         r.members[0].role = Role::Member;
         r.members[1].role = Role::Member;
       }),
       "Rejected: invalid team list: no owner"},
      {"next version, by in upper case", s1.body, std::nullopt,
       v2(a, "A", [&](Roster& r) { r.by = upper_hex(r.by); }),
       "Rejected: invalid team list: malformed ids"},
      {"older version, unchecked", a3.body, std::nullopt, SignedRoster{s1.body, "x"}, "Keep"},
      {"held body unreadable", "{", std::nullopt, a2, "Rejected: invalid team list: roster is not readable"},
      {"incoming body unreadable", s1.body, std::nullopt, SignedRoster{"[]", a2.sig},
       "Rejected: invalid team list: roster is not readable"},
      {"incoming body too large", s1.body, std::nullopt, SignedRoster{std::string(262'145, ' '), a2.sig},
       "Rejected: invalid team list: roster too large"},
      {"same version, previous held, smaller", a2.body, s1, smaller, "Replace"},
      {"same version, previous held, larger", a2.body, s1, larger, "Keep"},
      {"same version, does not chain from previous", a2.body, s1, unchained_competitor,
       "Rejected: the team list does not follow the one held"},
      {"same version, previous held, by a member", a2.body, s1,
       v2(m, "M0", [](Roster&) {}), "Rejected: the team list was signed by someone who is not an owner"},
      {"same version, no previous, smaller", a2.body, std::nullopt, smaller, "Replace"},
      {"same version, no previous, larger", a2.body, std::nullopt, larger, "Keep"},
      {"same version, unreadable previous falls back", a2.body, SignedRoster{"x", ""}, smaller, "Replace"},
      {"same version, no previous, other prev", a2.body, std::nullopt, unchained_competitor, "Keep"},
      {"same version, no previous, another nonce", a2.body, std::nullopt,
       v2(b, "N", [](Roster& r) { r.nonce = std::string(32, '2'); }), "Keep"},
      {"same version, no previous, invalid", a2.body, std::nullopt, v2(b, "   "),
       "Rejected: invalid team list: bad team name"},
      {"same version, no previous, by a member", a2.body, std::nullopt, v2(m, "M1"), not_owner},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(judge_incoming_roster(c.held, c.previous, c.incoming)), c.expected) << c.what;
  }
}

TEST_F(JudgeTest, CarriesTheIncomingRosterAsRead) {
  const SignedRoster a2 = v2(a, "A");
  auto next = judge_incoming_roster(s1.body, std::nullopt, a2);
  // A fatal check, because std::get on another alternative would throw.
  ASSERT_TRUE(std::holds_alternative<verdict::Successor>(next));
  EXPECT_EQ(std::get<verdict::Successor>(next).roster, read_roster(a2.body).value());

  const SignedRoster smaller = competitor(a2, true);
  auto replace = judge_incoming_roster(a2.body, s1, smaller);
  ASSERT_TRUE(std::holds_alternative<verdict::Replace>(replace));
  EXPECT_EQ(std::get<verdict::Replace>(replace).roster.name, read_roster(smaller.body).value().name);
}

TEST_F(JudgeTest, DemotedOwnerStillCompetesAgainstTheVersionBoth) {
  // A's version 2 demotes B; B's competing version 2 was made while B was
  // still an owner of version 1, so it is judged against version 1.
  const SignedRoster a2 = v2(a, "A", [](Roster& r) { r.members[1].role = Role::Member; });
  for (int i = 0;; ++i) {
    SignedRoster s = v2(b, "B" + std::to_string(i));
    // Only a smaller digest can win the tie. With a larger one the held version would be kept, and
    // the result would not show that B still counts as an owner.
    if (sha256_hex(s.body) >= sha256_hex(a2.body)) continue;
    // Index 1 is Replace; index 4 below is Rejected.
    EXPECT_EQ(kind(judge_incoming_roster(a2.body, s1, s)), 1);
    // Without version 1, the owner test runs against the held version, where B is no owner.
    auto fallback = judge_incoming_roster(a2.body, std::nullopt, s);
    ASSERT_EQ(kind(fallback), 4);
    EXPECT_EQ(std::get<verdict::Rejected>(fallback).rejection, RosterRejection::not_owner());
    break;
  }
}

TEST_F(JudgeTest, SuccessorTestOrderAndHashReading) {
  // A roster that is both of another nonce and not chained reports the nonce first.
  const SignedRoster both = v2(a, "A", [](Roster& r) {
    r.nonce = std::string(32, '3');
    // Sixty-four zeros have the length of a SHA-256 digest in hex, so the value is well formed but
    // does not match the body of s1.
    r.prev = std::string(64, '0');
  });
  EXPECT_EQ(check_roster_successor(v1, sha256_hex(s1.body), both).error(), RosterRejection::other_team());
  // Not chained and signed by a member: the chain is tested before the signer.
  const SignedRoster unchained = v2(m, "M", [](Roster& r) { r.prev = std::string(64, '0'); });
  EXPECT_EQ(check_roster_successor(v1, sha256_hex(s1.body), unchained).error(), RosterRejection::does_not_follow());
  // Without prev it does not follow either.
  const SignedRoster no_prev = v2(a, "A", [](Roster& r) { r.prev.reset(); });
  EXPECT_EQ(check_roster_successor(v1, sha256_hex(s1.body), no_prev).error(), RosterRejection::does_not_follow());

  // An absent roster and a body that does not read give the same empty result, so a caller cannot
  // tell them apart.
  EXPECT_FALSE(read_roster_with_hash(std::nullopt).has_value());
  EXPECT_FALSE(read_roster_with_hash(SignedRoster{"{}", ""}).has_value());
  auto with_hash = read_roster_with_hash(s1);
  ASSERT_TRUE(with_hash.has_value());
  EXPECT_EQ(with_hash->hash, sha256_hex(s1.body));
  // Signing and reading back gives a roster equal to the one that was signed.
  EXPECT_EQ(with_hash->roster, v1);
}

}  // namespace
}  // namespace qen::engine
