// Small rules over contacts and conversations that the session code shares:
// finding a contact's conversation, whether it is accepted, the protection
// label of a conversation, the update notice of a contact on an older app,
// the sender id of a key, this identity's public keys, and fresh ids.
//
// Pure over the State they are given; any thread (callers hold the store lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

const StoredConversation* find_conversation(const State& state, std::string_view id);
StoredConversation* find_conversation_for_change(State& state, std::string_view id);
const StoredConversation* find_conversation_of_contact(const State& state, std::string_view contact_id);
StoredConversation* conversation_of_contact_for_change(State& state, std::string_view contact_id);
StoredContact* find_contact_for_change(State& state, std::string_view id);

bool is_conversation_accepted(const State& state, std::string_view conversation_id);
// "older", "setup", "full" or "waiting".
std::string conversation_protection(std::uint32_t own_caps, std::uint32_t contact_caps,
                                    const StoredConversation* conversation, std::uint64_t now_ms);
std::string update_needed_text(const StoredContact& contact);
// The contact's stored bundle: 0 none or not verifying, 1 verified and fetched
// within 7 days, 2 verified and older.
int check_contact_bundle(const StoredContact& contact, std::uint64_t now_ms);

// The first 32 characters of the lowercase hex of SHA-256 of the key.
std::string display_id_of(corvane::ByteView key);
PublicIdentity my_public_identity(const corvane::Identity& me);
// A new version-4 UUID in hyphenated lowercase text.
std::string new_uuid();
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(corvane::ByteView bytes);

bool has_caps(std::uint32_t caps, std::uint32_t bits) noexcept;

}  // namespace qen::engine
