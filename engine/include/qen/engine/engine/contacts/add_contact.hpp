// Adding a contact from a pasted contact code, and the routines that decide
// whether to trust a key set arriving from anywhere (a code, a team list, a
// successor announcement): which stored contact it is, whether it imitates a
// known Qen ID, and the quiet acceptance of a contact a team vouches for.
//
// Adding refuses this identity's own keys, a reused exchange key, an
// imitated Qen ID, a statement that does not verify, and keys that differ
// from a stored contact's with the same signing key. Only keys that were
// never signed are replaced, and only when the caller asks for it.
//
// Concurrency: `add_contact_from_code` takes the store lock itself and must
// not be called with it held; it publishes and wakes with no lock held. The
// other routines change only the State they are given, under the store lock
// their caller holds.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/identity.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

struct Engine;
struct Team;

namespace add_text {
inline constexpr std::string_view kOwnLink = "that is your own contact link";
inline constexpr std::string_view kOwnId = "that is your own identity";
inline constexpr std::string_view kBadSignature =
    "This contact code carries a signature that does not verify: it was changed on the way, or it is not a genuine "
    "code. It was not added.";
inline constexpr std::string_view kMismatch =
    "These keys do not match the contact you already have with this Qen ID. Nothing was changed. Ask the person, on "
    "a channel you trust, which contact code is theirs.";
inline constexpr std::string_view kReplaceable =
    "The keys in this contact code are signed. They differ from the keys this PC has for this Qen ID, which were "
    "never signed (they came with a message or a team list, or from an older app). If this code comes from the "
    "person themselves, replace the stored keys with it; messages they have not confirmed are then sent again.";
inline constexpr std::string_view kBindingConflict = "the keys stored for this ID differ from the signed ones";
}  // namespace add_text

// The contact of the code, added or found, accepted and counted as added by
// the user; `replacing` lets signed keys replace never-signed ones.
[[nodiscard]] asio::awaitable<std::expected<ContactView, EngineError>> add_contact_from_code(Engine& engine,
                                                                                             std::string link,
                                                                                             std::string name,
                                                                                             bool replacing);

// The id of the stored contact with exactly these keys, or of a new contact
// made for them (named `name`, or its display id when that is empty).
[[nodiscard]] std::expected<std::string, EngineError> check_key_conflict(State& state, const corvane::Identity& me,
                                                                         SessionServices& services,
                                                                         const PublicIdentity& offered,
                                                                         std::string name, bool from_team,
                                                                         std::uint64_t now_ms);

// Other keys with the display id of this identity or of a stored contact.
[[nodiscard]] bool find_id_clash(const State& state, const corvane::Identity& me, const PublicIdentity& offered);

// Whether an active team's roster lists the signing-key hex as an owner or a member.
using TeamListsMember = std::function<bool(const Team&, std::string_view key_hex)>;

// Accepts a pending contact that an active team lists; true when it did.
bool accept_if_team_member(State& state, std::string_view contact_id, const TeamListsMember& lists_member);
// Marks a pending contact accepted (a contact made from a team list becomes
// one of the team's); true when it did. Neither saves nor publishes.
bool accept_contact_quietly(State& state, std::string_view contact_id);

}  // namespace qen::engine
