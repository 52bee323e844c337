// The engine's routines around this identity's keys and one contact's: the
// contact codes it writes, the contact code of a new identity waiting in a
// sibling profile folder, the safety number two people compare, giving a
// contact a new key set, and forgetting a team with its held posts.
//
// Concurrency: `read_waiting_identity` opens and closes another profile's
// store and touches nothing of the engine's own. `rekey_contact` and
// `delete_held_team_posts` change only the batch they are given, under the
// store lock their caller holds; the caller saves. The rest are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kIdClashRefusal =
    "These keys carry the same Qen ID as one of your contacts (or your own), but they are other keys. An Qen ID is "
    "short enough to be imitated on purpose, so this contact was not added. Ask the person, on a channel you trust, "
    "for their contact code and compare safety numbers.";
inline constexpr std::string_view kReusedKeyRefusal =
    "This contact code reuses the encryption key of one of your contacts under another identity. It was not added.";
// Stored roster versions are looked for at most this far back.
inline constexpr std::uint64_t kRosterVersionsDeleted = 512;

// `pk` and `id`.
[[nodiscard]] std::string format_contact_code(const PublicIdentity& keys);
// With `s` as well when the statement is exactly 68 bytes.
[[nodiscard]] std::string format_signed_contact_code(const PublicIdentity& keys, corvane::ByteView statement);
// This identity's code for the given bits, with a statement that never
// carries the published-protocol bits; never a binding.
[[nodiscard]] std::string format_identity_contact_code(const corvane::Identity& identity, std::uint32_t bits);

// The display id and contact code of the identity stored in `folder`; none
// when the folder is no identity folder or its store holds no identity. The
// store's error when it does not open (for example while in use).
[[nodiscard]] std::expected<std::optional<std::pair<std::string, std::string>>, StoreError> read_waiting_identity(
    const Engine& engine, const std::filesystem::path& folder, KeyProtector& protector);

enum class SafetyNumberKind : std::uint8_t { Classic = 0, Hybrid = 1, Waiting = 2 };

struct SafetyNumber {
  SafetyNumberKind kind = SafetyNumberKind::Classic;
  std::optional<std::string> number;  // none while waiting

  bool operator==(const SafetyNumber&) const = default;
};

// Hybrid, over each side's post-quantum key with its ML-DSA hash, while both
// sides run protocol v4; waiting while the contact's hash is not known yet;
// otherwise classic. This identity's keys come first.
[[nodiscard]] SafetyNumber compute_contact_safety_number(const State& state, const corvane::Identity& me,
                                                         const StoredContact& contact);

// Gives the contact the offered keys with new pairwise session keys, resets
// its session and drops the control rows sealed for the old keys. Refused
// (Other) on a Qen-ID clash or a reused exchange key, CryptoFailed when no
// session keys follow, NotFound without the conversation or the contact;
// nothing changed on any refusal.
[[nodiscard]] std::expected<void, EngineError> rekey_contact(StoreBatch& batch, const corvane::Identity& me,
                                                             const OwnStanding& own, SessionServices& services,
                                                             const std::string& contact_id,
                                                             const PublicIdentity& keys, corvane::ByteView statement,
                                                             std::uint32_t caps, std::uint64_t now_ms);

// Forgets a team: its held frames and their blobs, the copies of its channel
// posts held for members who need to update (their posts' status follows),
// its stored roster versions (when its current roster reads), and the team record.
void delete_held_team_posts(StoreBatch& batch, const std::string& team_id);

}  // namespace qen::engine
