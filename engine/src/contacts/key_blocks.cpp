/*
 * Holds the text and key helpers that contact code compares by: display ids, sanitized names and
 * filtered SDP lines. A name passes through two rounds, first dropping unwanted characters and
 * lowering the rest, then collapsing white space, so that names which look alike become equal
 * strings. The functions keep no state between calls.
 */
#include "qen/engine/contacts/key_blocks.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/frames.hpp"

namespace qen::engine {
namespace {

// The full lower case of one character on its own: no neighbour takes part,
// so a capital sigma is always the medial form and the result depends on
// nothing but the character. ICU's full mapping may give several characters
// (U+0130 gives "i" and U+0307).
void append_full_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  UChar source[2];
  int32_t length = 0;
  UBool error = false;
  U16_APPEND(source, length, 2, static_cast<UChar32>(cp), error);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not change with the system language,
  // as a Turkish "I" otherwise would. On failure the character is kept as it was.
  const int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
  if (error || U_FAILURE(status) || n > 8) {
    corvane::append_utf8(out, cp);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U16_NEXT(lowered, i, n, c);
    corvane::append_utf8(out, static_cast<char32_t>(c));
  }
}

// Tab and line feed fall under 0x20, so they vanish here and do not act as spaces later.
bool dropped_from_name(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200C || cp == 0x200D || is_invisible_char(cp);
}

}  // namespace

std::string compute_display_id(const PublicIdentity& keys) {
  return corvane::display_id_of(keys.signing_public, keys.pq_public);
}

std::string sanitize_display_text(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += corvane::next_code_point(text, i, cp);
    if (!dropped_from_name(cp)) append_full_lower(lowered, cp);
  }
  std::string out;
  out.reserve(lowered.size());
  bool gap = false;
  for (std::size_t i = 0; i < lowered.size();) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(lowered, i, cp);
    if (corvane::is_white_space(cp)) {
      gap = true;
    } else {
      // A gap is written only when a visible character follows, which trims both ends: "  Ann
      // Lee " becomes "ann lee".
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(lowered, i, n);
    }
    i += n;
  }
  return out;
}

// Moves `rest` past each line it looks at, so repeated calls walk the text; the returned view
// points into the caller's buffer. From "v=0\r\na=corvane-x\r\ns=-" it gives "v=0", then "s=-",
// then none.
std::optional<std::string_view> next_plain_sdp_line(std::string_view& rest) {
  static constexpr std::string_view kOwnAttribute = "a=corvane-";
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.starts_with(kOwnAttribute)) continue;
    return line;
  }
  return std::nullopt;
}

}  // namespace qen::engine
