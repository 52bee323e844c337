// Reads arbitrary bytes as a roster body and as a signed roster. A body that
// reads must come out of the canonical writer as a body that reads to the same
// roster and verifies under the key that signed it; judging never fails
// whatever the held and incoming texts are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/crypto.hpp"
#include "qen/engine/teams/judge.hpp"
#include "qen/engine/teams/roster.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto roster = qen::engine::read_roster(text);
  if (roster) {
    const bool valid = qen::engine::check_roster(*roster).has_value();
    const corvane::Bytes seed(32, 7);
    const auto key = corvane::ed25519_public_of(seed).value();
    const qen::engine::SignedRoster written = qen::engine::write_roster(seed, *roster);
    check(qen::engine::verify_roster_signature(written, corvane::to_hex_lower(key)));
    // Defaults written out (an absent `archived`) can take a body past the limit.
    if (written.body.size() <= qen::engine::kMaxRosterBodyBytes) {
      auto again = qen::engine::read_roster(written.body);
      check(again.has_value() && *again == *roster);
      check(qen::engine::check_roster(*again).has_value() == valid);
    }
    (void)qen::engine::judge_incoming_roster(written.body, std::nullopt, written);
  } else {
    check(!qen::engine::roster_fault_text(roster.error()).empty());
  }

  auto signed_roster = qen::engine::read_signed_roster(corvane::ByteView(data, size));
  if (signed_roster) {
    const std::string json = qen::engine::signed_roster_json(*signed_roster);
    auto back = qen::engine::read_signed_roster(
        corvane::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    check(back.has_value() && *back == *signed_roster);
    const std::optional<qen::engine::SignedRoster> previous(*signed_roster);
    (void)qen::engine::judge_incoming_roster(signed_roster->body, previous, *signed_roster);
    (void)qen::engine::verify_roster_signature(*signed_roster, signed_roster->sig);
  }
  return 0;
}
