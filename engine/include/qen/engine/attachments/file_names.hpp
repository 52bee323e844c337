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
// One name in a folder: what the file systems the peers save on take.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// Room is left for the ".txt" a dangerous extension gets.
inline constexpr std::size_t kMaxSavedNameBytes = kMaxFileNameBytes - 4;

// Never fails and never empty: an unusable name becomes a usable one. At
// most 120 characters and never more bytes than one name may hold, cut
// between characters.
[[nodiscard]] std::string sanitize_saved_file_name(std::string_view name);

// The longest start of a UTF-8 text that fits in `max_bytes` and ends
// between two characters.
[[nodiscard]] std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace qen::engine
