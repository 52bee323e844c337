// The "key-id" attribute of a wrap key in the Secret Service: 16 lower-case
// hex digits. Items with an id in any other form are not ours. Pure; any thread.
#pragma once

#include <optional>

#include "platform/data_protection.hpp"

namespace qen::platform {

struct IdText {
  char text[17];
};

IdText id_text(WrapKeyId id);
// Nothing for a missing attribute or one that is not exactly the form above.
std::optional<WrapKeyId> parse_id(const char* text);

}  // namespace qen::platform
