// Reading pasted contact codes: both prefixes, the field rules, the lenient
// key text, and every refusal in the order the checks run.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "qen/engine/contacts/contact_link_reader.hpp"

#include "corvane/base64.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_links.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/test_support/proof_fields.hpp"

namespace qen::engine {
namespace {

// The whole seed is one repeated byte, so the keys are the same on every run and another fill
// gives another identity.
PublicIdentity keys_of(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(fill);
  return my_public_identity(corvane::derive_identity_keys(seed));
}

std::string pk_of(corvane::ByteView block, corvane::Base64Padding padding = corvane::Base64Padding::Padded) {
  return corvane::encode_base64url(block, padding);
}

// A link that reads gives the word "read", so a case that wrongly succeeds shows up as a plain
// text mismatch. The kind is checked here for each refusal, which leaves the tables to compare
// only the detail.
std::string error_of(std::string_view link) {
  auto read = parse_contact_link(link);
  if (read) return "read";
  EXPECT_EQ(read.error().kind(), IdentityError::Kind::InvalidContact);
  return read.error().detail();
}

class ContactLinkReader : public ::testing::Test {
 protected:
  // The members are initialised in the order of their declaration, and block and id are computed
  // from keys, so keys has to stay first. The statement and binding are filler of the right
  // lengths, 68 and 96 bytes; the reader hands them back without judging what they say.
  const PublicIdentity keys = keys_of(3);
  const corvane::Bytes block = join_key_block(keys);
  const std::string id = compute_display_id(keys);
  const corvane::Bytes statement = corvane::Bytes(68, 0x5a);
  const corvane::Bytes binding = corvane::Bytes(96, 0xa5);
  const std::string web = contact_link_web_prefix();
  const std::string app = std::string(kContactLinkAppPrefix);
};

TEST_F(ContactLinkReader, ReadsWhatTheWriterWritesInEitherFormAroundWhiteSpace) {
  const std::string code = write_contact_link(keys, statement, binding);
  ASSERT_TRUE(code.starts_with(web));
  const std::string query = code.substr(web.size());
  // The bytes e3 80 80 are the ideographic space U+3000 in UTF-8, so the trimming has to know more
  // than the ASCII white space of the second text.
  for (const std::string& text : {code, " \t" + code + "\r\n", app + query, "\xe3\x80\x80" + app + query + " "}) {
    auto read = parse_contact_link(text);
    ASSERT_TRUE(read.has_value()) << text.substr(0, 40) << ": " << read.error().text();
    EXPECT_EQ(read->identity, keys);
    EXPECT_EQ(read->statement, statement);
    EXPECT_EQ(read->binding, binding);
  }
  // With nothing to write, the fields are missing from the link and read as unset. That differs
  // from a field that is present but unreadable, which gives an empty value.
  auto plain = parse_contact_link(write_contact_link(keys, {}, {}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->statement.has_value());
  EXPECT_FALSE(plain->binding.has_value());
}

TEST_F(ContactLinkReader, RefusesInTheOrderOfItsChecks) {
  corvane::Bytes zero_signing = block;
  std::fill(zero_signing.begin(), zero_signing.begin() + 64, 0);  // exchange key zero too: signing wins
  corvane::Bytes zero_pq = block;
  std::fill(zero_pq.begin() + 64, zero_pq.end(), 0);
  // The last digit is swapped for another valid one, so length and alphabet stay right and only
  // the comparison with the keys can refuse it.
  std::string wrong_id = id;
  wrong_id.back() = wrong_id.back() == '0' ? '1' : '0';
  const std::string pk = "pk=" + pk_of(block);
  struct Case {
    std::string link;
    std::string_view error;
  };
  // Prefixes are compared with their case, so "HTTPS" is no link. The standard base64 alphabet
  // counts as damage. Dropping the first 32 bytes of the 1248-byte block leaves 1216, which is
  // recognised as the old format, while 1247 is merely too short. An id that is present but empty
  // is wrong, not absent.
  const Case cases[] = {
      {"", link_text::kNotALink},
      {"https://", link_text::kNotALink},
      {"HTTPS" + web.substr(5) + pk, link_text::kNotALink},
      {"Corvane://contact/add?" + pk, link_text::kNotALink},
      {web + "id=" + id + "&pk", link_text::kNoKeys},  // a piece without "=" is no field
      {web + "pk=" + corvane::encode_base64(block), link_text::kDamagedKeys},
      {web + "pk=" + pk_of(block) + "*", link_text::kDamagedKeys},
      // A damaged key text wins over a wrong id.
      {web + "pk=abc!&id=" + wrong_id, link_text::kDamagedKeys},
      {web + "pk=" + pk_of(corvane::ByteView(block).subspan(32)), link_text::kOldFormat},
      {web + "pk=" + pk_of(corvane::ByteView(block).first(1247)), "the key block is too short"},
      {web + "pk=" + pk_of(zero_signing), "the signing key is empty"},
      {web + "pk=" + pk_of(zero_pq), "the post-quantum key is empty"},
      {web + pk + "&id=" + wrong_id, link_text::kWrongId},
      {web + pk + "&id=" + id + "0", link_text::kWrongId},
      {web + pk + "&id=", link_text::kWrongId},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.link), c.error) << c.link.substr(0, 60);
}

TEST_F(ContactLinkReader, KeyTextIsReadLenientlyAndTheIdCaseBlind) {
  // The block's 1248 bytes divide by three and need no padding. One more byte makes 1249, which
  // leaves a remainder of one and so ends in "==", as the assertion below confirms before the
  // cases rely on it.
  corvane::Bytes longer = block;
  longer.push_back(0x77);  // ignored after the block; its text needs "=" padding
  const std::string padded = pk_of(longer);
  ASSERT_TRUE(padded.ends_with("=="));
  const std::string bare = pk_of(longer, corvane::Base64Padding::Unpadded);
  std::string lower_id = id;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Escaped padding is taken in both letter cases, even mixed. In the last link "AAAA" decodes to
  // just three bytes, so it would be refused as too short if the first pk counted.
  const std::string links[] = {
      web + "pk=" + padded,
      web + "pk=" + bare,
      web + "pk=" + bare + "%3D%3d",
      web + "pk=" + bare + "=",  // any run of "=" goes when the padded reading fails
      web + "pk=" + padded + "&id=" + lower_id,
      web + "x=1&pk=AAAA&pk=" + padded,  // the last pk counts
  };
  for (const auto& link : links) {
    auto read = parse_contact_link(link);
    // The message shows only the tail, where the links differ. The shortest query is "pk=" with
    // 1666 characters, 1669 in all, so an offset of 1660 stays inside it; a shorter key text would
    // make substr throw.
    ASSERT_TRUE(read.has_value()) << link.substr(web.size() + 1660) << ": " << read.error().text();
    EXPECT_EQ(read->identity, keys);
  }
}

TEST_F(ContactLinkReader, ProofFieldsThatDoNotDecodeAreEmptyAndTheFirstBindingCounts) {
  const std::string s = corvane::encode_base64url(statement);
  const std::string p = corvane::encode_base64url(binding);
  const std::string base = web + "pk=" + pk_of(block) + "&id=" + id;

  // Both cuts end on whole groups of four: 80 characters give 60 bytes and 100 give 75. The text
  // itself is valid, so it is the wrong length that empties the fields.
  auto cut = parse_contact_link(base + "&s=" + s.substr(0, 80) + "&p=" + p.substr(0, 100));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->statement, corvane::Bytes{});
  EXPECT_EQ(cut->binding, corvane::Bytes{});

