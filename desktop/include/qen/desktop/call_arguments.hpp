// The reader of a command call's keyed arguments: the JSON text the page
// sends over the command channel, into the value the dispatcher reads its
// arguments from.
//
// Calls that carry recovery words pass through here, so the reader never
// leaves a copy of a text behind: each string is decoded once, straight into
// a buffer reserved at once for all of it (its decoded form is never longer
// than its encoded one), and that buffer becomes the value's own. Nothing is
// grown, copied or buffered on the way, so the only copies of a secret are
// the caller's text and the value, both of which the dispatcher wipes.
//
// It reads JSON as RFC 8259 gives it, with well-formed UTF-8 in every string,
// and refuses a key given twice in one object and nesting deeper than
// `kCallArgumentsDepth`.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qen::desktop {

// Objects and arrays inside each other; the page's deepest call has two.
inline constexpr std::size_t kCallArgumentsDepth = 64;

// The one JSON value of `text`, white space around it allowed; none when the
// text is anything else.
[[nodiscard]] std::optional<nlohmann::json> read_call_arguments(std::string_view text);

}  // namespace qen::desktop
