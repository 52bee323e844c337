/*
 * Builds the sentences for identity and engine errors from their kind and optional detail; an
 * engine error that wraps an identity or store error passes on that error's own text.
 */
#include "qen/engine/common/error.hpp"

namespace qen::engine {

std::string IdentityError::text() const {
  switch (kind_) {
    case Kind::InvalidPhrase:
      return "that is not a valid 24-word recovery phrase";
    case Kind::Derivation:
      return "could not derive the identity: " + detail_;
    case Kind::InvalidContact:
      // parse_successor_link reads detail() directly to avoid this prefix, so the detail must make
      // sense alone.
      return "not a usable Qen contact: " + detail_;
  }
  return {};
}

std::string EngineError::text() const {
  switch (kind_) {
    case Kind::NoIdentity:
      return "set up an identity first";
    case Kind::HasIdentity:
      return "this profile already has an identity";
    case Kind::IdentityFailed:
      // A wrapped error that is not set gives an empty text rather than a null dereference.
      return identity_ ? identity_->text() : std::string();
    case Kind::CryptoFailed:
      // Without a detail, the crypto kind means the contact's exchange key.
      return detail_ ? "crypto error: " + *detail_ : "the contact's exchange key is not usable";
    case Kind::StoreFailed:
      return store_ ? store_->text() : std::string();
    case Kind::Other:
    case Kind::Refused:
      return detail_.value_or(std::string());
    case Kind::NotFound:
      return detail_.value_or(std::string()) + " not found";
  }
  return {};
}

}  // namespace qen::engine
