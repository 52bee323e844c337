// Adding contacts from pasted codes: the contact found or made, and every
// verdict on offered keys with the refusal text the user sees.
#include <gtest/gtest.h>

#include "contacts_fixture.hpp"
#include "qen/engine/contacts/contact_link_reader.hpp"
#include "qen/engine/contacts/key_blocks.hpp"

namespace qen::engine {
namespace {

using testing::keys_from;
using testing::plain_code;
using testing::signed_code;

// Feeds contact codes to add_contact_from_code on an engine with a stored identity, then compares
// the returned view, the stored contact and the published events. Tests call add, which blocks
// until the coroutine is done, or error_of, which turns the outcome into one string so that
// refusals can be listed in a table. The store and the event subscription live as long as the
// test, so later steps build on what earlier ones left there. States that are hard to reach
// through codes, such as a Qen ID clash, are written straight into the store through change.
class AddContactTest : public testing::ContactsTest {
 protected:
  std::expected<ContactView, EngineError> add(std::string code, std::string name = "", bool replacing = false) {
    return runtime.block_on(add_contact_from_code(*engine(), std::move(code), std::move(name), replacing));
  }
  // Success gives the word "added", so a code that should have been refused shows up as a plain
  // text difference and the absent error is not read.
  std::string error_of(std::string code, bool replacing = false) {
    auto added = add(std::move(code), "", replacing);
    return added ? "added" : added.error().text();
  }

  // Must stay above bea_keys: members are initialised in the order they are declared, and bea_keys
  // is made from this one.
  const corvane::Identity bea = keys_from(0x22);
  const PublicIdentity bea_keys = my_public_identity(bea);
};

TEST_F(AddContactTest, AddingTwiceFindsTheSameContactAndTheLaterNameWins) {
  // The name carries outer spaces and a control character; both are stripped before storing, so "
  // Bea\x01 " becomes "Bea".
  auto first = add(signed_code(bea), " Bea\x01 ");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->name, "Bea");
  EXPECT_FALSE(first->request);
  EXPECT_TRUE(first->keys_signed);
  EXPECT_FALSE(first->keys_unverified);
  const StoredContact* stored = contact(first->id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->added_by_user, true);
  EXPECT_TRUE(stored->accepted);
  const StoredConversation* conv = find_conversation_of_contact(state(), first->id);
  ASSERT_NE(conv, nullptr);
  EXPECT_TRUE(conv->listed) << "the conversation list shows it at once";
  EXPECT_EQ(first->conversation_id, conv->id);

  auto second = add(signed_code(bea), "Beatrice");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(state().contacts.size(), 1u);
  EXPECT_EQ(state().conversations.size(), 1u);
  EXPECT_EQ(contact(first->id)->name, "Beatrice");
  // Takes the events of both adds at once. How many there are is left open, but the last one must
  // carry the later name.
  const auto views = drained<ContactEvent>();
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.back().contact["name"], "Beatrice");
}

TEST_F(AddContactTest, AnEmptyOrInvisibleNameGivesTheDisplayId) {
  // Two zero-width spaces: six bytes, so the string is not empty, yet nothing visible is left of
  // it and the display id takes its place.
  auto added = add(plain_code(bea), "\xe2\x80\x8b\xe2\x80\x8b");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->name, compute_display_id(bea_keys));
  EXPECT_FALSE(added->keys_unverified) << "keys the user added count as theirs, signed or not";
}

