// One contact as the user interface sees it: every key in its order, and the
// rules behind the flags, each at the edge where it turns.
#include <gtest/gtest.h>

#include "corvane/clock.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

// One day in milliseconds: 24 * 3600 * 1000.
constexpr std::uint64_t kDay = 86'400'000;

class ContactViewTest : public ::testing::Test {
 protected:
  // The starting point is an accepted contact with all ten capability bits on both sides, v4 in
  // use, no pinned hash and no conversation. Each test moves away from it only in the fields it
  // sets. The identity must be filled in before the display id, which is computed from it.
  ContactViewTest() {
    state.proofs.own_caps = 1023;
    state.proofs.v4_on = true;
    StoredContact c;
    c.id = "bob";
    c.name = "Bob";
    c.identity = Peer(0x0b).public_identity();
    c.display_id = compute_display_id_of(c);
    c.caps = 1023;
    c.added_by_user = true;
    state.contacts.push_back(std::move(c));
  }
  static std::string compute_display_id_of(const StoredContact& c) {
    return corvane::display_id_of(c.identity.signing_public, c.identity.pq_public);
  }
  // The reference points into the contact list, so it must not be kept across a push_back. The
  // tests call this anew each time.
  StoredContact& bob() { return state.contacts[0]; }
  // The view is built again on each call, so a change to the state shows in the next expectation.
  ContactView view() { return build_contact_view(state, std::as_const(state).contacts[0]); }

  // The view takes the time from the process clock, not from an argument, so the clock is fixed at
  // kNow to make the edges exact. The clock is declared before the override that refers to it and
  // is therefore destroyed after it.
  corvane::ManualClock clock{kNow, 0};
  corvane::ScopedClockOverride over{clock};
  State state;
};

TEST_F(ContactViewTest, JsonHasEveryKeyInItsOrder) {
  // The written text is compared as a whole, because parsing it first would lose the order of the
  // keys. "key" holds the signing key alone, in lower-case hex.
  const auto written = corvane::json::write(view());
  ASSERT_TRUE(written.has_value());
  const std::string text(written->begin(), written->end());
  const std::string key_hex = corvane::to_hex_lower(bob().identity.signing_public);
  EXPECT_EQ(text, "{\"id\":\"bob\",\"name\":\"Bob\",\"display_id\":\"" + bob().display_id +
                      "\",\"conversation_id\":\"\",\"auto_created\":false,\"from_team\":false,\"verified\":false,"
                      "\"key\":\"" + key_hex +
                      "\",\"group_calls\":false,\"request\":false,\"blocked\":false,\"keys_unverified\":false,"
                      "\"name_clash\":false,\"protection\":\"setup\",\"older_app\":false,\"keys_signed\":false,"
                      "\"signed_conflict\":false,\"retired\":false,\"successor_id\":\"\",\"undecryptable\":0,"
                      "\"v4\":true,\"waiting_for_app\":true,\"key_withheld\":false,\"pq_from_server\":false,"
                      "\"pq_conflict\":false,\"words_changed\":false,\"needs_update\":false,\"not_published\":false}");
  // The second way to JSON is checked by count only: the text above has 28 keys, and a field added
  // to one form but not the other would show here.
  EXPECT_EQ(contact_view_json(view()).size(), 28u);
}

