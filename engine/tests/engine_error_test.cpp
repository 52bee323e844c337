/*
 * Checks the kind and the user-visible text of engine errors, both those made directly and those
 * converted from identity and store errors. One test walks a table of errors with the expected
 * kind and exact text of each. The other goes the opposite way, from a converted error back to the
 * inner error, which must still give its own kind and the same text.
 */
#include <gtest/gtest.h>

#include "qen/engine/common/error.hpp"

namespace qen::engine {
namespace {

TEST(EngineError, DisplayTextOfEveryVariant) {
  const struct {
    // Rows built from an IdentityError or a StoreError reach this member by implicit conversion,
    // so the table covers the wrapping too.
    EngineError error;
    EngineError::Kind kind;
    const char* text;
  } cases[] = {
      {EngineError::no_identity(), EngineError::Kind::NoIdentity, "set up an identity first"},
      {EngineError::has_identity(), EngineError::Kind::HasIdentity, "this profile already has an identity"},
      {IdentityError::invalid_phrase(), EngineError::Kind::IdentityFailed,
       "that is not a valid 24-word recovery phrase"},
      {IdentityError::derivation("no entropy available"), EngineError::Kind::IdentityFailed,
       "could not derive the identity: no entropy available"},
      {IdentityError::invalid_contact("the key block is too short"), EngineError::Kind::IdentityFailed,
       "not a usable Qen contact: the key block is too short"},
      {EngineError::crypto_failed(), EngineError::Kind::CryptoFailed, "the contact's exchange key is not usable"},
      {EngineError::crypto_failed("key derivation failed"), EngineError::Kind::CryptoFailed,
       "crypto error: key derivation failed"},
      {StoreError::database("disk I/O error"), EngineError::Kind::StoreFailed, "local database error: disk I/O error"},
      {EngineError::other("that is your own identity"), EngineError::Kind::Other, "that is your own identity"},
      {EngineError::other(""), EngineError::Kind::Other, ""},
      {EngineError::not_found("message"), EngineError::Kind::NotFound, "message not found"},
      {EngineError::refused("You blocked this contact."), EngineError::Kind::Refused, "You blocked this contact."},
      {EngineError::refused(""), EngineError::Kind::Refused, ""},
  };
  for (const auto& c : cases) {
    // The text is streamed because the kind alone would not tell which row failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(EngineError, WrappedErrorsStayReadableByKind) {
  const EngineError store = StoreError::profile_in_use();
  // Asserted rather than expected, since the next line dereferences the optional.
  ASSERT_TRUE(store.store_error().has_value());
  EXPECT_EQ(store.store_error()->kind(), StoreError::Kind::ProfileInUse);
  EXPECT_EQ(store.text(), StoreError::profile_in_use().text());

  const EngineError identity = IdentityError::invalid_contact("bad");
  ASSERT_TRUE(identity.identity_error().has_value());
  EXPECT_EQ(identity.identity_error()->kind(), IdentityError::Kind::InvalidContact);
  // The wrapper adds nothing of its own to the text.
  EXPECT_EQ(IdentityError::invalid_contact("bad").text(), identity.text());
}

}  // namespace
}  // namespace qen::engine
