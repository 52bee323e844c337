// The three steps both PCs of a pairing run, neither leading:
//   start   draw a CPace share, an ephemeral ML-KEM-768 key pair and 32 random
//           bytes r; commit to this side's frame without showing it; M1.
//   answer  on the peer's M1: finish CPace to the ISK, encapsulate to the
//           peer's key, and seal this side's frame and r under both secrets; M2.
//   finish  on the peer's M2: open it, check the frame against the peer's
//           commitment and the peer's keys, and derive the six words.
// A wrong phrase on either side gives other CPace keys, so neither sealed
// frame opens; a third party that used the phrase shows as other words.
//
// M1 (1253 bytes): "QNP1" | version | share (32) | encapsulation key (1184) | commitment (32).
// M2 (2541 or 2641): "QNP2" | version | ciphertext (1088) | sealed frame and r | tag (16);
// its first 1093 bytes are the sealing's associated data.
//
// The state belongs to one run and is stepped synchronously, without locks. No
// step changes it when it fails. Secret parts are wiped when it is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "corvane/crypto.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/secret.hpp"
#include "qen/phrase/card.hpp"
#include "qen/phrase/cpace.hpp"
#include "qen/phrase/derive.hpp"
#include "qen/phrase/errors.hpp"
#include "qen/phrase/words.hpp"

namespace qen::phrase {

inline constexpr std::size_t kM1Bytes = 1253;
inline constexpr std::size_t kM2HeadBytes = 1093;
inline constexpr std::size_t kNonceBytes = 12;

// 2541 for version 2, 2641 for version 3, 0 for any other.
[[nodiscard]] std::size_t m2_size(std::uint8_t version) noexcept;

using M1 = std::array<std::uint8_t, kM1Bytes>;

struct PeerPart {
  M1 m1{};
  corvane::Bytes own_m2;
  corvane::SecretArray<kIskBytes> isk;
};

struct ExchangeState {
  M1 own_m1{};
  PhraseCard own_card;
  std::optional<PeerPart> peer;  // from the accepted peer M1 on
  bool larger = false;           // the CPace order bit
  corvane::SecretArray<32> sid;
  corvane::SecretArray<32> y;
  Share ya{};
  corvane::MlkemSeed mlkem_seed;  // the key pair is rebuilt from it when needed
  corvane::SecretArray<32> r;
  std::uint8_t version = 0;
};

struct PhraseOutcome {
  PhraseCard peer;  // without its binding when that did not verify
  SasWords words;
};

struct SealKey {
  corvane::SecretArray<32> key;
  corvane::SecretArray<kNonceBytes> nonce;
};

// Start: draws, in this order, 64 bytes for y, the 64-byte ML-KEM seed and r,
// and builds M1. BadCard for a card whose frame cannot be built, RandomFailed
// when the random source fails.
[[nodiscard]] std::expected<ExchangeState, ExchangeError> begin_phrase_exchange(const PhraseKeys& keys,
                                                                                PhraseCard own_card);

// Answer: the own M2, after which the peer part is stored. Refusals in this
// order: OutOfOrder, BadMessage (magic), VersionMismatch, BadMessage (length),
// EchoedMessage, BadMessage (encapsulation key, share); RandomFailed when the
// encapsulation's 32 bytes cannot be drawn.
[[nodiscard]] std::expected<corvane::Bytes, ExchangeError> answer_phrase_commit(ExchangeState& state,
                                                                                corvane::ByteView peer_m1);

// Finish: the peer's card and the six words. Refusals in this order:
// OutOfOrder, VersionMismatch, BadMessage, EchoedMessage, SealOpenFailed,
// BadMessage, CommitMismatch, BadCard, BadStatement, OwnIdentity.
[[nodiscard]] std::expected<PhraseOutcome, ExchangeError> finish_phrase_exchange(ExchangeState& state,
                                                                                 corvane::ByteView peer_m2);

// SHA-256(label || r || SHA-256(frame)).
[[nodiscard]] corvane::Digest32 frame_commitment(std::string_view label, corvane::ByteView r, corvane::ByteView frame);

// HKDF-SHA256 with the ISK as salt and the ML-KEM secret as key material,
// expanded over label || the sealer's share || SHA-256(ciphertext) to 44
// bytes: the key, then the nonce.
[[nodiscard]] SealKey seal_key_schedule(std::string_view label, corvane::ByteView isk, corvane::ByteView shared_secret,
                                        corvane::ByteView share, corvane::ByteView ciphertext);

// The labels of a version: 3 "-v2", 2 "-v1".
[[nodiscard]] std::string_view commitment_label(std::uint8_t version) noexcept;
[[nodiscard]] std::string_view sealing_label(std::uint8_t version) noexcept;
[[nodiscard]] std::string_view words_label(std::uint8_t version) noexcept;

}  // namespace qen::phrase
