// A profile's identity: the words as typed, the keys they give, and the one
// store step that makes them this profile's, refused once it has one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "qen/engine/engine/contacts/identity_setup.hpp"

#include "corvane/phrase.hpp"
#include "corvane/async/notify.hpp"
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include "engine_fixture.hpp"
#include "qen/engine/common/helpers.hpp"

namespace qen::engine {
namespace {

// Follows a recovery phrase from typed text to a stored identity. The first tests call
// split_phrase_words, identity_from_words and new_recovery_phrase directly, without an engine;
// CreateIdentityTest then runs create_identity and reads the store, the clock and the poll wakeup
// afterwards. phrase_of turns a fill byte into a valid phrase, so a test can pick an identity by
// number, and words_of copies word lists into plain strings that can be compared. The last test
// holds the store lock itself to make two creations meet there.
std::vector<std::string> words_of(const corvane::RecoveryWords& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) out.emplace_back(words[i]);
  return out;
}

// The encoder works out the checksum, so the result passes validation whatever the fill byte is.
// The same byte gives the same phrase again, which lets a test derive an identity twice.
std::string phrase_of(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kRecoveryEntropyBytes> entropy{};
  entropy.fill(fill);
  std::string out;
  for (const auto& w : words_of(corvane::encode_recovery_phrase(entropy))) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(SplitPhraseWords, EveryNonLetterSeparatesAndLettersAreLowerCased) {
  struct Case {
    const char* typed;
    std::vector<std::string> words;
  };
  // Runs of separators leave no empty words: the accented letter is two bytes, yet "caf" and "s"
  // come out with nothing between them. A digit splits a word and is not merely dropped, so
  // "ab1le" gives two words.
  const Case cases[] = {
      {"Abandon, ABILITY\n\n able  ", {"abandon", "ability", "able"}},
      {"1. abandon 2. ability 3.able", {"abandon", "ability", "able"}},
      {"ab1le", {"ab", "le"}},
      {"caf\xc3\xa9s", {"caf", "s"}},  // an accented letter is a separator
      {"  \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(split_phrase_words(c.typed)), c.words) << c.typed;
}

TEST(IdentityFromWords, RefusesAnythingButTwentyFourValidWords) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "abandon ";
  std::string bad_checksum;
  // Twenty-four words from the list, so the count and the spelling are right and the checksum
  // alone is wrong.
  for (int i = 0; i < 24; ++i) bad_checksum += "abandon ";
  // The third phrase puts an unknown word in front of a valid phrase, making twenty-five. The
  // three mistakes share one error kind and one text.
  for (const auto& typed : {twelve, bad_checksum, std::string("zzzz ") + phrase_of(3)}) {
    auto id = identity_from_words(split_phrase_words(typed));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), IdentityError::Kind::InvalidPhrase);
    EXPECT_EQ(id.error().text(), "that is not a valid 24-word recovery phrase");
  }
}

TEST(NewRecoveryPhrase, GivesTwentyFourFreshValidWords) {
  auto first = new_recovery_phrase();
  auto second = new_recovery_phrase();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 24u);
  EXPECT_NE(words_of(*first), words_of(*second));
  EXPECT_TRUE(corvane::is_valid_recovery_phrase(first->clone()));
}

class CreateIdentityTest : public testing::EngineTest {
 protected:
  std::expected<std::string, EngineError> create(std::string phrase, std::string name, bool restored = false) {
    return runtime.block_on(create_identity(*engine(), std::move(phrase), std::move(name), restored));
  }
  // Nothing else runs while a test reads it.
  const State& state() {
    // The lock is released when the coroutine ends, so the pointer is used without it. It stays
    // good while no other work touches the store.
    return *runtime.block_on([](Engine& e) -> asio::awaitable<const State*> {
      auto store = co_await e.store.lock();
      co_return &store->state();
    }(*engine()));
  }
};

