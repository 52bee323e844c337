/*
 * Runs the two-message exchange between two states in memory and pins its results and refusals.
 * begin_phrase_exchange makes M1, answer_phrase_commit takes the peer's M1 and returns M2, and
 * finish_phrase_exchange opens the peer's M2 and yields the words and the card. The order is
 * fixed, and a refused message leaves the state ready for the right one. Scripted randomness makes
 * the vector run repeatable; most other tests use fresh randomness and alter messages or cards by
 * hand.
 */
#include "qen/phrase/exchange.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>

#include "fixtures.hpp"

namespace qen::phrase {
namespace {

using corvane::Bytes;
using corvane::ByteView;
using testing::card_of;
using testing::exchange_vector;
using testing::hex;
using testing::keys_of;
using testing::QueuedRandom;
using testing::unhex;
using Kind = ExchangeError::Kind;

ExchangeState start_scripted(const PhraseKeys& keys, const nlohmann::json& side, QueuedRandom& source) {
  const auto& d = side.at("draws");
  // The queue hands values out in the order they were added, so this must be the order in which
  // the exchange draws them: the scalar, the ML-KEM seed, then r.
  for (const char* what : {"y", "mlkem_seed", "r"}) source.add_hex(d.at(what).get<std::string>());
  // The override ends with this function, so later draws in a test are not taken from the script.
  corvane::ScopedRandomOverride scripted(source);
  auto state = begin_phrase_exchange(keys, card_of(side));
  EXPECT_TRUE(state.has_value());
  // A draw left over would mean that the exchange asked for less randomness than the vector
  // assumes.
  EXPECT_EQ(source.left(), 0u);
  return std::move(*state);
}

Bytes answer_scripted(ExchangeState& state, ByteView peer_m1, const nlohmann::json& side, QueuedRandom& source) {
  // Answering needs just one more draw, the value that goes into the ML-KEM encapsulation to the
  // peer's key.
  source.add_hex(side.at("draws").at("m").get<std::string>());
  corvane::ScopedRandomOverride scripted(source);
  auto m2 = answer_phrase_commit(state, peer_m1);
  // GoogleTest evaluates the streamed text only when the check fails, so error() is not called on
  // a success.
  EXPECT_TRUE(m2.has_value()) << m2.error().text();
  return m2.value_or(Bytes{});
}

std::string sha(ByteView b) { return hex(corvane::sha256_digest(b)); }

TEST(ExchangeVectors, BothSidesAgreeWithTheIndependentExchange) {
  // The first vector is a five-word phrase and the second a four-word one, so both versions of the
  // messages are covered.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& c = exchange_vector(i);
    const PhraseKeys keys = keys_of(c);
    QueuedRandom source;
    ExchangeState a = start_scripted(keys, c.at("a"), source);
    ExchangeState b = start_scripted(keys, c.at("b"), source);
    EXPECT_EQ(sha(a.own_m1), c.at("a").at("m1_sha256").get<std::string>());
    EXPECT_EQ(sha(b.own_m1), c.at("b").at("m1_sha256").get<std::string>());

    // Each side answers the other's M1. The two answers do not depend on each other, so either
    // could be made first.
    const Bytes a_m2 = answer_scripted(a, b.own_m1, c.at("a"), source);
    const Bytes b_m2 = answer_scripted(b, a.own_m1, c.at("b"), source);
    EXPECT_EQ(a_m2.size(), c.at("a").at("m2_length").get<std::size_t>());
    EXPECT_EQ(sha(a_m2), c.at("a").at("m2_sha256").get<std::string>());
    EXPECT_EQ(sha(b_m2), c.at("b").at("m2_sha256").get<std::string>());
    EXPECT_EQ(hex(a.peer->isk.view()), c.at("isk").get<std::string>());
    // Exactly one side may be the larger, since the ordering gives the two sides their different
    // roles.
    EXPECT_NE(a.larger, b.larger);

    auto at_a = finish_phrase_exchange(a, b_m2);
    auto at_b = finish_phrase_exchange(b, a_m2);
    ASSERT_TRUE(at_a.has_value()) << at_a.error().text();
    ASSERT_TRUE(at_b.has_value()) << at_b.error().text();
    const std::vector<std::string> words = c.at("words");
    for (std::size_t w = 0; w < kSasWordCount; ++w) {
      EXPECT_EQ(at_a->words[w], words[w]);
      EXPECT_EQ(at_b->words[w], words[w]);
    }
    // Each side has the other's card; a four-word exchange carries no binding.
    PhraseCard b_card = card_of(c.at("b"));
    PhraseCard a_card = card_of(c.at("a"));
    // The binding has no slot in a four-word frame, so it is cleared in the expected cards before
    // they are compared.
    if (keys.version == kVersionFourWords) {
      a_card.binding.clear();
      b_card.binding.clear();
    }
    EXPECT_EQ(at_a->peer, b_card);
    EXPECT_EQ(at_b->peer, a_card);
  }
}

// Two sides with fresh randomness, their first messages swapped.
struct Pair {
  ExchangeState a, b;
  Bytes a_m2, b_m2;

