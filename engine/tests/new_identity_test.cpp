// Preparing a new identity beside the profile, removing a retired
// identity's keys before the switch, the marker, and the count of retire
// notices still to go out.
#include "qen/engine/engine/lifecycle/new_identity.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/phrase.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/contacts/identity_setup.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/store/folders.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/test_support/phrases.hpp"

namespace qen::engine {
namespace {

namespace fs = std::filesystem;
using testing::EngineProfile;

constexpr std::uint64_t kDay = 86'400'000;


// Opens a real engine profile over a fake transport and works out the folder beside it where the
// next identity is prepared. Each test then drives the lifecycle functions on the two folders and
// reads the results back from their stores.
class NewIdentity : public ::testing::Test {
 protected:
  NewIdentity() : profile(0x4d, corvane::now_ms()) {
    auto transport = std::make_shared<testing::FakeTransport>();
    transport->client = false;
    profile.open(std::move(transport), rt);
    waiting = sibling_with_suffix(profile.folder.path(), kNewIdentitySuffix);
  }
  // The waiting folder lies beside the profile's folder and not inside it, so it has to be removed
  // separately.
  ~NewIdentity() override { fs::remove_all(waiting); }

  // Runs the preparation to its end on the test's runtime. The new store gets the profile's
  // protector, which is why waiting_state can open it with the same one.
  std::expected<PreparedIdentityView, EngineError> prepare(const std::string& phrase, std::string name = "Next") {
    return rt.block_on(prepare_new_identity(*profile.engine, waiting, phrase, std::move(name), profile.protector));
  }

  // Writes the retirement record straight into the state, without any notices going out. An empty
  // id stands for a retirement that named no successor.
  void retire_naming(std::string successor_id) {
    profile.change([&](StoreBatch& b) {
      b.state.retired = MyRetirement{1, corvane::Bytes(45, 1), corvane::Bytes(64, 2), std::move(successor_id), false};
      return 0;
    });
  }

  // The State stored in the waiting folder.
  State waiting_state() {
    // Opens the waiting store a second time from disk, so the tests see what was really saved. The
    // returned copy outlives the store, which closes on return.
    auto opened = open_store(waiting, profile.protector);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    return copy_state(opened->state());
  }

  // Declared before the profile so that it is destroyed after it: the engine was opened on this
  // runtime.
  corvane::Runtime rt{2};
  EngineProfile profile;
  fs::path waiting;
};

TEST_F(NewIdentity, ThirtyDaysPassBetweenNewIdentities) {
  const std::uint64_t at = 1'000'000'000'000;
  // Zero means a new identity may start now; any other result is the time from which it may.
  EXPECT_EQ(new_identity_allowed_at(0, at), 0u) << "an identity that was created, not started as a new one";
  EXPECT_EQ(new_identity_allowed_at(at, at + 10 * kDay), at + kNewIdentitySpacingMs);
  // The limit is exact: one millisecond before the spacing has passed it still refuses, and at the
  // full spacing it allows.
  EXPECT_EQ(new_identity_allowed_at(at, at + kNewIdentitySpacingMs - 1), at + kNewIdentitySpacingMs);
  EXPECT_EQ(new_identity_allowed_at(at, at + kNewIdentitySpacingMs), 0u);
  // Five below the maximum plus the spacing would wrap round to a small number, a time long past,
  // and so lift the limit.
  EXPECT_EQ(new_identity_allowed_at(UINT64_MAX - 5, at), UINT64_MAX) << "the sum saturates";

  // The refusal comes before the words are looked at; a part day counts whole.
  const struct {
    std::int64_t left_ms;
    const char* days;
  } cases[] = {{kDay - 60'000, "1 day."}, {kDay + 60'000, "2 days."}, {20 * kDay - 60'000, "20 days."}};
  for (const auto& c : cases) {
    // Picks the start so that exactly left_ms of the spacing remains. With 20 days less a minute
    // left, the identity began ten days and a minute ago and the text says 20 days. The minute on
    // either side of a full day keeps the rounding the same while the test itself takes time.
    const std::uint64_t started = corvane::now_ms() + c.left_ms - kNewIdentitySpacingMs;
    profile.change([&](StoreBatch& b) { return b.state.new_identity_ms = started; });
    auto refused = prepare("not words");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              std::string("To avoid mistakes, a new identity can be started once every 30 days. This PC can start "
                          "the next one in ") +
                  c.days);
  }
  EXPECT_FALSE(fs::exists(waiting));
}

TEST_F(NewIdentity, PreparesTheNewIdentityInItsOwnStoreButNeverFromTheSameWords) {
  const std::string mine = test_support::fixed_phrase(0x11);
  auto derived = identity_from_words(split_phrase_words(mine));
  ASSERT_TRUE(derived);
  // Replaces the profile's identity with one whose words are known, since the refusal of the same
  // words can only be provoked with them.
  profile.change([&](StoreBatch& b) {
    b.state.identity = identity_record_of(*derived);
    return 0;
  });

  auto short_phrase = prepare("abandon abandon abandon");
  ASSERT_FALSE(short_phrase);
  EXPECT_EQ(short_phrase.error().text(), "that is not a valid 24-word recovery phrase");

  const std::string next = test_support::fixed_phrase(0x22);
  // The name is 71 characters long. Dropping the control character leaves 70, and the cut then
  // leaves 64 letters. Cutting first would leave only 63, so the stored name also proves the order
  // of the two steps.
  auto ready = prepare(next, "\x01" + std::string(70, 'n'));
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_TRUE(ready->display_id.starts_with("CX-"));
  EXPECT_TRUE(ready->contact_link.find("pk=") != std::string::npos) << ready->contact_link;
  ASSERT_TRUE(is_identity_folder(waiting));
  {
    const State stored = waiting_state();
    ASSERT_TRUE(stored.identity);
    EXPECT_EQ(stored.identity->display_id, ready->display_id);
    EXPECT_TRUE(stored.identity->usable());
    EXPECT_EQ(stored.profile_name, std::string(64, 'n'));
    // The new identity carries its own start time, which begins the spacing for the one after it.
    EXPECT_NE(stored.new_identity_ms, 0u);
    EXPECT_TRUE(stored.contacts.empty());
  }

  auto same = prepare(mine);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), new_identity_text::kSameWords);
  EXPECT_EQ(waiting_state().identity->display_id, ready->display_id) << "the waiting identity is left alone";

