/*
 * Writes the web form of a contact link from public keys and optional proofs, in the field names
 * that parse_contact_link reads.
 */
#include "qen/engine/contacts/contact_links.hpp"

#include "corvane/base64.hpp"
#include "corvane/release_settings.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"

namespace qen::engine {

// Ends in '?', so what follows the prefix is just the fields. The reader uses this same function,
// which keeps both sides in agreement.
std::string contact_link_web_prefix() { return "https://" + std::string(corvane::release::kLinkHost) + "/c/add?"; }

std::string write_contact_link(const PublicIdentity& keys, corvane::ByteView statement, corvane::ByteView binding) {
  std::string out = contact_link_web_prefix();
  out += "pk=";
  out += corvane::encode_base64url(join_key_block(keys), corvane::Base64Padding::Padded);
  out += "&id=";
  out += compute_display_id(keys);
  // A proof of any other length, empty included, is left out and the link is still written.
  if (statement.size() == kLinkStatementBytes) {
    out += "&s=";
    out += corvane::encode_base64url(statement);
  }
  if (binding.size() == kLinkBindingBytes) {
    out += "&p=";
    out += corvane::encode_base64url(binding);
  }
  return out;
}

}  // namespace qen::engine
