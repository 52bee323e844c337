// Contact codes, safety numbers, the code of a waiting identity, re-keying a
// contact and forgetting a team, over real keys and a real store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "corvane/async.hpp"
#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "qen/engine/contacts/contact_links.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/proto/identity.hpp"
#include "roster_fixture.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

// The query of a code, after its web prefix.
std::string query_of(const std::string& code) {
  // The expectation only records a wrong prefix and the function goes on, because it has to return
  // a string. The cut is made by length alone, so a code shorter than the prefix makes substr
  // throw.
  const std::string prefix = contact_link_web_prefix();
  EXPECT_TRUE(code.starts_with(prefix)) << code;
  return code.substr(prefix.size());
}

// Builds one side's view of the other. Both sides announce 1023, which is all ten low capability
// bits, and both hashes are filled in, so v4_on alone decides between the hybrid and the classic
// number. The contact sits at index 0, where the tests look for it.
State state_of(const Peer& self, const Peer& contact, bool v4_on) {
  State state;
  state.proofs.own_caps = 1023;
  state.proofs.v4_on = v4_on;
  state.proofs.dsa_hash = self.dsa_hash;
  StoredContact c;
  c.id = "c";
  c.identity = contact.public_identity();
  c.caps = 1023;
  c.proto.v4.dsa_hash = contact.dsa_hash;
  state.contacts.push_back(std::move(c));
  return state;
}

// The seeds of the sample are compared first and with ASSERT. If they differed from the bytes
// given to the two peers, every later mismatch would come from other keys and say nothing about
// the formats.
TEST(ContactCodes, AgreeWithTheCommittedSampleOfTheIndependentImplementation) {
  std::ifstream file(QEN_TEST_DATA_DIR "/contact_code_sample.json");
  const auto sample = nlohmann::json::parse(file);
  ASSERT_EQ(sample["seeds"][0].get<std::string>(), corvane::to_hex_lower(corvane::Bytes(64, 0x0a)));
  ASSERT_EQ(sample["seeds"][1].get<std::string>(), corvane::to_hex_lower(corvane::Bytes(64, 0x0b)));
  Peer a(0x0a), b(0x0b);

  State at_a = state_of(a, b, true);
  State at_b = state_of(b, a, true);
  const SafetyNumber hybrid = compute_contact_safety_number(at_a, a.me, at_a.contacts[0]);
  EXPECT_EQ(hybrid, (SafetyNumber{SafetyNumberKind::Hybrid, sample["hybrid"].get<std::string>()}));
  EXPECT_EQ(compute_contact_safety_number(at_b, b.me, at_b.contacts[0]), hybrid) << "both sides read one number";
  // Only the local switch changes here. The contact's bits and pinned hash stay as they were, so
  // this shows that v4 being off on this side is enough to fall back to the classic number.
  at_a.proofs.v4_on = false;
  EXPECT_EQ(compute_contact_safety_number(at_a, a.me, at_a.contacts[0]),
            (SafetyNumber{SafetyNumberKind::Classic, sample["classic"].get<std::string>()}));

  EXPECT_EQ(query_of(format_contact_code(a.public_identity())), sample["code_query"].get<std::string>());
  const std::string waiting = format_identity_contact_code(a.me, 1023);
  EXPECT_EQ(query_of(waiting), sample["signed_code_query"].get<std::string>()) << "pk, id and s only";
  // The statement is taken from after "&s=" to the end of the code, which works only while s is
  // the last field. It is verified against the key block of the same identity, and the result is
  // the capability bits that were signed.
  auto statement_caps = qen::proto::verify_identity_statement(
      a.block, corvane::decode_base64(waiting.substr(waiting.find("&s=") + 3), corvane::kBase64UrlUnpadded).value());
  ASSERT_TRUE(statement_caps.has_value());
  // The code was asked for with 1023, which contains both 0x080 and 0x100, and 0x180 is the two
  // together. A zero here therefore means that they were taken out before signing, not that they
  // were absent from the request.
  EXPECT_EQ(*statement_caps & 0x180u, 0u) << "a waiting identity promises no published protocol";
}