  EXPECT_TRUE(discard_new_identity(waiting));
  EXPECT_FALSE(fs::exists(waiting));
  EXPECT_TRUE(discard_new_identity(waiting)) << "nothing waiting is no error";
  // Discarding deletes a whole folder, so it must refuse a path that is not a waiting one; here
  // that path is the profile in use.
  auto wrong = discard_new_identity(profile.folder.path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), new_identity_text::kNotAWaitingFolder);
}

TEST_F(NewIdentity, TheSuccessorTheContactsWereToldOfIsKeptUnlessItsOwnWordsComeAgain) {
  const std::string told = test_support::fixed_phrase(0x33);
  auto first = prepare(told);
  ASSERT_TRUE(first) << first.error().text();
  // The successor is prepared first because the retirement has to name its display id.
  retire_naming(first->display_id);

  // Other words would overwrite the waiting folder, and the identity the contacts were told of
  // would be lost.
  auto other = prepare(test_support::fixed_phrase(0x44));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Your contacts were told that " + first->display_id +
                                      " is your new identity, and it is ready on this PC. Switch to it instead.");
  // The same words derive the same identity, so preparing it again replaces nothing the contacts
  // rely on.
  auto again = prepare(told);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->display_id, first->display_id);
}

// After a switch removed the keys, losing the waiting identity must not leave
// the profile stuck: the kept retired identity may still start one.
TEST_F(NewIdentity, ARetiredIdentityWithoutItsKeysMayStillPrepareItsSuccessor) {
  // No successor was named, so a phrase of any new identity is acceptable here.
  retire_naming("");
  ASSERT_TRUE(rt.block_on(remove_retired_keys(*profile.engine)));
  auto ready = prepare(test_support::fixed_phrase(0x55));
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_TRUE(is_identity_folder(waiting));
}

TEST_F(NewIdentity, RemovingTheKeysNeedsARetirementAndLeavesOnlyPublicHalves) {
  const auto contact = profile.add_contact(testing::PeerKeys(0x66, corvane::now_ms()), true, corvane::now_ms());
  // Puts in place what the removal has to clear. Without a stored bundle and a previous session,
  // the checks for their absence would pass even if nothing had been removed.
  profile.change([&](StoreBatch& b) {
    b.queue_blob_put(std::string(kMyBundleBlobKey), corvane::Bytes{1, 2, 3});
    find_conversation_for_change(b.state, contact.conversation_id)->prev = PrevSession{};
    return 0;
  });
  auto refused = rt.block_on(remove_retired_keys(*profile.engine));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), new_identity_text::kOnlyRetiredKeys);
  // A refused removal must not have touched the keys: an identity that is still in use could not
  // recover them from its public halves.
  EXPECT_TRUE(profile.read([](Store& s) { return s.state().identity->usable(); }));

  retire_naming("");
  ASSERT_TRUE(rt.block_on(remove_retired_keys(*profile.engine)));
  profile.read([&](Store& s) {
    const IdentityRecord& id = *s.state().identity;
    EXPECT_TRUE(id.signing_private.empty() && id.exchange_private.empty() && id.pq_private.empty());
    EXPECT_EQ(id.signing_public.size(), 32u);
    // The identity stays recognisable after its private halves are gone.
    EXPECT_EQ(id.display_id, profile.me().display_id);
    EXPECT_TRUE(s.state().v4.prekeys.empty());
    EXPECT_FALSE(read_my_bundle_blob(s));
    for (const StoredConversation& c : s.state().conversations) {
      EXPECT_TRUE(c.root_key.empty() && c.sending_chain.empty() && c.receiving_chain.empty() && c.v3.state.empty());
      EXPECT_FALSE(c.prev);
    }
    // The retirement record has to survive, or the profile would look like a live identity with
    // missing keys.
    EXPECT_TRUE(s.state().retired);
    return 0;
  });
  // The journal went into the database file, so a moved folder keeps it all.
  std::error_code ec;
  // With an error code, file_size returns the largest value for a missing file, so this asks for a
  // journal that exists and is empty.
  EXPECT_EQ(fs::file_size(profile.folder.path() / "qen.db-wal", ec), 0u);
}

