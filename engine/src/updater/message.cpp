/*
 * Builds the exact bytes that the update signatures cover, and parses the texts that go into them.
 * A version name of three dotted numbers maps to one integer code, and the message is built only
 * when name and code agree. Hex texts become fixed-size digests and signatures, where a wrong
 * length or a bad digit gives nothing.
 */
#include "qen/engine/updater/message.hpp"

#include "corvane/wire.hpp"

namespace qen::engine::updater {

namespace {

constexpr std::size_t kMaxVersionDigits = 7;
constexpr std::uint64_t kVersionCodeLimit = 1ull << 31;

// The unsigned decimal value of each dotted part, or nothing for a part that is
// empty, too long or not all digits.
std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view name) {
  std::vector<std::uint64_t> parts;
  // An empty part is refused, so "1..2", a trailing dot and the empty name all give nothing.
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    if (part.empty() || part.size() > kMaxVersionDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

// Packs the three parts as a * 1,000,000 + b * 1,000 + c. The last two must stay below 1000, or
// different names could share a code. "2.10.3" gives 2010003.
std::optional<std::uint32_t> parse_version_code(std::string_view name) {
  const auto parts = parse_version_parts(name);
  if (!parts || parts->size() != 3) return std::nullopt;
  const auto [a, b, c] = std::array{(*parts)[0], (*parts)[1], (*parts)[2]};
  if (b >= 1000 || c >= 1000) return std::nullopt;
  // Cannot overflow: a part has at most 7 digits, so the sum stays near 10^13. The largest name
  // accepted is "2147.483.647".
  const std::uint64_t code = a * 1'000'000 + b * 1'000 + c;
  if (code >= kVersionCodeLimit) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

std::optional<corvane::Digest32> parse_hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  const auto bytes = corvane::from_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  corvane::Digest32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// One bad text refuses the whole list, so on success the result has as many digests as there were
// texts, in the same order.
std::optional<std::vector<corvane::Digest32>> parse_hash_list(std::span<const std::string> texts) {
  std::vector<corvane::Digest32> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto d = parse_hex32(t);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

std::optional<corvane::Signature64> signature_from_hex(corvane::ByteView decoded) {
  if (decoded.size() != 64) return std::nullopt;
  corvane::Signature64 out;
  std::copy(decoded.begin(), decoded.end(), out.begin());
  return out;
}

std::optional<corvane::Bytes> build_update_message(const corvane::Digest32& installer_digest,
                                                   std::uint32_t version_code, std::string_view version_name,
                                                   std::string_view platform, std::uint64_t issued) {
  // Comparing with the optional also refuses a name that does not parse.
  if (parse_version_code(version_name) != version_code || platform != kUpdatePlatform || issued == 0) {
    return std::nullopt;
  }
  corvane::Bytes out;
  // The fields besides the name, label and platform take 46 bytes: 32 + 4 + 1 + 1 + 8.
  out.reserve(82 + version_name.size());
  out.insert(out.end(), kUpdateMessageLabel.begin(), kUpdateMessageLabel.end());
  out.insert(out.end(), installer_digest.begin(), installer_digest.end());
  corvane::put_u32_be(out, version_code);
  // The length fits in one byte, because an accepted name has at most 23 characters: three parts
  // of 7 digits and two dots.
  out.push_back(static_cast<std::uint8_t>(version_name.size()));
  out.insert(out.end(), version_name.begin(), version_name.end());
  out.push_back(static_cast<std::uint8_t>(platform.size()));
  out.insert(out.end(), platform.begin(), platform.end());
  corvane::put_u64_be(out, issued);
  return out;
}

}  // namespace qen::engine::updater
