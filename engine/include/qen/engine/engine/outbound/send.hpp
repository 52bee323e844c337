// Every outgoing message to a contact becomes a row here: whether it may go
// at all, whether it is sealed now under the contact's session or held for
// the session or the contact's bundle, and the sealing itself; also the
// contact made from offered keys, which the send and receive paths share, and
// the per-contact input of the outbound pass.
//
// Concurrency: call with the engine's store lock held; everything works on the
// given store batch, which the caller saves in one transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "corvane/identity.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/proto/session_step.hpp"

namespace qen::engine {

namespace refusal_text {
inline constexpr std::string_view kOwnRetired = "You retired this identity. Nothing more can be sent with it.";
inline constexpr std::string_view kContactRetired = "This contact retired this identity. Nothing more is sent to it.";
inline constexpr std::string_view kBlocked = "You blocked this contact.";
inline constexpr std::string_view kSignedKeys =
    "Signed keys arrived for this contact that differ from the keys this PC has for them, so nothing is sent to "
    "them for now. Add their contact code again (Add contact) to settle which keys are theirs.";
inline constexpr std::string_view kKeyReused =
    "This contact code reuses the encryption key of one of your contacts under another identity. It was not added.";
inline constexpr std::string_view kIdClash =
    "These keys carry the same Qen ID as one of your contacts (or your own), but they are other keys. An Qen ID is "
    "short enough to be imitated on purpose, so this contact was not added. Ask the person, on a channel you "
    "trust, for their contact code and compare safety numbers.";
}  // namespace refusal_text

// A team's posts held for members on older apps stop being kept at this many.
inline constexpr std::size_t kHeldTeamCopiesLimit = 200;
// Envelopes carry this identity's keys again once a message waited this long unconfirmed.
inline constexpr std::uint64_t kIncludeKeysAfterMs = 3'600'000;

struct SealResult {
  std::uint32_t chain_index = 0;
  WireCopy wire;
};

// The new row (already in the batch), or why nothing was sent.
std::expected<StoredMessage, EngineError> check_send_allowed(StoreBatch& batch, const corvane::Identity& me,
                                                             const OwnStanding& own, SessionServices& services,
                                                             const std::string& contact_id, corvane::Bytes payload,
                                                             std::int32_t msg_type, std::string copy_of,
                                                             std::uint64_t now_ms);
std::expected<SealResult, EngineError> seal_for_contact(State& state, const corvane::Identity& me,
                                                        const OwnStanding& own, const StoredContact& contact,
                                                        const std::string& conversation_id,
                                                        const std::string& message_id, std::int32_t msg_type,
                                                        std::uint64_t timestamp_ms, corvane::ByteView payload);
bool reseal_message_for_retry(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                              SessionServices& services, const StoredMessage& message, std::uint64_t now_ms);

std::expected<std::string, EngineError> check_new_contact_keys(State& state, const corvane::Identity& me,
                                                               SessionServices& services,
                                                               const PublicIdentity& offered, std::string name,
                                                               bool auto_created, bool from_team,
                                                               std::uint64_t now_ms);

struct SealTarget {
  corvane::Bytes signing_key;
  corvane::Bytes key_block;
  corvane::Bytes extension;
  std::optional<qen::proto::ContactProtocolInputs> v4;
  bool include_keys = false;
  std::uint64_t now_ms = 0;
};
SealTarget build_seal_target(const State& state, const corvane::Identity& me, const OwnStanding& own,
                             const StoredContact& contact, const StoredConversation& conversation,
                             std::uint64_t now_ms);

// The contact's signing key in lowercase hex and its conversation id; none without a conversation.
std::optional<std::pair<std::string, std::string>> contact_key_hex(const State& state, const StoredContact& contact);

}  // namespace qen::engine