TEST_F(AddContactTest, RefusalsOfOfferedKeys) {
  // Another contact holds Bea's exchange key under its own signing key.
  const corvane::Identity cal = keys_from(0x33);
  PublicIdentity cal_with_beas_exchange = my_public_identity(cal);
  // Swaps the exchange key alone. Cal's signing key still differs from Bea's, so her code is no
  // match for this contact but collides with it on one key.
  cal_with_beas_exchange.exchange_public = bea_keys.exchange_public;
  store_contact(cal_with_beas_exchange, "Cal");

  const corvane::Identity dan = keys_from(0x44);
  const PublicIdentity dan_keys = my_public_identity(dan);
  // A stored contact whose stored display id is Dan's, with other keys.
  const std::string eve = store_contact(my_public_identity(keys_from(0x55)), "Eve");
  change([&](StoreBatch& b) {
    // A display id is computed from keys, so the clash has to be written into Eve's record by
    // hand. Dan's code then yields an id that another contact already holds.
    find_contact_for_change(b.state, eve)->display_id = compute_display_id(dan_keys);
    return 0;
  });

  // A well-formed statement, but signed by a third identity. Put into a link with Dan's keys
  // further down, it has to fail because it speaks for other keys.
  auto wrong_signer = qen::proto::build_identity_statement(keys_from(0x66), caps::kAll);
  ASSERT_TRUE(wrong_signer);

  struct Case {
    const char* what;
    std::string code;
    std::string error;
  };
  // The cases share one store and run in order, so none may leave a change behind. The last two
  // use Dan's keys, which also clash with Eve's id, yet they expect the signature refusal: a bad
  // statement is reported ahead of the clash.
  const Case cases[] = {
      {"own link", plain_code(me), std::string(add_text::kOwnLink)},
      {"own signed link", signed_code(me), std::string(add_text::kOwnLink)},
      {"unreadable code", "https://elsewhere/x", "not a usable Qen contact: this is not a Qen contact link"},
      {"reused exchange key, unsigned", plain_code(bea), std::string(refusal_text::kKeyReused)},
      {"reused exchange key, signed", signed_code(bea), std::string(refusal_text::kKeyReused)},
      {"imitated Qen ID", plain_code(dan), std::string(refusal_text::kIdClash)},
      {"damaged s", plain_code(dan) + "&s=AAAA", std::string(add_text::kBadSignature)},
      {"statement of other keys", write_contact_link(dan_keys, *wrong_signer, {}), std::string(add_text::kBadSignature)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.code), c.error) << c.what;
  // The two are Cal and Eve from the setup.
  EXPECT_EQ(state().contacts.size(), 2u) << "no refusal adds anything";
  EXPECT_TRUE(drained<ContactEvent>().empty());
}

// Keys that carry this identity's own Qen ID under another signing key are
// an imitation of it; this identity's Qen ID is stood in for by Fay's here,
// since a real clash cannot be made on purpose in a test.
TEST_F(AddContactTest, KeysImitatingOurOwnQenIdAreRefused) {
  const corvane::Identity fay = keys_from(0x77);
  change([&](StoreBatch& b) {
    // Replaces the display id and leaves the signing key as it was. Fay's code is therefore not
    // taken for the user's own link, which would give kOwnLink, but for a clash.
    b.state.identity->display_id = compute_display_id(my_public_identity(fay));
    return 0;
  });
  EXPECT_EQ(error_of(plain_code(fay)), std::string(refusal_text::kIdClash));
  EXPECT_EQ(find_contact_by_signing_key(state(), my_public_identity(fay).signing_public), nullptr);
}

