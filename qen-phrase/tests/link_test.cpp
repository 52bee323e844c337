/*
 * Pins the contact link built from a card and the decoding of the proof fields such a link
 * carries. Cards come from the first exchange vector, while the field tests use constant bytes
 * whose encoded lengths can be worked out by hand. Encoding writes no padding, but decoding
 * tolerates it, so the tests cover both the one written form and the several accepted ones.
 */
#include "qen/phrase/link.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "corvane/identity.hpp"
#include "fixtures.hpp"
#include "qen/test_support/proof_fields.hpp"

namespace qen::phrase {
namespace {

using corvane::Bytes;
using corvane::ProtoError;
using testing::card_of;
using testing::exchange_vector;

TEST(ContactLink, CarriesTheFieldsInOrderAndOnlyThosePresent) {
  const PhraseCard full = card_of(exchange_vector(0).at("a"));
  const std::string pk = encode_base64url(full.key_block);
  const std::string id = link_fingerprint(full.key_block);
  // 1664 unpadded symbols hold exactly 1248 bytes, since every 4 symbols carry 3.
  EXPECT_EQ(pk.size(), 1664u);
  EXPECT_EQ(build_contact_link(full, "https://web.example"),
            "https://web.example/c/add?pk=" + pk + "&id=" + id + "&s=" + encode_base64url(full.statement) +
                "&p=" + encode_base64url(full.binding));
  // The key block stays the same in the copy, so pk and id still apply; an empty field must drop
  // its whole parameter, not leave "&s=" behind.
  PhraseCard bare = full;
  bare.statement.clear();
  bare.binding.clear();
  EXPECT_EQ(build_contact_link(bare, "https://web.example"), "https://web.example/c/add?pk=" + pk + "&id=" + id);
}

TEST(LinkFingerprint, IsTheDisplayIdAndIgnoresTheExchangeKey) {
  const PhraseCard card = card_of(exchange_vector(0).at("a"));
  const std::string id = link_fingerprint(card.key_block);
  const corvane::ByteView block(card.key_block);
  // The fingerprint covers bytes 0 to 31 and 64 to the end. Byte 40, flipped below, lies in the
  // gap of 32 bytes between them.
  EXPECT_EQ(id, corvane::display_id_of(block.first(32), block.subspan(64)));
  EXPECT_EQ(id.size(), 19u);
  Bytes other_exchange_key = card.key_block;
  other_exchange_key[40] ^= 0xFF;
  EXPECT_EQ(link_fingerprint(other_exchange_key), id);
  // Byte 40 is still flipped here, but it has just been shown not to matter, so the change of id
  // comes from byte 0.
  other_exchange_key[0] ^= 0xFF;
  EXPECT_NE(link_fingerprint(other_exchange_key), id);
}

TEST(LinkFields, PaddingPlainOrPercentEncodedIsIgnored) {
  // 68 bytes are 22 groups of 3 plus 2 left over: 22 * 4 + 3 = 91 symbols. One "=" would complete
  // them, yet two are accepted as well.
  const Bytes statement(68, 0x5A);
  const std::string field = encode_base64url(statement);
  EXPECT_EQ(field.size(), 91u);
  EXPECT_EQ(encode_base64url(Bytes(96)).size(), 128u);
  EXPECT_EQ(normalize_link_field("ab%3Dc%3d=="), "abc");
  for (const std::string& form : {field, field + "=", field + "%3D", field + "%3d%3D", field + "=="}) {
    EXPECT_EQ(decode_statement_field(form), statement) << form;
  }
}

TEST(LinkFields, RefuseOtherAlphabetsBitsAndLengths) {
  const Bytes statement(68, 0x5A);
  const std::string field = encode_base64url(statement);
  std::string unused_bits = field;  // the last symbol carries two unused bits
  // The trailing bytes 0x5A 0x5A end in the symbol "o" (40, binary 101000); adding one gives "p"
  // (41), which sets the lowest unused bit.
  unused_bits.back() = static_cast<char>(unused_bits.back() + 1);
  // Format is judged before length: the first text has 92 symbols, enough for 69 bytes, but its
  // "+" makes it BadFormat. WrongLength needs text that decodes properly. 89 symbols leave a lone
  // one of 6 bits, too few for a byte.
  const std::vector<std::tuple<std::string, std::string, ProtoError>> cases = {
      {"standard alphabet plus", field.substr(0, 88) + "+AAA", ProtoError::BadFormat},
      {"standard alphabet slash", "/" + field.substr(1), ProtoError::BadFormat},
      {"unused bits set", unused_bits, ProtoError::BadFormat},
      {"length 1 modulo 4", field.substr(0, 89), ProtoError::BadFormat},
      {"67 bytes", encode_base64url(Bytes(67)), ProtoError::WrongLength},
      {"69 bytes", encode_base64url(Bytes(69)), ProtoError::WrongLength},
  };
  for (const auto& [name, text, code] : cases) {
    auto decoded = decode_statement_field(text);
    ASSERT_FALSE(decoded.has_value()) << name;
    EXPECT_EQ(decoded.error(), code) << name;
  }
  EXPECT_EQ(decode_binding_field(encode_base64url(Bytes(96, 1))), Bytes(96, 1));
  EXPECT_EQ(decode_binding_field(field).error(), ProtoError::WrongLength);
  EXPECT_EQ(decode_base64url("a b").error(), ProtoError::BadFormat);
}

// The same table holds the engine's reader of whole contact codes.
TEST(LinkFields, ProofFieldsReadAsEveryContactCodeReadsThem) {
  const Bytes statement(68, 0x5A);
  const Bytes binding(96, 0xA5);
  // Both tuples must have the same type for this list to compile, so the two decoders have to keep
  // matching signatures.
  for (const auto& [what, bytes, decode] :
       {std::tuple{"statement", statement, &decode_statement_field}, std::tuple{"binding", binding, &decode_binding_field}}) {
    for (const auto& c : test_support::proof_field_cases(bytes)) {
      auto decoded = decode(c.text);
      // A case without a refusal must decode to the original bytes.
      if (c.refusal) {
        ASSERT_FALSE(decoded.has_value()) << what << ", " << c.what;
        EXPECT_EQ(decoded.error(), *c.refusal) << what << ", " << c.what;
      } else {
        EXPECT_EQ(decoded, bytes) << what << ", " << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace qen::phrase
