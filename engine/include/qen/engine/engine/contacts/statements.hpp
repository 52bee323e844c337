// A contact's signed identity statement, as a message, a contact link, a team
// frame or a successor's notice carries it. A statement over the keys this PC
// has for the contact marks them signed and adds the capabilities it names;
// one over other keys of a contact whose keys were never signed is a
// conflict: the keys stay, and what waits to be sent to the contact is held
// back until the user adds the contact again.
//
// Concurrency: call with the engine's store lock held; the change is in the
// given batch, which the caller saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

struct AdoptResult {
  int result = 0;  // 0 nothing, 1 adopted, 2 a new conflict
  std::uint32_t new_caps = 0;
};
AdoptResult adopt_signed_statement(StoreBatch& batch, const OwnStanding& own, const corvane::Identity& me,
                                   const std::string& contact_id, const std::optional<corvane::Bytes>& offered_block,
                                   corvane::ByteView statement);

}  // namespace qen::engine
