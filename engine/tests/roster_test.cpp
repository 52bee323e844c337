/*
 * Pins down how a team roster is written, signed, read back and judged, by comparing exact bytes
 * and exact fault texts. A roster passes through separate stages: signing turns it into a body
 * plus signature, read_roster parses a body and limits its size, and check_roster applies the
 * rules on content. Reading is therefore more lenient than checking, and several rosters here are
 * readable without being acceptable. The later tests cover lookups by signing key or channel id,
 * the outer JSON that carries body and signature together, and the binary key block from which a
 * member's signing key is taken. Most tests run a table of cases, each starting from a value known
 * to be good, and print the case's name on failure.
 */
#include "qen/engine/teams/roster.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "qen/engine/teams/member_keys.hpp"
#include "records_support.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

// A roster whose texts are short enough to read in a golden body.
Roster tiny() {
  // The ids here are far too short for check_roster, so this roster serves only for writing and
  // reading. v is not set, and the golden bodies show its default as 1.
  Roster r;
  r.team = "t";
  r.nonce = "n";
  r.ver = 1;
  r.name = "N";
  r.members = {Member{"QQ==", Role::Owner, 1, {}}};
  r.channels = {Channel{"c", "g", false}};
  r.issued = 5;
  r.by = "b";
  return r;
}

// Gives 16 lower-case hex digits padded with zeros, so 1 becomes "0000000000000001". The buffer
// has 17 chars to leave room for the terminator.
std::string channel_id(int i) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", i);
  return id;
}

// Must stay in step with the member in tiny(). There is no "s" key because an empty statement is
// left out of the body. The surrounding commas are also left out, so the text can be spliced
// between other parts.
constexpr std::string_view kTinyMembers = R"("members":[{"id":"QQ==","role":"owner","since":1}])";

TEST(RosterBody, CanonicalBytes) {
  struct Case {
    std::string_view what;
    Roster roster;
    std::string body;
  };
  // prev is optional, and an empty string differs from none: this roster writes "prev":"" while
  // tiny() writes no prev key at all.
  Roster with_prev = tiny();
  with_prev.prev = "";
  Roster full = tiny();
  full.prev = "d";
  full.members.push_back(Member{"Qg==", Role::Member, 0, "c3Q="});
  full.members.push_back(Member{"Qw==", Role::Invited, 1, {}});
  full.channels[0].archived = true;
  // The largest 64-bit value, and below it the largest 32-bit value for v. Both must come out as
  // plain digits and survive reading; passing issued through a double would round it.
  full.issued = 18'446'744'073'709'551'615u;
  full.v = 4'294'967'295u;
  Roster escaped = tiny();
  escaped.name = "a\"b\\c/\x7f\b\t\n\f\r\x01\x1f\xc3\xa9\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"no prev, no statement", tiny(),
       R"({"v":1,"team":"t","nonce":"n","ver":1,"name":"N",)" + std::string(kTinyMembers) +
           R"(,"channels":[{"id":"c","name":"g","archived":false}],"issued":5,"by":"b"})"},
      {"empty prev is written", with_prev,
       R"({"v":1,"team":"t","nonce":"n","ver":1,"prev":"","name":"N",)" + std::string(kTinyMembers) +
           R"(,"channels":[{"id":"c","name":"g","archived":false}],"issued":5,"by":"b"})"},
      {"every field", full,
       R"({"v":4294967295,"team":"t","nonce":"n","ver":1,"prev":"d","name":"N","members":[)"
       R"({"id":"QQ==","role":"owner","since":1},{"id":"Qg==","role":"member","since":0,"s":"c3Q="},)"
       R"({"id":"Qw==","role":"invited","since":1}],"channels":[{"id":"c","name":"g","archived":true}],)"
       R"("issued":18446744073709551615,"by":"b"})"},
      {"escapes", escaped,
       "{\"v\":1,\"team\":\"t\",\"nonce\":\"n\",\"ver\":1,\"name\":\"a\\\"b\\\\c/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f"
       "\xc3\xa9\xf0\x9f\x98\x80\"," +
           std::string(kTinyMembers) + R"(,"channels":[{"id":"c","name":"g","archived":false}],"issued":5,"by":"b"})"},
  };
  // Signing does not require the signer to be in the roster, nor does it fill in by: the bodies
  // keep tiny()'s "b".
  const Person signer(1);
  for (const auto& c : cases) {
    const SignedRoster s = signer.sign(c.roster);
    EXPECT_EQ(s.body, c.body) << c.what;
    // Reading the body back shows that writing loses nothing, including the difference between an
    // absent and an empty prev.
    auto back = read_roster(s.body);
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_EQ(*back, c.roster) << c.what;
  }
}

