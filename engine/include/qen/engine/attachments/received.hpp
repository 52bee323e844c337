// What a received message body says of its file, as the message keeps it:
// an uploaded file stays remote (its swarm reference kept, not yet fetched),
// an inline one is there already. Names are cleaned for saving on arrival.
//
// Pure; any thread.
#pragma once

#include <optional>

#include "corvane/secret.hpp"
#include "qen/engine/records/message.hpp"

namespace qen::engine {

// None when the body is neither form.
[[nodiscard]] std::optional<StoredAttachment> received_attachment(corvane::ByteView body);

}  // namespace qen::engine
