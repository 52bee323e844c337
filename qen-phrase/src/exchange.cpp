/*
 * Runs a symmetric two-message exchange in which both sides do the same steps.
 * begin_phrase_exchange builds M1 with a CPace share, an ML-KEM key and a commitment to the own
 * card; answer_phrase_commit takes the peer's M1 and seals the own card into M2;
 * finish_phrase_exchange opens the peer's M2, checks it against the commitment and derives the
 * comparison words. The calls must come in that order on one ExchangeState, which carries the
 * secrets from step to step. Its version picks the frame size and the labels, so it has to stay
 * the same throughout.
 */
#include "qen/phrase/exchange.hpp"

#include <algorithm>
#include <cstring>

#include "corvane/random.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/pq.hpp"
#include "sodium_ready.hpp"
#include "text_bytes.hpp"

namespace qen::phrase {
namespace {

using detail::bytes_of;

using corvane::ByteView;
using corvane::Bytes;
using corvane::SecretBytes;
using Kind = ExchangeError::Kind;

// M1 is magic, version, share, encapsulation key and commitment. M2 is magic, version and
// ciphertext, then the sealed frame with r, then the tag. The version byte is at offset 4 in both,
// so it can be read before the full length is checked.
constexpr std::string_view kM1Magic = "QNP1";
constexpr std::string_view kM2Magic = "QNP2";
constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kShareAt = 5;
constexpr std::size_t kKeyAt = kShareAt + kShareBytes;                           // 37
constexpr std::size_t kCommitmentAt = kKeyAt + corvane::kMlkemPublicKeySize;      // 1221
constexpr std::size_t kCiphertextAt = 5;
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_IETF_ABYTES;        // 16
constexpr std::size_t kRBytes = 32;
static_assert(kCommitmentAt + 32 == kM1Bytes);
static_assert(kCiphertextAt + corvane::kMlkemCiphertextSize == kM2HeadBytes);

bool starts_with(ByteView message, std::string_view magic) {
  return message.size() >= magic.size() && std::equal(magic.begin(), magic.end(), message.begin());
}

bool draw(std::span<std::uint8_t> out) { return corvane::os_random().fill(out).has_value(); }

}  // namespace

// Gives 0 for a version that has no frame size. Otherwise the frame grows by the head, 32 bytes of
// r and a 16-byte tag.
std::size_t m2_size(std::uint8_t version) noexcept {
  const std::size_t frame = exchange_frame_size(version);
  return frame == 0 ? 0 : kM2HeadBytes + frame + kRBytes + kTagBytes;
}

// The three labels keep the hashes for commitment, sealing and words apart, and apart between
// versions. Both sides must use the same one, or their results differ.
std::string_view commitment_label(std::uint8_t version) noexcept {
  return version == kVersionFiveWords ? "qen-phrase-commit-v2" : "qen-phrase-commit-v1";
}
std::string_view sealing_label(std::uint8_t version) noexcept {
  return version == kVersionFiveWords ? "qen-phrase-seal-v2" : "qen-phrase-seal-v1";
}
std::string_view words_label(std::uint8_t version) noexcept {
  return version == kVersionFiveWords ? "qen-phrase-sas-v2" : "qen-phrase-sas-v1";
}

// Binds the sender to its frame before it has seen anything from the peer. The random r hides the
// frame until M2 reveals both; without it, a guessed card could be tested against the commitment.
corvane::Digest32 frame_commitment(std::string_view label, ByteView r, ByteView frame) {
  const corvane::Digest32 frame_digest = corvane::sha256_digest(frame);
  return corvane::sha256_parts({bytes_of(label), r, frame_digest});
}

// Derives key and nonce together, so the nonce does not have to be sent. The share is the one of
// the side that seals: the sender passes its own, the receiver the one from the peer's M1. This
// gives the two directions different keys, and hashing the ciphertext in ties each key to one M2.
SealKey seal_key_schedule(std::string_view label, ByteView isk, ByteView shared_secret, ByteView share,
                          ByteView ciphertext) {
  const corvane::Digest32 ciphertext_digest = corvane::sha256_digest(ciphertext);
  const Bytes info = corvane::concat_bytes({bytes_of(label), share, ciphertext_digest});
  corvane::SecretArray<32 + kNonceBytes> out;
  // Cannot fail: 44 bytes are far below the expansion limit.
  (void)corvane::hkdf_salted_into(isk, shared_secret, info, out.span());
  SealKey sk;
  std::copy_n(out.data(), 32, sk.key.data());
  std::copy_n(out.data() + 32, kNonceBytes, sk.nonce.data());
  return sk;
}

// The commitment covers the frame built from own_card, and the later calls build that frame again
// from the state. Card, version and r must therefore not change after this call, or the peer ends
// in CommitMismatch.
std::expected<ExchangeState, ExchangeError> begin_phrase_exchange(const PhraseKeys& keys, PhraseCard own_card) {
  ExchangeState state;
  state.version = keys.version;
  state.sid = keys.slot_id.clone();
  auto share = cpace_new_share(keys);
  if (!share) return std::unexpected(Kind::RandomFailed);
  state.y = std::move(share->y);
  state.ya = share->ya;
  if (!draw(state.mlkem_seed.span()) || !draw(state.r.span())) return std::unexpected(Kind::RandomFailed);

  auto frame = build_exchange_frame(own_card, state.version);
  if (!frame) return std::unexpected(frame.error());
  const corvane::Digest32 commitment = frame_commitment(commitment_label(state.version), state.r.view(), frame->view());
  frame->wipe();
  // Works on a clone because the seed has to stay in the state: finish_phrase_exchange
  // decapsulates with it.
  const corvane::MlkemPublicKey encapsulation_key = corvane::mlkem_public_from_seed(state.mlkem_seed.clone());

  auto out = state.own_m1.begin();
  out = std::copy(kM1Magic.begin(), kM1Magic.end(), out);
  *out++ = state.version;
  out = std::copy(state.ya.begin(), state.ya.end(), out);
  out = std::copy(encapsulation_key.begin(), encapsulation_key.end(), out);
  std::copy(commitment.begin(), commitment.end(), out);
  state.own_card = std::move(own_card);
  return state;
}

// Writes to the state only at the very end, so a call that fails leaves it as it was. After a
// success, state.peer is set and a second call gives OutOfOrder.
std::expected<Bytes, ExchangeError> answer_phrase_commit(ExchangeState& state, ByteView peer_m1) {
  if (state.peer) return std::unexpected(Kind::OutOfOrder);
  if (peer_m1.size() <= kMagicBytes || !starts_with(peer_m1, kM1Magic)) return std::unexpected(Kind::BadMessage);
  // Compared before the length, so that a peer with another version and another message size is
  // reported as VersionMismatch and not as BadMessage. The size check above makes sure this byte
  // exists.
  if (peer_m1[kVersionAt] != state.version) return std::unexpected(Kind::VersionMismatch);
  if (peer_m1.size() != kM1Bytes) return std::unexpected(Kind::BadMessage);
  if (std::equal(peer_m1.begin(), peer_m1.end(), state.own_m1.begin())) return std::unexpected(Kind::EchoedMessage);
  const ByteView peer_key = peer_m1.subspan(kKeyAt, corvane::kMlkemPublicKeySize);
  if (!corvane::check_mlkem_public(peer_key)) return std::unexpected(Kind::BadMessage);
  const ByteView peer_share = peer_m1.subspan(kShareAt, kShareBytes);
  auto k = cpace_scalar_mult_vfy(state.y, state.ya, peer_share);
  if (!k) return std::unexpected(Kind::BadMessage);

  const Bytes own_ad = cpace_ad_of(state.own_m1);
  const Bytes peer_ad = cpace_ad_of(peer_m1);
  corvane::SecretArray<kIskBytes> isk = cpace_isk(state.sid.view(), *k, state.ya, own_ad, peer_share, peer_ad);
  // Compares the two sides' shares and associated data. finish_phrase_exchange needs the result to
  // put both sides' inputs into one common order.
  const bool larger = cpace_is_larger(state.ya, own_ad, peer_share, peer_ad);

  corvane::MlkemRandomness m;
  if (!draw(m.span())) return std::unexpected(Kind::RandomFailed);
  auto encapsulated = corvane::mlkem_encapsulate_seeded(peer_key, std::move(m));
  if (!encapsulated) return std::unexpected(Kind::BadMessage);
  const SealKey sk = seal_key_schedule(sealing_label(state.version), isk.view(), encapsulated->shared_secret.view(),
                                       state.ya, encapsulated->ciphertext);

  auto frame = build_exchange_frame(state.own_card, state.version);
  if (!frame) return std::unexpected(frame.error());
  SecretBytes plaintext = std::move(*frame);
  // Sends r along with the frame, since the peer needs it to recompute the commitment.
  plaintext.append(state.r.view());

  Bytes m2(kM2HeadBytes + plaintext.size() + kTagBytes);
  auto out = std::copy(kM2Magic.begin(), kM2Magic.end(), m2.begin());
  *out++ = state.version;
  std::copy(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end(), out);
  detail::ensure_sodium();
  // The head is passed as associated data, so a change to magic, version or ciphertext makes
  // opening fail just as a change to the sealed part does.
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(m2.data() + kM2HeadBytes, m2.data() + m2.size() - kTagBytes,
                                                         nullptr, plaintext.data(), plaintext.size(), m2.data(),
                                                         kM2HeadBytes, nullptr, sk.nonce.data(), sk.key.data()) != 0) {
    return std::unexpected(Kind::BadMessage);
  }