TEST(ContactCodes, SafetyNumberKindFollowsBothSidesBits) {
  Peer a(0x0a), b(0x0b);
  State state = state_of(a, b, true);
  // Both sides still have their v4 bits, but the contact's hash is not known, so a hybrid number
  // cannot be formed. The result is Waiting with no number at all, rather than a classic number
  // that would change later.
  state.contacts[0].proto.v4.dsa_hash.clear();
  EXPECT_EQ(compute_contact_safety_number(state, a.me, state.contacts[0]),
            (SafetyNumber{SafetyNumberKind::Waiting, std::nullopt}));
  // 1023 without 0x080 is 895. With that bit gone from the contact the missing hash no longer
  // matters: the kind turns from Waiting to Classic although v4 is still on here.
  state.contacts[0].caps = 1023 & ~0x080u;
  const SafetyNumber classic = compute_contact_safety_number(state, a.me, state.contacts[0]);
  EXPECT_EQ(classic.kind, SafetyNumberKind::Classic);
  EXPECT_EQ(classic.number, qen::proto::compute_safety_number(a.me.signing_public.view(), a.me.exchange_public.view(),
                                                              a.me.pq_public.view(), b.me.signing_public.view(),
                                                              b.me.exchange_public.view(), b.me.pq_public.view()));
}

TEST(ContactCodes, SignedCodeCarriesOnlyAWholeStatement) {
  const PublicIdentity keys = Peer(0x0a).public_identity();
  const std::string plain = format_contact_code(keys);
  // 67 bytes is one short of a statement, and the field is then left out altogether, so the result
  // equals the plain code. At 68 bytes the same plain code gets "&s=" and the encoded statement
  // appended. The bytes are filler, which shows that the formatter goes by length.
  EXPECT_EQ(format_signed_contact_code(keys, corvane::Bytes(67, 7)), plain);
  EXPECT_EQ(format_signed_contact_code(keys, corvane::Bytes(68, 7)),
            plain + "&s=" + corvane::encode_base64url(corvane::Bytes(68, 7)));
}

class WaitingIdentityTest : public StoreTest {
 protected:
  // The engine opened in the test runs on this runtime's executor. It is a local of the test body,
  // so it is gone before the fixture and this runtime are destroyed.
  corvane::Runtime rt{1, 1};
};

TEST_F(WaitingIdentityTest, ReadsTheCodeOfAStoredIdentityAndReportsAStoreInUse) {
  TempFolder elsewhere;
  auto engine = open_engine(open(), nullptr, false, rt.executor());
  FakeProtector other_protector;
  // A folder with no stored identity is a successful read of nothing, not an error; value() would
  // throw on an error. The same holds below for a folder that does not exist.
  EXPECT_EQ(read_waiting_identity(*engine, elsewhere.path(), other_protector).value(), std::nullopt);

  const corvane::Identity waiting = identity_of_byte(0x0a);
  {
    // The store lives only in this block. While it is open, reading must fail with ProfileInUse,
    // even before an identity has been saved. Leaving the block closes it, and the successful read
    // further down depends on that.
    auto store = open_store(elsewhere.path(), other_protector).value();
    EXPECT_EQ(read_waiting_identity(*engine, elsewhere.path(), other_protector).error().kind(),
              StoreError::Kind::ProfileInUse) << "the folder's store is open";
    EXPECT_EQ(read_waiting_identity(*engine, elsewhere.path() / "missing", other_protector).value(), std::nullopt);
    auto batch = store.batch();
    batch.state.identity = identity_record_of(waiting);
    ASSERT_TRUE(save_state(store, std::move(batch)).has_value());
  }
  auto found = read_waiting_identity(*engine, elsewhere.path(), other_protector).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, waiting.display_id);
  EXPECT_EQ(found->second, format_identity_contact_code(waiting, 1023));
  // Opening the store once more is the proof that the read let go of it. A handle kept by the
  // engine would make this fail, as the open store did above.
  EXPECT_TRUE(open_store(elsewhere.path(), other_protector).has_value()) << "closed again after reading";
}

class RekeyTest : public ::testing::Test {
 protected:
  // Sets up what a change of keys has to undo: a verified contact and two outgoing rows still
  // being sent. The rows are alike except for their id and copy_of, so a difference in their fate
  // can come only from the "ctl:" mark.
  RekeyTest() {
    p.alice->change([&](StoreBatch& batch) {
      batch.state.proofs.own_caps = 1023;
      StoredMessage control = chat("old-control", p.alice->conversation_id);
      control.outgoing = true;
      control.status = MessageStatus::Sending;
      control.wire = wire("ack_delivered");
      control.copy_of = "ctl:receipt";
      // The copy has to be taken before control is moved into the batch below. Clearing copy_of
      // then turns it into an ordinary chat message.
      StoredMessage chat_row = control;
      chat_row.message_id = "old-chat";
      chat_row.copy_of.clear();
      batch.queue_message(std::move(control));
      batch.queue_message(std::move(chat_row));
      find_contact_for_change(batch.state, p.alice->contact_id)->verified = true;
      return 0;
    });
  }
  // Runs the re-keying inside one change of Alice's store and passes its refusal on. The statement
  // is 68 filler bytes, which the tests expect to find in the contact exactly as given.
  std::expected<void, EngineError> rekey(const PublicIdentity& keys) {
    Peer& a = *p.alice;
    return a.change([&](StoreBatch& batch) {
      return rekey_contact(batch, a.me, a.own, a.services, a.contact_id, keys, corvane::Bytes(68, 3), 1023, kNow);
    });
  }
  Pair p;
};