TEST_F(CreateIdentityTest, StoresTheKeysOfTheWordsWithTheCleanedNameAndWakesThePoll) {
  // Blanks around the phrase and control characters in the name are both dropped; the name is
  // stored as "Ada".
  auto id = create("  " + phrase_of(9) + "\n", "\x01 Ada\x7f ");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  const State& s = state();
  ASSERT_TRUE(s.identity.has_value());
  EXPECT_EQ(s.identity->display_id, *id);
  // Computes the id again from the stored public keys, so the returned id is tied to what was
  // really written.
  EXPECT_EQ(*id, corvane::display_id_of(s.identity->signing_public.view(), s.identity->pq_public.view()));
  EXPECT_EQ(s.profile_name, "Ada");
  EXPECT_EQ(s.v4.restored_ms, 0u) << "not restored";
  EXPECT_TRUE(engine()->poll_wakeup().has_permit());
  EXPECT_EQ(s.proofs.own_caps & 0x180u, 0u) << "no bundle of the new identity is stored yet";
  EXPECT_EQ(s.proofs.statement.size(), 68u);

  // The same words in capitals and numbered give the same keys.
  auto again = runtime.block_on([](std::string typed) -> asio::awaitable<std::expected<corvane::Identity, IdentityError>> {
    // The lambda holds its own copy of the text because it runs through spawn_blocking, away from
    // this coroutine's thread.
    auto work = [typed] { return identity_from_words(split_phrase_words(typed)); };
    co_return co_await corvane::spawn_blocking(std::move(work));
  }([] {
    std::string upper;
    int n = 1;
    for (const auto& w : words_of(split_phrase_words(phrase_of(9)))) {
      upper += std::to_string(n++) + ". ";
      // Shifts a letter to its capital, which works because the words hold only a to z after
      // splitting. If the second word were "able", it would be written as "2. ABLE, ".
      for (char c : w) upper += static_cast<char>(c - 'a' + 'A');
      upper += ", ";
    }
    return upper;
  }()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->display_id, *id);
}

TEST_F(CreateIdentityTest, RestoredIdentityNotesWhenItCameBack) {
  auto id = create(phrase_of(4), "", true);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  // Equality holds because the test does not advance the clock between the call and this check.
  EXPECT_EQ(state().v4.restored_ms, clock.now_ms());
  EXPECT_EQ(state().profile_name, "");
}

TEST_F(CreateIdentityTest, FailuresWriteNothingAndDoNotWakeThePoll) {
  auto bad = create("abandon ability able", "Ada");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "that is not a valid 24-word recovery phrase");
  EXPECT_FALSE(state().identity.has_value());
  EXPECT_EQ(state().profile_name, "");
  EXPECT_FALSE(engine()->poll_wakeup().has_permit());

  ASSERT_TRUE(create(phrase_of(5), "Ada").has_value());
  const std::string first = state().identity->display_id;
  // Uses up the permit left by the successful creation. Without this the last check would find
  // that old permit and could not tell whether the refused attempt woke the poll.
  runtime.block_on(engine()->poll_wakeup().notified());
  // The phrase is valid and differs from the first, so the existing identity is the one reason to
  // refuse it.
  auto second = create(phrase_of(6), "Bea");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), EngineError::Kind::HasIdentity);
  EXPECT_EQ(second.error().text(), "this profile already has an identity");
  EXPECT_EQ(state().identity->display_id, first);
  EXPECT_EQ(state().profile_name, "Ada");
  EXPECT_FALSE(engine()->poll_wakeup().has_permit());
}

TEST_F(CreateIdentityTest, OfTwoAtOnceOnlyTheFirstToTakeTheLockStoresItsIdentity) {
  auto e = engine();
  using Result = std::expected<std::string, EngineError>;
  auto results = runtime.block_on([](std::shared_ptr<Engine> e, std::string a,
                                     std::string b) -> asio::awaitable<std::vector<Result>> {
    // Shared with the handlers: the last one may still be inside notify_one
    // when this frame goes.
    struct Shared {
      // Both slots begin as errors of another kind, so a result that never arrived cannot pass for
      // the HasIdentity refusal.
      std::vector<Result> out{2, std::unexpected(EngineError::other("not finished"))};
      std::atomic<int> left{2};
      corvane::Notify done;
    };
    auto shared = std::make_shared<Shared>();
    auto finish = [shared](int i) {
      return [shared, i](std::exception_ptr, Result r) {
        shared->out[i] = std::move(r);
        // Counts down after the result is stored. The handler that reaches zero wakes the waiter,
        // which then finds both slots filled.
        if (--shared->left == 0) shared->done.notify_one();
      };
    };
    // Both start while the store is held, so both pass the first check and derive.
    auto held = co_await e->store.lock();
    auto exec = co_await asio::this_coro::executor;
    asio::co_spawn(exec, create_identity(*e, std::move(a), "A", false), finish(0));
    asio::co_spawn(exec, create_identity(*e, std::move(b), "B", false), finish(1));
    // Yields to the executor fifty times so that both creations can run up to the held lock before
    // it is released.
    for (int i = 0; i < 50; ++i) co_await asio::post(exec, asio::use_awaitable);
    // Has to come before the wait below: both creations need this lock to finish, so waiting while
    // holding it would never end.
    held.unlock();
    co_await shared->done.notified();
    co_return shared->out;
  }(e, phrase_of(1), phrase_of(2)));
  ASSERT_EQ(results.size(), 2u);
  // Either creation may win, so the winner's index is read from the results and the loser is 1 -
  // won: if 0 won, 1 must have been refused.
  const int won = results[0].has_value() ? 0 : 1;
  ASSERT_TRUE(results[won].has_value());
  ASSERT_FALSE(results[1 - won].has_value());
  EXPECT_EQ(results[1 - won].error().kind(), EngineError::Kind::HasIdentity);
  EXPECT_EQ(state().identity->display_id, *results[won]);
  EXPECT_EQ(state().profile_name, won == 0 ? "A" : "B");
}

}  // namespace
}  // namespace qen::engine
