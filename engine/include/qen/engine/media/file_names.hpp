// The one rule that makes a file name safe to save on the desktop systems the
// peers run: path parts, control and reserved characters, device names and
// extensions that a file manager would run instead of open. Every name that
// arrives with an attachment and every outgoing name of a file that is not a
// picture passes through it.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qen::engine {

inline constexpr std::size_t kMaxSavedNameChars = 120;

// Never fails and never empty: an unusable name becomes a usable one.
[[nodiscard]] std::string sanitize_saved_file_name(std::string_view name);

}  // namespace qen::engine
