#include "qen/engine/records/identity.hpp"

#include <utility>

namespace qen::engine {

namespace json = corvane::json;

namespace {

// A text's storage is overwritten in full, short-string buffer included, before it is released.
void wipe_text(std::string& s) noexcept {
  corvane::secure_wipe(s.data(), s.size());
  s.clear();
  corvane::secure_wipe(s.data(), s.capacity());
}

}  // namespace

IdentityRecord::IdentityRecord(IdentityRecord&& other) noexcept
    : signing_private(std::move(other.signing_private)),
      signing_public(std::move(other.signing_public)),
      exchange_private(std::move(other.exchange_private)),
      exchange_public(std::move(other.exchange_public)),
      pq_private(std::move(other.pq_private)),
      pq_public(std::move(other.pq_public)),
      display_id(other.display_id) {
  // Copied rather than moved, so that the only copy left behind is wiped here.
  wipe_text(other.display_id);
}

IdentityRecord& IdentityRecord::operator=(IdentityRecord&& other) noexcept {
  if (this != &other) {
    wipe_identity(*this);
    signing_private = std::move(other.signing_private);
    signing_public = std::move(other.signing_public);
    exchange_private = std::move(other.exchange_private);
    exchange_public = std::move(other.exchange_public);
    pq_private = std::move(other.pq_private);
    pq_public = std::move(other.pq_public);
    display_id.assign(other.display_id);
    wipe_text(other.display_id);
  }
  return *this;
}

IdentityRecord::~IdentityRecord() { wipe_identity(*this); }

void wipe_identity(IdentityRecord& identity) noexcept {
  identity.signing_private.wipe();
  identity.signing_public.wipe();
  identity.exchange_private.wipe();
  identity.exchange_public.wipe();
  identity.pq_private.wipe();
  identity.pq_public.wipe();
  wipe_text(identity.display_id);
}

corvane::Identity key_set_of(const IdentityRecord& record) {
  corvane::Identity keys;
  keys.signing_private = record.signing_private.clone();
  keys.signing_public = record.signing_public.clone();
  keys.exchange_private = record.exchange_private.clone();
  keys.exchange_public = record.exchange_public.clone();
  keys.pq_private = record.pq_private.clone();
  keys.pq_public = record.pq_public.clone();
  keys.display_id = record.display_id;
  return keys;
}

IdentityRecord identity_record_of(const corvane::Identity& keys) {
  IdentityRecord record;
  record.signing_private = keys.signing_private.clone();
  record.signing_public = keys.signing_public.clone();
  record.exchange_private = keys.exchange_private.clone();
  record.exchange_public = keys.exchange_public.clone();
  record.pq_private = keys.pq_private.clone();
  record.pq_public = keys.pq_public.clone();
  record.display_id = keys.display_id;
  return record;
}

void wipe_my_prekey(MyPrekey& prekey) noexcept {
  prekey.secret.wipe();
  prekey.secret = corvane::SecretBytes();
  corvane::Bytes().swap(prekey.id);
}

std::expected<std::optional<IdentityRecord>, json::JsonError> deserialize_identity(corvane::ByteView bytes) {
  return json::read<std::optional<IdentityRecord>>(bytes);
}

std::expected<std::vector<MyPrekey>, json::JsonError> deserialize_my_prekey(corvane::ByteView bytes) {
  return json::read<std::vector<MyPrekey>>(bytes);
}

std::expected<MyV4, json::JsonError> deserialize_my_v4(corvane::ByteView bytes) { return json::read<MyV4>(bytes); }

std::expected<std::optional<MyRetirement>, json::JsonError> deserialize_my_retirement(corvane::ByteView bytes) {
  return json::read<std::optional<MyRetirement>>(bytes);
}

std::expected<corvane::SecretBytes, json::JsonError> serialize_identity(const IdentityRecord& identity) {
  return json::write(identity);
}

std::expected<corvane::SecretBytes, json::JsonError> serialize_my_v4(const MyV4& v4) { return json::write(v4); }

std::expected<corvane::SecretBytes, json::JsonError> serialize_my_retirement(const MyRetirement& r) {
  return json::write(r);
}

}  // namespace qen::engine