TEST_F(RekeyTest, RefusesAClashFirstThenAReusedExchangeKeyAndChangesNothing) {
  // These are foreign keys with Alice's own exchange key put in, so the reuse refusal applies
  // throughout. With id_clash also set both refusals apply, and the clash must be the one
  // reported.
  PublicIdentity own_exchange = Peer(0x0c).public_identity();
  own_exchange.exchange_public = p.alice->public_identity().exchange_public;
  // This is a copy, not a reference, so the comparison at the end is between the contact before
  // and after the two refused attempts.
  const auto before = p.alice->contact();
  p.alice->services.id_clash = true;
  EXPECT_EQ(rekey(own_exchange).error(), EngineError::other(std::string(kIdClashRefusal)));
  p.alice->services.id_clash = false;
  EXPECT_EQ(rekey(own_exchange).error(), EngineError::other(std::string(kReusedKeyRefusal)));
  EXPECT_EQ(p.alice->contact(), before);
}

TEST_F(RekeyTest, NewKeysResetTheSessionAndDropControlRowsSealedForTheOldOnes) {
  Peer carol(0x0c);
  // The id is copied because re-keying replaces the one in the contact. Using it as the name
  // imitates a contact that was never given a name of its own.
  const std::string old_id = p.alice->contact().display_id;
  p.alice->change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, p.alice->contact_id)->name = old_id;
    return 0;
  });
  ASSERT_TRUE(rekey(carol.public_identity()).has_value());
  const StoredContact& c = p.alice->contact();
  EXPECT_EQ(c.identity, carol.public_identity());
  EXPECT_EQ(c.display_id, carol.me.display_id);
  EXPECT_EQ(c.name, carol.me.display_id) << "a name that was the old id follows the keys";
  EXPECT_FALSE(c.verified);
  EXPECT_TRUE(c.proto.signed_);
  EXPECT_EQ(c.proto.statement, corvane::Bytes(68, 3));
  const StoredConversation& conv = p.alice->conversation();
  EXPECT_EQ(conv.epoch, 0u);
  EXPECT_TRUE(conv.v3.reseal_all);
  EXPECT_FALSE(p.alice->message("old-control").has_value());
  EXPECT_TRUE(p.alice->message("old-chat").has_value()) << "messages are sealed again, not dropped";
  // The expected root key is derived afresh from Alice's exchange pair and Carol's public key.
  // Equality shows that the session was restarted from the new keys, not merely marked as reset.
  auto keys = derive_session_keys_v3(p.alice->me.exchange_private.view(), p.alice->me.exchange_public.view(),
                                     carol.public_identity().exchange_public)
                  .value();
  EXPECT_TRUE(corvane::bytes_equal_ct(conv.root_key.view(), keys.root_key.view()));

  // A chosen name stays.
  p.alice->change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, p.alice->contact_id)->name = "Carol";
    return 0;
  });
  ASSERT_TRUE(rekey(Peer(0x0d).public_identity()).has_value());
  EXPECT_EQ(p.alice->contact().name, "Carol");
}

