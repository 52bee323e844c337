// The profile store the engine holds: the store mechanics of store.hpp over
// the profile's own records (the State of records/state.hpp, split into its
// meta rows, and StoredMessage rows).
//
// `Store` and `StoreBatch` are the names the rest of the engine uses; the
// template stays open only so that the store can be tried on small records.
// Besides the record adapter this header holds what works on the State as
// rows: `serialize_state` (the split, naming the rows in `parts`),
// `load_state_parts`, the lookups in the State, `save_in_meeting` and the
// start-up fill of contact flags that older records left unset.
//
// Concurrency: as store.hpp, every call with the engine's store mutex held.
// The lookups and `serialize_state` are pure over the State they are given.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/records/message.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/core.hpp"
#include "qen/engine/store/error.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

// The State as its meta rows: one per contact, conversation and team (named
// by id, a repeated id numbered "#2", "#3", ...), then "presence", then
// "core". The row names are left in the state's `parts`; nothing else of the
// state changes, on failure neither. A record that cannot be written is
// Damaged with the writer's text.
std::expected<std::vector<StatePart>, StoreError> serialize_state(State& state);

// The same split for a save over `stored`, the state whose rows `digests`
// describes. When every contact, conversation and team keeps its row name
// (the common change: records edited in place), only the parts that may
// differ come back, not whole: a record still shared with `stored` is skipped
// unlooked-at, one handed out for change is compared and comes only when it
// differs, and the core row only when one of its own fields differs.
// Otherwise the whole split, where a record equal to the stored one of the
// same row comes as its known digest, unwritten and unhashed. Either way the
// save writes the same rows; it only skips the work for unchanged ones.
std::expected<ChangedParts, StoreError> serialize_changed_state(const State& stored, State& state,
                                                                const PartDigests& digests);

// Fills contacts, conversations, teams and presence from the rows the state's
// `parts` names, and takes `parts` out. A named row that is absent is Damaged
// "a part of the stored state is missing"; an absent presence row is an empty
// map. The first failure stops the load and leaves the collections as they were.
std::expected<void, StoreError> load_state_parts(StoreCore& core, State& state);

// The record adapter of the store.
struct ProfileRecords {
  using State = qen::engine::State;
  using Message = StoredMessage;

  static constexpr std::uint32_t kStateVersion = qen::engine::kStateVersion;

  static State copy_state(const State& state) { return qen::engine::copy_state(state); }
  static std::expected<State, StoreError> read_state(corvane::ByteView bytes);
  static std::expected<std::vector<StatePart>, StoreError> split_state(State& state) { return serialize_state(state); }
  static std::expected<ChangedParts, StoreError> split_changed(const State& stored, State& state,
                                                               const PartDigests& digests) {
    return serialize_changed_state(stored, state, digests);
  }
  static std::uint32_t state_version(const State& state) { return state.version; }
  static void set_state_version(State& state, std::uint32_t version) { state.version = version; }
  static bool has_parts(const State& state) { return state.parts.has_value(); }
  static std::expected<void, StoreError> load_state_parts(StoreCore& core, State& state) {
    return qen::engine::load_state_parts(core, state);
  }
  static std::vector<Message> take_messages(State& state);

  static const std::string& message_id(const Message& m) { return m.message_id; }
  static const std::string& conversation_id(const Message& m) { return m.conversation_id; }
  static const std::string& copy_of(const Message& m) { return m.copy_of; }
  static std::uint64_t order(const Message& m) { return m.order; }
  static std::uint64_t timestamp_ms(const Message& m) { return m.timestamp_ms; }
  static bool has_session_wire(const Message& m) { return m.wire && m.wire->kind == "qen_session"; }
  static bool is_pending(const Message& m) {
    return m.outgoing && m.status == MessageStatus::Sending && m.wire.has_value();
  }
  static bool is_waiting_copy(const Message& m) {
    return m.outgoing && !m.copy_of.empty() && !m.wire && m.status == MessageStatus::Sending && !m.payload.empty();
  }
  static std::expected<corvane::SecretBytes, StoreError> write_message(const Message& m);
  static std::expected<Message, StoreError> read_message(corvane::ByteView bytes);
  static std::optional<corvane::ByteView> attachment_data(const Message& m) {
    if (!m.attachment) return std::nullopt;
    return corvane::ByteView(m.attachment->data);
  }
  static void mark_attachment_moved(Message& m);

  static void reseal(Message& m, WireCopy wire, std::uint64_t chain_index, bool set_sending);
  static void mark_older_format(Message& m) { m.older_format = true; }
  static void mark_delivered(Message& m);
};

static_assert(StoreRecords<ProfileRecords>);

using Store = BasicStore<ProfileRecords>;
using StoreBatch = BasicStoreBatch<ProfileRecords>;

// Opens the profile folder as a Store (see open_store<R> in store.hpp).
std::expected<Store, StoreError> open_store(const std::filesystem::path& folder, KeyProtector& protector);

// ---- lookups in the State: linear, first match in list order

StoredContact* find_contact(State& state, std::string_view id);
const StoredContact* find_contact(const State& state, std::string_view id);
const StoredContact* find_contact_by_sender_tag(const State& state, std::string_view tag);
const StoredContact* find_contact_by_signing_key(const State& state, corvane::ByteView signing_public);
Team* find_team(State& state, std::string_view id);
const Team* find_team(const State& state, std::string_view id);

// ---- the in-meeting save

// Queues one presence frame per other active team member into the batch and
// notes the time in `presence_sent_ms`, clearing `presence_dirty`. The teams
// code supplies it; it cannot fail.
using TeamPresenceSender = std::function<void(StoreBatch& batch, const Identity& identity, std::uint64_t now_ms)>;

// Presence is sent again at most this often; a change sooner stays dirty.
inline constexpr std::uint64_t kPresenceResendMs = 30'000;

// Saves a change of the user's in-meeting flag; an unchanged flag writes
// nothing. Presence goes out with the same transaction when the last was sent
// 30 s or more ago (a clock behind `presence_sent_ms` counts as no time).
std::expected<void, StoreError> save_in_meeting(Store& store, const Identity& identity, std::uint64_t now_ms,
                                                bool in_meeting, const TeamPresenceSender& send_team_presence);

// ---- contact flags that older records left unset, filled once at start-up

// Unset `group_calls` takes the contact's `from_team`; then unset
// `added_by_user` becomes true when the contact was neither created on its
// own nor came from a team. Each step is its own save and runs only when some
// contact needs it; a failed step is logged and the next one still runs.
void fill_unset_contact_flags(Store& store);

}  // namespace qen::engine
