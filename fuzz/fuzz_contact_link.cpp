// Pasted contact codes over arbitrary text: the reader every code goes
// through, the successor field of a retirement that reads one, and the proof
// field decoders beneath both. A fault shows as a sanitizer report, or an
// abort where a code that was read does not read the same once written again,
// the two readers disagree, or a proof has a length of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base64.hpp"
#include "proto_inputs.hpp"
#include "qen/engine/contacts/contact_link_reader.hpp"
#include "qen/engine/contacts/contact_links.hpp"
#include "qen/phrase/link.hpp"

using namespace qen::engine;
using fuzzing::check;

namespace {

bool proof_shape(const std::optional<corvane::Bytes>& proof, std::size_t size) {
  return !proof || proof->empty() || proof->size() == size;
}

// A decoded field is the canonical reading of its bytes, of exactly its length.
void field_decoders(std::string_view text) {
  for (const auto& [decode, size] : {std::pair{&qen::phrase::decode_statement_field, kLinkStatementBytes},
                                     std::pair{&qen::phrase::decode_binding_field, kLinkBindingBytes}}) {
    auto decoded = decode(text);
    if (!decoded) continue;
    check(decoded->size() == size);
    check(decode(corvane::encode_base64url(*decoded)) == decoded);
  }
}

void whole_code(std::string_view text) {
  auto link = parse_contact_link(text);
  auto successor = parse_successor_link(text);
  check(link.has_value() == successor.has_value());
  if (!link) return;
  check(successor->keys == link->identity);
  check(successor->statement == link->statement);
  check(successor_unsigned_error(link->statement).has_value() == (link->statement && !link->statement->empty()));

  check(link->identity.signing_public.size() == 32 && link->identity.exchange_public.size() == 32);
  check(proof_shape(link->statement, kLinkStatementBytes) && proof_shape(link->binding, kLinkBindingBytes));
  const corvane::Bytes statement = link->statement.value_or(corvane::Bytes{});
  const corvane::Bytes binding = link->binding.value_or(corvane::Bytes{});
  auto again = parse_contact_link(write_contact_link(link->identity, statement, binding));
  check(again.has_value() && again->identity == link->identity);
  check(again->statement == (statement.empty() ? std::nullopt : link->statement));
  check(again->binding == (binding.empty() ? std::nullopt : link->binding));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(raw + 1), size - 1);
  // The low bit chooses a whole code or a lone field; the next puts the web
  // prefix in front, so that mutations reach the fields without finding it.
  if (raw[0] & 1) {
    field_decoders(text);
    return 0;
  }
  whole_code(text);
  if (raw[0] & 2) whole_code(contact_link_web_prefix() + std::string(text));
  return 0;
}
