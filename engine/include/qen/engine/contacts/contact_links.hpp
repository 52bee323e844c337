// The contact code ("contact link"): the one line of text by which a person
// hands their public keys to another. Every writer of the program produces
// it through `write_contact_link`.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/records/contact.hpp"

namespace qen::engine {

inline constexpr std::size_t kLinkStatementBytes = 68;
inline constexpr std::size_t kLinkBindingBytes = 96;

// "https://" + the link host + "/c/add?".
[[nodiscard]] std::string contact_link_web_prefix();
inline constexpr std::string_view kContactLinkAppPrefix = "corvane://contact/add?";

// The web form: `pk` (the key block in base64url), `id` (its display id),
// then `s` for a 68-byte statement and `p` for a 96-byte binding; a statement
// or binding of any other length is left out.
[[nodiscard]] std::string write_contact_link(const PublicIdentity& keys, corvane::ByteView statement,
                                             corvane::ByteView binding);

}  // namespace qen::engine
