/*
 * Builds the link that carries a contact card and decodes the base64url fields of such links. Two
 * decoding paths treat padding differently: decode_base64url strips it wherever it stands, while
 * the statement and binding fields turn "%3D" back into "=" and must also have an exact length.
 */
#include "qen/phrase/link.hpp"

#include "corvane/base64.hpp"
#include "corvane/identity.hpp"

namespace qen::phrase {
namespace {

using corvane::ByteView;
using corvane::Bytes;
using corvane::ProtoError;

constexpr std::size_t kSigningKeyBytes = 32;
constexpr std::size_t kExchangeKeyEnd = 64;

void remove_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// A proof field as people carry a code: white space around it, "=" padding
// written plainly or as "%3D", or no padding at all. A "%3D" anywhere else
// stands for an "=" there too, which no base64url text holds.
std::expected<Bytes, ProtoError> decode_proof_field(std::string_view field, std::size_t size) {
  // Phones and browsers may write the escape in either case, so both are replaced. The length is
  // checked after decoding, which keeps BadFormat and WrongLength apart.
  const std::string text = replace_percent_3d(replace_percent_3d(field, "%3D"), "%3d");
  auto bytes = corvane::decode_base64(text, corvane::kBase64UrlLenient);
  if (!bytes) return std::unexpected(ProtoError::BadFormat);
  if (bytes->size() != size) return std::unexpected(ProtoError::WrongLength);
  return std::move(*bytes);
}

}  // namespace

// Uses the first 32 bytes and everything from byte 64 on; bytes 32 to 63 do not go in. A block
// shorter than 64 bytes gives an empty text, which leaves "&id=" without a value in the link.
std::string link_fingerprint(ByteView key_block) {
  if (key_block.size() < kExchangeKeyEnd) return {};
  return corvane::display_id_of(key_block.first(kSigningKeyBytes), key_block.subspan(kExchangeKeyEnd));
}

// The path starts with a slash, so link_base should not end in one. Statement and binding are left
// out entirely when empty.
std::string build_contact_link(const PhraseCard& card, std::string_view link_base) {
  std::string link(link_base);
  link += "/c/add?pk=";
  link += encode_base64url(card.key_block);
  link += "&id=";
  link += link_fingerprint(card.key_block);
  if (!card.statement.empty()) link += "&s=" + encode_base64url(card.statement);
  if (!card.binding.empty()) link += "&p=" + encode_base64url(card.binding);
  return link;
}

// "abc%3D%3d=" becomes "abc". An escape in the middle disappears as well: "ab%3Dcd" becomes "abcd"
// here, whereas a proof field sees "ab=cd" and refuses it.
std::string normalize_link_field(std::string_view field) {
  std::string out(field);
  remove_all(out, "%3D");
  remove_all(out, "%3d");
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string encode_base64url(ByteView bytes) { return corvane::encode_base64url(bytes); }

std::expected<Bytes, ProtoError> decode_base64url(std::string_view field) {
  auto bytes = corvane::decode_base64(normalize_link_field(field), corvane::kBase64UrlUnpadded);
  if (!bytes) return std::unexpected(ProtoError::BadFormat);
  return std::move(*bytes);
}

std::string replace_percent_3d(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // An empty pattern would match everywhere and advance by nothing, so the loop would never end;
    // the check lets the text through unchanged. Near the end substr gives a shorter piece, which
    // cannot match.
    if (!pattern.empty() && text.substr(i, pattern.size()) == pattern) {
      out += '=';
      i += pattern.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::expected<Bytes, ProtoError> decode_statement_field(std::string_view field) {
  return decode_proof_field(field, kStatementBytes);
}

std::expected<Bytes, ProtoError> decode_binding_field(std::string_view field) {
  return decode_proof_field(field, kBindingBytes);
}

}  // namespace qen::phrase