TEST_F(NewIdentity, TheMarkerNamesTheArchiveAndNothingElse) {
  auto none = note_pending_switch(profile.folder.path(), waiting);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the switch could not be noted: no new identity is waiting");

  // Two stub files are enough for the folder to count as a waiting identity; noting the switch
  // does not open the store.
  fs::create_directories(waiting);
  std::ofstream(waiting / "key.dpapi") << "k";
  std::ofstream(waiting / "qen.db") << "d";
  auto archive = note_pending_switch(profile.folder.path(), waiting);
  ASSERT_TRUE(archive) << archive.error().text();
  // Read as raw bytes and compared whole, so even a trailing newline in the marker would fail the
  // test.
  std::ifstream in(profile.folder.path() / kSwitchMarker, std::ios::binary);
  const std::string marker((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(marker, get_profile_folder_name(*archive));
  EXPECT_TRUE(marker.starts_with(get_profile_folder_name(profile.folder.path()) + ".retired-"));
  EXPECT_FALSE(fs::exists(archive->parent_path() / marker)) << "only named, not made";
  EXPECT_FALSE(fs::exists(profile.folder.path() / "switch-to-new-identity.tmp"));
}

// Builds an outgoing row of the control queue named by copy_of, the field that tells retire
// notices from other control rows. The wire copy can stay empty because these rows are only
// counted and deleted.
StoredMessage control_row(std::string conversation, std::string_view queue) {
  StoredMessage m;
  m.message_id = new_uuid();
  m.conversation_id = std::move(conversation);
  m.copy_of = std::string(queue);
  m.outgoing = true;
  m.wire = WireCopy{};
  return m;
}

TEST_F(NewIdentity, OnlyQueuedRetireNoticesAndATakenMailboxCountAsDone) {
  auto progress = [&] { return rt.block_on(count_pending_retire_notices(*profile.engine)); };
  EXPECT_EQ(progress(), RetireProgress{});

  const auto contact = profile.add_contact(testing::PeerKeys(0x77, corvane::now_ms()), true, corvane::now_ms());
  retire_naming("");
  profile.change([&](StoreBatch& b) {
    b.queue_message(control_row(contact.conversation_id, kRetireQueue));
    b.queue_message(control_row(contact.conversation_id, kRetireQueue));
    b.queue_message(control_row(contact.conversation_id, "ctl:session"));
    return 0;
  });
  // Three rows were queued but only two count, as the session row belongs to another queue. The
  // values are: retired, mailbox told, notices left, done.
  EXPECT_EQ(progress(), (RetireProgress{true, false, 2, false}));
  profile.change([](StoreBatch& b) { return b.state.retired->mailbox_told = true; });
  EXPECT_EQ(progress(), (RetireProgress{true, true, 2, false}));
  for (const StoredMessage& m : profile.pending())
    if (m.copy_of == kRetireQueue) profile.change([&](StoreBatch& b) { b.queue_message_delete(m.message_id); return 0; });
  // Done needs both the told mailbox and no notices left. The session row is still queued and does
  // not hold it back.
  EXPECT_EQ(progress(), (RetireProgress{true, true, 0, true}));

  // Rows that cannot be read are never taken for rows all sent: a switch
  // that is not forced would remove the keys they still need.
  sqlite3* db = nullptr;
  // A second connection drops the table underneath the open engine, which makes the next count's
  // read fail.
  ASSERT_EQ(sqlite3_open((profile.folder.path() / "qen.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE messages;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const RetireProgress unknown = progress();
  // The retirement is known from the state, so it is still reported when the rows cannot be read.
  EXPECT_TRUE(unknown.retired);
  EXPECT_FALSE(unknown.done);
}

}  // namespace
}  // namespace qen::engine
