/*
 * Checks a recovery phrase in both directions between entropy and words, and from words on to the
 * Argon2id master seed. Small helpers turn phrases into word lists and bytes into hex, so that
 * results compare as readable strings. One table of encoding vectors serves the encoding, Unicode
 * and generation tests, while the expected seeds come from a JSON file. Failures are checked by
 * their return value and often by the exact text on standard error, so a capture starts just
 * before the call and is read right after it.
 */
#include "corvane/phrase.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/random.hpp"
#include "corvane/argon2id.hpp"
#include "corvane/word_list.hpp"

namespace corvane {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Splits at every single space and keeps empty pieces: two spaces in a row give an empty word, and
// an empty phrase gives one empty word, not an empty list.
RecoveryWords words_of(std::string_view phrase) {
  RecoveryWords words;
  std::size_t start = 0;
  while (true) {
    std::size_t end = phrase.find(' ', start);
    // Without a further space, npos is passed on unchanged and substr takes the rest of the text.
    words.push_back(phrase.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return words;
    start = end + 1;
  }
}

std::string joined(const RecoveryWords& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + std::string(words[i]);
  return out;
}

std::string hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // The high half of the byte comes first: 0x7f gives "7", then "f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes unhex(std::string_view text) {
  Bytes out;
  // Takes two digits per byte, so "7f80" gives 127 and 128. An odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

SecretBytes utf8(std::string_view s) { return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

// The phrase of 32 zero bytes. Its 24 words carry 11 bits each, 264 in all: 256 of entropy and 8
// of checksum. Word 0 is "abandon", and the last word holds 3 zero bits and the checksum 0x66,
// which is index 102, "art". It must stay defined above kEncodingVectors, which takes its c_str()
// during initialization.
const std::string kZeroPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

// ---------------------------------------------------------------- word list

TEST(WordList, IsThePublishedEnglishList) {
  std::string_view text = english_word_list_text();
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), digest);
  // The digest covers the whole text, so a changed, missing or reordered word shows, and so does a
  // different line ending.
  EXPECT_EQ(hex(digest), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(english_words().front(), "abandon");
  EXPECT_EQ(english_words().back(), "zoo");
}

TEST(WordList, LookupFindsEveryWordAtItsIndexAndNothingElse) {
  const auto words = english_words();
  // A word that stood in the list twice would fail here too, since a lookup can return only one of
  // its positions.
  for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(english_word_index(words[i]), i) << words[i];
  // Near misses: wrong case, one letter more or less, stray whitespace. "aaa" sorts before the
  // first word and "zzz" after the last, which tries a lookup beyond both ends.
  for (std::string_view stranger : {"", "Abandon", "abandonx", "abando", "zoo\r", " zoo", "aaa", "zzz"}) {
    EXPECT_FALSE(english_word_index(stranger).has_value()) << stranger;
  }
}

// ---------------------------------------------------------------- encoding

struct EncodingVector {
  // 64 hex digits, for 32 bytes.
  const char* entropy;
  const char* phrase;
};

// Published encoding vectors: all zeros, all ones, the alternating patterns, and two mixed ones.
const EncodingVector kEncodingVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", kZeroPhrase.c_str()},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
     "legal winner thank year wave sausage worth title"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor "
     "acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel "
     "tennis maple dilemma loan word shrug inflict delay length"},
    {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
     "abuse boss fly battle rubber wasp afraid hamster guide essence vibrant task banana pencil owner cube "
     "social job emotion member joy sting dash trouble"},
};

TEST(PhraseEncoding, KnownVectorsEncodeAndDecode) {
  for (const auto& v : kEncodingVectors) {
    Bytes entropy = unhex(v.entropy);
    // The span has a fixed length of 32 and reads that many bytes whatever the vector holds, so
    // each entropy string must have its full 64 digits.
    RecoveryWords words = encode_recovery_phrase(std::span<const std::uint8_t, 32>(entropy.data(), 32));
    EXPECT_EQ(joined(words), v.phrase);

    auto decoded = decode_recovery_phrase(words_of(v.phrase));
    ASSERT_TRUE(decoded.has_value()) << v.phrase;
    EXPECT_EQ(hex(decoded->view()), v.entropy);
    EXPECT_TRUE(is_valid_recovery_phrase(words_of(v.phrase)));
  }
}