TEST(RosterBody, SignatureCoversTheLabelAndTheBodyBytes) {
  const Person owner(1);
  const SignedRoster s = owner.sign(first_roster(owner));
  // An Ed25519 signature is 64 bytes, so its hex text has 128 digits.
  ASSERT_EQ(s.sig.size(), 128u);
  // The label is followed directly by the body, with no separator or length. Changing either the
  // label or a single body byte invalidates existing signatures.
  const std::string message = std::string(kRosterSignatureLabel) + s.body;
  EXPECT_TRUE(corvane::ed25519_verify(view_of(message), corvane::from_hex(s.sig).value(),
                                      corvane::from_hex(owner.hex).value()));
  EXPECT_TRUE(verify_roster_signature(s, owner.hex));

  // Hex case does not matter when verifying. It does matter in check_roster and in the lookups,
  // which accept lower case only.
  std::string upper_sig = s.sig;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper_sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper_key = owner.hex;
  for (char& ch : upper_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(verify_roster_signature(SignedRoster{s.body, upper_sig}, upper_key));

  const Person other(2);
  struct Case {
    std::string_view what;
    SignedRoster roster;
    std::string key;
  };
  // Malformed input has to give false, just like a wrong signature. Dropping one digit leaves 127,
  // which is no whole number of bytes; dropping two leaves 126, a clean 63 bytes that is still too
  // short. The "zz" case keeps the full length, so only the digits are at fault.
  const Case refused[] = {
      {"another key", s, other.hex},
      {"one body byte changed", SignedRoster{s.body + " ", s.sig}, owner.hex},
      {"odd signature length", SignedRoster{s.body, s.sig.substr(1)}, owner.hex},
      {"non-hex signature", SignedRoster{s.body, "zz" + s.sig.substr(2)}, owner.hex},
      {"short signature", SignedRoster{s.body, s.sig.substr(2)}, owner.hex},
      {"key of 31 bytes", s, owner.hex.substr(2)},
      {"empty key", s, ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify_roster_signature(c.roster, c.key)) << c.what;
}

TEST(RosterBody, ReadsAnyKeyOrderDefaultsAndUnknownKeys) {
  // Besides shuffled keys, this has outer spaces, unknown keys at two levels, a null prev that
  // reads as absent, and a channel without archived, which reads as false.
  const std::string body =
      R"( {"by":"b","issued":5,"channels":[{"name":"g","id":"c","x":1}],"members":[{"since":1,"role":"owner",)"
      R"("id":"QQ=="}],"name":"N","prev":null,"ver":1,"nonce":"n","team":"t","v":1,"extra":{"deep":[1,{"a":2}]}} )";
  auto r = read_roster(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, tiny());
  // The kept body is the reference; only a fresh version is written canonically.
  EXPECT_NE(Person(1).sign(*r).body, body);

  struct Case {
    std::string_view what;
    std::string body;
    // Empty when the body must be readable.
    std::optional<RosterFault> fault;
  };
  // head ends with a comma and tail starts with one, so a case can put its own members text
  // between them. Cases that need another v drop the first 7 characters of head, which are {"v":1,
  // and supply their own start.
  const std::string head = R"({"v":1,"team":"t","nonce":"n","ver":1,"name":"N",)";
  const std::string tail = R"(,"channels":[{"id":"c","name":"g"}],"issued":5,"by":"b"})";
  const std::string members = std::string(kTinyMembers);
  // Only form is judged here: v of 2 reads without complaint and is refused later by check_roster.
  // Numbers must be whole and in range, so 4294967296, which is 2^32, fails for v, and 5.0 fails
  // for issued although its value is an integer. A repeated key fails even when both values agree.
  const Case cases[] = {
      {"absent prev", head + members + tail, std::nullopt},
      {"role Owner", head + R"("members":[{"id":"QQ==","role":"Owner","since":1}])" + tail, RosterFault::NotReadable},
      {"repeated key", head + R"("name":"M",)" + members + tail, RosterFault::NotReadable},
      {"repeated member key", head + R"("members":[{"id":"QQ==","id":"QQ==","role":"owner","since":1}])" + tail,
       RosterFault::NotReadable},
      {"member without since", head + R"("members":[{"id":"QQ==","role":"owner"}])" + tail, RosterFault::NotReadable},
      {"channel without name", head + members + R"(,"channels":[{"id":"c"}],"issued":5,"by":"b"})",
       RosterFault::NotReadable},
      {"missing by", head + members + R"(,"channels":[{"id":"c","name":"g"}],"issued":5})", RosterFault::NotReadable},
      {"v above 32 bits", R"({"v":4294967296,)" + head.substr(7) + members + tail, RosterFault::NotReadable},
      {"v of 2 reads", R"({"v":2,)" + head.substr(7) + members + tail, std::nullopt},
      {"negative ver", R"({"v":1,"team":"t","nonce":"n","ver":-1,"name":"N",)" + members + tail,
       RosterFault::NotReadable},
      {"fractional issued", head + members + R"(,"channels":[{"id":"c","name":"g"}],"issued":5.0,"by":"b"})",
       RosterFault::NotReadable},
      {"name not a string", R"({"v":1,"team":"t","nonce":"n","ver":1,"name":7,)" + members + tail,
       RosterFault::NotReadable},
      {"trailing text", head + members + tail + "x", RosterFault::NotReadable},
      {"an array", "[1]", RosterFault::NotReadable},
      {"empty", "", RosterFault::NotReadable},
  };
  for (const auto& c : cases) {
    auto got = read_roster(c.body);
    if (c.fault) {
      // Asserted before error() or the value is used, since either is valid in only one of the two
      // states.
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), *c.fault) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what;
      // The readable cases omit prev, s and archived, so these lines check the defaults.
      EXPECT_FALSE(got->prev.has_value());
      EXPECT_TRUE(got->members[0].s.empty());
      EXPECT_FALSE(got->channels[0].archived);
    }
  }
  EXPECT_EQ(roster_fault_text(RosterFault::NotReadable), "roster is not readable");
  EXPECT_EQ(roster_rejection_text(RosterRejection::invalid(RosterFault::NotReadable)),
            "invalid team list: roster is not readable");
}

