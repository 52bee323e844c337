// The contact record and its protocol notes: public keys, the flags the user
// and the protocol set, capability bits, the adopted statement, the retirement
// note and the post-quantum and bundle state.
//
// Plain owned values, public material only. Compact JSON in declared order;
// the notes are left out while every field is at its default, so a contact
// that never used them carries no `proto` key. Readers check no key lengths:
// the key block's users do.
// Pure; any thread. Contacts live in the State and change under the store lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"

namespace qen::engine {

// Capability bits as announced in statements and inner messages.
namespace caps {
inline constexpr std::uint32_t kGroupCalls = 0x001;
inline constexpr std::uint32_t kSignedStatements = 0x002;
inline constexpr std::uint32_t kSessionV3 = 0x004;
inline constexpr std::uint32_t kOlderAppCheck = 0x008;
inline constexpr std::uint32_t kRetire = 0x010;
inline constexpr std::uint32_t kV4Asked = 0x080;
// Both v4 bits: protocol v4 runs for an identity that announces them.
inline constexpr std::uint32_t kV4InUse = 0x180;
inline constexpr std::uint32_t kBundleFetch = 0x08e;
inline constexpr std::uint32_t kV4Full = 0x18e;
inline constexpr std::uint32_t kAll = 0x1ff;
}  // namespace caps

// The contact's key block in three parts; joined they are its 1248 bytes.
struct PublicIdentity {
  corvane::Bytes signing_public;
  corvane::Bytes exchange_public;
  corvane::Bytes pq_public;

  bool operator==(const PublicIdentity&) const = default;
};

constexpr auto json_record(std::type_identity<PublicIdentity>) {
  using namespace corvane::json;
  return record(field("signing_public", &PublicIdentity::signing_public, required),
                field("exchange_public", &PublicIdentity::exchange_public, required),
                field("pq_public", &PublicIdentity::pq_public, required));
}

// Kept once the contact's retire statement was taken; only the first counts.
struct RetiredNote {
  std::uint64_t at_ms = 0;
  std::uint64_t seen_ms = 0;
  corvane::Bytes successor_blob;
  corvane::Bytes successor_statement;

  bool operator==(const RetiredNote&) const = default;
};

constexpr auto json_record(std::type_identity<RetiredNote>) {
  using namespace corvane::json;
  return record(field("at_ms", &RetiredNote::at_ms, required),  //
                field("seen_ms", &RetiredNote::seen_ms, required),
                field("successor_blob", &RetiredNote::successor_blob, omit_at_default),
                field("successor_statement", &RetiredNote::successor_statement, omit_at_default));
}

struct ContactV4 {
  corvane::Bytes dsa_hash;  // pinned SHA-256 of the ML-DSA-65 key
  corvane::Bytes dsa_pk;
  std::string pq_source;  // "server", "code", or empty while nothing is pinned
  corvane::Bytes bundle;
  std::uint64_t fetched_ms = 0;
  std::uint32_t failures = 0;
  std::uint64_t next_fetch_ms = 0;
  std::uint64_t missing_since_ms = 0;
  bool wanted = false;
  bool held = false;
  bool words_note = false;
  bool pq_conflict = false;
  std::uint64_t probe_ms = 0;
  std::uint64_t probe_next_ms = 0;
  std::uint64_t trigger_ms = 0;
  bool start_on_accept = false;
  std::uint64_t older_statement_ms = 0;