class ForgetTeamTest : public StoreTest {
 protected:
  // One batch holds everything that forgetting t1 may touch, together with a neighbour that it
  // must not. "copy" and "copy-other" lie in the same direct conversation and have the same
  // status; only the post named in copy_of, one in t1 and one in t2, tells them apart.
  ForgetTeamTest() {
    Store store = open();
    auto batch = store.batch();
    StoredContact held = contact("held", "Held");
    held.proto.v4.held = true;
    batch.state.contacts.push_back(std::move(held));
    StoredConversation conv;
    conv.id = "dm";
    conv.contact_id = "held";
    batch.state.conversations.push_back(std::move(conv));
    Team team;
    team.id = "t1";
    HeldFrame frame;
    frame.from = "k";
    frame.blob = "held:t1:one";
    team.held.push_back(frame);
    batch.state.teams.push_back(team);
    batch.queue_blob_put("held:t1:one", corvane::Bytes{1});
    StoredMessage post = chat("post", "ch:t1:general");
    post.outgoing = true;
    post.status = MessageStatus::Sending;
    StoredMessage copy = chat("copy", "dm");
    copy.outgoing = true;
    copy.status = MessageStatus::Sending;
    copy.copy_of = "post";
    StoredMessage other_team = copy;
    other_team.message_id = "copy-other";
    other_team.copy_of = "other-post";
    batch.queue_message(post);
    batch.queue_message(copy);
    batch.queue_message(chat("other-post", "ch:t2:general"));
    batch.queue_message(other_team);
    save(store, std::move(batch));
    // The store is handed over only after the save, so each test starts from the stored state. It
    // is an optional because it is opened in the constructor's body.
    store_.emplace(std::move(store));
  }
  void roster_versions(std::uint64_t from, std::uint64_t to) {
    auto batch = store_->batch();
    for (std::uint64_t v = from; v <= to; ++v) batch.queue_blob_put("roster:t1:" + std::to_string(v), corvane::Bytes{1});
    save(*store_, std::move(batch));
  }
  bool has_blob(const std::string& key) {
    auto batch = store_->batch();
    return batch.read_blob(key).value().has_value();
  }
  // Forgets the team while its current roster is of `version`, or does not read.
  void forget(std::optional<std::uint64_t> version) {
    auto batch = store_->batch();
    // Text that is no roster stands for the unreadable case. With a version given, it is replaced
    // by a first roster whose number is changed before signing, so that the signature covers the
    // new number.
    SignedRoster current{"not a roster", ""};
    if (version) {
      const Person owner(1);
      Roster roster = first_roster(owner);
      roster.ver = *version;
      current = owner.sign(roster);
    }
    // The team must still exist, because the pointer is not checked. The deletion below also
    // removes the team itself, so forget can run only once in a test.
    find_team(batch.state, "t1")->current = current;
    delete_held_team_posts(batch, "t1");
    save(*store_, std::move(batch));
  }

  corvane::log::ScopedCapture log_;
  std::optional<Store> store_;
};

TEST_F(ForgetTeamTest, HeldFramesCopiesAndStoredRostersGoDownToTheFirstMissingVersion) {
  // The filter has to let info lines through before the deletion runs, or the count checked at the
  // end would not be captured.
  corvane::log::set_filter(corvane::log::Filter::parse("info"));
  // The walk starts at the current version, 3, and goes down: 3 and 2 are deleted, 1 was never
  // stored, and there it stops.
  roster_versions(2, 3);
  forget(3);
  EXPECT_EQ(find_team(store_->state(), "t1"), nullptr);
  EXPECT_FALSE(has_blob("held:t1:one"));
  EXPECT_FALSE(has_blob("roster:t1:3"));
  EXPECT_FALSE(has_blob("roster:t1:2"));
  auto batch = store_->batch();
  EXPECT_FALSE(batch.find_message("copy").has_value());
  EXPECT_TRUE(batch.find_message("copy-other").has_value()) << "another team's copy stays";
  EXPECT_EQ(batch.find_message("post")->status, MessageStatus::Sent) << "the post's status follows its copies";
  EXPECT_TRUE(log_.contains("1 held team post(s) deleted: they are no longer to go to their member"));
}

TEST_F(ForgetTeamTest, AtMost512RosterVersionsAreLookedFor) {
  // Counting down from 1000, 512 versions end at 1000 - 512 + 1 = 489. That one is still deleted,
  // while 488 stays although it is stored and no gap comes before it.
  roster_versions(480, 1000);
  forget(1000);
  EXPECT_FALSE(has_blob("roster:t1:1000"));
  EXPECT_FALSE(has_blob("roster:t1:489"));
  EXPECT_TRUE(has_blob("roster:t1:488"));
}

TEST_F(ForgetTeamTest, UnreadableRosterLeavesTheStoredVersions) {
  roster_versions(1, 3);
  // Without a readable roster there is no version number to start the walk from, so the stored
  // rosters stay. The team is removed all the same.
  forget(std::nullopt);
  EXPECT_EQ(find_team(store_->state(), "t1"), nullptr);
  EXPECT_TRUE(has_blob("roster:t1:3"));
}

}  // namespace
}  // namespace qen::engine::testing
