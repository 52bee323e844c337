/*
 * Pins down how values are sealed under a key and a label, and how named files are stored with the
 * same protection. The first tests seal and open values in memory, take one apart to fix its byte
 * layout, and then damage or mislabel it to see which error comes back. The later ones write files
 * below a temporary profile folder, where the file name takes part in the binding. Nearly all of
 * them share one constant 32-byte key, so a failure to open comes from what the test altered.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/crypto.hpp"
#include "qen/engine/store/sealed.hpp"
#include "temp_folder.hpp"

namespace qen::engine {
namespace {

using corvane::Bytes;
using corvane::ByteView;

const Bytes kKey(32, 0x42);

// The view borrows the characters without copying them, so the text must outlive it. The string
// literals passed here do.
ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(SealedValue, FreshNonceEachTimeAndBothOpen) {
  auto a = seal_stored_value(kKey, "m:1", text_bytes("body"));
  auto b = seal_stored_value(kKey, "m:1", text_bytes("body"));
  ASSERT_TRUE(a && b);
  // Key, label and body are the same both times, so only a nonce chosen anew for each call can
  // make the two results differ.
  EXPECT_NE(*a, *b);
  for (const auto* sealed : {&*a, &*b}) {
    auto opened = open_stored_value(kKey, "m:1", *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), Bytes(text_bytes("body").begin(), text_bytes("body").end()));
  }
}

TEST(SealedValue, LayoutIsNonceTagCiphertextOfLabelledPlaintext) {
  auto sealed = seal_stored_value(kKey, "core", {});
  ASSERT_TRUE(sealed);
  // The plaintext is a four-byte label length, the four letters of "core" and an empty body. The
  // cipher adds no padding, so 8 bytes follow the overhead, which the cuts below show to be 24 for
  // the nonce and 16 for the tag: 48 in all.
  ASSERT_EQ(sealed->size(), kSealedOverhead + 4 + 4);
  corvane::EncryptedData parts{Bytes(sealed->begin() + 40, sealed->end()), Bytes(sealed->begin(), sealed->begin() + 24),
                               Bytes(sealed->begin() + 24, sealed->begin() + 40)};
  auto plain = corvane::open_xchacha(std::move(parts), corvane::SecretBytes(ByteView(kKey)));
  ASSERT_TRUE(plain);
  // The label length comes first, with its high byte in front. With an empty body, nothing follows
  // the label.
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), (Bytes{0, 0, 0, 4, 'c', 'o', 'r', 'e'}));
  auto opened = open_stored_value(kKey, "core", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(SealedValue, RefusalsNameTheirCause) {
  auto sealed = *seal_stored_value(kKey, "m:abc", text_bytes("{}"));
  // A value that authenticates but whose plaintext is empty: no room for a label.
  auto bare = *corvane::encrypt_with_key(corvane::SecretBytes(), corvane::SecretBytes(ByteView(kKey)));
  // Nonce and tag with no ciphertext make 24 + 16 = 40 bytes, the shortest value that gets past
  // the length check. It decrypts correctly, so the refusal has to come from the missing label.
  Bytes empty_plain = bare.nonce;
  empty_plain.insert(empty_plain.end(), bare.tag.begin(), bare.tag.end());
  ASSERT_EQ(empty_plain.size(), 40u);

  const Bytes other_key(32, 0x43);
  // The causes are kept apart in order: fewer than 40 bytes is truncation, a failed decryption is
  // a key failure, and a good decryption with the wrong label means another row. The prefix and
  // longer labels show that the whole label has to match: "m:abc" is stored with length 5, so
  // neither "m:ab" nor "m:abcd" fits.
  const struct {
    const char* what;
    Bytes key;
    std::string label;
    Bytes value;
    StoreError expected;
  } cases[] = {
      {"39 bytes", kKey, "m:abc", Bytes(39, 0), StoreError::damaged("a stored value is truncated")},
      {"empty plaintext", kKey, "m:abc", empty_plain, StoreError::damaged("a stored value belongs to another row")},
      {"another id", kKey, "m:abd", sealed, StoreError::damaged("a stored value belongs to another row")},
      {"prefix label", kKey, "m:ab", sealed, StoreError::damaged("a stored value belongs to another row")},
      {"longer label", kKey, "m:abcd", sealed, StoreError::damaged("a stored value belongs to another row")},
      {"another key", other_key, "m:abc", sealed,
       StoreError::key_failed("a stored value does not decrypt under the store key")},
      {"short key", Bytes(31, 0x42), "m:abc", sealed,
       StoreError::key_failed("a stored value does not decrypt under the store key")},
  };
  for (const auto& c : cases) {
    auto opened = open_stored_value(c.key, c.label, c.value);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.expected) << c.what;
  }
}

TEST(SealedValue, EveryFlippedBitFailsToDecrypt) {
  const auto sealed = *seal_stored_value(kKey, "b:k", text_bytes("value"));
  // The value is 40 + 4 + 3 + 5 = 52 bytes, which gives 416 single-bit changes across nonce, tag
  // and ciphertext. Even a flip inside the encrypted label reports a key failure, because
  // authentication comes before the label is compared.
  for (std::size_t i = 0; i < sealed.size() * 8; ++i) {
    Bytes altered = sealed;
    altered[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    auto opened = open_stored_value(kKey, "b:k", altered);
    ASSERT_FALSE(opened) << "bit " << i;
    EXPECT_EQ(opened.error().kind(), StoreError::Kind::KeyFailed) << "bit " << i;
  }
}

// A key of the wrong length is reported as damage when sealing, with the cipher's own message,
// whereas opening under a short key reports a key failure.
TEST(SealedValue, SealingUnderABadKeyIsDamaged) {
  auto sealed = seal_stored_value(Bytes(16, 1), "core", {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), StoreError::damaged("Invalid key length"));
}

// Only the exact text "core" stands for itself. Other keys get the "meta:" prefix, and the
// comparison is case-sensitive, so "Core" gets it too.
TEST(SealedValue, MetaRowLabels) {
  EXPECT_EQ(meta_row_label("core"), "core");
  EXPECT_EQ(meta_row_label("Core"), "meta:Core");
  EXPECT_EQ(meta_row_label("contact/a#2"), "meta:contact/a#2");
  EXPECT_EQ(meta_row_label("presence"), "meta:presence");
}

TEST(SealedFile, NamesOutsideTheRulesTouchNothing) {
  // The limit is inclusive: 128 characters are accepted and 129 are refused.
  const std::string longest(128, 'a');
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"a", true},      {longest, true},  {"0f-A9z", true}, {"", false},         {longest + "a", false},
      {"a.b", false},   {"a_b", false},   {"a/b", false},   {"a b", false},      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    testing::TempFolder profile;
    auto written = write_sealed_file(profile.path(), kKey, c.name, text_bytes("data"));
    EXPECT_EQ(written.has_value(), c.allowed) << c.name;
    EXPECT_EQ(is_sealed_file_name(c.name), c.allowed) << c.name;
    if (c.allowed) {
      auto back = read_sealed_file(profile.path(), kKey, c.name);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(std::string(back->begin(), back->end()), "data");
    } else {
      EXPECT_EQ(written.error(), StoreError::damaged("bad file name")) << c.name;
      // The name is checked before anything is created, so a refusal doesn't even leave the
      // "files" folder behind.
      EXPECT_FALSE(std::filesystem::exists(profile.path() / "files")) << c.name;
    }
  }
}

TEST(SealedFile, ReplacesAndIsBoundToItsName) {
  testing::TempFolder profile;
  ASSERT_TRUE(write_sealed_file(profile.path(), kKey, "m1", text_bytes("old")));
  ASSERT_TRUE(write_sealed_file(profile.path(), kKey, "m1", text_bytes("new")));
  auto back = read_sealed_file(profile.path(), kKey, "m1");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "new");
  // No temporary file may be left beside the finished one after a replacement.
  EXPECT_FALSE(std::filesystem::exists(profile.path() / "files" / "m1.tmp"));

  // A file renamed on disk no longer opens under its new name.
  std::filesystem::rename(profile.path() / "files" / "m1", profile.path() / "files" / "m2");
  auto moved = read_sealed_file(profile.path(), kKey, "m2");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "the local data is damaged: a stored value belongs to another row");
}

}  // namespace
}  // namespace qen::engine
