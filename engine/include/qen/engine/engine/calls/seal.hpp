// Sealing one call frame for a contact: the frame travels as a "signal" inner
// message inside a format-3 envelope to the contact's prekey bundle, its bytes
// sealed under a key derived from the chat session's key. Call signals go only
// to contacts that take format-4 sessions; there is no older form.
//
// Concurrency: call with the engine's store lock held; nothing is changed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/proto/session_state.hpp"

namespace qen::engine::calls {

inline constexpr std::string_view kOlderAppRefusal = "the contact's app is older: no call signal goes to it";

// The envelope, or the failure's text (shown after "the call signal could not
// be sealed: ", `seal_error_text`).
[[nodiscard]] std::expected<corvane::Bytes, std::string> seal_call_signal(const State& state,
                                                                          const corvane::Identity& me,
                                                                          const OwnStanding& own,
                                                                          const StoredContact& contact,
                                                                          const StoredConversation& conversation,
                                                                          corvane::ByteView frame,
                                                                          std::uint64_t timestamp_ms);

std::string seal_error_text(std::string_view failure);

// The summary's current epoch is one the contact can already open.
bool session_ready_for_sending(const qen::proto::SessionSummary& summary) noexcept;

}  // namespace qen::engine::calls
