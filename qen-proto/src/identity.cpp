// Key block, display id, safety number, identity statement and the verdict on
// offered keys.
#include "qen/proto/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "bytes.hpp"
#include "corvane/wire.hpp"
#include "session_common.hpp"

namespace qen::proto {
namespace {

using detail::signing_key_of;

using detail::as_bytes;
using detail::as_error;

constexpr std::string_view kSafetyNumberLabel = "corvane-safety-number-v1";

ByteView exchange_key_of(ByteView block) noexcept { return block.subspan(32, 32); }

// A signing key that a strict verification may accept although its encoding
// is not the canonical one: what the pairing exchange's lighter tests allow.
bool loose_signing_key_ok(ByteView key) noexcept {
  const auto shape = corvane::ed25519_key_shape(key.first<32>());
  return shape.on_curve && !shape.small_order;
}

}  // namespace

Bytes key_block_of(const Identity& identity) {
  return corvane::concat_bytes(
      {identity.signing_public.view(), identity.exchange_public.view(), identity.pq_public.view()});
}

std::expected<CheckedKeyBlock, ProtoError> checked_key_block(ByteView block) {
  const std::uint8_t code = check_key_block(block);
  if (code != corvane::kProtoOk) return std::unexpected(as_error(code));
  return CheckedKeyBlock(block);
}

std::expected<KeyBlockParts, ProtoError> split_key_block(ByteView block) {
  const std::uint8_t code = check_key_block(block);
  if (code != corvane::kProtoOk) return std::unexpected(as_error(code));
  corvane::WireReader reader(block);
  KeyBlockParts parts;
  parts.signing_key = reader.read_array32().value();
  parts.exchange_key = reader.read_array32().value();
  parts.encapsulation_key = reader.read_array<corvane::kMlkemPublicKeySize>().value();
  parts.pq_hash = corvane::sha256_digest(parts.encapsulation_key);
  return parts;
}

std::expected<std::string, ProtoError> display_id_of_key_block(ByteView block) {
  if (block.size() != kKeyBlockBytes) return std::unexpected(ProtoError::WrongLength);
  return corvane::display_id_of(signing_key_of(block), block.subspan(64));
}

std::string compute_safety_number(ByteView a1, ByteView a2, ByteView a3, ByteView b1, ByteView b2, ByteView b3) {
  const Bytes a = corvane::concat_bytes({a1, a2, a3});
  const Bytes b = corvane::concat_bytes({b1, b2, b3});
  const bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  const Bytes joined = a_first ? corvane::concat_bytes({as_bytes(kSafetyNumberLabel), a, b})
                               : corvane::concat_bytes({as_bytes(kSafetyNumberLabel), b, a});
  std::uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, joined.data(), joined.size());

  std::string out;
  out.reserve(71);
  for (int k = 0; k < 12; ++k) {
    // 65535 * 100000 does not fit in 32 bits.
    const std::uint64_t pair = (std::uint64_t{digest[2 * k]} << 8) | digest[2 * k + 1];
    const std::uint64_t v = (pair * 100000u) >> 16;
    char group[6];
    std::snprintf(group, sizeof group, "%05u", static_cast<unsigned>(v));
    if (k > 0) out.push_back('-');
    out.append(group, 5);
  }
  return out;
}

Bytes statement_message(std::uint32_t caps, ByteView block) {
  Bytes out;
  out.reserve(4 + block.size());
  corvane::put_u32_be(out, caps);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

std::expected<Bytes, ProtoError> build_identity_statement(const Identity& identity, std::uint32_t caps) {
  if (const std::uint8_t code = corvane::check_signing_key(identity); code != corvane::kProtoOk) {
    return std::unexpected(as_error(code));
  }
  const Bytes block = key_block_of(identity);
  if (const std::uint8_t code = check_key_block(block); code != corvane::kProtoOk) {
    return std::unexpected(as_error(code));
  }
  auto own = corvane::ed25519_public_of(identity.signing_private.view());
  if (!own || !corvane::bytes_equal_ct(*own, signing_key_of(block))) return std::unexpected(ProtoError::UnusableKey);

  Bytes statement = statement_message(caps, block);
  auto signature = corvane::ed25519_sign_labeled(identity.signing_private.view(), kIdentityLabel, statement);
  if (!signature) return std::unexpected(signature.error());
  statement.resize(4);
  statement.insert(statement.end(), signature->begin(), signature->end());
  return statement;
}

std::expected<std::uint32_t, ProtoError> verify_identity_statement(ByteView block, ByteView statement) {
  auto checked = checked_key_block(block);
  if (!checked) return std::unexpected(checked.error());
  return verify_identity_statement(*checked, statement);
}

std::expected<std::uint32_t, ProtoError> verify_identity_statement(const CheckedKeyBlock& checked,
                                                                  ByteView statement) {
  const ByteView block = checked.bytes();
  if (statement.size() != kIdentityStatementBytes) return std::unexpected(ProtoError::WrongLength);
  corvane::WireReader reader(statement);
  const auto caps = reader.read_u32().value();
  const ByteView signature = reader.read_bytes(64).value();
  const Bytes body = corvane::concat_bytes({caps, block});
  if (!corvane::ed25519_verify_labeled(signing_key_of(block), kIdentityLabel, body, signature)) {
    return std::unexpected(ProtoError::BadSignature);
  }
  return corvane::load_u32_be(caps);
}

bool check_identity_statement(ByteView block, ByteView statement) {
  if (block.size() != kKeyBlockBytes || statement.size() != kIdentityStatementBytes) return false;
  if (!loose_signing_key_ok(signing_key_of(block))) return false;
  const Bytes signed_bytes = corvane::concat_bytes({as_bytes(kIdentityLabel), statement.first(4), block});
  return corvane::ed25519_verify(signed_bytes, statement.subspan(4), signing_key_of(block));
}

OfferedKeysVerdict classify_offered_keys(ByteView offered_block, ByteView statement, ByteView our_block,
                                         ByteView known_block, bool known_signed, bool strict) {
  using V = OfferedKeys;
  if (our_block.size() != kKeyBlockBytes) return {V::Unusable, false, 0};
  const auto offered = checked_key_block(offered_block);
  if (!offered) return {V::Unusable, false, 0};
  const bool offered_statement = !statement.empty();
  std::uint32_t caps = 0;
  if (offered_statement) {
    auto verified = verify_identity_statement(*offered, statement);
    if (!verified) return {V::BadStatement, false, 0};
    caps = *verified;
  }
  if (corvane::bytes_equal_ct(signing_key_of(offered_block), signing_key_of(our_block))) {
    return {V::OurSigningKey, false, 0};
  }
  if (corvane::bytes_equal_ct(exchange_key_of(offered_block), exchange_key_of(our_block))) {
    return {V::Refused, false, 0};
  }

  const bool same_signing_key = known_block.size() == kKeyBlockBytes &&
                                corvane::bytes_equal_ct(signing_key_of(known_block), signing_key_of(offered_block));
  if (same_signing_key) {
    if (corvane::bytes_equal_ct(offered_block.subspan(32), known_block.subspan(32))) {
      return {V::Known, known_signed || offered_statement, caps};
    }
    if (strict) return {V::Refused, false, 0};
    if (offered_statement && !known_signed) return {V::ChangedNowSigned, true, caps};
    return {V::Changed, offered_statement, caps};
  }
  if (strict) return {V::Refused, false, 0};
  if (offered_statement) return {V::NewSigned, true, caps};
  return {V::NewUnsigned, false, 0};
}

}  // namespace qen::proto