  bool operator==(const ContactV4&) const = default;
};

constexpr auto json_record(std::type_identity<ContactV4>) {
  using namespace corvane::json;
  return record(field("dsa_hash", &ContactV4::dsa_hash, omit_at_default),
                field("dsa_pk", &ContactV4::dsa_pk, omit_at_default),
                field("pq_source", &ContactV4::pq_source, omit_at_default),
                field("bundle", &ContactV4::bundle, omit_at_default),
                field("fetched_ms", &ContactV4::fetched_ms, omit_at_default),
                field("failures", &ContactV4::failures, omit_at_default),
                field("next_fetch_ms", &ContactV4::next_fetch_ms, omit_at_default),
                field("missing_since_ms", &ContactV4::missing_since_ms, omit_at_default),
                field("wanted", &ContactV4::wanted, omit_at_default),
                field("held", &ContactV4::held, omit_at_default),
                field("words_note", &ContactV4::words_note, omit_at_default),
                field("pq_conflict", &ContactV4::pq_conflict, omit_at_default),
                field("probe_ms", &ContactV4::probe_ms, omit_at_default),
                field("probe_next_ms", &ContactV4::probe_next_ms, omit_at_default),
                field("trigger_ms", &ContactV4::trigger_ms, omit_at_default),
                field("start_on_accept", &ContactV4::start_on_accept, omit_at_default),
                field("older_statement_ms", &ContactV4::older_statement_ms, omit_at_default));
}

struct ContactProto {
  bool signed_ = false;  // `signed` in JSON; the keys are covered by an adopted statement
  corvane::Bytes statement;
  bool sends_sealed = false;
  std::uint64_t v1_seen_ms = 0;
  std::optional<RetiredNote> retired;
  std::string successor_of;
  bool signed_conflict = false;
  ContactV4 v4;

  bool operator==(const ContactProto&) const = default;
};

constexpr auto json_record(std::type_identity<ContactProto>) {
  using namespace corvane::json;
  return record(field("signed", &ContactProto::signed_, omit_at_default),
                field("statement", &ContactProto::statement, omit_at_default),
                field("sends_sealed", &ContactProto::sends_sealed, omit_at_default),
                field("v1_seen_ms", &ContactProto::v1_seen_ms, omit_at_default),
                field("retired", &ContactProto::retired, omit_at_default),
                field("successor_of", &ContactProto::successor_of, omit_at_default),
                field("signed_conflict", &ContactProto::signed_conflict, omit_at_default),
                field("v4", &ContactProto::v4, omit_at_default));
}

struct StoredContact {
  std::string id;
  std::string name;
  PublicIdentity identity;
  std::string display_id;
  std::string sender_tag;
  std::uint64_t added_at_ms = 0;
  bool auto_created = false;
  bool from_team = false;
  bool supports_reset = false;
  bool verified = false;
  std::optional<bool> group_calls;  // unset only in records older than the key
  bool accepted = true;             // absent reads as accepted
  bool blocked = false;
  std::optional<bool> added_by_user;
  std::uint32_t caps = 0;
  ContactProto proto;

  bool operator==(const StoredContact&) const = default;
};

constexpr auto json_record(std::type_identity<StoredContact>) {
  using namespace corvane::json;
  return record(field("id", &StoredContact::id, required),                    //
                field("name", &StoredContact::name, required),                //
                field("identity", &StoredContact::identity, required),        //
                field("display_id", &StoredContact::display_id, required),    //
                field("sender_tag", &StoredContact::sender_tag, required),    //
                field("added_at_ms", &StoredContact::added_at_ms, required),  //
                field("auto_created", &StoredContact::auto_created, required),  //
                field("from_team", &StoredContact::from_team),                //
                field("supports_reset", &StoredContact::supports_reset),      //
                field("verified", &StoredContact::verified),                  //
                field("group_calls", &StoredContact::group_calls),            //
                field("accepted", &StoredContact::accepted),                  //
                field("blocked", &StoredContact::blocked),                    //
                field("added_by_user", &StoredContact::added_by_user),        //
                field("caps", &StoredContact::caps, omit_at_default),         //
                field("proto", &StoredContact::proto, omit_at_default));
}

std::expected<corvane::SecretBytes, corvane::json::JsonError> serialize_stored_contact(const StoredContact& c);
// Exactly one contact object; only white space may follow it.
std::expected<StoredContact, corvane::json::JsonError> deserialize_stored_contact(corvane::ByteView json);
std::expected<PublicIdentity, corvane::json::JsonError> deserialize_public_identity(corvane::ByteView json);
std::expected<ContactProto, corvane::json::JsonError> deserialize_contact_proto(corvane::ByteView json);
std::expected<ContactV4, corvane::json::JsonError> deserialize_contact_v4(corvane::ByteView json);
// null reads as no note.
std::expected<std::optional<RetiredNote>, corvane::json::JsonError> deserialize_retired_note(corvane::ByteView json);

// The default tests the writer uses to leave the notes out.
bool is_default_contact_proto(const ContactProto& p);
bool is_default_contact_v4(const ContactV4& v);

}  // namespace qen::engine
