// Turning a finished exchange's peer card into the contact link a user could
// have pasted, the short identity text shown beside the six words, and the
// base64url field codec of contact links (the pk, s and p fields), which the
// contact-code functions use as well. Decoding accepts only the canonical
// URL-safe text of a byte string, with or without padding, plain or
// percent-encoded.
// Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"
#include "corvane/secret.hpp"
#include "qen/phrase/card.hpp"

namespace qen::phrase {

// "CX-" and the first 8 bytes, in upper-case hex, of SHA-256 over the key
// block without its X25519 key (bytes 32-63): the display id of the same
// block. Empty for a block under 64 bytes.
[[nodiscard]] std::string link_fingerprint(corvane::ByteView key_block);

// `link_base` (an https URL of the web host, without a trailing slash), then
// "/c/add?pk=", the key block, "&id=" and the short identity text, then "&s="
// and the statement and "&p=" and the binding when the card has them.
[[nodiscard]] std::string build_contact_link(const PhraseCard& card, std::string_view link_base);

// Every "%3D" and "%3d" removed, then every "=" at the end.
[[nodiscard]] std::string normalize_link_field(std::string_view field);

// URL-safe alphabet, no padding.
[[nodiscard]] std::string encode_base64url(corvane::ByteView bytes);
// BadFormat (code 3) for text that is not canonical base64url once normalised.
[[nodiscard]] std::expected<corvane::Bytes, corvane::ProtoError> decode_base64url(std::string_view field);
// Every occurrence of `pattern` replaced by "=".
[[nodiscard]] std::string replace_percent_3d(std::string_view text, std::string_view pattern);

// The one reader of the s and p fields of every contact code: white space
// around the text ignored, "%3D" and "%3d" read as "=", trailing "=" ignored,
// then canonical base64url (BadFormat, code 3, otherwise) of exactly 68
// (statement) or 96 (binding) bytes (WrongLength, code 0, for another length).
[[nodiscard]] std::expected<corvane::Bytes, corvane::ProtoError> decode_statement_field(std::string_view field);
[[nodiscard]] std::expected<corvane::Bytes, corvane::ProtoError> decode_binding_field(std::string_view field);

}  // namespace qen::phrase
