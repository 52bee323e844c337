// The public half of an identity as it travels: the 1248-byte key block, the
// display id users compare, the safety number two people read to each other,
// the identity statement that signs a block with its own signing key, and the
// verdict on a block someone offers us.
//
// Every function is pure and may run on any thread at once. Parsers of peer
// bytes never read past their input and answer a `ProtoError` code.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/identity.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/secret.hpp"

namespace qen::proto {

using corvane::Bytes;
using corvane::ByteView;
using corvane::Digest32;
using corvane::Identity;
using corvane::ProtoError;
using corvane::PublicKey32;
using corvane::Signature64;

using corvane::kKeyBlockBytes;  // 1248
inline constexpr std::size_t kIdentityStatementBytes = 68;
inline constexpr std::string_view kIdentityLabel = "qen-identity-v2|";

// ---- key block --------------------------------------------------------------
// Layout: Ed25519 signing key (32) | X25519 exchange key (32) | ML-KEM-768
// encapsulation key (1184).

// The three public keys of the record joined as they stand; their lengths are
// the business of `unlock_identity_keys` and `check_key_block`.
Bytes key_block_of(const Identity& identity);

// kProtoOk, WrongLength or UnusableKey; see corvane::check_key_block.
using corvane::check_key_block;

struct KeyBlockParts {
  corvane::MlkemPublicKey encapsulation_key{};
  PublicKey32 signing_key{};
  PublicKey32 exchange_key{};
  Digest32 pq_hash{};  // SHA-256 of the encapsulation key
};

// A block that passed `check_key_block`. Only `checked_key_block` makes one,
// so what is handed one need not check it again. It views the bytes it was
// made from, which must outlive it.
class CheckedKeyBlock {
 public:
  ByteView bytes() const noexcept { return bytes_; }

 private:
  friend std::expected<CheckedKeyBlock, ProtoError> checked_key_block(ByteView block);
  explicit CheckedKeyBlock(ByteView bytes) noexcept : bytes_(bytes) {}

  ByteView bytes_;
};

// The block as checked, else the code of `check_key_block` as an error.
std::expected<CheckedKeyBlock, ProtoError> checked_key_block(ByteView block);

// The parts of a block that passes `check_key_block`, else that code.
std::expected<KeyBlockParts, ProtoError> split_key_block(ByteView block);

// The display id of a block of 1248 bytes, else WrongLength. It names the keys
// for showing and comparing; it does not vouch for them.
std::expected<std::string, ProtoError> display_id_of_key_block(ByteView block);

// Twelve groups of five digits joined by "-" (71 characters) over each side's
// three key strings. Both sides get the same number whichever is given first.
std::string compute_safety_number(ByteView a1, ByteView a2, ByteView a3, ByteView b1, ByteView b2, ByteView b3);

// ---- identity statement -------------------------------------------------------
// caps (u32 big-endian) | Ed25519 signature by the block's signing key over
// "qen-identity-v2|" || caps || block.

// The 4 bytes of caps followed by the block (1252 bytes).
Bytes statement_message(std::uint32_t caps, ByteView block);

// The 68-byte statement of our own keys; the code of the first key test that fails.
std::expected<Bytes, ProtoError> build_identity_statement(const Identity& identity, std::uint32_t caps);

// The statement's caps: the block's code, then WrongLength for a statement
// that is not 68 bytes, then BadSignature.
std::expected<std::uint32_t, ProtoError> verify_identity_statement(ByteView block, ByteView statement);
// The same for a block already checked: WrongLength, then BadSignature.
std::expected<std::uint32_t, ProtoError> verify_identity_statement(const CheckedKeyBlock& block, ByteView statement);

// The lighter test of the pairing exchange: the lengths, the signing key a
// curve point outside the small-order subgroup (in any encoding), and a strict
// signature. The exchange and post-quantum keys are not looked at.
bool check_identity_statement(ByteView block, ByteView statement);

// ---- offered keys -------------------------------------------------------------

// The verdict on an offered block, compared with ours and a known contact's.
enum class OfferedKeys : std::uint8_t {
  NewSigned = 0,         // no known block (or another signing key), valid statement
  NewUnsigned = 1,       // the same without a statement
  Known = 2,             // identical to the known block
  Unusable = 3,          // the offered block (or ours) fails its test
  BadStatement = 4,      // a statement was offered and does not verify
  OurSigningKey = 5,     // our own signing key
  Refused = 6,           // our exchange key, or anything unknown under `strict`
  Changed = 7,           // the known signing key with other keys
  ChangedNowSigned = 8,  // the same, first shown with a statement
};

struct OfferedKeysVerdict {
  OfferedKeys verdict = OfferedKeys::Unusable;
  bool is_signed = false;  // whether the contact now counts as having shown a valid statement
  std::uint32_t caps = 0;
};

// `statement` and `known_block` may be empty. `known_signed` is the contact's
// flag that it showed a valid statement before; `strict` accepts nothing but
// the known keys.
OfferedKeysVerdict classify_offered_keys(ByteView offered_block, ByteView statement, ByteView our_block,
                                         ByteView known_block, bool known_signed, bool strict);

}  // namespace qen::proto
