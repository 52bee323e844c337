// A contact's pairwise session as the engine moves it: the step that a
// conversation is due for (a start, a rekey, the kept start again, or a
// reseal of waiting messages), queued as a "ctl:session" control row; the
// reseal of waiting messages under the new session; the small predicates on
// a conversation's session; and the older X25519-only key derivation.
//
// Concurrency: call with the engine's store lock held; everything works on the
// given store batch (State copy and pending rows), which the caller saves.
// `derive_session_keys_v3` and the predicates are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/proto/session_step.hpp"

namespace qen::engine {

inline constexpr std::string_view kSessionQueue = "ctl:session";
inline constexpr std::string_view kReceiptQueue = "ctl:receipt";

// Runs the contact's due session step; true when a row was queued or sealed again.
bool advance_session(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                     SessionServices& services, const std::string& contact_id, bool forced, bool retry,
                     std::uint64_t now_ms);

bool has_live_session(corvane::ByteView session_blob, std::uint64_t now_ms);
bool is_conversation_confirmed(const StoredConversation& conversation, std::uint64_t now_ms);
bool conversation_can_send(const StoredConversation& conversation);
qen::proto::ContactProtocolInputs contact_protocol_inputs(const StoredContact& contact, std::uint32_t own_caps);
// Both sides have sessions, v4 is on, and both hold all of the full and the v4 capability sets.
bool session_conditions(const OwnStanding& own, const StoredContact& contact);

// Seals the conversation's waiting outgoing rows again (status sending only,
// or also sent ones that are no copies); true when a row was sealed.
bool reseal_conversation_messages(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                                  const std::string& contact_id, const std::string& conversation_id,
                                  bool sending_only);
// Seals the rows held for the contact's bundle; true when a row was sealed.
bool reseal_pending_messages(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                             const std::string& contact_id, std::uint64_t now_ms);

struct V3Keys {
  corvane::SecretArray<32> root_key;
  corvane::SecretArray<32> sending_chain;
  corvane::SecretArray<32> receiving_chain;
};
std::expected<V3Keys, EngineError> derive_session_keys_v3(corvane::ByteView own_secret, corvane::ByteView own_public,
                                                          corvane::ByteView peer_public);

}  // namespace qen::engine
