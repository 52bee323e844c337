/*
 * Reduces a given file name to one that can be saved without naming a folder, a Windows device or
 * a file that opens as a shortcut. The name is handled as code points that keep their own bytes,
 * so a cut never splits a character. The order of the steps matters: characters are replaced
 * before reserved names are looked for, and the extension is judged last, on the name as it will
 * be saved.
 */
#include "qen/engine/attachments/file_names.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "attachments/white_space.hpp"
#include "corvane/text.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/frames.hpp"

namespace qen::engine {
namespace {

// Put before a reserved name, and the whole name when nothing else is left.
constexpr std::string_view kReservedPrefix = "file_";
constexpr std::string_view kHarmlessSuffix = ".txt";

// Extensions that open as shortcuts, links or desktop settings.
constexpr std::array<std::string_view, 12> kDangerousExtensions = {
    "url",   "lnk",   "scf",       "library-ms", "search-ms", "searchconnector-ms",
    "website", "pif", "appref-ms", "theme",      "themepack", "deskthemepack"};
constexpr std::array<std::string_view, 6> kDeviceNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

struct CodePoint {
  char32_t cp;
  std::string bytes;
};

std::vector<CodePoint> split(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(text, i, cp);
    // A malformed sequence stands for the replacement character, so the name stays UTF-8.
    if (corvane::is_valid_utf8(text.substr(i, n))) {
      out.push_back({cp, std::string(text.substr(i, n))});
    } else {
      out.push_back({0xFFFD, "\xEF\xBF\xBD"});
    }
    i += n;
  }
  return out;
}

// Characters Windows does not allow in a file name; slashes are missing here because the caller
// has already cut the name after the last one.
bool is_forbidden(char32_t c) noexcept {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

// Windows ignores dots and spaces at the end, so "a.lnk." would be saved as "a.lnk" after passing
// the extension test.
void drop_trailing_dots_and_spaces(std::vector<CodePoint>& name) {
  while (!name.empty() && (name.back().cp == '.' || name.back().cp == ' ')) name.pop_back();
}

std::string join(const std::vector<CodePoint>& name) {
  std::string out;
  for (const CodePoint& c : name) out += c.bytes;
  return out;
}

// The stem ends at the first dot, so "nul.tar.gz" is reserved as well. An empty name counts as
// reserved and so gets the prefix.
bool is_reserved(const std::vector<CodePoint>& name) {
  if (name.empty()) return true;
  auto dot = std::find_if(name.begin(), name.end(), [](const CodePoint& c) { return c.cp == '.'; });
  const std::size_t stem_chars = static_cast<std::size_t>(dot - name.begin());
  const std::string stem = corvane::ascii_lowered(join(std::vector<CodePoint>(name.begin(), dot)));
  for (std::string_view device : kDeviceNames) {
    if (corvane::ascii_iequals(stem, device)) return true;
  }
  // Four characters, not four bytes, so a superscript digit after "com" is caught too; any fourth
  // character counts, even in "comb.txt".
  return stem.size() >= 3 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem_chars == 4;
}

bool has_dangerous_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = corvane::ascii_lowered(name.substr(dot + 1));
  return std::find(kDangerousExtensions.begin(), kDangerousExtensions.end(), extension) !=
             kDangerousExtensions.end() ||
         corvane::ascii_iequals(name, "desktop.ini");
}

}  // namespace

std::string sanitize_saved_file_name(std::string_view given) {
  // Both separators count on every platform: "C:\dir\a.txt" gives "a.txt".
  const std::size_t last_separator = given.find_last_of("/\\");
  if (last_separator != std::string_view::npos) given.remove_prefix(last_separator + 1);

  std::string mapped;
  for (const CodePoint& c : split(given)) {
    // Dropped before the tests below, so an invisible character cannot hide a device name or an
    // extension.
    if (is_invisible_char(c.cp)) continue;
    mapped += corvane::is_control_char(c.cp) || is_forbidden(c.cp) ? std::string("_") : c.bytes;
  }
  std::vector<CodePoint> name = split(media::trim_white_space(mapped));
  drop_trailing_dots_and_spaces(name);
  if (is_reserved(name)) {
    std::vector<CodePoint> prefixed = split(kReservedPrefix);
    prefixed.insert(prefixed.end(), name.begin(), name.end());
    name = std::move(prefixed);
  }
  std::size_t kept = 0;
  for (std::size_t bytes = 0; kept < name.size() && kept < kMaxSavedNameChars; ++kept) {
    bytes += name[kept].bytes.size();
    // Leaves before `kept` is raised, so the character that passes the byte limit is not kept.
    if (bytes > kMaxSavedNameBytes) break;
  }
  name.resize(kept);
  // The cut may have left a dot or space at the end again.
  drop_trailing_dots_and_spaces(name);
  // A name of dots alone past the cut would otherwise come out empty.
  if (name.empty()) return std::string(kReservedPrefix);
  std::string out = join(name);
  // Tested after the cut, which can itself shorten a harmless extension into a listed one; "a.lnk"
  // becomes "a.lnk.txt".
  if (has_dangerous_extension(out)) out += kHarmlessSuffix;
  return out;
}

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // The text is longer than the limit, so `text[end]` exists. For "aé", three bytes, and a limit
  // of 2, that byte continues the é, and the cut moves back to 1.
  std::size_t end = max_bytes;
  // Continuation bytes (10xxxxxx) never start a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace qen::engine
