/*
 * Implements the CPace key agreement over ristretto255: a password-derived generator, a secret
 * scalar with its public share, the shared point, and the session key hashed from it. A run makes
 * a share with cpace_new_share, passes the peer's share to cpace_scalar_mult_vfy, and feeds the
 * resulting point to cpace_isk. Hash inputs are built from length-prefixed parts, so different
 * splits of the same bytes can't collide. Both sides must agree on these encodings byte for byte,
 * or their keys differ without any error here.
 */
#include "qen/phrase/cpace.hpp"

#include <algorithm>
#include <string_view>

#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "sodium_ready.hpp"
#include "text_bytes.hpp"

namespace qen::phrase {
namespace {

using detail::bytes_of;

using corvane::ByteView;
using corvane::Bytes;

constexpr std::string_view kDsi = "CPaceRistretto255";
constexpr std::string_view kIskLabel = "CPaceRistretto255_ISK";
constexpr std::string_view kChannelFive = "qen-phrase-v2";
constexpr std::string_view kChannelFour = "qen-phrase-v1";
// SHA-512's block size: the password sits alone in the first block.
constexpr std::size_t kHashBlockBytes = 128;
constexpr std::size_t kShareOffset = 5;

// Writes the length in groups of seven bits, lowest first, with the top bit set on all but the
// last byte: 200 becomes C8 01. The do-while makes a zero length still write one byte.
void append_len(corvane::SecretBytes& out, std::size_t n) {
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(b);
  } while (n != 0);
}

void append_lv(corvane::SecretBytes& out, ByteView part) {
  append_len(out, part.size());
  out.append(part);
}

// Must count exactly what append_len writes: 1 for 127, 2 for 128. The padding in cpace_generator
// depends on it.
std::size_t len_of_len(std::size_t n) {
  std::size_t bytes = 1;
  while (n >>= 7) ++bytes;
  return bytes;
}

// The arguments are swapped to turn "less" into "greater". Equal inputs give false, and a proper
// prefix counts as smaller.
bool lexicographically_larger(ByteView a, ByteView b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

Bytes cpace_prepend_len(ByteView bytes) {
  corvane::SecretBytes out;
  append_lv(out, bytes);
  return Bytes(out.begin(), out.end());
}

Bytes cpace_lv_cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) {
    Bytes one = cpace_prepend_len(p);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

bool cpace_is_larger(ByteView share1, ByteView ad1, ByteView share2, ByteView ad2) {
  return lexicographically_larger(cpace_lv_cat({share1, ad1}), cpace_lv_cat({share2, ad2}));
}

corvane::SecretArray<32> cpace_generator(const PhraseKeys& keys) {
  detail::ensure_sodium();
  const std::string_view channel = keys.version == kVersionFiveWords ? kChannelFive : kChannelFour;
  // The final 1 is the padding's own length byte. For a 32-byte password that makes 1 + 32 + 1 +
  // 17 + 1 = 52, so 76 zeros follow and the channel starts at byte 128. A password too long for
  // the block gets no padding.
  const std::size_t used = len_of_len(keys.password.size()) + keys.password.size() + len_of_len(kDsi.size()) + kDsi.size() + 1;
  const std::size_t zero_pad = used < kHashBlockBytes ? kHashBlockBytes - used : 0;
  const Bytes zeros(zero_pad, 0);

  corvane::SecretBytes generator_string;
  append_lv(generator_string, bytes_of(kDsi));
  append_lv(generator_string, keys.password.view());
  append_lv(generator_string, zeros);
  append_lv(generator_string, bytes_of(channel));
  append_lv(generator_string, keys.slot_id.view());

  corvane::SecretArray<crypto_hash_sha512_BYTES> hash;
  crypto_hash_sha512(hash.data(), generator_string.data(), generator_string.size());
  generator_string.wipe();
  corvane::SecretArray<32> g;
  // Each half is read with its top bit cleared and mapped; the two points are added.
  crypto_core_ristretto255_from_hash(g.data(), hash.data());
  return g;
}

// Takes its randomness as an argument, so fixed bytes give a repeatable share. Reducing 64 bytes
// rather than 32 makes the scalar's bias negligible.
std::optional<CpaceShare> cpace_share_from(const PhraseKeys& keys, corvane::SecretArray<64> random) {
  detail::ensure_sodium();
  CpaceShare share;
  crypto_core_ristretto255_scalar_reduce(share.y.data(), random.data());
  random.wipe();
  const corvane::SecretArray<32> g = cpace_generator(keys);
  // Fails when the product is the identity, as with a zero scalar; no share is returned then.
  if (crypto_scalarmult_ristretto255(share.ya.data(), share.y.data(), g.data()) != 0) return std::nullopt;
  return share;
}

std::optional<CpaceShare> cpace_new_share(const PhraseKeys& keys) {
  corvane::SecretArray<64> random;
  if (!corvane::os_random().fill(random.span())) return std::nullopt;
  return cpace_share_from(keys, std::move(random));
}

std::optional<corvane::SecretArray<32>> cpace_scalar_mult_vfy(const corvane::SecretArray<32>& y, ShareView own_share,
                                                              ByteView peer_share) {
  detail::ensure_sodium();
  if (peer_share.size() != kShareBytes) return std::nullopt;
  // Getting our own share back means a reflected message, not a second party who knows the phrase.
  if (corvane::bytes_equal_ct(own_share, peer_share)) return std::nullopt;
  // The library refuses values of p and above and invalid encodings, and an
  // identity result, but reads past a set top bit as if it were clear: so our
  // own share with that bit set would pass both as a fresh share and as a point.
  if (peer_share[kShareBytes - 1] & 0x80) return std::nullopt;
  corvane::SecretArray<32> k;
  if (crypto_scalarmult_ristretto255(k.data(), y.data(), peer_share.data()) != 0) return std::nullopt;
  return k;
}

corvane::SecretArray<kIskBytes> cpace_isk(ByteView sid, const corvane::SecretArray<32>& k, ByteView own_share,
                                          ByteView own_ad, ByteView peer_share, ByteView peer_ad) {
  detail::ensure_sodium();
  const Bytes own = cpace_lv_cat({own_share, own_ad});
  const Bytes peer = cpace_lv_cat({peer_share, peer_ad});
  // Each side sees "own" and "peer" the other way round. Putting the larger encoding first gives
  // both the same hash input without either having a fixed role.
  const bool own_first = lexicographically_larger(own, peer);

  corvane::SecretBytes input;
  append_lv(input, bytes_of(kIskLabel));
  append_lv(input, sid);
  append_lv(input, k.view());
  input.append(bytes_of("oc"));
  input.append(own_first ? ByteView(own) : ByteView(peer));
  input.append(own_first ? ByteView(peer) : ByteView(own));

  corvane::SecretArray<kIskBytes> isk;
  crypto_hash_sha512(isk.data(), input.data(), input.size());
  return isk;
}

// Everything in the message except the share: the five bytes before it and whatever follows it.
// The share is left out because the hash takes it separately. A message too short to go past the
// share yields at most its first five bytes.
Bytes cpace_ad_of(ByteView m1) {
  Bytes ad(m1.begin(), m1.begin() + static_cast<std::ptrdiff_t>(std::min(m1.size(), kShareOffset)));
  if (m1.size() > kShareOffset + kShareBytes) ad.insert(ad.end(), m1.begin() + kShareOffset + kShareBytes, m1.end());
  return ad;
}

}  // namespace qen::phrase