// ---------------------------------------------------------------- validity

struct InvalidCase {
  const char* name;
  // A function that builds the list anew, since the test passes each case to three separate calls.
  std::function<RecoveryWords()> words;
};

// Copies the zero phrase with one word replaced. The index counts from 0, so 23 is the checksum
// word; an index past the end changes nothing.
RecoveryWords zero_phrase_with(std::size_t index, std::string_view word) {
  RecoveryWords words;
  RecoveryWords base = words_of(kZeroPhrase);
  for (std::size_t i = 0; i < base.size(); ++i) words.push_back(i == index ? word : base[i]);
  return words;
}

TEST(PhraseValidity, RefusesWhatIsNotExactlyTwentyFourListWordsWithTheirChecksum) {
  const std::vector<InvalidCase> cases = {
      {"no words", [] { return RecoveryWords{}; }},
      {"23 words",
       [] {
         RecoveryWords w = words_of(kZeroPhrase), out;
         for (std::size_t i = 0; i < 23; ++i) out.push_back(w[i]);
         return out;
       }},
      {"25 words",
       [] {
         RecoveryWords w = words_of(kZeroPhrase);
         w.push_back("abandon");
         return w;
       }},
      {"a valid 12-word phrase",
       [] { return words_of("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"); }},
      {"checksum does not match", [] { return zero_phrase_with(23, "abandon"); }},
      {"another list word swapped in",
       [] {
         // The fifth encoding vector with "hamster" replaced by "zoo". Every word is on the list
         // and the count is right, so only the checksum can give it away.
         return words_of("zoo diagram private dutch cause delay private meat slide toddler razor book happy fancy "
                         "gospel tennis maple dilemma loan word shrug inflict delay length");
       }},
      {"unknown word", [] { return zero_phrase_with(5, "abandonx"); }},
      {"capitalised word", [] { return zero_phrase_with(0, "Abandon"); }},
      {"empty word", [] { return zero_phrase_with(3, ""); }},
      {"word with a trailing space", [] { return zero_phrase_with(23, "art "); }},
      {"two words in one entry", [] { return zero_phrase_with(3, "abandon abandon"); }},
      {"no-break space, which decomposes to a space", [] { return zero_phrase_with(3, "abandon\u00a0abandon"); }},
      {"not UTF-8", [] { return zero_phrase_with(7, "aband\xffon"); }},
      {"word with a NUL", [] { return zero_phrase_with(7, std::string_view("abandon\0", 8)); }},
  };
  // The yes-or-no check, the decoder and the seed derivation must all refuse the same phrases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_valid_recovery_phrase(c.words()));
    auto decoded = decode_recovery_phrase(c.words());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), CryptoError::Kind::InvalidMnemonic);

    // Refused before any hashing: nothing on standard error.
    CaptureStderr();
    auto seed = master_seed_from_phrase(c.words(), SecretBytes{});
    // Reading the capture also ends it. This comes before the assertion that can leave the test,
    // so the capture is not left open.
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(seed.has_value());
    EXPECT_EQ(seed.error().text(), "Invalid mnemonic phrase");
  }
}