TEST_F(AddContactTest, ChangedKeysForAKnownQenIdAreReplacedOnlyWhenNeverSignedAndAsked) {
  PublicIdentity old_keys = bea_keys;
  // The signing key stays Bea's, so her code leads to this stored contact while its exchange key
  // differs from the stored one.
  old_keys.exchange_public = my_public_identity(keys_from(0x77)).exchange_public;
  const std::string id = store_contact(old_keys, "Bea");

  EXPECT_EQ(error_of(plain_code(bea)), add_text::kMismatch) << "unsigned codes never replace keys";
  // The same keys with a valid statement get a different answer: they could replace the stored
  // ones, but the caller has not asked for it. Nothing is changed until replacing is true.
  EXPECT_EQ(error_of(signed_code(bea)), add_text::kReplaceable);
  EXPECT_NE(std::string(add_text::kReplaceable).find("which were never signed"), std::string::npos);
  EXPECT_EQ(contact(id)->identity, old_keys);

  auto replaced = add(signed_code(bea), "", true);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  EXPECT_EQ(replaced->id, id);
  EXPECT_EQ(contact(id)->identity, bea_keys);
  EXPECT_TRUE(contact(id)->proto.signed_);
  // Replacing keys also wakes the outbound side.
  EXPECT_TRUE(engine()->outbound_wakeup().has_permit());

  // Now that the stored keys are signed, other signed keys are a mismatch even when asked.
  corvane::Identity moved = bea.clone();
  const corvane::Identity other = keys_from(0x78);
  // Both halves of the exchange pair are moved together while the signing key remains Bea's. The
  // code gets a statement built from these very keys, so the refusal comes from the stored keys
  // being signed already.
  moved.exchange_private = corvane::SecretBytes(other.exchange_private.view());
  moved.exchange_public = corvane::SecretBytes(other.exchange_public.view());
  EXPECT_EQ(error_of(signed_code(moved), true), add_text::kMismatch);
  EXPECT_EQ(contact(id)->identity, bea_keys);
}

TEST_F(AddContactTest, WithoutSignedStatementsInUseTheStatementIsNotLookedAt) {
  change([](StoreBatch& b) {
    b.state.proofs.own_caps &= ~caps::kSignedStatements;
    return 0;
  });
  // The same damaged ending is refused as a bad signature in RefusalsOfOfferedKeys. With the
  // capability bit cleared it is passed over, and the keys are stored as unsigned.
  auto added = add(plain_code(bea) + "&s=AAAA", "Bea");
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_FALSE(added->keys_signed);
}

TEST_F(AddContactTest, AddingARequestsOrABlockedContactsCodeAcceptsAndUnblocksIt) {
  // The false makes a request: store_contact passes its opposite on as the auto-created mark,
  // which the next line confirms.
  const std::string request = store_contact(bea_keys, "Bea", false);
  ASSERT_TRUE(contact(request)->auto_created);
  auto accepted = add(plain_code(bea));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->id, request);
  EXPECT_FALSE(accepted->request);
  EXPECT_FALSE(accepted->auto_created);
  EXPECT_TRUE(contact(request)->accepted);

  // Blocks the contact that was accepted a moment ago, so the next add has the block alone to
  // undo.
  change([&](StoreBatch& b) {
    find_contact_for_change(b.state, request)->blocked = true;
    return 0;
  });
  auto unblocked = add(plain_code(bea));
  ASSERT_TRUE(unblocked.has_value());
  EXPECT_FALSE(unblocked->blocked);
  EXPECT_FALSE(contact(request)->blocked);
}

TEST(AcceptContactQuietly, OnlyAPendingContactIsAcceptedAndATeamListsContactJoinsTheTeam) {
  State state;
  for (const auto& [id, accepted, blocked, auto_created] :
       {std::tuple{"a", false, false, true}, {"b", true, false, false}, {"c", false, true, false}}) {
    StoredContact c;
    c.id = id;
    c.accepted = accepted;
    c.blocked = blocked;
    c.auto_created = auto_created;
    state.contacts.emplace_back(std::move(c));
  }
  // Accepting does three things at once: it sets accepted, clears auto_created and marks the
  // contact as coming from the team.
  EXPECT_TRUE(accept_contact_quietly(state, "a"));
  EXPECT_TRUE(find_contact(state, "a")->accepted);
  EXPECT_FALSE(find_contact(state, "a")->auto_created);
  EXPECT_TRUE(find_contact(state, "a")->from_team);
  // False covers three different reasons: b is accepted already, c is blocked and must not be let
  // in quietly, and zz does not exist.
  EXPECT_FALSE(accept_contact_quietly(state, "b"));
  EXPECT_FALSE(accept_contact_quietly(state, "c"));
  EXPECT_FALSE(accept_contact_quietly(state, "zz"));
}

}  // namespace
}  // namespace qen::engine
