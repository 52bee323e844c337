/*
 * Turns the base64 text of a member's id into its three public keys and derives names from them.
 * decode_key_block decodes the text and hands the bytes to parse_key_block, which splits them by
 * fixed offsets and refuses blank keys. Roster code identifies members by the signing key in hex,
 * which signing_hex_of_key_text yields.
 */
#include "qen/engine/teams/member_keys.hpp"

#include <algorithm>

#include "corvane/base64.hpp"

namespace qen::engine {

namespace {

bool all_zero(corvane::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

std::string_view key_block_fault_text(KeyBlockFault fault) noexcept {
  switch (fault) {
    case KeyBlockFault::TooShort: return "the key block is too short";
    case KeyBlockFault::EmptySigning: return "the signing key is empty";
    case KeyBlockFault::EmptyExchange: return "the exchange key is empty";
    case KeyBlockFault::EmptyPq: return "the post-quantum key is empty";
    case KeyBlockFault::NotBase64: return "the key block is not base64";
  }
  // Reached only by a value outside the enum; leaving out a default lets compilers warn about an
  // unhandled fault.
  return "the key block is too short";
}

std::expected<KeyBlock, KeyBlockFault> parse_key_block(corvane::ByteView bytes) {
  // Must come before the subspan calls, whose behaviour is undefined past the end of the bytes.
  if (bytes.size() < corvane::kKeyBlockBytes) return std::unexpected(KeyBlockFault::TooShort);
  const auto signing = bytes.subspan(0, 32);
  const auto exchange = bytes.subspan(32, 32);
  const auto pq = bytes.subspan(64, corvane::kMlkemPublicKeySize);
  if (all_zero(signing)) return std::unexpected(KeyBlockFault::EmptySigning);
  if (all_zero(exchange)) return std::unexpected(KeyBlockFault::EmptyExchange);
  if (all_zero(pq)) return std::unexpected(KeyBlockFault::EmptyPq);
  KeyBlock block;
  std::copy(signing.begin(), signing.end(), block.signing.begin());
  std::copy(exchange.begin(), exchange.end(), block.exchange.begin());
  std::copy(pq.begin(), pq.end(), block.pq.begin());
  return block;
}

PublicIdentity public_identity_of(const KeyBlock& block) {
  return PublicIdentity{corvane::Bytes(block.signing.begin(), block.signing.end()),
                        corvane::Bytes(block.exchange.begin(), block.exchange.end()),
                        corvane::Bytes(block.pq.begin(), block.pq.end())};
}

std::expected<KeyBlock, KeyBlockFault> decode_key_block(std::string_view text) {
  auto bytes = corvane::decode_base64(text);
  if (!bytes) return std::unexpected(KeyBlockFault::NotBase64);
  return parse_key_block(*bytes);
}

// Text that does not decode gives an empty string instead of an error, so it never equals a
// non-empty key.
std::string signing_hex_of_key_text(std::string_view text) {
  auto block = decode_key_block(text);
  return block ? corvane::to_hex_lower(block->signing) : std::string();
}

// The exchange key takes no part in the id.
std::string compute_display_id(const KeyBlock& block) { return corvane::display_id_of(block.signing, block.pq); }

}  // namespace qen::engine