  explicit Pair(const PhraseKeys& keys_a, const PhraseKeys& keys_b, PhraseCard card_a, PhraseCard card_b)
      : a(*begin_phrase_exchange(keys_a, std::move(card_a))), b(*begin_phrase_exchange(keys_b, std::move(card_b))) {}
  void answer_both() {
    // value() throws on a refusal, so a test that gets past this call has two complete answers.
    a_m2 = answer_phrase_commit(a, b.own_m1).value();
    b_m2 = answer_phrase_commit(b, a.own_m1).value();
  }
};

Pair vector_pair(std::size_t i = 0) {
  const auto& c = exchange_vector(i);
  return Pair(keys_of(c), keys_of(c), card_of(c.at("a")), card_of(c.at("b")));
}

Bytes m1_of(const ExchangeState& s) { return Bytes(s.own_m1.begin(), s.own_m1.end()); }

// The cases follow the order of the checks, and one state is used for all of them. If a refusal
// changed it, the later cases or the final good message would fail.
TEST(AnswerPhraseCommit, RefusesInItsOrderAndLeavesTheStateAsItWas) {
  Pair p = vector_pair();
  const Bytes peer = m1_of(p.b);
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes m = peer;
    m[at] = value;
    return m;
  };
  // Ten bytes are too short for any M1, yet the version is reported. A peer with another version
  // has messages of another length, and the user should hear about the version.
  Bytes other_version_short(peer.begin(), peer.begin() + 10);
  other_version_short[4] = kVersionFourWords;
  Bytes big_coefficient = peer;  // the first 12-bit value of the key becomes 3329
  // The key starts at 37, after 5 bytes of head and 32 of share. Its 12-bit values are packed low
  // bits first: 0x01 and the low nibble 0xD give 0xD01, which is 3329. ML-KEM coefficients must be
  // below that modulus.
  big_coefficient[37] = 0x01;
  big_coefficient[38] = static_cast<std::uint8_t>((big_coefficient[38] & 0xF0) | 0x0D);
  Bytes identity_share = peer;
  // Bytes 5 to 36 hold the share, and 32 zero bytes encode the identity, which would make K the
  // same for any scalar.
  std::fill(identity_share.begin() + 5, identity_share.begin() + 37, 0);

  const std::vector<std::tuple<std::string, Bytes, Kind>> cases = {
      {"four bytes", Bytes(peer.begin(), peer.begin() + 4), Kind::BadMessage},
      {"wrong magic", changed(3, '2'), Kind::BadMessage},
      {"other version", changed(4, kVersionFourWords), Kind::VersionMismatch},
      {"other version before the length", other_version_short, Kind::VersionMismatch},
      {"one byte short", Bytes(peer.begin(), peer.end() - 1), Kind::BadMessage},
      {"one byte long", [&] { Bytes m = peer; m.push_back(0); return m; }(), Kind::BadMessage},
      {"our own message", m1_of(p.a), Kind::EchoedMessage},
      {"key coefficient of 3329", big_coefficient, Kind::BadMessage},
      {"identity share", identity_share, Kind::BadMessage},
      {"our own share", [&] { Bytes m = peer; std::copy(p.a.ya.begin(), p.a.ya.end(), m.begin() + 5); return m; }(),
       Kind::BadMessage},
  };
  for (const auto& [name, message, kind] : cases) {
    auto m2 = answer_phrase_commit(p.a, message);
    ASSERT_FALSE(m2.has_value()) << name;
    EXPECT_EQ(m2.error(), kind) << name << ": " << m2.error().text();
    // Having no peer is what keeps finish closed, so a refused M1 must not leave one behind.
    EXPECT_FALSE(p.a.peer.has_value()) << name;
  }
  // The length is that of a five-word M2: 5 of head, 1,088 of ciphertext, 1,500 of frame, 32 of r
  // and 16 of tag. The refusal is therefore about the order of calls and not the size.
  EXPECT_EQ(finish_phrase_exchange(p.a, Bytes(2641)).error(), Kind::OutOfOrder);
  ASSERT_TRUE(answer_phrase_commit(p.a, peer).has_value());
  // Even the same good message is not taken twice; a second answer would need a fresh state.
  EXPECT_EQ(answer_phrase_commit(p.a, peer).error(), Kind::OutOfOrder);
}

