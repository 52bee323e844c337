// The stored contact the engine benchmarks fill their profiles with: the i-th
// of many, added by the user, with keys of the real sizes and a distinct
// signing key and sender tag. Each benchmark adds what its measure needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qen/engine/records/contact.hpp"

inline qen::engine::StoredContact stored_contact(std::size_t i) {
  qen::engine::StoredContact c;
  c.id = "contact-" + std::to_string(i);
  c.name = "Contact " + std::to_string(i);
  c.identity.signing_public = corvane::Bytes(32, static_cast<std::uint8_t>(i));
  c.identity.exchange_public = corvane::Bytes(32, 0x22);
  c.identity.pq_public = corvane::Bytes(1184, 0x33);
  c.display_id = "CX-0011223344556677";
  c.sender_tag = "tag-" + std::to_string(i);
  c.group_calls = false;
  c.added_by_user = true;
  return c;
}
