// The small pure routines around a key block that contacts, teams, sessions
// and calls share (reading a block from its bytes or its base64 text is
// roster/member_keys.hpp's): the display id ("Qen ID") people compare, the name key that notices two contacts with
// the same name, and the filter that keeps this program's own attribute lines
// out of a call's session description.
//
// Pure; any thread at once. Nothing here takes a lock or touches the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/records/contact.hpp"

namespace qen::engine {

// "CX-" and 16 upper-case hex digits over the signing and post-quantum keys.
[[nodiscard]] std::string compute_display_id(const PublicIdentity& keys);

// The comparison form of a display name: control, invisible and joiner
// characters dropped, every character in its full lower case, words split at
// White_Space and joined by one space. Never shown.
[[nodiscard]] std::string sanitize_display_text(std::string_view text);

// The next line of a session description that the peer may see, taken off
// the front of `rest`: empty lines and this program's own "a=corvane-"
// attribute lines are skipped, carriage returns at a line's end dropped.
// None once `rest` is used up.
[[nodiscard]] std::optional<std::string_view> next_plain_sdp_line(std::string_view& rest);

}  // namespace qen::engine
