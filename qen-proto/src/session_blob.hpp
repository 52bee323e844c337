// The blob writer under `encode_session_state`, without the consistency check
// that the encoder runs first. Tests use it to build blobs no honest encoder
// writes, to see the decoder refuse them.
//
// Pure; any thread.
#pragma once

#include "qen/proto/session_state.hpp"

namespace qen::proto::detail {

// The layout of the state in the version it needs, whether or not the
// decoder would take it back.
SecretBytes write_session_blob(const SessionState& state);

}  // namespace qen::proto::detail
