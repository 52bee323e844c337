// The State: everything the engine keeps about a profile apart from message
// rows and blobs. On disk it is split into meta rows (one per contact,
// conversation and team, one for the presence map, and the core row); this
// header gives its JSON form, as the core row and the legacy state file hold it.
//
// Move-only, since it holds the identity keys and the chain keys of every
// conversation; copy_state gives a working copy in which every secret has its
// own wiping storage. The copy shares the contacts, conversations and teams
// with the original until it reaches one for change (see record_list.hpp), so
// a copy costs little however many records the profile holds. `messages` is
// read from legacy files but never written.
// Pure; any thread. The engine changes the State only under its store lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/records/contact.hpp"
#include "qen/engine/records/conversation.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/records/message.hpp"
#include "qen/engine/records/presence.hpp"
#include "qen/engine/records/record_list.hpp"
#include "qen/engine/records/team.hpp"

namespace qen::engine {

// The version every core row is written with; a stored version above it is
// from a newer build.
inline constexpr std::uint32_t kStateVersion = 3;

// The row names of the split collections, in the order of the State's lists.
struct CoreParts {
  std::vector<std::string> contacts;
  std::vector<std::string> conversations;
  std::vector<std::string> teams;

  bool operator==(const CoreParts&) const = default;
};

constexpr auto json_record(std::type_identity<CoreParts>) {
  using namespace corvane::json;
  return record(field("contacts", &CoreParts::contacts, required),
                field("conversations", &CoreParts::conversations, required),
                field("teams", &CoreParts::teams, required));
}

struct State {
  std::uint32_t version = kStateVersion;
  std::optional<IdentityRecord> identity;
  std::string profile_name;
  RecordList<StoredContact> contacts;
  RecordList<StoredConversation> conversations;
  RecordList<Team> teams;
  std::string my_status;  // empty counts as "available"
  bool in_meeting = false;
  PresenceMap presence;
  UploadQuota uploads;
  DownloadBudget downloads;
  std::uint64_t presence_sent_ms = 0;
  bool presence_dirty = false;
  std::vector<StoredMessage> messages;  // only from a legacy state file
  std::optional<CoreParts> parts;
  std::optional<MyRetirement> retired;
  std::uint64_t new_identity_ms = 0;
  MyV4 v4;
  // Built at run time, never written (see IdentityProofs).
  IdentityProofs proofs;
};

constexpr auto json_record(std::type_identity<State>) {
  using namespace corvane::json;
  return record(field("version", &State::version, required),                 //
                field("identity", &State::identity),                         //
                field("profile_name", &State::profile_name, required),       //
                field("contacts", &State::contacts, required),               //
                field("conversations", &State::conversations, required),     //
                field("teams", &State::teams),                               //
                field("my_status", &State::my_status),                       //
                field("in_meeting", &State::in_meeting),                     //
                field("presence", &State::presence),                         //
                field("uploads", &State::uploads),                           //
                field("downloads", &State::downloads),                       //
                field("presence_sent_ms", &State::presence_sent_ms),         //
                field("presence_dirty", &State::presence_dirty),             //
                field("messages", &State::messages, never_written),          //
                field("parts", &State::parts, omit_at_default),              //
                field("retired", &State::retired, omit_at_default),          //
                field("new_identity_ms", &State::new_identity_ms, omit_at_default),  //
                field("v4", &State::v4, omit_at_default));
}

// A store batch's working copy leaves `parts` out: the row names are the
// store's bookkeeping, and copying them would cost a string per record on
// every change.
State copy_state(const State& state, bool with_parts = true);

// Exactly one State object; only white space may follow it.
std::expected<State, corvane::json::JsonError> deserialize_state(corvane::ByteView json);
// The State as it stands, collections included; the split writes the core row
// from a State whose collections it has taken out.
std::expected<corvane::SecretBytes, corvane::json::JsonError> serialize_state_json(const State& state);
// null reads as no parts.
std::expected<std::optional<CoreParts>, corvane::json::JsonError> deserialize_core_parts(corvane::ByteView json);

// ---- lookups in the State: linear, first match in list order

StoredContact* find_contact(State& state, std::string_view id);
const StoredContact* find_contact(const State& state, std::string_view id);
const StoredContact* find_contact_by_sender_tag(const State& state, std::string_view tag);
const StoredContact* find_contact_by_signing_key(const State& state, corvane::ByteView signing_public);
Team* find_team(State& state, std::string_view id);
const Team* find_team(const State& state, std::string_view id);

}  // namespace qen::engine
