// How a team member is named: the key block text a roster carries for each
// member, the three keys inside it, and the signing-key hex (the lowercase hex
// of its Ed25519 key) by which every roster lookup, team record map, frame and
// view names the member. Also the digest text that chains roster versions.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/records/contact.hpp"

namespace qen::engine {

// The 1248-byte key block in its three parts.
struct KeyBlock {
  corvane::PublicKey32 signing{};
  corvane::PublicKey32 exchange{};
  corvane::MlkemPublicKey pq{};

  bool operator==(const KeyBlock&) const = default;
};

enum class KeyBlockFault : std::uint8_t {
  TooShort,      // fewer than 1248 bytes
  EmptySigning,  // a key is empty when every byte of it is zero
  EmptyExchange,
  EmptyPq,
  NotBase64,  // the text form does not decode
};

[[nodiscard]] std::string_view key_block_fault_text(KeyBlockFault fault) noexcept;

// Reads the first 1248 bytes; bytes after them are not looked at.
[[nodiscard]] std::expected<KeyBlock, KeyBlockFault> parse_key_block(corvane::ByteView bytes);
// The three keys as fresh vectors.
[[nodiscard]] PublicIdentity public_identity_of(const KeyBlock& block);
// The text form: standard base64 with padding.
[[nodiscard]] std::expected<KeyBlock, KeyBlockFault> decode_key_block(std::string_view text);
// The member's signing-key hex, or the empty text when the key block text does not decode.
[[nodiscard]] std::string signing_hex_of_key_text(std::string_view text);
// "CX-" and the upper-case hex of the first 8 bytes of SHA-256 over the signing and post-quantum keys.
[[nodiscard]] std::string compute_display_id(const KeyBlock& block);

// The digest text of a body text, by which the next version names it.
[[nodiscard]] inline std::string sha256_hex(std::string_view text) {
  return sha256_hex(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace qen::engine
