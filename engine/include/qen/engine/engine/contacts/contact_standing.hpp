// How the user stands to a contact and what this PC calls it: blocking and
// unblocking, recording that safety numbers were compared, the contact list,
// renaming a contact, and this identity's own profile name. Names are local:
// nothing here sends anything.
//
// Concurrency: each takes the store lock itself for its whole read or change
// and must not be called with it held; `contact` events are published after
// the lock is released.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qen/engine/common/error.hpp"
#include "qen/engine/contacts/contact_view.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kEmptyNameRefusal = "a name cannot be empty";

// Blocking also deletes the per-recipient copies still waiting for the
// contact, and the posts they copy get their status again. NotFound "contact".
[[nodiscard]] asio::awaitable<std::expected<ContactView, EngineError>> block_contact(Engine& engine,
                                                                                     std::string contact_id,
                                                                                     bool blocked);

// Verifying by safety number is refused while the number waits for the
// contact's post-quantum key; a phrase confirmation needs no number.
[[nodiscard]] asio::awaitable<std::expected<ContactView, EngineError>> set_contact_verified(Engine& engine,
                                                                                            std::string contact_id,
                                                                                            bool verified,
                                                                                            bool phrase_confirmed);

// Every contact, blocked ones too, stably sorted by the full lower case of
// its name compared as UTF-8 bytes.
[[nodiscard]] asio::awaitable<std::vector<ContactView>> list_contacts(Engine& engine);

// The full lower case of a name (final sigma included, no language rules).
[[nodiscard]] std::string contact_sort_key(std::string_view name);
// Stable, by the sort key of each view's name compared as UTF-8 bytes.
void sort_contact_views(std::vector<ContactView>& views);

[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> rename_contact(Engine& engine,
                                                                               std::string contact_id,
                                                                               std::string name);
// An empty cleaned name is stored as it is.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> set_profile_name(Engine& engine, std::string name);

}  // namespace qen::engine
