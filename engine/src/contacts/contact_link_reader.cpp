/*
 * Reads a contact link back into public keys and optional proofs. The text is trimmed, searched
 * for the binding, stripped of its web or app prefix and split into fields; the key block is then
 * decoded, cut into its three keys and checked against the id. Trouble with the keys or id refuses
 * the link, while a damaged proof merely reads as empty. Successor links take the same path and
 * then need a statement, which is asked for in a separate step.
 */
#include "qen/engine/contacts/contact_link_reader.hpp"

#include <vector>

#include "corvane/base64.hpp"
#include "corvane/text.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/contacts/contact_links.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/phrase/link.hpp"

namespace qen::engine {
namespace {

// Signing key missing: what codes of the first format carried.
constexpr std::size_t kOldFormatBlockBytes = 1216;

// Keeps empty pieces, so "a&&b" gives three. The pieces are views into the text and must not
// outlive it.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is pushed too; the size test
  // comes first, so text[i] is never read there.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view without_trailing_equals(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  return v;
}

// A proof field that does not decode to its length reads as empty, never as
// a refusal of the whole code.
corvane::Bytes proof_or_empty(std::expected<corvane::Bytes, corvane::ProtoError> decoded) {
  return decoded ? std::move(*decoded) : corvane::Bytes{};
}

// Some senders escape the padding sign, so both spellings of %3D are replaced first. Padded
// decoding is tried before unpadded, and if both fail the error is the second one's.
std::expected<corvane::Bytes, corvane::Base64Error> decode_key_text(std::string_view value) {
  const std::string text = replace_percent_3d(replace_percent_3d(value, "%3D"), "%3d");
  auto padded = corvane::decode_base64(text, corvane::kBase64UrlPadded);
  if (padded) return padded;
  return corvane::decode_base64(without_trailing_equals(text), corvane::kBase64UrlUnpadded);
}

}  // namespace

std::expected<ContactLink, IdentityError> parse_contact_link(std::string_view text) {
  // The prefix is a temporary string that lives until this call returns, long enough because the
  // link holds its own bytes.
  return parse_contact_link(text, contact_link_web_prefix());
}

std::expected<ContactLink, IdentityError> parse_contact_link(std::string_view text, std::string_view web_prefix) {
  const std::string_view trimmed = corvane::trim_white_space(text);
  ContactLink link;

  // The binding is looked for over the whole text, before the prefix test.
  for (std::string_view piece : split_any(trimmed, "?&")) {
    // "pk=" does not match, as its second character is 'k'. The first "p=" piece ends the search
    // even if it does not decode.
    if (piece.size() >= 2 && piece[0] == 'p' && piece[1] == '=') {
      link.binding = proof_or_empty(phrase::decode_binding_field(without_trailing_equals(piece.substr(2))));
      break;
    }
  }

  // Each prefix against its own length: a release host that makes the web
  // prefix longer or shorter than the app prefix changes nothing here.
  std::string_view query;
  if (trimmed.starts_with(web_prefix)) {
    query = trimmed.substr(web_prefix.size());
  } else if (trimmed.starts_with(kContactLinkAppPrefix)) {
    query = trimmed.substr(kContactLinkAppPrefix.size());
  } else {
    return std::unexpected(IdentityError::invalid_contact(link_text::kNotALink));
  }

  std::optional<std::string_view> key_text;
  std::optional<std::string_view> id_text;
  for (std::string_view piece : split_any(query, "&")) {
    // Splits at the first '=' only, so padding at the end of a value stays in the value. Pieces
    // without one are ignored, as are unknown names.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    // For s, pk and id a repeated field replaces the earlier one, unlike the binding above.
    if (key == "s") link.statement = proof_or_empty(phrase::decode_statement_field(without_trailing_equals(value)));
    else if (key == "pk") key_text = value;
    else if (key == "id") id_text = value;
  }
  if (!key_text) return std::unexpected(IdentityError::invalid_contact(link_text::kNoKeys));

  auto block = decode_key_text(*key_text);
  if (!block) return std::unexpected(IdentityError::invalid_contact(link_text::kDamagedKeys));
  // Tested before parse_key_block so that a block of the first format gets its own explanation
  // instead of a general size fault.
  if (block->size() == kOldFormatBlockBytes) return std::unexpected(IdentityError::invalid_contact(link_text::kOldFormat));
  auto parts = parse_key_block(*block);
  if (!parts) return std::unexpected(IdentityError::invalid_contact(key_block_fault_text(parts.error())));
  // The keys are copied into their own buffers, so the returned link does not depend on the
  // decoded block.
  PublicIdentity keys{corvane::Bytes(parts->signing.begin(), parts->signing.end()),
                      corvane::Bytes(parts->exchange.begin(), parts->exchange.end()),
                      corvane::Bytes(parts->pq.begin(), parts->pq.end())};
  // The id is optional, but one that is present must match the keys, ignoring letter case. It is
  // recomputed from the keys and never taken from the link.
  if (id_text && !corvane::ascii_iequals(*id_text, compute_display_id(keys)))
    return std::unexpected(IdentityError::invalid_contact(link_text::kWrongId));
  link.identity = std::move(keys);
  return link;
}

std::expected<SuccessorLink, EngineError> parse_successor_link(std::string_view link) {
  auto parsed = parse_contact_link(link);
  // The reader's own sentence, without the prefix an added contact's refusal carries.
  if (!parsed && parsed.error().kind() == IdentityError::Kind::InvalidContact)
    return std::unexpected(EngineError::other(parsed.error().detail()));
  if (!parsed) return std::unexpected(EngineError(std::move(parsed.error())));
  // Drops the binding and passes the statement on as it was read, missing or empty included;
  // successor_unsigned_error turns those away.
  return SuccessorLink{std::move(parsed->identity), std::move(parsed->statement)};
}

std::expected<corvane::Bytes, EngineError> successor_unsigned_error(const std::optional<corvane::Bytes>& statement) {
  // Missing and empty are refused alike, because a statement field that failed to decode arrives
  // here as empty bytes.
  if (!statement || statement->empty())
    return std::unexpected(EngineError::other(std::string(link_text::kUnsignedSuccessor)));
  return *statement;
}

}  // namespace qen::engine
