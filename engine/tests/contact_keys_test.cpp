// Key blocks read from bytes and text, the display id, the name key that
// notices two contacts with one name, and the session-description filter.
#include <gtest/gtest.h>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "session_fixture.hpp"

namespace qen::engine {
namespace {

corvane::Bytes block_of_byte(std::uint8_t b) { return join_key_block(testing::Peer(b).public_identity()); }

TEST(ContactKeyBlock, ReadsTheThreeKeysAndRefusesShortOrEmptyOnesInOrder) {
  const corvane::Bytes block = block_of_byte(0x21);
  auto keys = parse_key_block(block);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(join_key_block(*keys), block);
  corvane::Bytes longer = block;
  longer.push_back(0x99);
  EXPECT_EQ(parse_key_block(longer).value(), *keys) << "bytes after the block are ignored";

  struct Case {
    const char* what;
    std::size_t size;
    std::size_t zero_from, zero_to;  // bytes cleared in [from, to)
    const char* text;
  };
  const Case cases[] = {
      {"1247 bytes", 1247, 0, 0, "the key block is too short"},
      {"signing and exchange zero", 1248, 0, 64, "the signing key is empty"},
      {"exchange zero", 1248, 32, 64, "the exchange key is empty"},
      {"post-quantum zero", 1248, 64, 1248, "the post-quantum key is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corvane::Bytes b(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(c.size));
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(c.zero_from), b.begin() + static_cast<std::ptrdiff_t>(c.zero_to), 0);
    auto refused = parse_key_block(b);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), IdentityError::invalid_contact(c.text));
  }
  // One non-zero byte is enough for a key to count.
  corvane::Bytes sparse(1248, 0);
  sparse[31] = 1;
  sparse[32] = 1;
  sparse[1247] = 1;
  EXPECT_TRUE(parse_key_block(sparse).has_value());
}

TEST(ContactKeyBlock, TextIsStandardBase64WithItsPadding) {
  const corvane::Bytes block = block_of_byte(0x22);
  const std::string text = corvane::encode_base64(block);
  auto keys = decode_key_block(text);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(signing_hex_of_key_text(text), corvane::to_hex_lower(keys->signing_public));
  const std::string url = corvane::encode_base64url(block, corvane::Base64Padding::Padded);
  ASSERT_NE(url, text) << "the sample must hold a symbol the two alphabets write differently";
  for (const std::string& bad : {text + "==", text.substr(4) + "AAA=", url, std::string("AAAA")}) {
    EXPECT_FALSE(decode_key_block(bad).has_value());
    EXPECT_EQ(signing_hex_of_key_text(bad), "");
  }
}

TEST(ContactDisplayId, NamesTheSigningAndPostQuantumKeysOnly) {
  PublicIdentity keys = testing::Peer(0x23).public_identity();
  const std::string id = compute_display_id(keys);
  ASSERT_EQ(id.size(), 19u);
  EXPECT_TRUE(id.starts_with("CX-"));
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 3), std::string::npos);
  EXPECT_EQ(id, testing::Peer(0x23).me.display_id);
  keys.exchange_public[0] ^= 1;
  EXPECT_EQ(compute_display_id(keys), id);
  keys.pq_public[700] ^= 1;
  EXPECT_NE(compute_display_id(keys), id);
}

TEST(NameKey, LowersFullyDropsInvisiblesAndJoinsWordsWithOneSpace) {
  struct Case {
    std::string in, key;
  };
  const Case cases[] = {
      {"  Alice\u200B  SMITH\t", "alice smith"},
      {"Ali\u00ADce", "alice"},              // soft hyphen inside a word
      {"Al\u202Eice", "alice"},              // bidirectional control
      {"Zo\u200Ce\u200D", "zoe"},            // joiners go only here
      {"\u200B\u200C\u200D\uFEFF", ""},
      {"\u0130stanbul", "i\u0307stanbul"},   // full mapping: two characters
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},  // each letter on its own: no final form
      {"a\u00A0b\u3000c\nd", "a b cd"},  // a line feed is a control character: dropped, not a gap
      {"\uFF21", "\uFF41"},                  // full width stays full width
      {"A\x01" "B\x7F" "C\u0085D", "abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_display_text(c.in), c.key) << c.in;
}

TEST(SdpLines, OwnAttributeAndEmptyLinesAreLeftOut) {
  std::string_view sdp = "v=0\r\n\r\na=corvane-key:abc\r\na=corvane\r\nm=audio\r\r\na=corvane-x\nlast";
  std::vector<std::string_view> kept;
  while (auto line = next_plain_sdp_line(sdp)) kept.push_back(*line);
  EXPECT_EQ(kept, (std::vector<std::string_view>{"v=0", "a=corvane", "m=audio", "last"}));
}

}  // namespace
}  // namespace qen::engine
