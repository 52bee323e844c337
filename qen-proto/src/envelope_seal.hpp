// The byte layer under the envelope formats: sealing and opening a padded
// plaintext, and taking the message back out of its padding. The public
// operations wrap these around the inner message codec; tests use them to
// build envelopes whose plaintext no honest sealer would write.
//
// Pure; any thread. Secret intermediates are wiped before a call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "corvane/crypto.hpp"
#include "corvane/secret.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/prekey.hpp"

namespace qen::proto::detail {

inline constexpr std::uint8_t kEnvelopeMagic0 = 0xE2;
inline constexpr std::uint8_t kEnvelopeV2Magic1 = 0x02;
inline constexpr std::uint8_t kEnvelopeV3Magic1 = 0x03;

// magic 2 | prekey id 8 | ephemeral key 32 | ML-KEM ciphertext 1088 | nonce 24
inline constexpr std::size_t kEnvelopeV3HeaderSize = 2 + kPrekeyIdSize + 32 + corvane::kMlkemCiphertextSize + 24;
inline constexpr std::size_t kEnvelopeV3Overhead = kEnvelopeV3HeaderSize + corvane::kTagBytes;
// magic 2 | ephemeral key 32 | nonce 24
inline constexpr std::size_t kEnvelopeV2HeaderSize = 2 + 32 + 24;
inline constexpr std::size_t kEnvelopeV2Overhead = kEnvelopeV2HeaderSize + corvane::kTagBytes;
// The smallest message size a format-3 bucket is computed from, so that no
// format-3 envelope is below 4096 bytes.
inline constexpr std::size_t kEnvelopeV3MinMessage = 4096 - kEnvelopeV3Overhead - 4;

inline constexpr std::string_view kEnvelopeV2Salt = "qen-envelope-v2";
inline constexpr std::string_view kEnvelopeV3Salt = "qen-envelope-v3";

// Seals `padded` (whose size plus the overhead must be a usable bucket, else
// WrongLength) to the bundle's prekeys and the recipient's identity X25519 key.
std::expected<Bytes, ProtoError> seal_v3_padded(const VerifiedBundle& bundle, corvane::Key32View recipient_exchange,
                                                const corvane::SecretBytes& padded);

struct OpenedPadded {
  bool no_prekey = false;          // no stored prekey has the envelope's id; nothing was opened
  corvane::SecretBytes plaintext;  // the padded plaintext
};

std::expected<OpenedPadded, ProtoError> open_v3_padded(ByteView own_exchange_secret, ByteView own_exchange_public,
                                                       std::span<const ByteView> prekey_secrets, ByteView envelope,
                                                       KeptPrekeys* kept = nullptr);
std::expected<corvane::SecretBytes, ProtoError> open_v2_padded(ByteView own_exchange_secret,
                                                               ByteView own_exchange_public, ByteView envelope);

// The message inside a padded plaintext: a u32 length, that many bytes, then
// nothing but zeros (BadFormat otherwise). The view borrows from `padded`.
std::expected<ByteView, ProtoError> unpad_message(ByteView padded) noexcept;

}  // namespace qen::proto::detail