// A valid body padded by an unknown key to exactly `size` bytes.
std::string body_of_size(std::size_t size) {
  // Reopens the object by dropping its closing brace, then adds the pad key and fills up to two
  // bytes short of size, leaving room for the final quote and brace. size must be at least the
  // length of the reopened text plus 2, or the unsigned subtraction wraps to a huge count.
  const std::string body = Person(1).sign(first_roster(Person(1))).body;
  std::string padded = body.substr(0, body.size() - 1) + R"(,"pad":")";
  padded.append(size - padded.size() - 2, 'x');
  padded += "\"}";
  return padded;
}

TEST(RosterBody, SizeLimitComesBeforeParsing) {
  const std::string at_limit = body_of_size(kMaxRosterBodyBytes);
  ASSERT_EQ(at_limit.size(), 262'144u);
  auto read = read_roster(at_limit);
  ASSERT_TRUE(read.has_value());
  // The unknown pad key is ignored, so a body exactly at the limit is also acceptable in content.
  EXPECT_TRUE(check_roster(*read).has_value());

  const std::string over = body_of_size(kMaxRosterBodyBytes + 1);
  EXPECT_EQ(read_roster(over).error(), RosterFault::TooLarge);
  EXPECT_EQ(roster_fault_text(RosterFault::TooLarge), "roster too large");
  // Spaces alone are not JSON and would be NotReadable if parsed. Getting TooLarge proves that the
  // length is tested first.
  EXPECT_EQ(read_roster(std::string(kMaxRosterBodyBytes + 1, ' ')).error(), RosterFault::TooLarge);
}

TEST(RosterChecks, EveryRuleInOrder) {
  const Person owner(1), second(2), third(3);
  // ver is 3 so that a member's since can be tried both at the limit and one above it. Two members
  // let a case damage one and keep the other.
  const Roster good = [&] {
    Roster r = first_roster(owner);
    r.ver = 3;
    r.members.push_back(second.as(Role::Member, 3));
    return r;
  }();
  // Unless the base passes, a failing case would not show that its own change was the cause.
  ASSERT_TRUE(check_roster(good).has_value());

  struct Case {
    std::string_view what;
    std::function<void(Roster&)> change;
    std::optional<std::string_view> text;  // none: passes
  };
  const std::string sixty_four(64, 'x');
  // 64 characters of two bytes each.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  // Some cases break two rules on purpose, to fix which one is reported. With ver 0 the members'
  // since values are also too high, yet "version 0" must win. Name lengths count characters, not
  // bytes: 64 two-byte characters pass at 128 bytes, and 65 single-byte ones fail.
  const Case cases[] = {
      {"v 2", [](Roster& r) { r.v = 2; }, "unknown roster format"},
      {"v 0", [](Roster& r) { r.v = 0; }, "unknown roster format"},
      {"short team", [](Roster& r) { r.team.pop_back(); }, "malformed ids"},
      {"upper-case team", [](Roster& r) { r.team[31] = 'F'; }, "malformed ids"},
      {"upper-case nonce", [](Roster& r) { r.nonce[0] = 'F'; }, "malformed ids"},
      {"long nonce", [](Roster& r) { r.nonce += "0"; }, "malformed ids"},
      {"upper-case by", [](Roster& r) { r.by[10] = 'A'; }, "malformed ids"},
      {"by not hex", [](Roster& r) { r.by[0] = 'g'; }, "malformed ids"},
      {"ver 0 before the members' versions", [](Roster& r) { r.ver = 0; }, "version 0"},
      {"name of spaces", [](Roster& r) { r.name = " \t\xe3\x80\x80"; }, "bad team name"},
      {"empty name", [](Roster& r) { r.name.clear(); }, "bad team name"},
      {"64-character name", [&](Roster& r) { r.name = sixty_four; }, std::nullopt},
      {"64 characters, 128 bytes", [&](Roster& r) { r.name = wide; }, std::nullopt},
      {"65-character name", [&](Roster& r) { r.name = sixty_four + "x"; }, "bad team name"},
      {"leading space, 64 in all", [&](Roster& r) { r.name = " " + sixty_four.substr(1); }, std::nullopt},
      {"no members", [](Roster& r) { r.members.clear(); }, "too many or no members"},
      {"33 members",
       [](Roster& r) {
         // Numbering starts at 10 to stay clear of persons 1 and 2 in the base. 31 people are
         // added, 10 to 40, for a total of 33.
         for (std::uint8_t i = 10; r.members.size() < 33; ++i) r.members.push_back(Person(i).as(Role::Member));
       },
       "too many or no members"},
      {"32 members",
       [](Roster& r) {
         // Adds 30 people, 10 to 39, reaching the largest accepted count.
         for (std::uint8_t i = 10; r.members.size() < 32; ++i) r.members.push_back(Person(i).as(Role::Member));
       },
       std::nullopt},
      {"id not base64", [](Roster& r) { r.members[1].id = "not base64"; }, "a member's keys are unusable"},
      {"short key block", [](Roster& r) { r.members[1].id = "QUJD"; }, "a member's keys are unusable"},
      {"zero exchange key",
       [&](Roster& r) {
         // Bytes 32 to 63 hold the exchange key. The signing key in front of them stays intact, so
         // a usable signing key alone is not enough for a member.
         auto b = corvane::decode_base64(second.block).value();
         std::fill(b.begin() + 32, b.begin() + 64, 0);
         r.members[1].id = corvane::encode_base64(b);
       },
       "a member's keys are unusable"},
      {"same signing key, other id",
       [&](Roster& r) {
         // Flipping a bit in the last byte changes the id text but not the signing key in the
         // first 32 bytes. Duplicates are thus found by signing key; comparing id strings would
         // miss this one.
         auto b = corvane::decode_base64(owner.block).value();
         b.back() ^= 1;
         r.members[1].id = corvane::encode_base64(b);
       },
       "a member is listed twice"},
      {"since = ver", [](Roster& r) { r.members[0].since = 3; }, std::nullopt},
      {"since = ver + 1", [](Roster& r) { r.members[1].since = 4; }, "member entry from the future"},
      {"no owner", [](Roster& r) { r.members[0].role = Role::Member; }, "no owner"},
      {"unreadable keys before no owner",
       [](Roster& r) {
         // Leaves the roster without an owner as well as with an unreadable member, and the key
         // fault must be the one reported.
         r.members[0].role = Role::Invited;
         r.members[1].id = "QUJD";
       },
       "a member's keys are unusable"},
      {"no channels", [](Roster& r) { r.channels.clear(); }, "too many or no channels"},
      {"65 channels",
       [](Roster& r) {
         // The base has one channel, so 64 are added with ids from 1 to 64.
         for (int i = 1; r.channels.size() < 65; ++i) r.channels.push_back(Channel{channel_id(i), "c", false});
       },
       "too many or no channels"},
      {"64 channels",
       [](Roster& r) {
         // Adds 63, ending at the largest accepted count, and shows that archived channels are
         // accepted.
         for (int i = 1; r.channels.size() < 64; ++i) r.channels.push_back(Channel{channel_id(i), "c", true});
       },
       std::nullopt},
      {"upper-case channel id", [](Roster& r) { r.channels[0].id = "0123456789ABCDEF"; }, "bad or repeated channel id"},
      {"short channel id", [](Roster& r) { r.channels[0].id = "0123"; }, "bad or repeated channel id"},
      {"repeated channel id",
       [](Roster& r) { r.channels.push_back(Channel{r.channels[0].id, "other", false}); },
       "bad or repeated channel id"},
      {"blank channel name", [](Roster& r) { r.channels[0].name = "  "; }, "bad channel name"},
      {"65-character channel name", [&](Roster& r) { r.channels[0].name = sixty_four + "y"; }, "bad channel name"},
      {"bad id before bad name",
       [](Roster& r) {
         // The first channel ends up with both a bad id and an empty name, so the result shows
         // that the id is tested first.
         r.channels[0].name = "";
         r.channels.push_back(Channel{"x", "", false});
         r.channels[0].id = "X";
       },
       "bad or repeated channel id"},
      {"left alone: prev, issued, s, by outside the team",
       [&](Roster& r) {
         // check_roster does not judge these values. by must still be well-formed lower-case hex,
         // as earlier cases show, but it need not name a member.
         r.prev = "not a digest";
         r.issued = 0;
         r.members[1].s = "not a statement";
         r.by = third.hex;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    Roster r = good;
    c.change(r);
    auto got = check_roster(r);
    if (!c.text) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << (got ? "" : got.error().text());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind(), RosterRejection::Kind::Invalid) << c.what;
    EXPECT_EQ(roster_fault_text(got.error().fault()), *c.text) << c.what;
    EXPECT_EQ(got.error().text(), "invalid team list: " + std::string(*c.text)) << c.what;
  }
}

TEST(RosterChecks, RejectionTexts) {
  struct Case {
    RosterRejection rejection;
    std::string_view text;
  };
  // Only an invalid roster carries a fault, whose text follows the common prefix. The other
  // rejections are fixed sentences.
  const Case cases[] = {
      {RosterRejection::invalid(RosterFault::NoOwner), "invalid team list: no owner"},
      {RosterRejection::invalid(RosterFault::TooLarge), "invalid team list: roster too large"},
      {RosterRejection::bad_signature(), "the team list's signature does not verify"},
      {RosterRejection::not_owner(), "the team list was signed by someone who is not an owner"},
      {RosterRejection::other_team(), "the team list belongs to another team"},
      {RosterRejection::does_not_follow(), "the team list does not follow the one held"},
  };
  for (const auto& c : cases) EXPECT_EQ(roster_rejection_text(c.rejection), c.text);
}

TEST(RosterLookups, MembersByKeyAndChannelsById) {
  const Person a(1), b(2);
  Roster r = first_roster(a);
  // Goes in front so that the owner is not at index 0 and a lookup has to pass over an entry whose
  // key cannot be read.
  r.members.insert(r.members.begin(), Member{"QUJD", Role::Member, 1, {}});
  r.members.push_back(b.as(Role::Invited));
  r.channels.push_back(Channel{"00000000000000aa", "random", false});

  // The lookups return pointers into the vector itself, so these hold only until it grows or is
  // reordered. That is why the additions are finished first.
  EXPECT_EQ(find_member_by_key(r.members, b.hex), &r.members[2]);
  EXPECT_EQ(find_member_by_key(r.members, a.hex), &r.members[1]);
  // An unreadable id has the empty text as its key.
  EXPECT_EQ(find_member_by_key(r.members, ""), &r.members[0]);
  EXPECT_EQ(find_member_by_key(r.members, Person(3).hex), nullptr);
  // Keys are compared as exact text, so the same key in upper case is not found.
  std::string upper = a.hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(find_member_by_key(r.members, upper), nullptr);

  EXPECT_EQ(find_channel(r.channels, "00000000000000aa"), &r.channels[1]);
  EXPECT_EQ(find_channel(r.channels, "00000000000000AA"), nullptr);

  const std::expected<Roster, RosterFault> read = r;
  EXPECT_EQ(roster_signed_by(read, a.hex), true);
  // false is a real answer, distinct from the fault that an unreadable roster gives below.
  EXPECT_EQ(roster_signed_by(read, upper), false);
  const std::expected<Roster, RosterFault> unread = std::unexpected(RosterFault::TooLarge);
  // The read fault is passed on unchanged, so callers can tell "not signed by this key" from
  // "could not be read".
  EXPECT_EQ(roster_signed_by(unread, a.hex).error(), RosterFault::TooLarge);
}

TEST(SignedRosterText, ReadsOneObjectAndWritesBodyThenSig) {
  // The body travels as an escaped JSON string, not as a nested object. This keeps its exact
  // bytes, which are what the signature covers; a nested object is refused in the cases below.
  const SignedRoster s{R"({"v":1})", "ab"};
  EXPECT_EQ(signed_roster_json(s), R"({"body":"{\"v\":1}","sig":"ab"})");
  EXPECT_EQ(read_signed_roster(view_of(signed_roster_json(s))).value(), s);
  EXPECT_EQ(read_signed_roster(view_of(R"( {"sig":"ab","x":[1],"body":"{\"v\":1}"} )")).value(), s);

  struct Case {
    std::string_view what;
    std::string text;
    RosterFault fault;
  };
  // The filler alone has the length of the limit, so the JSON around it takes the text over.
  std::string large = R"({"body":")" + std::string(kMaxSignedRosterBytes, 'x') + R"(","sig":""})";
  const Case cases[] = {
      {"missing sig", R"({"body":""})", RosterFault::NotReadable},
      {"missing body", R"({"sig":""})", RosterFault::NotReadable},
      {"repeated body", R"({"body":"","body":"","sig":""})", RosterFault::NotReadable},
      {"trailing text", R"({"body":"","sig":""} {})", RosterFault::NotReadable},
      {"body not a string", R"({"body":{},"sig":""})", RosterFault::NotReadable},
      {"over 263,168 bytes", large, RosterFault::TooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(read_signed_roster(view_of(c.text)).error(), c.fault) << c.what;

  // 263,168 bytes is still read.
  std::string at_limit = R"({"body":"","sig":")";
  // The 2 leaves room for the closing quote and brace. The signature here is far longer than 128
  // digits and still reads, as its length is only a matter for verification.
  at_limit.append(kMaxSignedRosterBytes - at_limit.size() - 2, 'a');
  at_limit += "\"}";
  ASSERT_EQ(at_limit.size(), kMaxSignedRosterBytes);
  EXPECT_TRUE(read_signed_roster(view_of(at_limit)).has_value());
}

TEST(MemberKeys, KeyBlockTextAndItsParts) {
  const Person p(7);
  auto block = decode_key_block(p.block);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(corvane::to_hex_lower(block->signing), p.hex);
  EXPECT_EQ(signing_hex_of_key_text(p.block), p.hex);
  // The display id depends on the signing and post-quantum keys; the exchange key is not an input.
  EXPECT_EQ(compute_display_id(*block), corvane::display_id_of(block->signing, block->pq));
  EXPECT_EQ(compute_display_id(*block).size(), 19u);

  auto bytes = corvane::decode_base64(p.block).value();
  bytes.push_back(1);  // bytes after the block are not looked at
  EXPECT_TRUE(decode_key_block(corvane::encode_base64(bytes)).has_value());

  struct Case {
    // A half-open byte range. Together the cases give the block's layout: 32 bytes of signing key,
    // 32 of exchange key and 1184 of post-quantum key, 1248 in all.
    std::size_t zero_from, zero_to;
    KeyBlockFault fault;
    std::string_view text;
  };
  const Case cases[] = {
      {0, 32, KeyBlockFault::EmptySigning, "the signing key is empty"},
      {32, 64, KeyBlockFault::EmptyExchange, "the exchange key is empty"},
      {64, 1248, KeyBlockFault::EmptyPq, "the post-quantum key is empty"},
  };
  for (const auto& c : cases) {
    auto b = corvane::decode_base64(p.block).value();
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(c.zero_from), b.begin() + static_cast<std::ptrdiff_t>(c.zero_to), 0);
    EXPECT_EQ(parse_key_block(b).error(), c.fault);
    EXPECT_EQ(key_block_fault_text(c.fault), c.text);
    // The result is empty for a block with any zeroed part, even when the signing key itself is
    // intact.
    EXPECT_EQ(signing_hex_of_key_text(corvane::encode_base64(b)), "");
  }
  // One byte short of 1248. The bytes are nonzero, so only the length can be at fault.
  EXPECT_EQ(parse_key_block(corvane::Bytes(1247, 1)).error(), KeyBlockFault::TooShort);
  EXPECT_EQ(key_block_fault_text(KeyBlockFault::TooShort), "the key block is too short");
  // Unpadded base64 is not the text form.
  std::string unpadded = corvane::encode_base64(corvane::Bytes(1249, 1));
  while (unpadded.back() == '=') unpadded.pop_back();
  // 1249 bytes are used because 1248 divides by 3 and would encode without padding. The extra byte
  // gives two "=" signs to strip.
  EXPECT_EQ(decode_key_block(unpadded).error(), KeyBlockFault::NotBase64);

  // Pins lower-case hex output and shows that just the three characters are hashed, without a
  // terminator or label.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qen::engine
