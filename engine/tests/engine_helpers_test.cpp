// The engine's shared helpers: the identity guard over a real store, the
// checks of outgoing texts, onion names and command-line options, the
// unconfirmed list's bounds, the jitter's range and a post's status from its
// copies.
#include <gtest/gtest.h>

#include "corvane/async.hpp"
#include "corvane/crypto.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/records/identity.hpp"
#include "store_fixture.hpp"

namespace qen::engine {
namespace {

using testing::StoreTest;

class RequireIdentityTest : public StoreTest {
 protected:
  // Writes the given identity, or its absence, to the profile, opens an engine over it and runs
  // the guard to its end. The store moves into the engine and both go at the return, so one test
  // can call this several times on the same profile, each call replacing the record.
  std::expected<corvane::Identity, EngineError> require(std::optional<IdentityRecord> identity) {
    Store store = open();
    auto batch = store.batch();
    batch.state.identity = std::move(identity);
    save(store, std::move(batch));
    // No transport is passed: the guard decides from the store alone.
    auto engine = open_engine(std::move(store), nullptr, false, rt_.executor());
    return rt_.block_on(require_identity(*engine));
  }
  corvane::Runtime rt_{1, 1};
};

// The same number gives the same keys, all derived from a seed of equal bytes.
corvane::Identity keys_of(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(fill);
  return corvane::derive_identity_keys(seed);
}

TEST_F(RequireIdentityTest, NoIdentityKeptRetiredAndFull) {
  auto none = require(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), EngineError::Kind::NoIdentity);
  EXPECT_EQ(none.error().text(), "set up an identity first");

  IdentityRecord retired = identity_record_of(keys_of(3));
  // An empty private signing key is what marks the record as retired; its public part stays. The
  // guard reports this as Other, not NoIdentity, so the two states can be told apart.
  retired.signing_private = corvane::SecretBytes();
  auto kept = require(std::move(retired));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), EngineError::Kind::Other);
  EXPECT_EQ(kept.error().text(),
            "This is a kept retired identity: its history can be read, but nothing can be sent or changed with it.");

  const corvane::Identity full = keys_of(4);
  auto keys = require(identity_record_of(full));
  ASSERT_TRUE(keys);
  // The key comes back through a save and a load, so this also checks that the record keeps it
  // intact.
  EXPECT_TRUE(corvane::bytes_equal_ct(keys->signing_public.view(), full.signing_public.view()));
}