TEST(FinishPhraseExchange, RefusesMessagesThatAreNotTheAnswer) {
  Pair p = vector_pair();
  p.answer_both();
  auto changed = [&](std::size_t at) {
    Bytes m = p.b_m2;
    // Flips a single bit, the smallest change a message can have.
    m[at] ^= 0x01;
    return m;
  };
  Bytes other_version_short(p.b_m2.begin(), p.b_m2.begin() + 5);
  other_version_short[4] = kVersionFourWords;
  // Version, length, magic and echo are judged before any key is used. Changes further in all end
  // as SealOpenFailed: offset 2000 lies in the sealed frame, 100 and 1092 in the ML-KEM
  // ciphertext. ML-KEM reports no error for an altered ciphertext but yields another secret, so
  // the damage shows when the seal is opened.
  const std::vector<std::tuple<std::string, Bytes, Kind>> cases = {
      {"other version", [&] { Bytes m = p.b_m2; m[4] = kVersionFourWords; return m; }(), Kind::VersionMismatch},
      {"other version, five bytes", other_version_short, Kind::VersionMismatch},
      {"first message instead", m1_of(p.b), Kind::BadMessage},
      {"one byte short", Bytes(p.b_m2.begin(), p.b_m2.end() - 1), Kind::BadMessage},
      {"wrong magic", changed(3), Kind::BadMessage},
      {"our own message", p.a_m2, Kind::EchoedMessage},
      {"sealed frame altered", changed(2000), Kind::SealOpenFailed},
      {"key ciphertext altered", changed(100), Kind::SealOpenFailed},
      {"head altered", [&] { Bytes m = p.b_m2; m[1092] ^= 0x80; return m; }(), Kind::SealOpenFailed},
      {"tag altered", changed(p.b_m2.size() - 1), Kind::SealOpenFailed},
  };
  for (const auto& [name, message, kind] : cases) {
    auto outcome = finish_phrase_exchange(p.a, message);
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error(), kind) << name << ": " << outcome.error().text();
  }
  // Nothing above changed the state: the true answer still finishes.
  EXPECT_TRUE(finish_phrase_exchange(p.a, p.b_m2).has_value());
}

TEST(FinishPhraseExchange, OneWrongWordMeansNeitherSealOpens) {
  const auto& c = exchange_vector(0);
  PhraseKeys other = keys_of(c);
  other.password[5] ^= 0x40;
  Pair p(keys_of(c), other, card_of(c.at("a")), card_of(c.at("b")));
  // Both answers are made without complaint, as M1 gives no sign of a different phrase. Each side
  // learns it only from the other's seal.
  p.answer_both();
  EXPECT_EQ(finish_phrase_exchange(p.a, p.b_m2).error(), Kind::SealOpenFailed);
  EXPECT_EQ(finish_phrase_exchange(p.b, p.a_m2).error(), Kind::SealOpenFailed);
}

TEST(FinishPhraseExchange, FourAndFiveWordsDoNotMeet) {
  Pair p(keys_of(exchange_vector(0)), keys_of(exchange_vector(1)), card_of(exchange_vector(0).at("a")),
         card_of(exchange_vector(1).at("b")));
  // The versions clash in the first message already, so no answer is made and answer_both is not
  // used here.
  EXPECT_EQ(answer_phrase_commit(p.a, p.b.own_m1).error(), Kind::VersionMismatch);
  EXPECT_EQ(answer_phrase_commit(p.b, p.a.own_m1).error(), Kind::VersionMismatch);
}

