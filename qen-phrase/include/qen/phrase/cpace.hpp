// The balanced PAKE CPace on ristretto255 with SHA-512, in its symmetric form:
// neither PC leads, both send their share at once. It turns the low-entropy
// phrase password into the 64-byte intermediate session key ISK, which nobody
// without the password can compute even after seeing both shares, plus an
// order bit that is opposite on the two sides so both can sort their values
// alike.
//
// The inputs are fixed by this system: DSI "CPaceRistretto255", the password
// and slot id of `PhraseKeys` as PRS and sid, CI "qen-phrase-v2" (version 3)
// or "qen-phrase-v1" (version 2), and each side's first message without its
// share as associated data.
//
// Pure; any thread. Secret values come back in wiping storage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "corvane/secret.hpp"
#include "qen/phrase/derive.hpp"

namespace qen::phrase {

inline constexpr std::size_t kShareBytes = 32;
inline constexpr std::size_t kIskBytes = 64;

using Share = std::array<std::uint8_t, kShareBytes>;
using ShareView = std::span<const std::uint8_t, kShareBytes>;

// The unsigned LEB128 length of `bytes`, then the bytes.
[[nodiscard]] corvane::Bytes cpace_prepend_len(corvane::ByteView bytes);
[[nodiscard]] corvane::Bytes cpace_lv_cat(std::initializer_list<corvane::ByteView> parts);

// Whether lv_cat(share1, ad1) sorts after lv_cat(share2, ad2) byte by byte
// (a proper prefix sorts first; equal strings are not larger).
[[nodiscard]] bool cpace_is_larger(corvane::ByteView share1, corvane::ByteView ad1, corvane::ByteView share2,
                                   corvane::ByteView ad2);

// The generator g of this password, slot and version, as its encoding.
[[nodiscard]] corvane::SecretArray<32> cpace_generator(const PhraseKeys& keys);

struct CpaceShare {
  corvane::SecretArray<32> y;  // the secret scalar
  Share ya{};                  // the encoding of y·g
};

// y from 64 bytes read little-endian and reduced modulo the group order; the
// bytes are wiped. None only for a y that makes y·g the identity.
[[nodiscard]] std::optional<CpaceShare> cpace_share_from(const PhraseKeys& keys, corvane::SecretArray<64> random);
// The same with 64 bytes from the operating system's source; none when it fails.
[[nodiscard]] std::optional<CpaceShare> cpace_new_share(const PhraseKeys& keys);

// K = y · (the peer's share), refused (none) when the share equals our own (a
// reflection by the relay), is no canonical encoding of a group element, or
// makes K the identity.
[[nodiscard]] std::optional<corvane::SecretArray<32>> cpace_scalar_mult_vfy(const corvane::SecretArray<32>& y,
                                                                            ShareView own_share,
                                                                            corvane::ByteView peer_share);

// SHA-512(lv_cat("CPaceRistretto255_ISK", sid, K) || o_cat(lv_cat(Ya, ADa), lv_cat(Yb, ADb))),
// our share and associated data first; both sides get the same key.
[[nodiscard]] corvane::SecretArray<kIskBytes> cpace_isk(corvane::ByteView sid, const corvane::SecretArray<32>& k,
                                                        corvane::ByteView own_share, corvane::ByteView own_ad,
                                                        corvane::ByteView peer_share, corvane::ByteView peer_ad);

// Bytes 0-4 and 37 to the end of a first message (at least 37 bytes): the
// message without its share.
[[nodiscard]] corvane::Bytes cpace_ad_of(corvane::ByteView m1);

}  // namespace qen::phrase
