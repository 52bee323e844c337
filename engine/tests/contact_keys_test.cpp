// The display id of a contact's keys, the name key that notices two contacts
// with one name, and the session-description filter.
#include <gtest/gtest.h>

#include "corvane/crypto.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "session_fixture.hpp"

namespace qen::engine {
namespace {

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
