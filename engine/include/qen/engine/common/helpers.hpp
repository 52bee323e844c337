// The small routines that many features share: request signing, the jitter
// of waits, hex digests, the status of a post sent as per-recipient copies,
// the unconfirmed list of a conversation, the check of an outgoing text, and
// the shell's start-up lookups.
//
// Concurrency: the routines taking a `StoreBatch` run under the store mutex
// their caller holds. The rest are pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/records/conversation.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

// An unconfirmed list stops growing here; later messages go unlisted.
inline constexpr std::size_t kUnconfirmedLimit = 256;
inline constexpr std::size_t kOutgoingTextMaxBytes = 16'384;

// The 64-byte Ed25519 signature of `message`; Derivation with the crypto error's text.
[[nodiscard]] std::expected<corvane::Bytes, IdentityError> sign_hex(corvane::ByteView secret_key,
                                                                    corvane::ByteView message);

// A wait of `seconds` stretched by a uniform 0.75 to 1.25, in whole milliseconds.
[[nodiscard]] std::uint64_t jitter(std::uint64_t seconds);
[[nodiscard]] std::string sha256_hex(corvane::ByteView data);

// Recomputes a post's status from its copies; the post when it moved (already
// queued in the batch), else none. Control queue ids give none.
std::optional<StoredMessage> refresh_copy_status(StoreBatch& batch, std::string_view message_id);
// The row as the messages table holds it, ignoring any batch; none when absent or unreadable.
[[nodiscard]] std::optional<StoredMessage> load_message_by_id(Store& store, std::string_view message_id);

void note_unconfirmed(std::vector<Unconfirmed>& list, std::string_view message_id, std::uint64_t taken_ms);
void remove_matching_ids(std::vector<Unconfirmed>& list, std::string_view message_id);
[[nodiscard]] std::string channel_conversation_id(std::string_view team_id, std::string_view channel_id);

// Nothing when the text may be sent as it is; else Other with the refusal.
[[nodiscard]] std::optional<EngineError> check_outgoing_text(std::string_view text);

[[nodiscard]] bool is_onion_address(std::string_view text) noexcept;
[[nodiscard]] std::optional<std::string> find_arg_value(std::span<const std::string> args, std::string_view name);
[[nodiscard]] std::filesystem::path join_tor_folder(const std::filesystem::path& profile);

}  // namespace qen::engine
