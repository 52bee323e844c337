// This profile's own secret material and standing: the identity keys, the
// secret halves of its published prekeys, and its retirement.
//
// IdentityRecord and MyPrekey hold secrets in SecretBytes and are move-only;
// json::clone gives a copy with its own wiping. Every IdentityRecord is wiped when
// it is dropped, its public halves and display id included; a MyPrekey wipes
// its secret. MyRetirement holds nothing secret.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"

namespace qen::engine {

struct IdentityRecord {
  corvane::SecretBytes signing_private;  // the 32-byte Ed25519 seed; empty after an identity switch
  corvane::SecretBytes signing_public;
  corvane::SecretBytes exchange_private;
  corvane::SecretBytes exchange_public;
  corvane::SecretBytes pq_private;
  corvane::SecretBytes pq_public;
  std::string display_id;

  IdentityRecord() = default;
  IdentityRecord(IdentityRecord&& other) noexcept;
  IdentityRecord& operator=(IdentityRecord&& other) noexcept;
  ~IdentityRecord();

  // Without the signing secret, no operation that needs the keys may use them.
  bool usable() const noexcept { return !signing_private.empty(); }
};

constexpr auto json_record(std::type_identity<IdentityRecord>) {
  using namespace corvane::json;
  return record(field("signing_private", &IdentityRecord::signing_private, required),
                field("signing_public", &IdentityRecord::signing_public, required),
                field("exchange_private", &IdentityRecord::exchange_private, required),
                field("exchange_public", &IdentityRecord::exchange_public, required),
                field("pq_private", &IdentityRecord::pq_private, required),
                field("pq_public", &IdentityRecord::pq_public, required),
                field("display_id", &IdentityRecord::display_id, required));
}

// Overwrites all seven fields with zeros and leaves them empty.
void wipe_identity(IdentityRecord& identity) noexcept;

// The stored record and the key set that operations take hold the same seven
// fields; these are the one copy between them, each field in its own wiping buffer.
corvane::Identity key_set_of(const IdentityRecord& record);
IdentityRecord identity_record_of(const corvane::Identity& keys);

// The secret half of one published prekey bundle. Also read from the array
// [id, secret, not_before_ms, not_after_ms].
struct MyPrekey {
  corvane::Bytes id;
  corvane::SecretBytes secret;
  std::uint64_t not_before_ms = 0;
  std::uint64_t not_after_ms = 0;
};

constexpr auto json_record(std::type_identity<MyPrekey>) {
  using namespace corvane::json;
  return record(field("id", &MyPrekey::id, required), field("secret", &MyPrekey::secret, required),
                field("not_before_ms", &MyPrekey::not_before_ms, required),
                field("not_after_ms", &MyPrekey::not_after_ms, required))
      .also_from_array();
}

// Wipes the secret and frees both buffers.
void wipe_my_prekey(MyPrekey& prekey) noexcept;

struct MyV4 {
  std::vector<MyPrekey> prekeys;  // oldest first
  bool published = false;
  std::uint64_t restored_ms = 0;
};

constexpr auto json_record(std::type_identity<MyV4>) {
  using namespace corvane::json;
  return record(field("prekeys", &MyV4::prekeys, omit_at_default),
                field("published", &MyV4::published, omit_at_default),
                field("restored_ms", &MyV4::restored_ms, omit_at_default));
}

// This identity's proofs and effective capability bits as the running
// engine built them. Never stored: every start builds them again.
struct IdentityProofs {
  corvane::Bytes statement;  // 68 bytes, or empty
  corvane::Bytes binding;    // 96 bytes, or empty
  corvane::Bytes dsa_hash;   // 32 bytes, or empty
  std::uint64_t v4_at_ms = 0;  // when protocol v4 came into use here; 0 = not seen
  std::uint32_t own_caps = 0;
  bool v4_on = false;

  bool operator==(const IdentityProofs&) const = default;
};

struct MyRetirement {
  std::uint64_t at_ms = 0;
  corvane::Bytes statement;
  corvane::Bytes signature;
  std::string successor_id;
  bool mailbox_told = false;

  bool operator==(const MyRetirement&) const = default;
};

constexpr auto json_record(std::type_identity<MyRetirement>) {
  using namespace corvane::json;
  return record(field("at_ms", &MyRetirement::at_ms, required),          //
                field("statement", &MyRetirement::statement, required),  //
                field("signature", &MyRetirement::signature, required),  //
                field("successor_id", &MyRetirement::successor_id),      //
                field("mailbox_told", &MyRetirement::mailbox_told));
}

// null reads as no identity.
std::expected<std::optional<IdentityRecord>, corvane::json::JsonError> deserialize_identity(corvane::ByteView json);
// The array that is the value of `prekeys`.
std::expected<std::vector<MyPrekey>, corvane::json::JsonError> deserialize_my_prekey(corvane::ByteView json);
std::expected<MyV4, corvane::json::JsonError> deserialize_my_v4(corvane::ByteView json);
// null reads as not retired.
std::expected<std::optional<MyRetirement>, corvane::json::JsonError> deserialize_my_retirement(
    corvane::ByteView json);

std::expected<corvane::SecretBytes, corvane::json::JsonError> serialize_identity(const IdentityRecord& identity);
std::expected<corvane::SecretBytes, corvane::json::JsonError> serialize_my_v4(const MyV4& v4);
std::expected<corvane::SecretBytes, corvane::json::JsonError> serialize_my_retirement(const MyRetirement& r);

}  // namespace qen::engine