// The order shows where two rules apply: 16,385 spaces are both blank and too long, and the blank
// check answers first. The length limit is inclusive, 16 × 1024 = 16,384 bytes. A leading tab
// passes although it is a control character.
TEST(OutgoingText, RefusalsInTheirOrder) {
  const struct {
    // A std::string with an explicit length, because one row starts with a zero byte that would
    // end a plain C string.
    std::string text;
    const char* refusal;  // nullptr: it passes
  } cases[] = {
      {"   ", "there is nothing to send"},
      {std::string(16'384, 'a'), nullptr},
      {std::string(16'385, 'a'), "that message is too long (16 KB at most)"},
      {std::string(16'385, ' '), "there is nothing to send"},
      {"\thello", nullptr},
      {std::string("\0hello", 6), "a message cannot start with a control character"},
  };
  for (const auto& c : cases) {
    // Only the size is traced, since some texts are 16 KB long.
    SCOPED_TRACE(c.text.size());
    auto refused = check_outgoing_text(c.text);
    if (!c.refusal) {
      EXPECT_FALSE(refused);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), EngineError::Kind::Other);
    EXPECT_EQ(refused->text(), c.refusal);
  }
}

TEST(OnionAddress, OnlyFiftySixBase32CharactersAndTheSuffix) {
  const std::string good(56, 'a');
  EXPECT_TRUE(is_onion_address(good + ".onion"));
  // 2 and 7 are the first and last digits of the base32 alphabet.
  EXPECT_TRUE(is_onion_address(std::string(28, '2') + std::string(28, '7') + ".onion"));
  // In turn: a capital letter, the digits just outside 2 to 7, 55 characters, 57 characters, and a
  // wrong suffix of the right length.
  for (const std::string& bad : {"A" + good.substr(1) + ".onion", "1" + good.substr(1) + ".onion",
                                 "8" + good.substr(1) + ".onion", good.substr(1) + ".onion", good + "a.onion",
                                 good + ".onios"})
    EXPECT_FALSE(is_onion_address(bad)) << bad;
}

TEST(ArgValue, NextArgumentOrAfterTheEqualsSign) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    // No value means the option was not given, or was the last argument with nothing after it.
    // That differs from "--data-dir=", which gives an empty value.
    std::optional<std::string> value;
  } cases[] = {
      {{"--data-dir", "D"}, "D"},
      {{"--data-dir=D"}, "D"},
      {{"--data-dir="}, ""},
      {{"--data-dir"}, std::nullopt},
      {{"x", "--data-dir", "--other"}, "--other"},
      {{"--data-directory=D"}, std::nullopt},
  };
  // The following argument is taken as it stands, even when it looks like an option itself. A
  // longer name with the same beginning does not match, because the equals sign must come right
  // after the name.
  for (const auto& c : cases) EXPECT_EQ(find_arg_value(c.args, "--data-dir"), c.value);
}

TEST(Unconfirmed, KnownIdsAndAFullListAreLeftAlone) {
  std::vector<Unconfirmed> list;
  // Leaves m0 to m254 in the list, one short of its bound of 256.
  for (int i = 0; i < 255; ++i) note_unconfirmed(list, "m" + std::to_string(i), 1);
  // A known id is neither added again nor given the new time; it keeps the 1 of its first entry.
  note_unconfirmed(list, "m3", 9);
  EXPECT_EQ(list.size(), 255u);
  EXPECT_EQ(list[3].taken_ms, 1u);
  // "last" takes the 256th place and "over" is dropped: a full list turns away the newcomer and
  // does not push out its oldest entry.
  note_unconfirmed(list, "last", 2);
  note_unconfirmed(list, "over", 3);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list.back().id, "last");
  // The entries behind the removed one move up in order, which puts m4 at index 3.
  remove_matching_ids(list, "m3");
  EXPECT_EQ(list.size(), 255u);
  EXPECT_EQ(list[3].id, "m4");
}

TEST(Jitter, StaysWithinAQuarterEitherWay) {
  EXPECT_EQ(jitter(0), 0u);
  // The argument is in seconds and the result in milliseconds: 240 gives 180,000 to 300,000, both
  // ends allowed. The draws are random, so this checks the range and not how the values spread.
  for (const std::uint64_t s : {1u, 15u, 240u}) {
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t ms = jitter(s);
      EXPECT_GE(ms, 750 * s);
      EXPECT_LE(ms, 1'250 * s);
    }
  }
}

TEST(SmallHelpers, DigestsChannelIdsAndSignatures) {
  // The well-known SHA-256 digest of empty input.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(channel_conversation_id("t1", "c1"), "ch:t1:c1");
  EXPECT_EQ(join_tor_folder("/p"), std::filesystem::path("/p/tor"));
  const corvane::Identity me = keys_of(5);
  const corvane::Bytes message{1, 2, 3};
  auto signature = sign_hex(me.signing_private.view(), message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(corvane::ed25519_verify(message, *signature, me.signing_public.view()));
  // An Ed25519 private key has 32 bytes; one byte fewer must come back as an error.
  auto short_key = sign_hex(corvane::Bytes(31, 1), message);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().kind(), IdentityError::Kind::Derivation);
}

class CopyStatusTest : public StoreTest {};

TEST_F(CopyStatusTest, PostStatusFollowsItsCopies) {
  using S = MessageStatus;
  // One sent copy is enough for the post to count as sent, even beside a failed one. It fails only
  // when all its copies failed, and a copy still under way keeps it sending. A post without copies
  // counts as sent at once.
  const struct {
    std::vector<S> copies;
    std::optional<S> status;  // none: unchanged
    std::uint32_t failed;
  } cases[] = {
      {{S::Sent, S::Failed}, S::Sent, 1},
      {{S::Failed, S::Failed}, S::Failed, 2},
      {{S::Sending, S::Failed}, std::nullopt, 1},
      {{}, S::Sent, 0},
  };
  for (const auto& c : cases) {
    // The rows reuse the ids "post" and "copy0", so each gets its own folder; otherwise copies
    // from an earlier row would be counted. The folder is declared before the store, so the store
    // closes first.
    testing::TempFolder own;
    profile = own.path();
    Store store = open();
    auto batch = store.batch();
    StoredMessage post = testing::chat("post", "ch:t:c");
    post.outgoing = true;
    post.status = S::Sending;
    batch.queue_message(post);
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
      // A copy lies in another conversation than its post; copy_of is the only link between them.
      StoredMessage copy = testing::chat("copy" + std::to_string(i), "conv");
      copy.copy_of = "post";
      copy.status = c.copies[i];
      batch.queue_message(copy);
    }
    // Saved first, so that the new batch below finds the copies by reading the store.
    save(store, std::move(batch));
    auto again = store.batch();
    auto moved = refresh_copy_status(again, "post");
    if (!c.status) {
      // Sending stays sending; only the failed count would move it.
      ASSERT_TRUE(moved);
      EXPECT_EQ(moved->status, S::Sending);
    } else {
      ASSERT_TRUE(moved);
      EXPECT_EQ(moved->status, *c.status);
    }
    EXPECT_EQ(moved->failed_copies, c.failed);
    // The new status is visible in the same batch, before any save.
    EXPECT_EQ(again.find_message("post")->status, moved->status);
  }
  Store store = open();
  auto batch = store.batch();
  // No message has this id, so there is no post to move and the result is empty.
  EXPECT_FALSE(refresh_copy_status(batch, "ctl:receipt"));
}

}  // namespace
}  // namespace qen::engine
