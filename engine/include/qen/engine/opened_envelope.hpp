// One fetched envelope once it is open: the same fields whatever its format
// (the clear format 1, or the sealed formats 2 and 3 with their inner
// message), and its raw bytes, which parking keeps.
//
// Plain owned values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/secret.hpp"
#include "qen/proto/inner.hpp"

namespace qen::engine::inbound {

struct EnvelopeFields {
  std::string sender_tag;  // 32 lowercase hex characters for a sealed envelope
  std::string message_id;
  corvane::Bytes nonce;
  corvane::Bytes tag;
  corvane::Bytes ciphertext;
  std::string kind = "chat";
  std::optional<corvane::Bytes> sender_identity;  // a key block
  std::optional<corvane::Bytes> id_sig;           // an identity statement
  std::optional<std::uint32_t> session_epoch;
  std::optional<std::uint32_t> caps;
  std::int32_t chain_index = 0;
  std::int32_t msg_type = 0;

  bool operator==(const EnvelopeFields&) const = default;
};

struct OpenedEnvelope {
  EnvelopeFields fields;
  std::optional<qen::proto::InnerMessage> inner;  // sealed formats only
  corvane::Bytes raw;                             // exactly as fetched, kept for parking
  bool sealed = false;
  std::uint8_t format = 1;
};

}  // namespace qen::engine::inbound
