// The errors of the engine's operations. `EngineError` is what every engine
// function that can fail answers and what every command turns into the text
// the web view shows; `IdentityError` is the error of identity keys and
// contact keys, shown through `EngineError` or on its own.
//
// Callers branch on `kind()`; `text()` is the sentence for people and is
// written only where it is shown or logged. Plain owned values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qen/engine/store/error.hpp"

namespace qen::engine {

class IdentityError {
 public:
  enum class Kind { InvalidPhrase, Derivation, InvalidContact };

  static IdentityError invalid_phrase() { return IdentityError(Kind::InvalidPhrase, {}); }
  static IdentityError derivation(std::string text) { return IdentityError(Kind::Derivation, std::move(text)); }
  // `reason` is one of the program's fixed texts.
  static IdentityError invalid_contact(std::string_view reason) {
    return IdentityError(Kind::InvalidContact, std::string(reason));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string text() const;

  bool operator==(const IdentityError&) const = default;

 private:
  IdentityError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

class EngineError {
 public:
  enum class Kind { NoIdentity, HasIdentity, IdentityFailed, CryptoFailed, StoreFailed, Other, NotFound, Refused };

  static EngineError no_identity() { return EngineError(Kind::NoIdentity); }
  static EngineError has_identity() { return EngineError(Kind::HasIdentity); }
  static EngineError identity_failed(IdentityError e) {
    EngineError out(Kind::IdentityFailed);
    out.identity_ = std::move(e);
    return out;
  }
  // Without detail: the contact's exchange key gave nothing usable.
  static EngineError crypto_failed(std::optional<std::string> detail = std::nullopt) {
    EngineError out(Kind::CryptoFailed);
    out.detail_ = std::move(detail);
    return out;
  }
  static EngineError store_failed(StoreError e) {
    EngineError out(Kind::StoreFailed);
    out.store_ = std::move(e);
    return out;
  }
  static EngineError other(std::string text) { return with_text(Kind::Other, std::move(text)); }
  // `noun` is a fixed text of the program naming what is missing ("message", "contact").
  static EngineError not_found(std::string_view noun) { return with_text(Kind::NotFound, std::string(noun)); }
  // `sentence` tells the user why nothing was done.
  static EngineError refused(std::string sentence) { return with_text(Kind::Refused, std::move(sentence)); }

  // The conversions of the engine's error propagation.
  EngineError(IdentityError e) : EngineError(identity_failed(std::move(e))) {}  // NOLINT(google-explicit-constructor)
  EngineError(StoreError e) : EngineError(store_failed(std::move(e))) {}        // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return kind_; }
  // The carried text of Other, NotFound, Refused and a CryptoFailed detail; else none.
  const std::optional<std::string>& detail() const noexcept { return detail_; }
  const std::optional<IdentityError>& identity_error() const noexcept { return identity_; }
  const std::optional<StoreError>& store_error() const noexcept { return store_; }

  std::string text() const;

  bool operator==(const EngineError&) const = default;

 private:
  explicit EngineError(Kind kind) : kind_(kind) {}
  static EngineError with_text(Kind kind, std::string text) {
    EngineError out(kind);
    out.detail_ = std::move(text);
    return out;
  }

  Kind kind_;
  std::optional<std::string> detail_;
  std::optional<IdentityError> identity_;
  std::optional<StoreError> store_;
};

}  // namespace qen::engine
