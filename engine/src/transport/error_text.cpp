/*
 * Turns Tor client errors into one bounded line of text with onion addresses masked. The message
 * and its causes are joined first, then scrubbed, then cut to length.
 */
#include "qen/engine/transport/error_text.hpp"

#include <algorithm>

#include "corvane/text.hpp"

namespace qen::engine {
namespace {

constexpr std::string_view kSuffix = ".onion";
constexpr std::size_t kMaxCauses = 6;
constexpr std::size_t kMaxChain = 600;

// Ignores letter case, so ".ONION" matches too. The position must lie within the text, or the
// subtraction wraps.
bool suffix_at(std::string_view text, std::size_t at) {
  if (text.size() - at < kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i)
    if (corvane::ascii_lower(text[at + i]) != kSuffix[i]) return false;
  return true;
}

bool address_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '?';
}

}  // namespace

// Copies the text until it meets the suffix, then removes the name from the output: "to
// abc.onion:80" becomes "to [onion]:80".
std::string scrub_onion_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '.' && suffix_at(text, i)) {
      // The name before the suffix has already been copied: take it back.
      std::size_t start = out.size();
      while (start > 0 && address_char(out[start - 1])) --start;
      out.resize(start);
      out += "[onion]";
      i += kSuffix.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string tor_error_chain(const corvane::network::TorClientError& error) {
  std::string chain = error.text;
  std::size_t taken = 0;
  for (const std::string& cause : error.causes) {
    // A cause already contained in the text is skipped but still uses up one of the six places.
    if (taken == kMaxCauses) break;
    ++taken;
    if (chain.find(cause) != std::string::npos) continue;
    chain += ": ";
    chain += cause;
  }
  // Must come before the cut: an address split by it would lose its suffix and no longer be
  // recognised.
  chain = scrub_onion_addresses(chain);
  if (chain.size() > kMaxChain) {
    std::size_t cut = kMaxChain;
    // Back up over UTF-8 continuation bytes to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(chain[cut]) & 0xC0) == 0x80) --cut;
    chain.resize(cut);
    chain += "\u2026";
  }
  return chain;
}

}  // namespace qen::engine
