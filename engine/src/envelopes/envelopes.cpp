/*
 * Turns fetched mailbox bytes into one common set of envelope fields, whichever of three formats
 * they arrive in. open_fetched_envelope picks the format from the first two bytes: formats 2 and 3
 * are opened with the identity's keys and mapped through fields_from_inner_message, and anything
 * else is read as a clear CBOR map. Failures come back as typed errors whose text() gives the
 * wording. No state is kept between calls.
 */
#include "qen/engine/envelopes.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "corvane/crypto.hpp"
#include "qen/proto/envelope.hpp"

namespace qen::engine {
namespace {

using Kind = CborValue::Kind;
using corvane::ByteView;
using inbound::EnvelopeFields;
using inbound::OpenedEnvelope;

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kSenderTagHexChars = 32;

// The required keys, in the order their absence is reported.
constexpr std::array<std::string_view, 6> kRequired = {"senderTag", "messageId", "chainIndex",
                                                       "nonce",     "tag",       "ciphertext"};

// The size test comes first, so empty and one-byte inputs give false without an index past the
// end.
bool starts_with_pair(ByteView data, std::uint8_t second) noexcept {
  return data.size() > 1 && data[0] == 0xE2 && data[1] == second;
}

// The integer of a CBOR value inside [lo, hi], else none.
std::optional<std::int64_t> integer_in(const CborValue& v, std::int64_t lo, std::int64_t hi) {
  // The comparison is made unsigned, before the cast, so a number above the signed 64-bit range is
  // refused instead of wrapping negative. This needs hi to be zero or more, which holds for both
  // callers.
  if (v.kind == Kind::Unsigned && v.number <= static_cast<std::uint64_t>(hi)) {
    const auto n = static_cast<std::int64_t>(v.number);
    if (n >= lo) return n;
  }
  // A negative value -1 - number lies in range when number <= -(lo + 1).
  if (v.kind == Kind::Negative && lo < 0 && v.number <= static_cast<std::uint64_t>(-(lo + 1))) {
    // For lo = -2147483648 the limit on number is 2147483647, which maps to exactly -2147483648;
    // number 0 maps to -1.
    const std::int64_t n = -1 - static_cast<std::int64_t>(v.number);
    if (n <= hi) return n;
  }
  return std::nullopt;
}

bool is_hex_tag(std::string_view s) {
  return s.size() == kSenderTagHexChars && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string ClearEnvelopeError::text() const {
  switch (kind_) {
    case Kind::Cbor: return cbor_ ? cbor_->text() : "CBOR input ends early";
    case Kind::NotAMap: return "envelope is not a CBOR map";
    case Kind::MissingField: return "envelope field '" + key_ + "' is missing";
    case Kind::WrongType: return "envelope field '" + key_ + "' has the wrong type";
  }
  return "envelope is not a CBOR map";
}

std::string FetchedEnvelopeError::text() const {
  switch (kind_) {
    case Kind::SealedWithoutKeys: return "a sealed envelope, which this version cannot read";
    case Kind::NoPrekeys: return "a format-3 envelope, and this identity keeps no prekey";
    case Kind::UnknownPrekey: return "a format-3 envelope to a prekey this identity does not keep";
    // proto_ is read without a test here, as is clear_ below, so an error of either kind has to
    // carry its inner error.
    case Kind::OpenFailed: return std::string(corvane::describe_proto_error(*proto_));
    case Kind::Clear: return clear_->text();
  }
  return "a sealed envelope, which this version cannot read";
}

std::expected<EnvelopeFields, ClearEnvelopeError> read_clear_envelope(ByteView bytes) {
  auto decoded = decode_cbor_exact(bytes);
  if (!decoded) return std::unexpected(ClearEnvelopeError::cbor(decoded.error()));
  if (decoded->kind != Kind::Map) return std::unexpected(ClearEnvelopeError::not_a_map());

  EnvelopeFields f;
  // Presence is tracked apart from the values, because an empty text or a chain index of 0 is
  // still a field that was given.
  std::array<bool, kRequired.size()> seen{};
  std::optional<std::uint32_t> session;
  std::optional<std::uint32_t> caps;
  for (auto& [key, value] : decoded->entries) {
    // Keys that are not text are passed over, and so are text keys that match no branch below, so
    // extra entries do not make an envelope unreadable.
    if (key.kind != Kind::Text) continue;
    const std::string& k = key.text;
    // A wrong type ends the walk at once, so it is reported ahead of any required field that is
    // also missing.
    const auto wrong = [&] { return std::unexpected(ClearEnvelopeError::wrong_type(k)); };
    const auto required_index = std::find(kRequired.begin(), kRequired.end(), k) - kRequired.begin();
    if (static_cast<std::size_t>(required_index) < kRequired.size()) seen[static_cast<std::size_t>(required_index)] = true;

    if (k == "senderTag" || k == "messageId" || k == "kind") {
      if (value.kind != Kind::Text) return wrong();
      (k == "senderTag" ? f.sender_tag : k == "messageId" ? f.message_id : f.kind) = std::move(value.text);
    } else if (k == "nonce" || k == "tag" || k == "ciphertext") {
      if (value.kind != Kind::Bytes) return wrong();
      (k == "nonce" ? f.nonce : k == "tag" ? f.tag : f.ciphertext) = std::move(value.bytes);
    } else if (k == "chainIndex" || k == "msgType") {
      auto n = integer_in(value, kI32Min, kI32Max);
      if (!n) return wrong();
      (k == "chainIndex" ? f.chain_index : f.msg_type) = static_cast<std::int32_t>(*n);
    } else if (k == "qenSession") {
      auto n = integer_in(value, 0, kI32Max);
      if (!n) return wrong();
      // Held aside until the walk is over: map entries can come in any order, so the sender tag
      // and chain index may not have been read yet.
      session = static_cast<std::uint32_t>(*n);
    } else if (k == "senderIdentity") {
      if (value.kind == Kind::Null) {
        // An explicit null means the same as leaving the key out.
        f.sender_identity.reset();
      } else if (value.kind == Kind::Bytes) {
        f.sender_identity = std::move(value.bytes);
      } else {
        return wrong();
      }
    } else if (k == "qenIdSig") {
      // A value of another type is ignored here, and likewise for qenCaps below, whereas the
      // fields above fail the whole envelope. Such an envelope reads as if the key were absent.
      if (value.kind == Kind::Bytes) f.id_sig = std::move(value.bytes);
    } else if (k == "qenCaps") {
      // The whole unsigned 32-bit range is accepted, unlike qenSession, which stops at 2147483647.
      if (value.kind == Kind::Unsigned && value.number <= std::numeric_limits<std::uint32_t>::max()) {
        caps = static_cast<std::uint32_t>(value.number);
      }
    }
  }
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    if (!seen[i]) return std::unexpected(ClearEnvelopeError::missing(std::string(kRequired[i])));
  }
  // The session fields stand in for an inner message only for a sender named
  // by a whole tag and a chain index that can be one.
  if (is_hex_tag(f.sender_tag) && f.chain_index >= 0) {
    f.session_epoch = session;
    f.caps = caps;
  }
  return f;
}

// Gives a sealed message the same shape as a clear one. Everything is copied, so the caller can
// still move the message afterwards.
EnvelopeFields fields_from_inner_message(const qen::proto::InnerMessage& m) {
  EnvelopeFields f;
  f.sender_tag = corvane::to_hex_lower(m.sender_tag);
  f.message_id = m.message_id;
  f.nonce = m.nonce;
  f.tag = m.tag;
  f.ciphertext = m.ciphertext;
  f.kind = m.kind;
  // The inner message marks an absent identity or statement by an empty value, while the fields
  // use an unset optional, so empty ones are left unset.
  if (!m.sender_identity.empty()) f.sender_identity = m.sender_identity;
  if (!m.statement.empty()) f.id_sig = m.statement;
  f.session_epoch = m.epoch;
  f.caps = m.caps;
  // The field is signed, so larger indexes are clamped first: 3000000000 becomes 2147483647 rather
  // than a negative number.
  f.chain_index = static_cast<std::int32_t>(std::min<std::uint32_t>(m.chain_index, kI32Max));
  f.msg_type = static_cast<std::int32_t>(m.msg_type);
  return f;
}

std::expected<OpenedEnvelope, FetchedEnvelopeError> open_fetched_envelope(ByteView envelope,
                                                                          const corvane::Identity* identity,
                                                                          std::span<const ByteView> prekey_secrets,
                                                                          qen::proto::KeptPrekeys* kept) {
  OpenedEnvelope out;
  // A CBOR map begins with a byte from 0xA0 to 0xBF, so a leading 0xE2 cannot be the start of a
  // clear envelope.
  if (starts_with_pair(envelope, 0x02)) {
    if (identity == nullptr) return std::unexpected(FetchedEnvelopeError(FetchedEnvelopeError::Kind::SealedWithoutKeys));
    auto inner = qen::proto::open_envelope_v2(identity->exchange_private.view(), identity->exchange_public.view(),
                                              envelope);
    if (!inner) return std::unexpected(FetchedEnvelopeError(inner.error()));
    // The fields must be copied before the next line moves the message away; the format-3 branch
    // keeps the same order.
    out.fields = fields_from_inner_message(*inner);
    out.inner = std::move(*inner);
    out.sealed = true;
    out.format = 2;
  } else if (starts_with_pair(envelope, 0x03)) {
    // Format 3 needs both an identity and at least one prekey secret; lacking either gives the
    // same error.
    if (identity == nullptr || prekey_secrets.empty()) {
      return std::unexpected(FetchedEnvelopeError(FetchedEnvelopeError::Kind::NoPrekeys));
    }
    auto opened = qen::proto::open_envelope_v3(identity->exchange_private.view(), identity->exchange_public.view(),
                                               prekey_secrets, envelope, kept);
    if (!opened) return std::unexpected(FetchedEnvelopeError(opened.error()));
    // An unknown prekey arrives as a successful result with this flag set, so it has to be tested
    // before the message is used.
    if (opened->no_prekey) return std::unexpected(FetchedEnvelopeError(FetchedEnvelopeError::Kind::UnknownPrekey));
    out.fields = fields_from_inner_message(opened->message);
    out.inner = std::move(opened->message);
    out.sealed = true;
    out.format = 3;
  } else {
    // The clear form needs no identity. The sealed, format and inner members keep their defaults,
    // which is how a caller can tell it apart.
    auto fields = read_clear_envelope(envelope);
    if (!fields) return std::unexpected(FetchedEnvelopeError(fields.error()));
    out.fields = std::move(*fields);
  }
  // The bytes are kept just as they were fetched, so for a sealed envelope this is the sealed form
  // and not the opened content.
  out.raw.assign(envelope.begin(), envelope.end());
  return out;
}

}  // namespace qen::engine
