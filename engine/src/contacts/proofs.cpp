/*
 * Builds what this side announces about its identity: capability bits, a post-quantum binding and
 * a signed statement. rebuild_identity_proofs is the path into the state; it builds from the
 * identity and the published flag, then merges with the current proofs to keep the time v4 came
 * into use. Each failure steps down to a lower protocol level instead of returning an error.
 */
#include "qen/engine/contacts/proofs.hpp"

#include <algorithm>
#include <utility>

#include "corvane/identity.hpp"
#include "corvane/log.hpp"
#include "qen/engine/records/contact.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/pq.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

constexpr std::uint32_t kV4Needs = caps::kSignedStatements | caps::kSessionV3 | caps::kOlderAppCheck;

// The v4 bits are announced only once both sides of them hold: the protocol
// parts they rest on, and a bundle of ours that contacts can fetch.
std::uint32_t effective_bits(std::uint32_t bits, bool published) {
  // Without a request for v4 the bits pass through unchanged, kV4InUse included.
  if ((bits & caps::kV4Asked) == 0) return bits;
  if ((bits & kV4Needs) == kV4Needs && published) return bits | caps::kV4InUse;
  return bits & ~caps::kV4InUse;
}

}  // namespace

IdentityProofs build_identity_proofs(const IdentityRecord* identity, std::uint32_t bits, bool published) {
  IdentityProofs lowest;
  // The fallback for an unusable identity, failed key check or failed signature: at most the group
  // call bit, with no v4, binding or statement.
  lowest.own_caps = bits & caps::kGroupCalls;
  if (bits <= 1) return lowest;

  const std::uint32_t effective = effective_bits(bits, published);
  const bool v4_asked = (bits & caps::kV4Asked) != 0;
  // With no identity there is nothing to sign, so the bits stand without a binding or statement.
  if (!identity) {
    IdentityProofs out;
    out.own_caps = effective;
    out.v4_on = v4_asked;
    return out;
  }
  if (!identity->usable()) return lowest;

  // Its own wiping copy, dropped with this call.
  const corvane::Identity keys = key_set_of(*identity);
  if (std::uint8_t code = corvane::check_identity_keys(keys); code != corvane::kProtoOk) {
    engine_log().error(
        "this identity's keys do not pass the check of the new protocol ({}): staying on today's protocol",
        corvane::describe_proto_error(code));
    return lowest;
  }

  IdentityProofs out;
  out.own_caps = effective;
  out.v4_on = v4_asked;
  if (v4_asked) {
    auto binding = qen::proto::build_pq_binding(keys);
    auto dsa_hash = corvane::my_dsa_hash_vec(keys);
    if (binding && dsa_hash) {
      out.binding = std::move(*binding);
      out.dsa_hash = std::move(*dsa_hash);
    } else {
      const corvane::ProtoError failed = binding ? dsa_hash.error() : binding.error();
      engine_log().error("the post-quantum identity key could not be made ({}): staying on protocol v3",
                         corvane::describe_proto_error(failed));
      // Bits and flag are lowered together, before the statement below is signed.
      out.own_caps &= ~caps::kV4InUse;
      out.v4_on = false;
    }
  }
  if ((out.own_caps & caps::kSignedStatements) != 0) {
    // Signed last because it covers own_caps: signed any earlier, it could vouch for v4 bits that
    // a failed binding has just removed.
    auto statement = qen::proto::build_identity_statement(keys, out.own_caps | caps::kGroupCalls);
    if (!statement) {
      engine_log().error("the identity statement could not be signed ({}): staying on today's protocol",
                         corvane::describe_proto_error(statement.error()));
      return lowest;
    }
    out.statement = std::move(*statement);
  }
  return out;
}

// Stamps the moment v4 goes from unused to in use, and otherwise carries the later of the two
// stamps on. In use since 1000 and rebuilt at 5000, it stays 1000; switched off and on again at
// 9000, it becomes 9000. A clock set back cannot lower it.
IdentityProofs next_identity_proofs(const IdentityProofs& current, IdentityProofs built, std::uint64_t now_ms) {
  const bool was_in_use = (current.own_caps & caps::kV4InUse) == caps::kV4InUse;
  const bool in_use = (built.own_caps & caps::kV4InUse) == caps::kV4InUse;
  std::uint64_t at = std::max(current.v4_at_ms, built.v4_at_ms);
  if (in_use && !was_in_use) at = std::max(at, now_ms);
  built.v4_at_ms = at;
  return built;
}

void rebuild_identity_proofs(State& state, std::uint32_t bits, std::uint64_t now_ms) {
  const IdentityRecord* identity = state.identity ? &*state.identity : nullptr;
  // The old proofs are read before they are replaced; assigning freshly built proofs directly
  // would lose the v4 stamp.
  state.proofs = next_identity_proofs(state.proofs, build_identity_proofs(identity, bits, state.v4.published), now_ms);
}

}  // namespace qen::engine