// A peer that commits to `frame` in its first message, whatever its card says...
void commit_to(ExchangeState& peer, ByteView frame) {
  const corvane::Digest32 commitment = frame_commitment(commitment_label(peer.version), peer.r.view(), frame);
  // The commitment is the last 32 bytes of M1. M1 enters the key agreement on both sides, so this
  // must run before either side answers it, or the seals would not open.
  std::copy(commitment.begin(), commitment.end(), peer.own_m1.end() - 32);
}

// ...and then seals that frame and its r to us as a correct answer would.
Bytes forged_answer(ExchangeState& peer, const ExchangeState& us, ByteView frame) {
  // The genuine answer serves two ends: it fills peer.peer with the session key, and its head with
  // the ciphertext is reused below.
  Bytes genuine = answer_phrase_commit(peer, us.own_m1).value();
  const ByteView ciphertext = ByteView(genuine).subspan(5, 1088);
  // Re-derive the peer's sealing key from its side: its secret is what we will decapsulate.
  auto shared = corvane::mlkem_decapsulate_seed(us.mlkem_seed.clone(), ciphertext).value();
  const SealKey sk =
      seal_key_schedule(sealing_label(peer.version), peer.peer->isk.view(), shared.view(), peer.ya, ciphertext);
  corvane::SecretBytes plaintext(frame);
  // The sealed text is the frame followed by r, which the receiver needs to recompute the
  // commitment.
  plaintext.append(peer.r.view());
  Bytes m2(genuine.begin(), genuine.begin() + kM2HeadBytes);
  // Room for the ciphertext, which is as long as the plaintext, and for the 16-byte tag behind it.
  m2.resize(kM2HeadBytes + plaintext.size() + 16);
  // The head goes in as additional data, so it is authenticated but not encrypted. It has to be in
  // m2 before this call.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(m2.data() + kM2HeadBytes, m2.data() + m2.size() - 16, nullptr,
                                                     plaintext.data(), plaintext.size(), m2.data(), kM2HeadBytes,
                                                     nullptr, sk.nonce.data(), sk.key.data());
  return m2;
}

TEST(FinishPhraseExchange, ChecksTheFrameAgainstTheCommitmentThenTheCard) {
  const auto& c = exchange_vector(0);
  {  // Committed to one card, then sealed another.
    Pair p = vector_pair();
    // M1 already commits to the old name, while the answer builds its frame from the card as it is
    // now.
    p.b.own_card.name = "Someone Else";
    p.answer_both();
    EXPECT_EQ(finish_phrase_exchange(p.a, p.b_m2).error(), Kind::CommitMismatch);
  }
  {  // A frame that does not parse, committed to honestly.
    Pair p = vector_pair();
    corvane::SecretBytes frame = build_exchange_frame(card_of(c.at("b")), p.b.version).value();
    // Overwrites the name with length 2 and the text " x", whose leading space a clean name cannot
    // have. The builder would refuse such a card, so the finished frame is altered instead.
    frame[1419] = 2;
    frame[1420] = ' ';
    frame[1421] = 'x';
    // With a matching commitment the earlier check passes, and the refusal can come only from
    // parsing the card.
    commit_to(p.b, frame.view());
    ASSERT_TRUE(answer_phrase_commit(p.a, p.b.own_m1).has_value());
    EXPECT_EQ(finish_phrase_exchange(p.a, forged_answer(p.b, p.a, frame.view())).error(), Kind::BadCard);
  }
  {  // A statement made for another key block.
    PhraseCard b = card_of(c.at("b"));
    // The statement has the right length and is a real one, so the frame parses and only the
    // signature check can find the fault.
    b.statement = unhex(c.at("a").at("statement").get<std::string>());
    Pair p(keys_of(c), keys_of(c), card_of(c.at("a")), b);
    p.answer_both();
    EXPECT_EQ(finish_phrase_exchange(p.a, p.b_m2).error(), Kind::BadStatement);
  }
  {  // Our own key block, offered back to us.
    PhraseCard b = card_of(c.at("a"));
    // The changed name makes the two cards unequal, so the refusal has to rest on the keys and not
    // on comparing whole cards.
    b.name = "Mirror";
    Pair p(keys_of(c), keys_of(c), card_of(c.at("a")), b);
    p.answer_both();
    EXPECT_EQ(finish_phrase_exchange(p.a, p.b_m2).error(), Kind::OwnIdentity);
  }
  {  // A binding that does not verify is dropped, and the card accepted.
    PhraseCard b = card_of(c.at("b"));
    // A binding is optional, so a bad one costs the peer the binding and not the exchange. A bad
    // statement, by contrast, is fatal.
    b.binding = unhex(c.at("a").at("binding").get<std::string>());
    Pair p(keys_of(c), keys_of(c), card_of(c.at("a")), b);
    p.answer_both();
    auto outcome = finish_phrase_exchange(p.a, p.b_m2);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_TRUE(outcome->peer.binding.empty());
    EXPECT_EQ(outcome->peer.statement, b.statement);
  }
}

