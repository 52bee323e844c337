// Small teams for the roster tests: members with real signing keys (made from
// a one-byte seed, so each is cheap and repeatable) and filler exchange and
// post-quantum keys, which no roster rule looks inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/roster.hpp"

namespace qen::engine::testing {

inline constexpr std::string_view kTeamId = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kNonce = "ffeeddccbbaa99887766554433221100";
inline constexpr std::string_view kGeneral = "0123456789abcdef";

struct Person {
  corvane::Identity keys;
  std::string block;  // key block text, as a roster member's id
  std::string hex;    // signing-key hex

  explicit Person(std::uint8_t seed) {
    keys.signing_private = corvane::SecretBytes(corvane::Bytes(32, seed));
    const auto pub = corvane::ed25519_public_of(keys.signing_private.view()).value();
    keys.signing_public = corvane::SecretBytes(corvane::ByteView(pub));
    corvane::Bytes b(pub.begin(), pub.end());
    b.resize(corvane::kKeyBlockBytes, static_cast<std::uint8_t>(seed ^ 0x5a));
    block = corvane::encode_base64(b);
    hex = corvane::to_hex_lower(pub);
  }

  Member as(Role role, std::uint64_t since = 1) const { return Member{block, role, since, {}}; }
  SignedRoster sign(const Roster& r) const { return write_roster(keys.signing_private.view(), r); }
};

// Version 1 of a team that `owner` made: one channel, the owner alone.
inline Roster first_roster(const Person& owner) {
  Roster r;
  r.team = std::string(kTeamId);
  r.nonce = std::string(kNonce);
  r.ver = 1;
  r.name = "Crew";
  r.members = {owner.as(Role::Owner)};
  r.channels = {Channel{std::string(kGeneral), "general", false}};
  r.issued = 1'700'000'000'000;
  r.by = owner.hex;
  return r;
}

// The next version of `base` (whose signed form is `base_signed`), as `by` would sign it.
inline Roster successor_of(const Roster& base, const SignedRoster& base_signed, const Person& by) {
  Roster r = base;
  r.ver = base.ver + 1;
  r.prev = sha256_hex(base_signed.body);
  r.by = by.hex;
  return r;
}

}  // namespace qen::engine::testing
