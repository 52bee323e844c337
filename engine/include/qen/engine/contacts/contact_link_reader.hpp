// Reading a contact code that a person pasted: its keys, and the identity
// statement and post-quantum binding it may carry. The checks run in one
// fixed order, so the text a user sees names the first thing wrong.
//
// Pure; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/records/contact.hpp"
#include "qen/phrase/link.hpp"

namespace qen::engine {

struct ContactLink {
  PublicIdentity identity;
  // None without the field; empty when the field does not decode to its length.
  std::optional<corvane::Bytes> statement;
  std::optional<corvane::Bytes> binding;
};

namespace link_text {
inline constexpr std::string_view kNotALink = "this is not a Qen contact link";
inline constexpr std::string_view kNoKeys = "the link has no keys";
inline constexpr std::string_view kDamagedKeys = "the keys in the link are damaged";
inline constexpr std::string_view kOldFormat = "this is an old-format link without a signing key; ask for a new one";
inline constexpr std::string_view kWrongId = "the id in the link does not belong to its keys";
inline constexpr std::string_view kUnsignedSuccessor =
    "The successor's contact code must come from an updated Qen (it carries a signature); this one does not.";
}  // namespace link_text

// The pk field takes "%3D" and "%3d" for "=" as the proof fields do.
using phrase::replace_percent_3d;

// InvalidContact with the reason, in the order of the checks.
[[nodiscard]] std::expected<ContactLink, IdentityError> parse_contact_link(std::string_view text);
// The same with another web prefix than this release's: each prefix is
// tested on its own, whatever their lengths.
[[nodiscard]] std::expected<ContactLink, IdentityError> parse_contact_link(std::string_view text,
                                                                           std::string_view web_prefix);

// A contact code naming the identity that follows a retired one.
struct SuccessorLink {
  PublicIdentity keys;
  std::optional<corvane::Bytes> statement;
};

// The link's keys and statement, its post-quantum binding dropped; the link
// reader's sentence when it is no contact code.
[[nodiscard]] std::expected<SuccessorLink, EngineError> parse_successor_link(std::string_view link);
// The statement, or the refusal of a code from an app that signs none.
[[nodiscard]] std::expected<corvane::Bytes, EngineError> successor_unsigned_error(
    const std::optional<corvane::Bytes>& statement);

}  // namespace qen::engine