TEST(ExchangeErrors, TextsAndRunFailures) {
  // Several kinds share a text or a name on purpose. A broken commitment reads like any other
  // message that was not valid, while a seal that does not open is put down to the phrase.
  const std::vector<std::tuple<Kind, std::string, std::string_view>> cases = {
      {Kind::BadMessage, "a message from the other side was not valid", "invalid"},
      {Kind::EchoedMessage, "our own message came back", "invalid"},
      {Kind::SealOpenFailed, "the phrase did not match", "wrong_phrase"},
      {Kind::BadCard, "the other side's contact details were not valid", "invalid"},
      {Kind::BadStatement, "the other side's keys are not signed correctly", "bad_statement"},
      {Kind::OwnIdentity, "that is this device's own identity", "own_identity"},
      {Kind::CommitMismatch, "a message from the other side was not valid", "invalid"},
      {Kind::VersionMismatch, "the other app uses a different version of adding by phrase", "incompatible"},
      {Kind::OutOfOrder, "out of order", "invalid"},
  };
  for (const auto& [kind, text, name] : cases) {
    EXPECT_EQ(ExchangeError(kind).text(), text);
    // Goes through the byte form, since the driver's step carries its failure as a plain byte.
    EXPECT_EQ(phrase_failure_name(static_cast<std::uint8_t>(failure_of(kind))), name) << text;
  }
  EXPECT_EQ(failure_of(Kind::SealOpenFailed), PhraseFailure::WrongPhrase);
  EXPECT_EQ(failure_of(Kind::VersionMismatch), PhraseFailure::Incompatible);
  EXPECT_EQ(phrase_failure_name(kNoFailure), "protocol");
}

TEST(ExchangeErrors, EveryFailureByteHasItsCode) {
  // These numbers leave the exchange as bare bytes, so giving an existing failure another number
  // would change what is reported for it.
  const std::map<std::uint8_t, std::string_view> named = {
      {0, "invalid"},       {1, "invalid"},        {2, "invalid"},       {3, "invalid"},
      {4, "bad_statement"}, {5, "own_identity"},   {6, "invalid"},       {7, "invalid"},
      {8, "invalid"},       {9, "wrong_phrase"},   {10, "slot_used"},    {11, "nobody_came"},
      {12, "peer_gone"},    {13, "not_available"}, {14, "busy"},         {15, "network"},
      {16, "cancelled"},    {17, "incompatible"},  {18, "invalid"},      {19, "protocol"},
  };
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte <= 255; ++byte) {
    const auto code = static_cast<std::uint8_t>(byte);
    const auto found = named.find(code);
    // From 20 upwards no byte has a name of its own, and each reads as "protocol".
    EXPECT_EQ(phrase_failure_name(code), found == named.end() ? "protocol" : found->second) << byte;
  }
}

TEST(BeginPhraseExchange, WithoutRandomnessNothingStarts) {
  // With nothing queued the first draw fails, and the error must come back without a half-made
  // state.
  QueuedRandom empty;
  corvane::ScopedRandomOverride scripted(empty);
  auto state = begin_phrase_exchange(keys_of(exchange_vector(0)), card_of(exchange_vector(0).at("a")));
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), Kind::RandomFailed);
}

}  // namespace
}  // namespace qen::phrase
