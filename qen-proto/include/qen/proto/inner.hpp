// The inner message: the plaintext a sealed envelope carries to the
// recipient's mailbox. One message header with its body: who sent it, the
// session epoch and chain index its body was sealed under, its time, the
// sender's capability bits, its type and kind, its id, the nonce and tag of
// the session-layer seal, optionally the sender's key block and identity
// statement, the body, and a list of extension items carried unchanged.
//
// Also the associated-data hash that binds a header to its body: chat
// messages and receipts pass it to their session-layer seal so a header
// cannot be moved onto another body.
//
// Pure; any thread. The parser never reads past its input and allocates no
// more than the input holds; every refusal is one `ProtoError`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/secret.hpp"
#include "corvane/wire.hpp"

namespace qen::proto {

using corvane::Bytes;
using corvane::ByteView;
using corvane::Digest32;
using corvane::ProtoError;

inline constexpr std::uint8_t kInnerMessageVersion = 1;
inline constexpr std::size_t kSenderTagBytes = 16;
inline constexpr std::size_t kMaxAdTextBytes = 255;
inline constexpr std::size_t kMaxInnerBodyBytes = 1'048'576;
inline constexpr std::size_t kMaxExtensionsBytes = 65'535;
// Chain indexes stay non-negative as signed 32-bit values.
inline constexpr std::uint32_t kChainIndexLimit = 0x8000'0000u;
inline constexpr std::string_view kEnvelopeAdLabel = "qen-envelope-v2|ad|";

using SenderTag = std::array<std::uint8_t, kSenderTagBytes>;

struct InnerMessage {
  Bytes sender_tag;  // 16 bytes: the start of SHA-256 of the sender's signing key
  std::uint32_t epoch = 0;
  std::uint32_t chain_index = 0;
  std::uint64_t ts_ms = 0;
  std::uint32_t caps = 0;
  std::uint32_t msg_type = 0;
  std::string kind;
  std::string message_id;
  Bytes nonce;            // empty or 24 bytes
  Bytes sender_identity;  // empty or the 1248-byte key block
  Bytes statement;        // empty or the 68-byte identity statement
  Bytes tag;              // empty, 16 or 64 bytes
  Bytes ciphertext;
  Bytes extensions;  // items of type u8 | length u16 | value

  bool operator==(const InnerMessage&) const = default;
};

// The header values a sender chooses for a sealed body; the epoch and chain
// index come from the session.
struct MessageHeader {
  std::string_view kind;
  std::string_view message_id;
  std::uint64_t ts_ms = 0;
  std::uint32_t msg_type = 0;
  std::uint32_t caps = 0;
};

// The first 16 bytes of SHA-256 of a signing key.
SenderTag sender_tag_of(ByteView signing_public) noexcept;

std::expected<InnerMessage, ProtoError> parse_inner_message(ByteView bytes);
std::expected<Bytes, ProtoError> encode_inner_message(const InnerMessage& message);

// kProtoOk, or BadFormat for a text over 255 bytes, one holding a NUL byte
// (the zero byte after each text in the hash must stay unambiguous) or one
// that is not UTF-8 (the reader would refuse it).
std::uint8_t check_ad_text(std::string_view text) noexcept;
// A 1-byte length and that many bytes that pass `check_ad_text`.
std::expected<std::string, ProtoError> read_ad_text(corvane::WireReader& reader);

// WrongLength unless both keys are 32 bytes, then BadFormat for a header text
// that fails `check_ad_text`. The sealing side passes its own key as sender;
// the opening side passes the contact's, so both hash the same bytes.
std::expected<Digest32, ProtoError> envelope_ad_hash(ByteView sender_public, ByteView recipient_public,
                                                     const MessageHeader& header, std::uint32_t epoch,
                                                     std::uint32_t chain_index);
std::expected<Digest32, ProtoError> envelope_ad_hash_of(ByteView sender_public, ByteView recipient_public,
                                                        const InnerMessage& message);

}  // namespace qen::proto