// These forms become plain letters under Unicode compatibility decomposition: the single character
// U+FB02 turns into "fl", so the word reads "inflict". The decoded entropy must be that of the
// plain phrase.
TEST(PhraseValidity, AcceptsOtherUnicodeFormsOfListWords) {
  const struct {
    const char* name;
    RecoveryWords words;
    const char* entropy;
  } cases[] = {
      {"full-width letters", zero_phrase_with(23, "ａｒｔ"), kEncodingVectors[0].entropy},
      {"circled letters", zero_phrase_with(0, "ⓐⓑⓐⓝⓓⓞⓝ"), kEncodingVectors[0].entropy},
      {"a ligature",
       words_of("hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel "
                "tennis maple dilemma loan word shrug in\ufb02ict delay length"),
       kEncodingVectors[4].entropy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_recovery_phrase(c.words);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(hex(decoded->view()), c.entropy);
    EXPECT_TRUE(is_valid_recovery_phrase(c.words.clone()));
  }
}

// ---------------------------------------------------------------- generation

TEST(PhraseGeneration, FreshPhrasesAreValidAndCarryTheirEntropy) {
  GeneratedPhrase a = generate_recovery_phrase();
  GeneratedPhrase b = generate_recovery_phrase();
  ASSERT_EQ(a.words.size(), 24u);
  ASSERT_EQ(a.entropy.size(), 32u);
  EXPECT_TRUE(is_valid_recovery_phrase(a.words.clone()));
  RecoveryWords again = encode_recovery_phrase(std::span<const std::uint8_t, 32>(a.entropy.data(), 32));
  EXPECT_EQ(joined(again), joined(a.words));
  // Two draws of 256 random bits practically never agree, so equal phrases would mean that the
  // source is not used.
  EXPECT_NE(joined(a.words), joined(b.words));
}

// Fails its first `failures` draws, then gives 0x7f bytes.
class ScriptedSource final : public RandomSource {
 public:
  explicit ScriptedSource(int failures) : failures_(failures) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    // Failed draws are counted as well. With 3 failures, draws 0, 1 and 2 fail and the fourth call
    // succeeds.
    if (draws_++ < failures_) return std::unexpected(std::string("device gone"));
    // The same bytes as the entropy of the second encoding vector, so the expected phrase is
    // known.
    std::fill(out.begin(), out.end(), 0x7f);
    return {};
  }
  int draws() const { return draws_; }

 private:
  int failures_;
  int draws_ = 0;
};

TEST(PhraseGeneration, RetriesAFailingSourceForFourDrawsInAll) {
  const struct {
    int failures;
    // Three failures leave the fourth draw to succeed, four use up every draw, and a hundred show
    // that the retries stop there.
    bool phrase_expected;
  } cases[] = {{3, true}, {4, false}, {100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    ScriptedSource source(c.failures);
    // Replaces the random source until the end of this round. The source is declared first and so
    // outlives the override that refers to it.
    ScopedRandomOverride use(source);
    auto started = std::chrono::steady_clock::now();
    CaptureStderr();
    GeneratedPhrase phrase = generate_recovery_phrase();
    std::string err = GetCapturedStderr();
    auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(source.draws(), 4);
    EXPECT_GE(waited, std::chrono::milliseconds(300));  // a pause before each of the three retries
    if (c.phrase_expected) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(joined(phrase.words), kEncodingVectors[1].phrase);
      EXPECT_EQ(hex(phrase.entropy.view()), kEncodingVectors[1].entropy);
    } else {
      EXPECT_EQ(err, "corvane-core: CRITICAL — entropy source unavailable\n");
      // Generation has no error result: after the last failed draw, the empty words and the empty
      // entropy are what tells a caller that there is no phrase.
      EXPECT_TRUE(phrase.words.empty());
      EXPECT_TRUE(phrase.entropy.empty());
    }
  }
}

// ---------------------------------------------------------------- word lists

TEST(RecoveryWordsList, WipingEmptiesAndMovingLeavesNothingBehind) {
  RecoveryWords words = words_of(kZeroPhrase);
  RecoveryWords copy = words.clone();
  // The clone is a full list of its own, with the same words in the same order.
  EXPECT_EQ(joined(copy), kZeroPhrase);

  RecoveryWords moved = std::move(words);
  EXPECT_TRUE(words.empty());  // NOLINT(bugprone-use-after-move): the moved-from list must hold nothing
  EXPECT_EQ(joined(moved), kZeroPhrase);

  // Wiping takes the words out of the list but leaves the list itself ready for new ones.
  wipe_word_list(moved);
  EXPECT_TRUE(moved.empty());
  moved.push_back("zoo");  // still usable after a wipe
  EXPECT_EQ(joined(moved), "zoo");
}

// ---------------------------------------------------------------- Argon2id seed