TEST_F(ContactViewTest, RequestBlockedAndKeysUnverified) {
  struct Case {
    const char* what;
    bool accepted, blocked, verified, signed_;
    std::optional<bool> by_user;
    const char* successor_of;
    bool request, keys_unverified;
  };
  // A request is a contact neither accepted nor blocked, and its keys are not reported as
  // unverified. For an accepted one, verification settles the matter. Otherwise a successor is
  // unverified even when signed and added by the user, while any other contact needs one of those
  // two. An unset origin counts as not added by the user.
  const Case cases[] = {
      {"blocked request", false, true, false, false, true, "", false, false},
      {"request", false, false, false, false, true, "", true, false},
      {"verified successor", true, false, true, false, false, "old", false, false},
      {"unverified successor", true, false, false, true, true, "old", false, true},
      {"added by user", true, false, false, false, true, "", false, false},
      {"signed keys", true, false, false, true, false, "", false, false},
      {"keys from a message", true, false, false, false, false, "", false, true},
      {"unset origin", true, false, false, false, std::nullopt, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes all six inputs, so nothing is left over from the case before it.
    bob().accepted = c.accepted;
    bob().blocked = c.blocked;
    bob().verified = c.verified;
    bob().proto.signed_ = c.signed_;
    bob().added_by_user = c.by_user;
    bob().proto.successor_of = c.successor_of;
    EXPECT_EQ(view().request, c.request);
    EXPECT_EQ(view().keys_unverified, c.keys_unverified);
  }
}

TEST_F(ContactViewTest, NamesClashUpToCaseInvisiblesAndSpacesButNotWithBlockedOrSameKeys) {
  // The copy is taken before the push_back, and gets other keys so that it counts as another
  // contact. Its name, with outer spaces, capitals and a zero-width space, comes down to the same
  // key "bob".
  StoredContact other = bob();
  other.id = "other";
  other.identity = Peer(0x0c).public_identity();
  other.name = "  b\u200BOB ";
  state.contacts.push_back(other);
  EXPECT_TRUE(view().name_clash);
  state.contacts[1].blocked = true;
  EXPECT_FALSE(view().name_clash);
  state.contacts[1].blocked = false;
  // Only the signing key is made equal; the exchange and post-quantum keys still differ. That is
  // enough for the two entries to count as one person, whose names cannot clash.
  state.contacts[1].identity.signing_public = bob().identity.signing_public;
  EXPECT_FALSE(view().name_clash);
  bob().name = "\u200B";
  EXPECT_FALSE(view().name_clash) << "an empty name key clashes with nothing";
}

TEST_F(ContactViewTest, KeyWithheldOnlyRecentlyOnV4AndAfterThreeDaysMissing) {
  bob().proto.v4.wanted = true;
  // Both bounds start exactly on their edge: missing for 259,200,000 ms and v4 in use for
  // 3,600,000 ms, and both still count.
  bob().proto.v4.missing_since_ms = kNow - 3 * kDay;
  state.proofs.v4_at_ms = kNow - 3'600'000;
  EXPECT_TRUE(view().waiting_for_app);
  EXPECT_TRUE(view().key_withheld) << "three days exactly count";
  // One millisecond later makes the absence just under three days. The next step takes this back,
  // so that only the hour is tested after it.
  bob().proto.v4.missing_since_ms += 1;
  EXPECT_FALSE(view().key_withheld);
  bob().proto.v4.missing_since_ms -= 1;
  state.proofs.v4_at_ms -= 1;
  EXPECT_FALSE(view().key_withheld) << "v4 came into use more than an hour ago";
  state.proofs.v4_at_ms = 0;
  EXPECT_FALSE(view().key_withheld);
}

TEST_F(ContactViewTest, NeedsUpdateAndNotPublishedExcludeEachOther) {
  struct Case {
    std::uint32_t caps;
    bool v4_on;
    bool needs_update, not_published;
  };
  // Without 0x100 (767) or without 0x080 (895) it is the contact that has to update. With all its
  // bits present and v4 off here, the obstacle is on this side, which gives not_published instead.
  const Case cases[] = {{1023 & ~0x100u, true, true, false},
                        {1023 & ~0x080u, true, true, false},
                        {1023, false, false, true},
                        {1023, true, false, false}};
  for (const Case& c : cases) {
    bob().caps = c.caps;
    state.proofs.v4_on = c.v4_on;
    EXPECT_EQ(view().needs_update, c.needs_update) << c.caps << " " << c.v4_on;
    EXPECT_EQ(view().not_published, c.not_published) << c.caps << " " << c.v4_on;
  }
}

// Group calls are offered only to an accepted contact that asked for them or
// came with a team, and never while a send to it would wait for an update.
TEST_F(ContactViewTest, GroupCallsOnlyForAcceptedContactsThatNeedNoUpdate) {
  struct Case {
    const char* what;
    bool accepted, blocked, from_team;
    std::optional<bool> wants;
    std::uint32_t own, caps;
    bool v4_on;
    bool group_calls;
  };
  // The rows that end in false through acceptance, blocking or capabilities have both from_team
  // and the wish set, so the one changed value is what turns the flag. 1023 without 0x4 is 1019,
  // without 0x100 it is 767. The last two rows show that a gap on our own side withholds the offer
  // as well.
  const Case cases[] = {
      {"asked for them", true, false, false, true, 1023, 1023, true, true},
      {"came with a team", true, false, true, std::nullopt, 1023, 1023, true, true},
      {"never asked", true, false, false, std::nullopt, 1023, 1023, true, false},
      {"said no", true, false, false, false, 1023, 1023, true, false},
      {"a request", false, false, true, true, 1023, 1023, true, false},
      {"blocked", true, true, true, true, 1023, 1023, true, false},
      {"the contact needs to update", true, false, true, true, 1023, 1023 & ~0x100u, true, false},
      {"the contact runs no v3 session", true, false, true, true, 1023, 1023 & ~0x4u, true, false},
      {"our own bits are not published", true, false, true, true, 1023 & ~0x100u, 1023, true, false},
      {"protocol v4 is off here", true, false, true, true, 1023, 1023, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bob().accepted = c.accepted;
    bob().blocked = c.blocked;
    bob().from_team = c.from_team;
    bob().group_calls = c.wants;
    bob().caps = c.caps;
    state.proofs.own_caps = c.own;
    state.proofs.v4_on = c.v4_on;
    EXPECT_EQ(view().group_calls, c.group_calls);
  }
}

// The view says the post-quantum key came from the server only while it did:
// a pinned key whose source is the server, with protocol v4 in use here.
TEST_F(ContactViewTest, KeyFromTheServerOnlyWhileThePinnedKeyCameFromIt) {
  struct Case {
    const char* what;
    bool v4_on, pinned;
    const char* source;
    bool from_server;
  };
  const Case cases[] = {
      {"pinned from the server", true, true, "server", true},
      {"confirmed by a code", true, true, "code", false},
      {"source not recorded", true, true, "", false},
      {"a source that only starts like it", true, true, "serverx", false},
      {"nothing pinned", true, false, "server", false},
      {"protocol v4 off", false, true, "server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state.proofs.v4_on = c.v4_on;
    // A key counts as pinned when its hash is not empty. Each case sets or clears it, so "nothing
    // pinned" can keep the source "server" and still has to give false.
    bob().proto.v4.dsa_hash = c.pinned ? corvane::Bytes(32, 0x5a) : corvane::Bytes{};
    bob().proto.v4.pq_source = c.source;
    EXPECT_EQ(view().pq_from_server, c.from_server);
  }
}

TEST_F(ContactViewTest, OlderAppAfterMoreThanADayUnconfirmedSinceTheOlderFormatWasSeen) {
  StoredConversation conv;
  conv.id = "conv";
  conv.contact_id = "bob";
  // The oldest entry stands second on purpose. At kNow + 1 the first is still younger than a day,
  // so the true result below can come only from searching for the oldest one.
  conv.v3.unconfirmed = {{"m2", kNow - kDay + 10}, {"m1", kNow - kDay}};
  bob().proto.v1_seen_ms = kNow - 5;
  // The age of m1 is 86,400,000 ms here and must be exceeded, so one millisecond more turns the
  // answer. The older format must also have been seen strictly after m1: a sighting at the very
  // same time does not count.
  EXPECT_FALSE(is_older_app(1023, bob().proto.v1_seen_ms, 1023, &conv, kNow)) << "exactly a day";
  EXPECT_TRUE(is_older_app(1023, bob().proto.v1_seen_ms, 1023, &conv, kNow + 1));
  EXPECT_FALSE(is_older_app(1023, kNow - kDay, 1023, &conv, kNow + 1)) << "not seen after the oldest";
  EXPECT_FALSE(is_older_app(1023 & ~0x8u, bob().proto.v1_seen_ms, 1023, &conv, kNow + 1));
  EXPECT_FALSE(is_older_app(1023, bob().proto.v1_seen_ms, 1023, nullptr, kNow + 1));
}

TEST_F(ContactViewTest, WithoutAConversationTheViewIsNeutral) {
  EXPECT_EQ(view().conversation_id, "");
  EXPECT_EQ(view().undecryptable, 0u);
  EXPECT_EQ(view().protection, "setup");
  // With no conversation to go by, the capability bits choose the word: 1019, which lacks 0x4,
  // reads "older" where 1023 reads "setup".
  bob().caps = 1023 & ~0x4u;
  EXPECT_EQ(view().protection, "older");
}

}  // namespace
}  // namespace qen::engine::testing
