// Opening what the mailbox hands over, before any State is consulted: the
// first two bytes tell the formats apart (E2 02 and E2 03 are sealed to this
// identity, anything else is the format-1 clear envelope, one CBOR map), and
// every format comes back in the form the intake takes, `inbound::OpenedEnvelope`.
// A failure is a one-line text for the caller's log; nothing is stored.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/cbor.hpp"
#include "qen/engine/opened_envelope.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/inner.hpp"

namespace qen::engine {

class ClearEnvelopeError {
 public:
  enum class Kind : std::uint8_t { Cbor, NotAMap, MissingField, WrongType };

  static ClearEnvelopeError cbor(CborError e) { return ClearEnvelopeError(Kind::Cbor, {}, std::move(e)); }
  static ClearEnvelopeError not_a_map() { return ClearEnvelopeError(Kind::NotAMap, {}, {}); }
  static ClearEnvelopeError missing(std::string key) { return ClearEnvelopeError(Kind::MissingField, std::move(key), {}); }
  static ClearEnvelopeError wrong_type(std::string key) {
    return ClearEnvelopeError(Kind::WrongType, std::move(key), {});
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }
  std::string text() const;

 private:
  ClearEnvelopeError(Kind kind, std::string key, std::optional<CborError> cbor)
      : kind_(kind), key_(std::move(key)), cbor_(std::move(cbor)) {}
  Kind kind_;
  std::string key_;
  std::optional<CborError> cbor_;
};

class FetchedEnvelopeError {
 public:
  enum class Kind : std::uint8_t {
    SealedWithoutKeys,  // a format-2 envelope while this profile has no identity
    NoPrekeys,          // a format-3 envelope without identity keys or prekey secrets
    UnknownPrekey,      // a format-3 envelope to a prekey this identity does not keep
    OpenFailed,         // proto_error() says why
    Clear,              // the clear envelope's refusal, clear_error()
  };

  explicit FetchedEnvelopeError(Kind kind) : kind_(kind) {}
  explicit FetchedEnvelopeError(corvane::ProtoError e) : kind_(Kind::OpenFailed), proto_(e) {}
  explicit FetchedEnvelopeError(ClearEnvelopeError e) : kind_(Kind::Clear), clear_(std::move(e)) {}

  Kind kind() const noexcept { return kind_; }
  std::optional<corvane::ProtoError> proto_error() const noexcept { return proto_; }
  const std::optional<ClearEnvelopeError>& clear_error() const noexcept { return clear_; }
  std::string text() const;

 private:
  Kind kind_;
  std::optional<corvane::ProtoError> proto_;
  std::optional<ClearEnvelopeError> clear_;
};

// `identity` null: this profile has no identity keys. `prekey_secrets` are the stored records.
[[nodiscard]] std::expected<inbound::OpenedEnvelope, FetchedEnvelopeError> open_fetched_envelope(
    corvane::ByteView envelope, const corvane::Identity* identity, std::span<const corvane::ByteView> prekey_secrets,
    qen::proto::KeptPrekeys* kept = nullptr);

[[nodiscard]] std::expected<inbound::EnvelopeFields, ClearEnvelopeError> read_clear_envelope(corvane::ByteView bytes);
[[nodiscard]] inbound::EnvelopeFields fields_from_inner_message(const qen::proto::InnerMessage& message);

}  // namespace qen::engine