  const corvane::Bytes other(96, 0x11);
  // The binding's 96 bytes need no padding, so the escaped "==" is surplus and must be tolerated.
  // The repeated fields follow opposite rules: had the first s counted, "xx" would have left the
  // statement empty.
  auto two = parse_contact_link(base + "&p=" + p + "%3D%3D&p=" + corvane::encode_base64url(other) + "&s=xx&s=" + s);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->binding, binding) << "the first p counts";
  EXPECT_EQ(two->statement, statement) << "a later s replaces an earlier one";
}

// The same table holds the phrase library's field decoders. A field that
// does not read leaves an empty proof and never refuses the code.
TEST_F(ContactLinkReader, ProofFieldsReadAsThePhraseLibraryReadsThem) {
  const std::string base = web + "pk=" + pk_of(block);
  for (const auto& c : test_support::proof_field_cases(statement)) {
    // The id comes after the proof, so the text under test ends at an "&" and not at the end of
    // the link, and the id is still checked after an unreadable proof.
    auto read = parse_contact_link(base + "&s=" + c.text + "&id=" + id);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().text();
    EXPECT_EQ(read->statement, c.refusal ? corvane::Bytes{} : statement) << c.what;
  }
  for (const auto& c : test_support::proof_field_cases(binding)) {
    auto read = parse_contact_link(base + "&p=" + c.text + "&id=" + id);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().text();
    EXPECT_EQ(read->binding, c.refusal ? corvane::Bytes{} : binding) << c.what;
  }
}

// A release built for another host has a web prefix of another length than
// the app prefix; each prefix is tested by its own length.
TEST_F(ContactLinkReader, AnotherReleaseHostIsTestedByItsOwnPrefix) {
  const std::string pk = "pk=" + pk_of(block);
  const std::string short_web = "https://q.io/c/add?";
  const std::string long_web = "https://contacts.example.org/c/add?";
  // The two prefixes have 19 and 35 characters. These assertions keep them on either side of the
  // app prefix; without that the cases below would not tell the lengths apart.
  ASSERT_LT(short_web.size(), app.size());
  ASSERT_GT(long_web.size(), app.size());

  EXPECT_TRUE(parse_contact_link(short_web + pk, short_web).has_value());
  EXPECT_TRUE(parse_contact_link(long_web + pk, long_web).has_value());
  EXPECT_TRUE(parse_contact_link(app + pk, short_web).has_value());
  EXPECT_TRUE(parse_contact_link(app + pk, long_web).has_value());

  struct Case {
    std::string text;
    std::string prefix;
    std::string_view error;
  };
  // The error shows whether a prefix matched. The short prefix with nothing behind it is a link
  // without keys, while the long one lacking only its final "?" is no link at all.
  const Case cases[] = {
      // Shorter than the app prefix and still a code of the short host.
      {short_web + "pk", short_web, link_text::kNoKeys},
      {short_web, short_web, link_text::kNoKeys},
      // The start of the long prefix alone, longer than the app prefix.
      {long_web.substr(0, 30), long_web, link_text::kNotALink},
      {long_web.substr(0, long_web.size() - 1), long_web, link_text::kNotALink},
  };
  for (const auto& c : cases) {
    auto read = parse_contact_link(c.text, c.prefix);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().detail(), c.error) << c.text;
  }
}

// The pattern is matched with its letter case, so "%3d" survives a pass for "%3D". Text shorter
// than the pattern comes back unchanged.
TEST(ReplacePercent3d, ReplacesEveryOccurrenceOfThePatternOnly) {
  EXPECT_EQ(replace_percent_3d("ab%3D%3D%3d", "%3D"), "ab==%3d");
  EXPECT_EQ(replace_percent_3d("%3", "%3D"), "%3");
  EXPECT_EQ(replace_percent_3d("", "%3d"), "");
}

}  // namespace
}  // namespace qen::engine
