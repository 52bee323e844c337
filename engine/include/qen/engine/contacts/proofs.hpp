// This identity's proofs and capability bits: which of the requested bits
// this build and this identity can really carry, the signed identity
// statement over them, and the post-quantum binding of protocol v4. Contact
// codes, the contact rules, the own-code command and the status view read
// the result from the State.
//
// Pure apart from logging; any thread. Callers replace the State's values
// with the store lock held.
#pragma once

#include <cstdint>

#include "qen/engine/records/identity.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

// Never fails: a key set that does not pass its checks, a binding or a
// statement that cannot be made is logged and lowers the result. The keys
// are copied for the work and the copy is wiped before returning. The result
// always has `v4_at_ms` 0; `install_identity_proofs` keeps the time.
[[nodiscard]] IdentityProofs build_identity_proofs(const IdentityRecord* identity, std::uint32_t bits,
                                                   bool published);

// What replaces `current`: the `built` values, with a `v4_at_ms` that never
// goes down and that takes `now_ms` when protocol v4 comes into use with
// them (the built bits carry both v4 bits and the current ones did not; the
// first build of a run counts, since nothing of an earlier run is kept).
[[nodiscard]] IdentityProofs next_identity_proofs(const IdentityProofs& current, IdentityProofs built,
                                                  std::uint64_t now_ms);

// Builds and replaces the State's proofs over its own identity and its
// `published` mark.
void rebuild_identity_proofs(State& state, std::uint32_t bits, std::uint64_t now_ms);

}  // namespace qen::engine