  // Keeps what the last step needs: the peer's M1 for its share and commitment, the own M2 to
  // recognise an echo, and the ISK for the seal key and the words.
  PeerPart peer;
  std::copy(peer_m1.begin(), peer_m1.end(), peer.m1.begin());
  peer.own_m2 = m2;
  peer.isk = std::move(isk);
  state.peer = std::move(peer);
  state.larger = larger;
  return m2;
}

std::expected<PhraseOutcome, ExchangeError> finish_phrase_exchange(ExchangeState& state, ByteView peer_m2) {
  if (!state.peer) return std::unexpected(Kind::OutOfOrder);
  const PeerPart& peer = *state.peer;
  const std::size_t expected_size = m2_size(state.version);
  const std::size_t frame_size = exchange_frame_size(state.version);
  // As in answer_phrase_commit, a different version is reported before the size is judged.
  if (peer_m2.size() > kVersionAt && starts_with(peer_m2, kM2Magic) && peer_m2[kVersionAt] != state.version) {
    return std::unexpected(Kind::VersionMismatch);
  }
  // For a version without a frame size the expected size is 0, and an empty message lacks the
  // magic. Such a version therefore stops here, and the subtraction for sealed_size cannot wrap.
  if (peer_m2.size() != expected_size || !starts_with(peer_m2, kM2Magic)) return std::unexpected(Kind::BadMessage);
  if (std::ranges::equal(peer_m2, peer.own_m2)) return std::unexpected(Kind::EchoedMessage);

  // A wrong ciphertext gives an unrelated secret, and the seal below does not open.
  const ByteView ciphertext = peer_m2.subspan(kCiphertextAt, corvane::kMlkemCiphertextSize);
  auto shared = corvane::mlkem_decapsulate_seed(state.mlkem_seed.clone(), ciphertext);
  if (!shared) return std::unexpected(Kind::BadMessage);
  const SealKey sk = seal_key_schedule(sealing_label(state.version), peer.isk.view(), shared->view(),
                                       ByteView(peer.m1).subspan(kShareAt, kShareBytes), ciphertext);

  const std::size_t sealed_size = expected_size - kM2HeadBytes - kTagBytes;
  SecretBytes plaintext(sealed_size);
  detail::ensure_sodium();
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plaintext.data(), nullptr, peer_m2.data() + kM2HeadBytes,
                                                         sealed_size, peer_m2.data() + expected_size - kTagBytes,
                                                         peer_m2.data(), kM2HeadBytes, sk.nonce.data(),
                                                         sk.key.data()) != 0) {
    // Two sides with different phrases hold different ISKs and so different seal keys, which shows
    // up here. A changed message gives the same error.
    return std::unexpected(Kind::SealOpenFailed);
  }
  if (plaintext.size() != frame_size + kRBytes) return std::unexpected(Kind::BadMessage);
  // Both views point into plaintext, which must stay alive and unchanged until the words are
  // derived.
  const ByteView peer_frame = plaintext.view().first(frame_size);
  const ByteView peer_r = plaintext.view().subspan(frame_size);

  const corvane::Digest32 commitment = frame_commitment(commitment_label(state.version), peer_r, peer_frame);
  // The card must be the one fixed in M1. Otherwise the peer could choose its frame or r after
  // opening our M2, and steer the words that come out.
  if (!corvane::bytes_equal_ct(commitment, ByteView(peer.m1).subspan(kCommitmentAt))) {
    return std::unexpected(Kind::CommitMismatch);
  }
  auto card = parse_exchange_frame(peer_frame, state.version);
  if (!card) return std::unexpected(card.error());
  // An identity statement is checked only when there is one, and a wrong one ends the exchange. A
  // wrong binding is merely dropped below, so the card still arrives, without it.
  if (!card->statement.empty() && !proto::check_identity_statement(card->key_block, card->statement)) {
    return std::unexpected(Kind::BadStatement);
  }
  if (!card->binding.empty() && !proto::check_pq_binding(card->key_block, card->binding)) card->binding.clear();
  // Compares only the first 32 bytes of the key blocks, so the own identity is recognised even if
  // the rest of the block differs.
  if (std::equal(card->key_block.begin(), card->key_block.begin() + 32, state.own_card.key_block.begin())) {
    return std::unexpected(Kind::OwnIdentity);
  }

  auto own_frame = build_exchange_frame(state.own_card, state.version);
  if (!own_frame) return std::unexpected(own_frame.error());
  // Each side calls itself "own", so the order has to come from something both see alike. If side
  // A is the larger, A uses its own frame and r first, and B, with larger false, puts the peer's
  // first; both hash A then B and get the same words.
  const bool ours_first = state.larger;
  const ByteView frame_l = ours_first ? own_frame->view() : peer_frame;
  const ByteView frame_s = ours_first ? peer_frame : own_frame->view();
  SecretBytes ikm(ours_first ? state.r.view() : peer_r);
  ikm.append(ours_first ? peer_r : state.r.view());
  const corvane::Digest32 digest_l = corvane::sha256_digest(frame_l);
  const corvane::Digest32 digest_s = corvane::sha256_digest(frame_s);
  const Bytes info = corvane::concat_bytes({bytes_of(words_label(state.version)), digest_l, digest_s});
  corvane::SecretArray<kSasBytes> sas;
  (void)corvane::hkdf_salted_into(peer.isk.view(), ikm.view(), info, sas.span());
  return PhraseOutcome{std::move(*card), bytes_to_words(sas.view())};
}

}  // namespace qen::phrase
