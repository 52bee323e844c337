/*
 * Tests XChaCha20-Poly1305 sealing and opening against a published vector, against libsodium
 * itself and by round trips. Two families are covered: the protocol form, which answers ProtoError
 * codes, and the core form, which works on SecretBytes and EncryptedData and answers CryptoError.
 * The tests also pin which error each bad length or altered byte gives, and that the two forms can
 * read each other's output in the direction tested. The last tests swap the process-wide random
 * source through ScopedRandomOverride, so its scope decides which calls see the scripted bytes.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "corvane/crypto.hpp"
#include "test_bytes.hpp"

namespace corvane {
namespace {

using testing::hex;
using testing::repeat;
using testing::ScriptedRandom;
using testing::text_bytes;

// draft-irtf-cfrg-xchacha, AEAD_XChaCha20_Poly1305 test vector.
struct XChaChaVector {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  Bytes ciphertext = hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e");
  Bytes tag = hex("c0875924c1c7987947deafd8780acf49");
};

Bytes plain_of(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

TEST(XChaCha, PublishedVectorSealsAndOpens) {
  const XChaChaVector v;
  // The fixed-extent spans require exactly 32 and 24 bytes, which the vector's key and nonce have.
  auto sealed = seal_detached_with_nonce(std::span<const std::uint8_t, 32>(v.key.data(), 32),
                                         std::span<const std::uint8_t, 24>(v.nonce.data(), 24), v.ad, v.plaintext);
  ASSERT_TRUE(sealed.has_value());
  // Sealing returns one buffer with the tag right behind the ciphertext, whereas open_with_key
  // below takes the two apart.
  EXPECT_EQ(*sealed, concat_bytes({v.ciphertext, v.tag}));

  auto opened = open_with_key(v.key, v.nonce, v.ciphertext, v.tag, v.ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(plain_of(*opened), v.plaintext);
}

TEST(XChaCha, SealIntoACallersBufferMatchesTheOwnedForm) {
  const XChaChaVector v;
  const auto key = std::span<const std::uint8_t, 32>(v.key.data(), 32);
  const auto nonce = std::span<const std::uint8_t, 24>(v.nonce.data(), 24);
  // The sealed text lands in the middle of a larger record; the bytes around it stay.
  Bytes record(4 + v.plaintext.size() + kTagBytes + 4, 0xEE);
  // The slot starts 4 bytes in and leaves 4 bytes behind it, so a write that reaches either end of
  // the record changes an 0xEE checked below.
  const std::span<std::uint8_t> slot(record.data() + 4, v.plaintext.size() + kTagBytes);
  ASSERT_TRUE(seal_detached_into(key, nonce, v.ad, v.plaintext, slot).has_value());
  EXPECT_EQ(Bytes(slot.begin(), slot.end()), concat_bytes({v.ciphertext, v.tag}));
  EXPECT_EQ(record.front(), 0xEE);
  EXPECT_EQ(record.back(), 0xEE);

  // The output must fit exactly: for the 114-byte plaintext and 16-byte tag that is 130 bytes, so
  // both 129 and 131 are refused. A buffer that is too large is an error too, not just one that is
  // too small.
  for (std::size_t size : {v.plaintext.size() + kTagBytes - 1, v.plaintext.size() + kTagBytes + 1}) {
    Bytes out(size);
    auto r = seal_detached_into(key, nonce, v.ad, v.plaintext, out);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error(), ProtoError::WrongLength) << size;
  }
}

TEST(XChaCha, AnyChangedInputFailsToOpen) {
  const XChaChaVector v;
  const Bytes sealed = concat_bytes({v.ciphertext, v.tag});
  const auto key = std::span<const std::uint8_t, 32>(v.key.data(), 32);
  // Takes the bytes by value, so the vector and the sealed text stay intact for the other cases.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  struct Case {
    const char* what;
    Bytes nonce, ad, sealed;
  };
  // Each case departs from the good message in one input only. All of them must give the same
  // DecryptFailed, so the error does not tell which input was altered.
  const std::vector<Case> cases = {
      {"ciphertext", v.nonce, v.ad, flip(sealed, 0)},      {"tag", v.nonce, v.ad, flip(sealed, sealed.size() - 1)},
      {"associated data", v.nonce, flip(v.ad, 3), sealed}, {"no associated data", v.nonce, {}, sealed},
      {"nonce", flip(v.nonce, 23), v.ad, sealed},
  };
  for (const auto& c : cases) {
    auto r = open_detached(key, c.nonce, c.ad, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), ProtoError::DecryptFailed) << c.what;
  }
}

// Large messages take another cipher path; its bytes must be libsodium's, at
// the switch-over and well past it, with and without associated data, and a
// change anywhere must still fail to open.
TEST(XChaCha, LargeMessagesSealAsLibsodiumDoes) {
  const Bytes key = repeat(0x42, 32);
  Bytes nonce(24);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto key_view = std::span<const std::uint8_t, 32>(key.data(), 32);
  const auto nonce_view = std::span<const std::uint8_t, 24>(nonce.data(), 24);
  // The sizes sit one below, at and one above 4096. 65549 is 1024 blocks of 64 bytes plus 13, so
  // it ends in a partial block, and the last is 1 MiB.
  for (std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{65536 + 13},
                           std::size_t{1} << 20}) {
    Bytes plain(size);
    // The pattern repeats only every 256 bytes, so neighbouring 64-byte cipher blocks hold
    // different plaintext and a swapped block would show.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 29 + 5);
    for (const Bytes& ad : {Bytes{}, text_bytes("bulk associated data")}) {
      Bytes want(size + kTagBytes);
      // libsodium writes the tag at want.data() + size, directly behind the ciphertext, which
      // gives the same layout as seal_detached_with_nonce and lets the buffers be compared whole.
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt_detached(want.data(), want.data() + size, nullptr,
                                                                    plain.data(), size, ad.empty() ? nullptr : ad.data(),
                                                                    ad.size(), nullptr, nonce.data(), key.data()),
                0);
      auto sealed = seal_detached_with_nonce(key_view, nonce_view, ad, plain);
      ASSERT_TRUE(sealed.has_value()) << size;
      ASSERT_EQ(*sealed, want) << size << " bytes, " << ad.size() << " of associated data";

      auto opened = open_detached(key_view, nonce, ad, *sealed);
      ASSERT_TRUE(opened.has_value()) << size;
      EXPECT_EQ(plain_of(*opened), plain) << size;
      // The first and last ciphertext bytes and the last tag byte; for 4096 bytes these are
      // offsets 0, 4095 and 4111.
      for (std::size_t at : {std::size_t{0}, size - 1, size + kTagBytes - 1}) {
        Bytes changed = *sealed;
        changed[at] ^= 0x80;
        auto refused = open_detached(key_view, nonce, ad, changed);
        ASSERT_FALSE(refused.has_value()) << size << " changed at " << at;
        EXPECT_EQ(refused.error(), ProtoError::DecryptFailed);
      }
      Bytes other_nonce = nonce;
      // Byte 20 lies in the last 8 nonce bytes. XChaCha derives its subkey from the first 16, so
      // here the subkey stays the same and only the inner nonce differs.
      other_nonce[20] ^= 1;
      EXPECT_FALSE(open_detached(key_view, other_nonce, ad, *sealed).has_value()) << size;
    }
  }
}

TEST(XChaCha, LengthRulesAnswerTheirCodes) {
  struct Case {
    const char* what;
    std::size_t key, nonce, ciphertext, tag;
    ProtoError want;
  };
  // The key length is judged before the others, which the case with both a 31-byte key and a
  // 15-byte tag pins down. Only when every length is right does the tag get its say, and then the
  // answer is DecryptFailed.
  const std::vector<Case> cases = {
      {"31-byte key", 31, 24, 10, 16, ProtoError::UnusableKey},
      {"33-byte key", 33, 24, 10, 16, ProtoError::UnusableKey},
      {"short key wins over short tag", 31, 24, 10, 15, ProtoError::UnusableKey},
      {"15-byte tag", 32, 24, 10, 15, ProtoError::WrongLength},
      {"17-byte tag", 32, 24, 10, 17, ProtoError::WrongLength},
      {"12-byte nonce", 32, 12, 10, 16, ProtoError::WrongLength},
      {"25-byte nonce", 32, 25, 10, 16, ProtoError::WrongLength},
      {"good lengths, wrong tag", 32, 24, 10, 16, ProtoError::DecryptFailed},
  };
  for (const auto& c : cases) {
    auto r = open_with_key(repeat(1, c.key), repeat(2, c.nonce), repeat(3, c.ciphertext), repeat(4, c.tag), {});
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }

  const Bytes key = repeat(1, 32);
  // 15 bytes cannot hold even the 16-byte tag, so this is a length error and not a failed
  // decryption.
  auto too_short = open_detached(std::span<const std::uint8_t, 32>(key.data(), 32), repeat(2, 24), {}, repeat(3, 15));
  EXPECT_EQ(too_short.error(), ProtoError::WrongLength);
}

TEST(XChaCha, SealDetachedDrawsAFreshNonce) {
  const Bytes key = repeat(9, 32), plaintext = text_bytes("hello"), ad = text_bytes("ad");
  auto a = seal_detached(key, plaintext, ad);
  auto b = seal_detached(key, plaintext, ad);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Reusing a nonce under one key would break the cipher, so two seals of the same message must
  // differ here. A chance match of 24 random bytes is negligible.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_EQ(a->ciphertext.size(), plaintext.size());
  auto opened = open_with_key(key, a->nonce, a->ciphertext, a->tag, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(plain_of(*opened), plaintext);

  // An empty message without associated data still yields a tag, and opening must check that tag
  // and succeed.
  auto empty = seal_detached(key, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->ciphertext.empty());
  EXPECT_TRUE(open_with_key(key, empty->nonce, {}, empty->tag, {}).has_value());

  EXPECT_EQ(seal_detached(repeat(9, 31), plaintext, ad).error(), ProtoError::UnusableKey);
}

TEST(XChaCha, CoreFormRoundTripsAndRefusesWithItsTexts) {
  const Bytes key = repeat(5, 32), plaintext = text_bytes("row label|value");
  auto sealed = encrypt_with_key(SecretBytes(ByteView(plaintext)), SecretBytes(ByteView(key)));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->nonce.size(), 24u);
  EXPECT_EQ(sealed->tag.size(), 16u);
  EXPECT_EQ(sealed->ciphertext.size(), plaintext.size());
  const EncryptedData good = *sealed;

  auto opened = open_xchacha(good, SecretBytes(ByteView(key)));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(plain_of(*opened), plaintext);

  using K = CryptoError::Kind;
  // Works on a copy of good, so no change carries over from one case to the next.
  auto with = [&](auto change) {
    EncryptedData e = good;
    change(e);
    return e;
  };
  struct Case {
    const char* what;
    EncryptedData data;
    std::size_t key_len;
    CryptoError want;
  };
  // The plaintext is 15 bytes, so once the tag is cleared the ciphertext alone is shorter than a
  // tag. The core form reports that as AuthenticationFailed, where open_detached answers
  // WrongLength for its 15-byte input.
  const std::vector<Case> cases = {
      {"31-byte key", good, 31, CryptoError(K::InvalidKeyLength)},
      {"12-byte nonce", with([](EncryptedData& e) { e.nonce.resize(12); }), 32,
       CryptoError::crypto("Invalid nonce length")},
      {"altered tag", with([](EncryptedData& e) { e.tag[0] ^= 1; }), 32, CryptoError(K::AuthenticationFailed)},
      {"altered ciphertext", with([](EncryptedData& e) { e.ciphertext[0] ^= 1; }), 32,
       CryptoError(K::AuthenticationFailed)},
      {"no tag and too little to hold one", with([](EncryptedData& e) { e.tag.clear(); }), 32,
       CryptoError(K::AuthenticationFailed)},
  };
  for (const auto& c : cases) {
    auto r = open_xchacha(c.data, SecretBytes(ByteView(repeat(5, c.key_len))));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  // The error holds only the detail; text() puts the general prefix in front of it.
  EXPECT_EQ(open_xchacha(with([](EncryptedData& e) { e.nonce.resize(12); }), SecretBytes(ByteView(key))).error().text(),
            "Cryptographic operation failed: Invalid nonce length");

  EXPECT_EQ(encrypt_with_key(SecretBytes(ByteView(plaintext)), SecretBytes(ByteView(repeat(5, 33)))).error(),
            CryptoError(K::InvalidKeyLength));
}

TEST(XChaCha, CoreFormOpensWhatTheProtocolFormSealed) {
  // The store seals with one family and may read old values with the other.
  const Bytes key = repeat(6, 32), plaintext = text_bytes("shared format");
  // Sealed with empty associated data because open_xchacha has no argument to supply any; with
  // other data the tag would not match.
  auto sealed = seal_detached(key, plaintext, {});
  ASSERT_TRUE(sealed.has_value());
  EncryptedData e{sealed->ciphertext, Bytes(sealed->nonce.begin(), sealed->nonce.end()),
                  Bytes(sealed->tag.begin(), sealed->tag.end())};
  auto opened = open_xchacha(std::move(e), SecretBytes(ByteView(key)));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(plain_of(*opened), plaintext);
}

TEST(RandomDraws, FailingSourceIsReportedNotPapered) {
  ScriptedRandom broken(std::string("getrandom: no entropy"));
  {
    // The inner scope ends the override before the last check, so random_bytes32 there fails
    // because of the source passed to it and not the global one.
    ScopedRandomOverride use(broken);
    EXPECT_EQ(random_nonce24().error(), ProtoError::RandomFailed);
    EXPECT_EQ(random_bytes64().error(), ProtoError::RandomFailed);
    EXPECT_EQ(seal_detached(repeat(1, 32), text_bytes("x"), {}).error(), ProtoError::RandomFailed);
    auto core = encrypt_with_key(SecretBytes(ByteView(text_bytes("x"))), SecretBytes(ByteView(repeat(1, 32))));
    ASSERT_FALSE(core.has_value());
    // The core form carries the source's own message behind a prefix, while the protocol form
    // reduces the same failure to RandomFailed.
    EXPECT_EQ(core.error(), CryptoError::crypto("nonce RNG failure: getrandom: no entropy"));
    EXPECT_EQ(core.error().text(), "Cryptographic operation failed: nonce RNG failure: getrandom: no entropy");
  }
  EXPECT_EQ(random_bytes32(broken).error(), ProtoError::RandomFailed);
}

TEST(RandomDraws, DrawFromTheSourceTheyAreGiven) {
  ScriptedRandom sevens(std::uint8_t{7});
  auto b32 = random_bytes32(sevens);
  ASSERT_TRUE(b32.has_value());
  EXPECT_EQ(Bytes(b32->view().begin(), b32->view().end()), repeat(7, 32));
  // All 32 bytes are expected from a single request to the source.
  EXPECT_EQ(sevens.draws, 1);

  // Declared after sevens, so it is destroyed first and the global pointer is restored while the
  // source still exists.
  ScopedRandomOverride use(sevens);
  auto nonce = random_nonce24();
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(Bytes(nonce->begin(), nonce->end()), repeat(7, 24));
  auto b64 = random_bytes64();
  ASSERT_TRUE(b64.has_value());
  EXPECT_EQ(Bytes(b64->view().begin(), b64->view().end()), repeat(7, 64));
}

}  // namespace
}  // namespace corvane