struct SeedVector {
  // The phrase is one line with single spaces, as words_of expects, and the seed is lower-case
  // hex, as hex() writes it.
  std::string phrase;
  std::string passphrase;
  std::string seed;
};

// The committed seeds, also recomputed by an independent Argon2id (tests/oracles).
std::vector<SeedVector> seed_vectors() {
  // The macro is a string literal, which the compiler joins with the file name. If the file cannot
  // be read, parse throws and the test fails instead of running without vectors.
  std::ifstream in(QEN_TEST_DATA_DIR "/phrase_seeds.json");
  auto doc = nlohmann::json::parse(in);
  std::vector<SeedVector> out;
  for (const auto& v : doc) out.push_back({v.at("phrase"), v.at("passphrase"), v.at("seed")});
  return out;
}

TEST(MasterSeed, FixedPhrasesGiveTheirCommittedSeeds) {
  const auto vectors = seed_vectors();
  // An empty array would let the loop below pass without checking anything.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.passphrase);
    auto seed = master_seed_from_phrase(words_of(v.phrase), utf8(v.passphrase));
    ASSERT_TRUE(seed.has_value()) << seed.error().text();
    EXPECT_EQ(hex(seed->view()), v.seed);
  }
}

// A phrase that passes the check in another Unicode form must be the same identity.
TEST(MasterSeed, AnotherUnicodeFormOfAPhraseGivesTheSameSeed) {
  const SeedVector v = seed_vectors().at(0);
  // The test relies on the first entry of the file being the zero phrase with an empty passphrase.
  // These two checks make a reordered file fail here, and not as a puzzling seed mismatch.
  ASSERT_EQ(v.phrase, kZeroPhrase);
  ASSERT_EQ(v.passphrase, "");
  RecoveryWords full_width = zero_phrase_with(23, "ａｒｔ");
  ASSERT_TRUE(is_valid_recovery_phrase(full_width.clone()));
  // Calls the hashing step directly, so the Unicode form must be evened out there as well, not
  // just in the validity check. Otherwise a phrase could pass the check and still give another
  // seed.
  SecretBytes seed = argon2id_seed(full_width, {});
  EXPECT_EQ(hex(seed.view()), v.seed);
}

TEST(MasterSeed, NoMemoryForArgon2idDerivesNothing) {
  // Refuses Argon2id its memory until the end of the test, so both calls below meet the same
  // failure.
  detail::ScopedRefuseArgon2Memory refuse;
  const std::string line = "corvane-core: no memory for Argon2id (65536 KiB) — nothing derived\n";

  CaptureStderr();
  SecretBytes seed = argon2id_seed(words_of(kZeroPhrase), {});
  EXPECT_EQ(GetCapturedStderr(), line);
  // A failed derivation gives an empty seed, not one filled with zeros.
  EXPECT_TRUE(seed.empty());

  CaptureStderr();
  auto master = master_seed_from_phrase(words_of(kZeroPhrase), SecretBytes{});
  EXPECT_EQ(GetCapturedStderr(), line);
  ASSERT_FALSE(master.has_value());
  // The phrase itself is valid, so the failure must come back as a cryptographic error and not as
  // an invalid mnemonic.
  EXPECT_EQ(master.error(), CryptoError::crypto("Seed derivation produced all-zero output — Argon2id may have failed"));
  EXPECT_EQ(master.error().text(),
            "Cryptographic operation failed: Seed derivation produced all-zero output — Argon2id may have failed");
}

TEST(MasterSeed, WordsThatAreNotUtf8AreAHashingFailure) {
  CaptureStderr();
  // 0xC3 opens a two-byte UTF-8 character, but no second byte follows. The hashing step is called
  // directly because master_seed_from_phrase refuses words that are not UTF-8 before any hashing.
  SecretBytes seed = argon2id_seed(zero_phrase_with(2, "\xc3"), {});
  EXPECT_EQ(GetCapturedStderr(), "corvane-core: Argon2id hashing failed: the text is not valid UTF-8 — nothing derived\n");
  EXPECT_TRUE(seed.empty());
}

}  // namespace
}  // namespace corvane
