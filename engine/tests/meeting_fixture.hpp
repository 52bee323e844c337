// Small hosted meetings for the meeting tests: eight free slots with fixed
// guest keys and links, a team scope, and an admission part on request.
#pragma once

#include <string>
#include <string_view>

#include "corvane/crypto.hpp"
#include "qen/engine/meetings/registry.hpp"

namespace qen::engine::testing {

inline std::string text(corvane::ByteView b) { return std::string(b.begin(), b.end()); }

// A distinct key text per number.
inline std::string host_key(int n) {
  std::string hex = corvane::to_hex_lower(corvane::sha256_digest(corvane::ByteView(
      reinterpret_cast<const std::uint8_t*>(&n), sizeof n)));
  return hex;
}

inline corvane::SecretArray<32> filled_key(std::uint8_t value) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(value);
  return corvane::SecretArray<32>(std::span<const std::uint8_t, 32>(bytes));
}

inline HostedMeeting sample_meeting(std::string token, bool with_admission) {
  HostedMeeting m;
  m.scope = TeamMeetingScope{"team", "chan"};
  m.token = std::move(token);
  m.title = "Standup";
  m.sfu_url = "wss://m/sfu/";
  m.video = true;
  for (std::uint8_t n = 1; n <= kMemberSlots; ++n) {
    MemberSlot s;
    s.guest_key = filled_key(n);
    s.guest_link = "https://g/group/" + m.token + "#slot=" + std::to_string(n);
    s.slot = n;
    m.members.push_back(std::move(s));
  }
  if (with_admission) {
    AdmissionPart a;
    a.group_secret = filled_key(0x51);
    const auto pub = corvane::ed25519_public_of(a.group_secret.view());
    if (pub) a.group_public = *pub;
    m.admission = std::move(a);
  }
  return m;
}

}  // namespace qen::engine::testing
