/*
 * Tests ML-KEM from the outside in: whole keys, ciphertexts and shared secrets first, then the
 * polynomial arithmetic underneath. Known answers are replayed through several entry points that
 * must agree, and malformed keys, ciphertexts and random sources must give exact error codes. The
 * arithmetic is compared with slow exact integer references kept in this file. The last tests run
 * the same input with vector code switched off and then on, and require identical output. That
 * switch is shared state set through vector_paths::enable, so the order of the enable calls around
 * each operation matters.
 */
#include "corvane/mlkem.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "corvane/keccak.hpp"
#include "corvane/random.hpp"
#include "crypto/mlkem_poly.hpp"
#include "both_paths.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Takes two digits per byte, so "0aff" gives {10, 255}; an odd last digit is ignored and a pair
// that stoi can't parse throws.
Bytes mlkem_hex(const std::string& text) {
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

template <std::size_t N>
SecretArray<N> secret_from_hex(const std::string& text) {
  // A wrong length is recorded as a test failure but doesn't stop the function, so the resize pads
  // or cuts the buffer to N before the fixed-size span is built over it.
  Bytes b = mlkem_hex(text);
  EXPECT_EQ(b.size(), N);
  b.resize(N);
  return SecretArray<N>(std::span<const std::uint8_t, N>(b.data(), N));
}

template <class C>
Bytes bytes_of(const C& c) {
  return Bytes(c.data(), c.data() + c.size());
}

// Steps by 37 modulo 256, so start 5 gives 5, 42, 79 and so on. Because 37 is odd, all 256 byte
// values appear before the pattern repeats, and different starts give different but reproducible
// inputs.
Bytes fill_pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + 37 * i);
  return b;
}

MlkemSeed seed_with(std::uint8_t start) {
  Bytes b = fill_pattern(kMlkemSeedSize, start);
  return MlkemSeed(std::span<const std::uint8_t, kMlkemSeedSize>(b.data(), kMlkemSeedSize));
}

MlkemRandomness randomness_with(std::uint8_t start) {
  Bytes b = fill_pattern(kMlkemRandomnessSize, start);
  return MlkemRandomness(std::span<const std::uint8_t, kMlkemRandomnessSize>(b.data(), kMlkemRandomnessSize));
}

// Sets the idx-th 12-bit value packed in the first 1152 bytes of a key.
void set_coefficient(std::uint8_t* key, std::size_t idx, unsigned value) {
  // Two 12-bit values share three bytes, and the middle byte holds a nibble of each, which is why
  // it is masked before being written. Index 100 with 3329 (0xD01) puts 0x01 in byte 150 and 0xD
  // in the low nibble of byte 151. Index 767 ends in byte 1151, the last byte of the vector.
  std::uint8_t* at = key + 3 * (idx / 2);
  if (idx % 2 == 0) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | (value >> 8));
  } else {
    at[1] = static_cast<std::uint8_t>((at[1] & 0x0F) | ((value & 0x0F) << 4));
    at[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

// Unlike a source that repeats itself, this one uses its bytes up: each successful fill removes
// what it handed out, and a request for more than remains fails without consuming anything.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    if (bytes_.size() < out.size()) return std::unexpected(std::string("scripted source is empty"));
    std::copy_n(bytes_.begin(), out.size(), out.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return {};
  }

 private:
  Bytes bytes_;
};

// Known answers from an independent implementation. QEN_MLKEM_VECTORS names
// another file of the same form (CTest points it at a freshly generated batch).
// Each runs through the vector code and the portable code.
class MlkemVectors : public testing::BothPaths {
 protected:
  // Loaded once per process; a missing or empty file fails every test here
  // rather than letting them pass or skip with nothing checked.
  void SetUp() override {
    // The override hides the base version, so it has to be called explicitly for the path
    // parameter's own setup to run.
    BothPaths::SetUp();
    // Parsing is told not to throw; malformed text yields a discarded value and an unopened file
    // yields null. Neither is an object, so both end at the assertion below.
    static const json loaded = [] {
      const char* override_path = std::getenv("QEN_MLKEM_VECTORS");
      const std::string path = override_path != nullptr ? override_path : QEN_TEST_DATA_DIR "/mlkem_vectors.json";
      std::ifstream in(path);
      return in ? json::parse(in, nullptr, false) : json();
    }();
    ASSERT_TRUE(loaded.is_object()) << "no readable vector file";
    // The tests loop over these sections, and a loop over an empty one would succeed without
    // checking anything.
    for (const char* section : {"keys", "encaps", "decaps", "public_keys"}) {
      ASSERT_TRUE(loaded.contains(section) && !loaded.at(section).empty()) << "no " << section;
    }
    // Points into the function's static, which lives until the process ends, so the pointer stays
    // valid for every fixture object.
    vectors_ = &loaded;
  }
  const json& v(const char* section) const { return vectors_->at(section); }
  // Encapsulation and decapsulation entries don't repeat their key; they carry its index in the
  // "keys" section.
  const json& key(const json& entry) const { return v("keys").at(entry.at("key").get<std::size_t>()); }

  const json* vectors_ = nullptr;
};

// One seed is expanded by three routes, the full pair, the public half alone and the kept expanded
// key, and each must give the recorded bytes. The generated public key must also pass the modulus
// check, which ties generation to validation.
TEST_P(MlkemVectors, KeyPairsFromSeedMatch) {
  for (const auto& k : v("keys")) {
    const std::string seed = k.at("seed");
    MlkemKeyPair pair = mlkem_keypair_from_seed(secret_from_hex<64>(seed));
    EXPECT_EQ(bytes_of(pair.decapsulation_key), mlkem_hex(k.at("dk"))) << seed;
    EXPECT_EQ(bytes_of(pair.encapsulation_key), mlkem_hex(k.at("ek"))) << seed;
    EXPECT_EQ(bytes_of(mlkem_public_from_seed(secret_from_hex<64>(seed))), mlkem_hex(k.at("ek"))) << seed;
    EXPECT_TRUE(check_mlkem_public(pair.encapsulation_key));
    const auto expanded = MlkemDecapsulationKey::from_seed(secret_from_hex<64>(seed));
    EXPECT_EQ(bytes_of(expanded.encapsulation_key()), mlkem_hex(k.at("ek"))) << seed;
    EXPECT_EQ(Bytes(expanded.bytes().begin(), expanded.bytes().end()), mlkem_hex(k.at("dk"))) << seed;
  }
}

TEST_P(MlkemVectors, EncapsulationsMatchWithEveryEntryPoint) {
  for (const auto& e : v("encaps")) {
    const Bytes ek = mlkem_hex(key(e).at("ek"));
    const Bytes ct = mlkem_hex(e.at("ct")), ss = mlkem_hex(e.at("ss"));
    const std::string m = e.at("m");
    SCOPED_TRACE(m);

    // The same 32-byte m is fed to three entry points, twice as an argument and once through the
    // random source, so all three must end in the same ciphertext and secret.
    auto with = mlkem_encapsulate_with(ek, secret_from_hex<32>(m));
    ASSERT_TRUE(with);
    EXPECT_EQ(bytes_of(with->ciphertext), ct);
    EXPECT_EQ(bytes_of(with->shared_secret), ss);

    auto seeded = mlkem_encapsulate_seeded(ek, secret_from_hex<32>(m));
    ASSERT_TRUE(seeded);
    EXPECT_EQ(bytes_of(seeded->ciphertext), ct);
    EXPECT_EQ(bytes_of(seeded->shared_secret), ss);

    // Holds exactly the 32 bytes of m, so a second draw, or a larger one, would fail and show up
    // as a refused encapsulation.
    ScriptedRandom source(mlkem_hex(m));
    // Declared after the source it refers to, so it is destroyed first at the end of each
    // iteration and the override never outlasts the source.
    ScopedRandomOverride use(source);
    auto drawn = mlkem_encapsulate(ek);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(bytes_of(drawn->ciphertext), ct);
    EXPECT_EQ(bytes_of(drawn->shared_secret), ss);
  }
}

TEST_P(MlkemVectors, DecapsulationsMatchIncludingImplicitRejection) {
  // Expanded keys are kept by seed across entries, so an operation that altered the key's state
  // would spoil the answers of later ciphertexts for the same key.
  std::map<std::string, MlkemDecapsulationKey> kept;
  for (const auto& d : v("decaps")) {
    const auto& k = key(d);
    const Bytes ct = mlkem_hex(d.at("ct")), ss = mlkem_hex(d.at("ss"));
    const Bytes dk = mlkem_hex(k.at("dk"));
    SCOPED_TRACE(d.at("kind").get<std::string>() + " " + d.at("ct").get<std::string>().substr(0, 16));

    // Success is expected for corrupted entries too: a ciphertext of the right length is never
    // reported as bad, it just yields a different secret.
    auto core = mlkem_decapsulate(ct, SecretBytes(dk));
    ASSERT_TRUE(core) << core.error().text();
    EXPECT_EQ(bytes_of(*core), ss);

    auto seeded = mlkem_decapsulate_seed(secret_from_hex<64>(k.at("seed")), ct);
    ASSERT_TRUE(seeded);
    EXPECT_EQ(bytes_of(*seeded), ss);

    // One expanded key opens every ciphertext to it, good or corrupted, in turn.
    const std::string seed = k.at("seed");
    auto at = kept.find(seed);
    // Expansion happens only the first time a seed is met; later entries reuse the stored object.
    if (at == kept.end()) at = kept.emplace(seed, MlkemDecapsulationKey::from_seed(secret_from_hex<64>(seed))).first;
    auto expanded = at->second.decapsulate(ct);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(bytes_of(*expanded), ss);

    // A refused ciphertext yields J(z || c), which only the key holder can compute.
    std::array<std::uint8_t, 32> rejection;
    // The last 32 bytes of the 2400-byte key, from offset 2368, are z. Hashing them with the
    // ciphertext gives the rejection secret independently of the decapsulation code.
    shake256(rejection, {ByteView(dk).subspan(2368, 32), ByteView(ct)});
    // Works in both directions: a corrupted entry must yield the rejection secret, and any other
    // kind must not.
    EXPECT_EQ(bytes_of(rejection) == ss, d.at("kind") == "corrupted");
  }
}

TEST_P(MlkemVectors, ModulusCheckAgreesAndBoundaryKeysStillEncapsulate) {
  for (const auto& p : v("public_keys")) {
    const Bytes ek = mlkem_hex(p.at("ek"));
    const bool valid = p.at("valid");
    SCOPED_TRACE(std::to_string(p.at("coefficient").get<int>()) + "=" + std::to_string(p.at("value").get<int>()));
    // The check is compared with the recorded verdict, then the branches confirm that
    // encapsulation follows it: keys that pass give the recorded answer and keys that fail are
    // refused.
    EXPECT_EQ(check_mlkem_public(ek), valid);
    if (valid) {
      auto e = mlkem_encapsulate_seeded(ek, secret_from_hex<32>(p.at("m")));
      ASSERT_TRUE(e);
      EXPECT_EQ(bytes_of(e->ciphertext), mlkem_hex(p.at("ct")));
      EXPECT_EQ(bytes_of(e->shared_secret), mlkem_hex(p.at("ss")));
    } else {
      // The two entry points refuse the same key with different error types, a ProtoError code
      // here and a CryptoError with text below, and callers can rely on each exact value.
      auto seeded = mlkem_encapsulate_seeded(ek, randomness_with(1));
      ASSERT_FALSE(seeded);
      EXPECT_EQ(seeded.error(), ProtoError::UnusableKey);
      auto core = mlkem_encapsulate(ek);
      ASSERT_FALSE(core);
      EXPECT_EQ(core.error(), CryptoError::crypto("ml_kem: invalid input"));
    }
  }
}

CORVANE_BOTH_PATHS(MlkemVectors);

TEST(Mlkem, FreshKeysRoundTripThroughEveryPair) {
  Bytes seed_bytes(kMlkemSeedSize);
  ASSERT_TRUE(os_random().fill(seed_bytes));
  const MlkemSeed seed(std::span<const std::uint8_t, 64>(seed_bytes.data(), 64));
  // The seed is cloned because it is needed again below, where decapsulation starts from the seed
  // instead of the expanded key.
  MlkemKeyPair pair = mlkem_keypair_from_seed(seed.clone());

  auto sent = mlkem_encapsulate(pair.encapsulation_key);
  ASSERT_TRUE(sent);
  auto core = mlkem_decapsulate(sent->ciphertext, pair.decapsulation_key.clone());
  ASSERT_TRUE(core);
  EXPECT_EQ(bytes_of(*core), bytes_of(sent->shared_secret));
  auto seeded = mlkem_decapsulate_seed(seed.clone(), sent->ciphertext);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(bytes_of(*seeded), bytes_of(sent->shared_secret));

  // Two draws never repeat a ciphertext.
  auto again = mlkem_encapsulate(pair.encapsulation_key);
  ASSERT_TRUE(again);
  // Both calls draw their own 32 bytes, so equal ciphertexts would mean the randomness was reused
  // or ignored.
  EXPECT_NE(bytes_of(again->ciphertext), bytes_of(sent->ciphertext));
}

TEST(Mlkem, EncapsulateReportsAFailingRandomSource) {
  const MlkemPublicKey ek = mlkem_public_from_seed(seed_with(3));
  // With no bytes to give, the first draw fails, and its message must come out appended to the
  // ML-KEM prefix instead of being swallowed.
  ScriptedRandom empty{Bytes{}};
  ScopedRandomOverride use(empty);
  auto r = mlkem_encapsulate(ek);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::crypto("ml_kem: random source failed: scripted source is empty"));
}

TEST(Mlkem, DecapsulateRefusesMalformedKeysAndCiphertexts) {
  // Fixed patterns replace real randomness here, so each malformed case below differs from a
  // working pair only by the change made to it.
  MlkemKeyPair pair = mlkem_keypair_from_seed(seed_with(5));
  const Bytes dk = bytes_of(pair.decapsulation_key);
  auto sent = mlkem_encapsulate_seeded(pair.encapsulation_key, randomness_with(9));
  ASSERT_TRUE(sent);
  const Bytes ct = bytes_of(sent->ciphertext);

  // An embedded key over the modulus with its digest brought up to date, so
  // only the modulus check can refuse it.
  Bytes bad_modulus = dk;
  // The public key is embedded in the decapsulation key from offset 1152, after the secret vector.
  // Coefficient 100 becomes 3329, the modulus itself and so the smallest value that is out of
  // range.
  set_coefficient(bad_modulus.data() + 1152, 100, 3329);
  // The digest covers the 1184 embedded bytes and is stored right after them, at 1152 + 1184 =
  // 2336. Without recomputing it, the digest comparison could refuse the key and hide a missing
  // modulus check.
  const auto rehashed = sha3_256(ByteView(bad_modulus).subspan(1152, 1184));
  std::copy(rehashed.begin(), rehashed.end(), bad_modulus.begin() + 2336);

  // Changes one bit of a copy and leaves dk itself untouched for the other cases.
  auto flipped = [&](std::size_t at) {
    Bytes b = dk;
    b[at] ^= 0x01;
    return b;
  };
  // Cuts the tail when n is smaller and appends zero bytes when it is larger, so the existing
  // prefix stays valid and only the length is wrong.
  auto resized = [](Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
  };
  struct Case {
    const char* what;
    Bytes dk;
    Bytes ct;
  };
  // Each row breaks one thing. The digest occupies bytes 2336 to 2367, so the two digest rows hit
  // its first and last byte and catch a comparison that stops early. Offset 1152 + 1160 lies in
  // the last 32 bytes of the embedded key, outside the packed coefficients, so only the digest can
  // notice that change.
  const std::vector<Case> cases = {
      {"key one byte short", resized(dk, 2399), ct},
      {"key one byte long", resized(dk, 2401), ct},
      {"empty key", {}, ct},
      {"first byte of the stored digest", flipped(2336), ct},
      {"last byte of the stored digest", flipped(2367), ct},
      {"matrix seed changed under its digest", flipped(1152 + 1160), ct},
      {"embedded key over the modulus", bad_modulus, ct},
      {"ciphertext one byte short", dk, resized(ct, 1087)},
      {"ciphertext one byte long", dk, resized(ct, 1089)},
      {"empty ciphertext", dk, {}},
  };
  for (const auto& c : cases) {
    auto r = mlkem_decapsulate(c.ct, SecretBytes(c.dk));
    ASSERT_FALSE(r) << c.what;
    // Key faults and ciphertext faults must share a single error, so the caller isn't told which
    // check refused the input.
    EXPECT_EQ(r.error(), CryptoError::crypto("ml_kem: invalid input")) << c.what;
    EXPECT_EQ(r.error().text(), "Cryptographic operation failed: ml_kem: invalid input") << c.what;
  }
  // The same inputs untouched decapsulate, so the refusals above are the checks'.
  auto ok = mlkem_decapsulate(ct, SecretBytes(dk));
  ASSERT_TRUE(ok);
  EXPECT_EQ(bytes_of(*ok), bytes_of(sent->shared_secret));
}

TEST(Mlkem, ByteFormatEntryPointsAnswerLengthAndKeyCodes) {
  const MlkemPublicKey ek = mlkem_public_from_seed(seed_with(7));
  Bytes over = bytes_of(ek);
  // Index 767 is the last packed value and 4095 the largest that 12 bits can hold, so a range
  // check that stops one short would accept this key.
  set_coefficient(over.data(), 767, 4095);
  struct Case {
    const char* what;
    Bytes key;
    std::optional<ProtoError> expected;  // none: encapsulates
  };
  // Lengths just below and just above 1184 must give WrongLength, while the over-range key has the
  // right length and must reach the second check to give UnusableKey.
  const std::vector<Case> encaps = {
      {"empty key", {}, ProtoError::WrongLength},
      {"1183-byte key", Bytes(ek.begin(), ek.end() - 1), ProtoError::WrongLength},
      {"1185-byte key", [&] { Bytes b = bytes_of(ek); b.push_back(0); return b; }(), ProtoError::WrongLength},
      {"last coefficient 4095", over, ProtoError::UnusableKey},
      {"good key", bytes_of(ek), std::nullopt},
  };
  for (const auto& c : encaps) {
    auto r = mlkem_encapsulate_seeded(c.key, randomness_with(2));
    if (c.expected) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
    // Without the modulus check only the length decides.
    EXPECT_EQ(mlkem_encapsulate_with(c.key, randomness_with(2)).has_value(), c.key.size() == 1184) << c.what;
  }

  // Zero and the two neighbours of the valid length 1088 are all refused by length alone; the
  // filler content plays no part.
  for (std::size_t n : {std::size_t{0}, std::size_t{1087}, std::size_t{1089}}) {
    auto r = mlkem_decapsulate_seed(seed_with(7), Bytes(n, 0x5A));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), ProtoError::WrongLength) << n;
  }
}

TEST(Mlkem, ModulusCheckLooksOnlyAtThePackedVectorAndAPeerKeyNeedsOneNotZero) {
  const MlkemPublicKey ek = mlkem_public_from_seed(seed_with(11));
  Bytes rho_ff = bytes_of(ek);
  // Bytes from 1152 on are the matrix seed, not coefficients. Read as 12-bit values they would be
  // 4095, so this key fails if the check runs past the vector.
  std::fill(rho_ff.begin() + 1152, rho_ff.end(), 0xFF);
  Bytes all_max(1184, 0);
  // 3328 is the largest canonical value, so this key fails if the comparison is off by one.
  for (std::size_t i = 0; i < 768; ++i) set_coefficient(all_max.data(), i, 3328);
  Bytes only_rho = bytes_of(ek);
  std::fill(only_rho.begin(), only_rho.begin() + 1152, 0);
  // A single 1 at index 767 makes the vector non-zero, which a zero test that skips the final
  // value would miss.
  Bytes last_value = only_rho;
  set_coefficient(last_value.data(), 767, 1);
  // The two verdicts are separate: modulus_ok asks for the right length and canonical
  // coefficients, and usable asks in addition for a vector that isn't all zero. No row is usable
  // without passing the modulus check.
  struct Case {
    const char* what;
    Bytes key;
    bool modulus_ok;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"generated key", bytes_of(ek), true, true},
      {"matrix seed all 0xFF", rho_ff, true, true},
      {"every coefficient q - 1", all_max, true, true},
      {"all zero", Bytes(1184, 0), true, false},
      {"vector all zero beside a generated matrix seed", only_rho, true, false},
      {"vector zero but its last value", last_value, true, true},
      {"all 0xFF", Bytes(1184, 0xFF), false, false},
      {"1183 bytes", Bytes(ek.begin(), ek.end() - 1), false, false},
      {"1185 bytes", [&] { Bytes b = bytes_of(ek); b.push_back(0); return b; }(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_mlkem_public(c.key), c.modulus_ok) << c.what;
    EXPECT_EQ(mlkem_public_usable(c.key), c.usable) << c.what;
  }
}

namespace d = mlkem_detail;

TEST(MlkemArithmetic, CompressionRoundsExactlyForEveryCoefficient) {
  for (int bits : {1, 4, 10}) {
    // Every canonical coefficient is tried. With one bit, 832 gives (3328 + 3329) / 6658 = 0 and
    // 833 gives 6661 / 6658 = 1, the rounding edge. 3328 gives 16641 / 6658 = 2, which the mask
    // wraps to 0, as values near q are close to zero modulo q.
    for (std::uint32_t x = 0; x < 3329; ++x) {
      // round(2^d x / q) with q odd has no ties: floor((2^(d+1) x + q) / 2q).
      const std::uint32_t exact = (((x << (bits + 1)) + 3329) / (2 * 3329)) & ((1u << bits) - 1);
      ASSERT_EQ(d::compress(static_cast<std::uint16_t>(x), bits), exact) << "d=" << bits << " x=" << x;
    }
    for (std::uint32_t y = 0; y < (1u << bits); ++y) {
      // The reference is y * q / 2^bits rounded to nearest, with halves going up. With one bit, y
      // = 1 gives (6658 + 2) / 4 = 1665.
      const auto exact = static_cast<std::int16_t>((y * 2 * 3329 + (1u << bits)) / (2u << bits));
      ASSERT_EQ(d::decompress(static_cast<std::uint16_t>(y), bits), exact) << "d=" << bits << " y=" << y;
    }
  }
}

TEST(MlkemArithmetic, ReductionsAreCongruentAndBounded) {
  for (int a = -32768; a <= 32767; ++a) {
    const int r = d::barrett_reduce(static_cast<std::int16_t>(a));
    // C++ remainders take the sign of the dividend, so q is added and the remainder taken again;
    // any multiple of q then gives 0, whether r - a is negative or not.
    ASSERT_EQ(((r - a) % 3329 + 3329) % 3329, 0) << a;
    // The integer division gives 1664, so the result must be the centred residue and not merely a
    // congruent one.
    ASSERT_LE(std::abs(r), 3329 / 2) << a;
  }
  // a = r * 2^16 (mod q) over the whole input range, sampled with a stride
  // that is coprime to every small factor.
  const std::int64_t limit = std::int64_t{3329} << 15;
  // Starts one above -limit and stops below limit, so both open ends of the range are respected.
  // The product r * 2^16 below is formed in 64 bits, where it can't overflow.
  for (std::int64_t a = -limit + 1; a < limit; a += 9973) {
    const std::int64_t r = d::montgomery_reduce(static_cast<std::int32_t>(a));
    ASSERT_EQ((((r << 16) - a) % 3329 + 3329) % 3329, 0) << a;
    ASSERT_LT(std::abs(r), 3329) << a;
  }
}

class MlkemTransform : public testing::BothPaths {};

TEST_P(MlkemTransform, NttProductIsTheNegacyclicProduct) {
  std::mt19937 gen(20240813);
  // Covers the centred residues from -1664 to 1664, and the fixed generator seed makes a failing
  // round repeatable.
  std::uniform_int_distribution<int> coeff(-1664, 1664);
  for (int round = 0; round < 4; ++round) {
    d::Poly a, b;
    for (auto& c : a.c) c = static_cast<std::int16_t>(coeff(gen));
    for (auto& c : b.c) c = static_cast<std::int16_t>(coeff(gen));
    // Accumulates in 64 bits without reducing: 256 products of at most 1664 * 1664 stay far below
    // the limit, so the reference needs no modular tricks of its own.
    std::vector<std::int64_t> expect(256, 0);
    for (int i = 0; i < 256; ++i) {
      for (int j = 0; j < 256; ++j) {
        // The schoolbook product over all index pairs. For i = 200 and j = 100 the exponent 300
        // wraps to 44 and the term is subtracted.
        const std::int64_t p = std::int64_t{a.c[i]} * b.c[j];
        if (i + j < 256) expect[i + j] += p; else expect[i + j - 256] -= p;  // X^256 = -1
      }
    }
    d::PolyVec na{}, nb{};  // one polynomial each, the others zero
    na.p[0] = a;
    nb.p[0] = b;
    d::ntt(na.p[0]);
    d::ntt(nb.p[0]);
    d::poly_reduce(na.p[0]);  // the products take their rows reduced
    d::Poly prod;
    d::polyvec_basemul_acc_montgomery(prod, na, nb);
    d::invntt_tomont(prod);  // its factor R cancels the product's R^-1
    for (int i = 0; i < 256; ++i) {
      // Only congruence is required, since the fast code may return any representative of the
      // residue while the reference is unreduced.
      ASSERT_EQ(((prod.c[i] - expect[i]) % 3329 + 3329) % 3329, 0) << "round " << round << " coefficient " << i;
    }
  }
}

// The transforms in exact arithmetic mod q, the references for the int16
// code, whose reductions are spaced as far as its bounds allow: 17 is the
// root of unity, taken at bit-reversed exponents; the inverse ends with the
// factor R / 128 (R = 2^16 mod q).
std::int64_t mod_q(std::int64_t x) { return ((x % 3329) + 3329) % 3329; }

// Reverses the low seven bits of k and raises 17 to the result. k = 1 becomes exponent 64, giving
// 1729, whose square is -1 modulo 3329; k = 3 becomes 64 + 32 = 96.
std::int64_t root_at(unsigned k) {
  unsigned e = 0;
  for (int i = 0; i < 7; ++i) e |= ((k >> i) & 1u) << (6 - i);
  std::int64_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * 17 % 3329;
  return r;
}

std::array<std::int64_t, 256> exact_transform(const d::Poly& in, bool inverse) {
  std::array<std::int64_t, 256> c;
  // Starts from residues in 0 to 3328, which keeps every later product of two values far inside 64
  // bits.
  for (int i = 0; i < 256; ++i) c[i] = mod_q(in.c[i]);
  if (!inverse) {
    // The seven layers have 1, 2, 4 and so on up to 64 blocks, 127 in total, so k runs from 1 to
    // 127 with one root for each block.
    unsigned k = 1;
    for (int len = 128; len >= 2; len >>= 1) {
      for (int start = 0; start < 256; start += 2 * len) {
        const std::int64_t z = root_at(k++);
        for (int j = start; j < start + len; ++j) {
          // The product is taken before its input slot is overwritten, and the difference is
          // stored before c[j] changes, because both outputs need the old c[j].
          const std::int64_t t = z * c[j + len] % 3329;
          c[j + len] = mod_q(c[j] - t);
          c[j] = (c[j] + t) % 3329;
        }
      }
    }
    return c;
  }
  // Undoes the layers in the opposite order, from distance 2 up to 128, so the roots are also
  // taken backwards, from 127 down to 1.
  unsigned k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const std::int64_t z = root_at(k--);
      for (int j = start; j < start + len; ++j) {
        // Saves the old value, which the second line still needs after c[j] has been replaced by
        // the sum.
        const std::int64_t t = c[j];
        c[j] = (t + c[j + len]) % 3329;
        c[j + len] = mod_q(z * (c[j + len] - t));
      }
    }
  }
  // Since q is prime, 128^(q - 2) is the inverse of 128. The loop gives 3303, and 128 * 3303 =
  // 422784 leaves remainder 1.
  std::int64_t inv128 = 1;
  for (int i = 0; i < 3329 - 2; ++i) inv128 = inv128 * 128 % 3329;
  // 65536 mod 3329 is 2285. Together with the inverse of 128 the overall factor is 2^16 / 2^7 =
  // 512, the scaling the fast inverse must also leave.
  for (auto& x : c) x = x * (65536 % 3329) % 3329 * inv128 % 3329;
  return c;
}

// Inputs at the edge of the allowed range, in sign patterns that make the
// sums grow fastest, go through both transforms without leaving int16: the
// results are the exact ones mod q, and within the stated bounds.
TEST_P(MlkemTransform, TransformsStayExactOnExtremeInputs) {
  // Period 0 means one sign throughout; otherwise the sign flips after that many coefficients.
  // With period 128 the first half is 3328 and the second -3328, so the first forward layer, which
  // pairs positions 128 apart, meets opposite extremes.
  for (int period : {0, 1, 2, 4, 8, 16, 64, 128}) {
    for (int sign : {1, -1}) {
      d::Poly x;
      for (int i = 0; i < 256; ++i) {
        const bool flip = period != 0 && (i / period) % 2 == 1;
        x.c[i] = static_cast<std::int16_t>((flip ? -sign : sign) * 3328);
      }
      SCOPED_TRACE("period " + std::to_string(period) + " sign " + std::to_string(sign));
      for (bool inverse : {false, true}) {
        // Works on a copy, because the untouched input is still needed for the exact reference and
        // for the other direction.
        d::Poly y = x;
        if (inverse) {
          d::invntt_tomont(y);
        } else {
          d::ntt(y);
        }
        const auto exact = exact_transform(x, inverse);
        for (int i = 0; i < 256; ++i) {
          // Results are compared as residues, then bounded separately. The forward limit, 8 * 3329
          // = 26632, still fits int16, while the inverse must come back below q in magnitude.
          ASSERT_EQ(mod_q(y.c[i]), exact[i]) << (inverse ? "inverse" : "forward") << " coefficient " << i;
          ASSERT_LT(std::abs(y.c[i]), inverse ? 3329 : 8 * 3329) << (inverse ? "inverse" : "forward") << " coefficient " << i;
        }
      }
    }
  }
}

CORVANE_BOTH_PATHS(MlkemTransform);

// The vector transforms and products give the portable coefficients exactly,
// not only congruent ones: random inputs over the whole allowed range and the
// extremes.
TEST(MlkemTransform, VectorCoefficientsAreThePortableOnes) {
  // Switching paths on such a machine would give no second implementation to compare with, so the
  // test is skipped, not passed.
  if (!vector_paths::avx2()) GTEST_SKIP() << "no vector code on this CPU";
  std::mt19937 gen(7);
  std::vector<d::Poly> inputs;
  // Takes both the widest range the transforms are tested with, up to q - 1, and the centred range
  // up to 1664.
  for (int limit : {3328, 1664}) {
    std::uniform_int_distribution<int> coeff(-limit, limit);
    for (int round = 0; round < 8; ++round) {
      d::Poly p;
      for (auto& c : p.c) c = static_cast<std::int16_t>(coeff(gen));
      inputs.push_back(p);
    }
  }
  for (int fill : {3328, -3328, 1664, -1664, 0}) {
    d::Poly p;
    // Each fill value yields two inputs, one alternating in sign and one constant, so neighbouring
    // coefficients meet both as sums and as differences.
    for (std::size_t i = 0; i < p.c.size(); ++i) p.c[i] = static_cast<std::int16_t>(i % 2 == 0 ? fill : -fill);
    inputs.push_back(p);
    p.c.fill(static_cast<std::int16_t>(fill));
    inputs.push_back(p);
  }
  // The input comes by value and is copied before the first transform, which works in place;
  // otherwise the second run would start from the first one's output. The vector code is left
  // switched on afterwards.
  auto both = [](d::Poly p, void (*transform)(d::Poly&)) {
    d::Poly q = p;
    vector_paths::enable(false);
    transform(p);
    vector_paths::enable(true);
    transform(q);
    return std::pair{p, q};
  };
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    const auto [portable, vector] = both(inputs[n], d::ntt);
    // Raw arrays are compared with no reduction, so a vector result that is off by a multiple of q
    // fails here even though it is congruent.
    ASSERT_EQ(portable.c, vector.c) << "forward, input " << n;
    const auto [portable_inv, vector_inv] = both(inputs[n], d::invntt_tomont);
    ASSERT_EQ(portable_inv.c, vector_inv.c) << "inverse, input " << n;
    // The product of each input with the next one.
    d::PolyVec row{}, other{};
    row.p[0] = inputs[n];
    // The index wraps, so the last input is multiplied by the first.
    other.p[0] = inputs[(n + 1) % inputs.size()];
    d::Poly portable_prod, vector_prod;
    vector_paths::enable(false);
    d::polyvec_basemul_acc_montgomery(portable_prod, row, other);
    vector_paths::enable(true);
    d::polyvec_basemul_acc_montgomery(vector_prod, row, other);
    ASSERT_EQ(portable_prod.c, vector_prod.c) << "product, input " << n;
  }
}

// Runs f once through the portable code and once through the vector code on
// copies of the same state, and returns both results.
template <class T, class F>
std::pair<T, T> through_both_paths(const T& start, F f) {
  // Both copies are made before f runs. f is called twice, so whatever it changes must lie in its
  // argument; a side effect elsewhere would leak from the portable run into the vector run.
  T portable = start, vector = start;
  vector_paths::enable(false);
  f(portable);
  vector_paths::enable(true);
  f(vector);
  return {portable, vector};
}

// The vector codecs, reduction, noise and row products give the portable
// bytes and coefficients exactly: every residue goes through each codec,
// every 12-bit and 10-bit value through each decoder.
TEST(MlkemTransform, VectorCodecsNoiseAndProductsAreThePortableOnes) {
  if (!vector_paths::avx2()) GTEST_SKIP() << "no vector code on this CPU";
  std::mt19937 gen(41);
  std::uniform_int_distribution<int> any_byte(0, 255), coeff(-3328, 3328);
  // Every centred residue, then the extremes of the transforms' range.
  std::vector<d::Poly> polys((3329 + 255) / 256 + 2);
  // Fills all 16 polynomials with -1664 to 1664 in order, starting over after 3329 values. The
  // first 14 hold 3584 coefficients, enough for every residue, and the last two are overwritten
  // next.
  for (std::size_t i = 0; i < polys.size() * 256; ++i) {
    polys[i / 256].c[i % 256] = static_cast<std::int16_t>(static_cast<int>(i % 3329) - 1664);
  }
  for (std::size_t i = 0; i < 256; ++i) {
    polys[polys.size() - 2].c[i] = static_cast<std::int16_t>(i % 2 == 0 ? 3328 : -3328);
    polys[polys.size() - 1].c[i] = static_cast<std::int16_t>(coeff(gen));
  }
  for (std::size_t n = 0; n < polys.size(); ++n) {
    SCOPED_TRACE("polynomial " + std::to_string(n));
    using Packed = std::array<std::uint8_t, d::kPolyBytes>;
    using Compressed = std::array<std::uint8_t, d::kPolyCompressedU>;
    // Canonical encoding needs a reduced input; the transforms' range is for the products.
    if (n + 2 < polys.size()) {
      const auto [packed, packed_v] = through_both_paths(Packed{}, [&](Packed& o) { d::poly_tobytes(o.data(), polys[n]); });
      ASSERT_EQ(packed, packed_v) << "encode";
      const auto [squeezed, squeezed_v] =
          through_both_paths(Compressed{}, [&](Compressed& o) { d::poly_compress_u(o.data(), polys[n]); });
      ASSERT_EQ(squeezed, squeezed_v) << "compress";
      using Short = std::array<std::uint8_t, d::kPolyCompressedV>;
      const auto [shorter, shorter_v] = through_both_paths(Short{}, [&](Short& o) { d::poly_compress_v(o.data(), polys[n]); });
      ASSERT_EQ(shorter, shorter_v) << "compress to 4 bits";
      using Message = std::array<std::uint8_t, 32>;
      const auto [message, message_v] = through_both_paths(Message{}, [&](Message& o) { d::poly_tomsg(o.data(), polys[n]); });
      ASSERT_EQ(message, message_v) << "message";
    }
  }
  // Every 12-bit value (those from q up are reduced) and every 10-bit value,
  // at every position in some round, and random bytes.
  std::vector<std::vector<std::uint8_t>> encodings;
  // Sixteen rounds of 256 consecutive values cover 0 to 4095 exactly once. The 10-bit values
  // advance by only 64 a round, so each of the 1024 turns up four times, at different positions.
  for (int round = 0; round < 16; ++round) {
    std::vector<std::uint8_t> twelve(d::kPolyBytes), ten(d::kPolyCompressedU);
    for (int i = 0; i < 256; ++i) {
      const unsigned v12 = (256u * round + i) % 4096, v10 = (64u * round + i) % 1024;
      // An even value fills its first byte and the low nibble of the next; an odd one fills the
      // high nibble and the third byte. The pair 0x100, 0x101 packs to 00 11 10. The OR relies on
      // the buffer starting at zero.
      twelve[3 * (i / 2) + (i % 2)] |= static_cast<std::uint8_t>(i % 2 == 0 ? v12 : v12 << 4);
      twelve[3 * (i / 2) + 1 + (i % 2)] |= static_cast<std::uint8_t>(i % 2 == 0 ? v12 >> 8 : v12 >> 4);
      for (int bit = 0; bit < 10; ++bit) {
        // Bit b of value i sits at position 10 * i + b, lowest bits first. Value 1 therefore
        // starts at bit 10, which is bit 2 of byte 1.
        if ((v10 >> bit) & 1) ten[(10 * i + bit) / 8] |= static_cast<std::uint8_t>(1u << ((10 * i + bit) % 8));
      }
    }
    encodings.push_back(twelve);
    encodings.push_back(ten);
    std::vector<std::uint8_t> noise(d::kPolyBytes);
    for (auto& b : noise) b = static_cast<std::uint8_t>(any_byte(gen));
    encodings.push_back(noise);
  }
  for (std::size_t n = 0; n < encodings.size(); ++n) {
    SCOPED_TRACE("encoding " + std::to_string(n));
    const auto& in = encodings[n];
    // The 12-bit decoder reads a full 384-byte encoding, so the 320-byte buffers are kept away
    // from it. The other decoders need less input and run on every buffer, whatever packing it was
    // built for.
    if (in.size() == d::kPolyBytes) {
      const auto [decoded, decoded_v] = through_both_paths(d::Poly{}, [&](d::Poly& r) { d::poly_frombytes(r, in.data()); });
      ASSERT_EQ(decoded.c, decoded_v.c) << "decode";
    }
    if (in.size() >= d::kPolyCompressedU) {
      const auto [expanded, expanded_v] =
          through_both_paths(d::Poly{}, [&](d::Poly& r) { d::poly_decompress_u(r, in.data()); });
      ASSERT_EQ(expanded.c, expanded_v.c) << "decompress";
    }
    const auto [from4, from4_v] = through_both_paths(d::Poly{}, [&](d::Poly& r) { d::poly_decompress_v(r, in.data()); });
    ASSERT_EQ(from4.c, from4_v.c) << "decompress from 4 bits";
    // The message is taken from the last 32 bytes, so it always lies inside the buffer whichever
    // of the two sizes it has.
    const auto [from_message, from_message_v] =
        through_both_paths(d::Poly{}, [&](d::Poly& r) { d::poly_frommsg(r, in.data() + in.size() - 32); });
    ASSERT_EQ(from_message.c, from_message_v.c) << "from message";
  }
  // The reduction of every int16.
  for (int first = -32768; first < 32768; first += 256) {
    d::Poly all;
    // Each polynomial holds 256 consecutive values, so 256 of them cover all 65536; the last ends
    // at exactly 32767.
    for (int i = 0; i < 256; ++i) all.c[i] = static_cast<std::int16_t>(first + i);
    const auto [reduced, reduced_v] = through_both_paths(all, [](d::Poly& r) { d::poly_reduce(r); });
    ASSERT_EQ(reduced.c, reduced_v.c) << "reduce from " << first;
  }
  // Noise drawn from a few seeds and nonces.
  for (int nonce = 0; nonce < 8; ++nonce) {
    std::uint8_t seed[32];
    // A fresh seed is drawn for each nonce, outside the callback, so both paths expand the same
    // seed.
    for (auto& b : seed) b = static_cast<std::uint8_t>(any_byte(gen));
    const auto [noise, noise_v] = through_both_paths(
        d::Poly{}, [&](d::Poly& r) { d::poly_getnoise(r, seed, static_cast<std::uint8_t>(nonce)); });
    ASSERT_EQ(noise.c, noise_v.c) << "noise " << nonce;
  }
  // The products of rows with a shared vector, Montgomery and plain, over
  // random coefficients of either sign, the rows' up to q - 1 and the
  // vector's up to 8q - 1 (a transform's output), and over the extremes.
  std::uniform_int_distribution<int> transformed(-8 * 3329 + 1, 8 * 3329 - 1);
  // The first two rounds draw at random and the third uses only the largest magnitudes, with
  // random signs, where accumulated sums come closest to overflowing.
  for (int round = 0; round < 3; ++round) {
    const bool extremes = round == 2;
    std::array<d::PolyVec, 4> rows;
    d::PolyVec b;
    // Loops over pointers so that the rows themselves are filled and not copies of them.
    for (auto* v : {&rows[0], &rows[1], &rows[2], &rows[3]}) {
      for (auto& p : v->p) {
        for (auto& c : p.c) c = static_cast<std::int16_t>(extremes ? (gen() % 2 == 0 ? 3328 : -3328) : coeff(gen));
      }
    }
    for (auto& p : b.p) {
      // 26631 is 8 * 3329 - 1, the largest magnitude the forward transform is allowed to return.
      for (auto& c : p.c) c = static_cast<std::int16_t>(extremes ? (gen() % 2 == 0 ? 26631 : -26631) : transformed(gen));
    }
    for (bool plain : {false, true}) {
      const auto [sums, sums_v] = through_both_paths(std::array<d::Poly, 4>{}, [&](std::array<d::Poly, 4>& r) {
        // Outputs and rows are matched by position, and all four rows are multiplied by the same
        // b.
        const std::array<d::Poly*, 4> out = {&r[0], &r[1], &r[2], &r[3]};
        const std::array<const d::PolyVec*, 4> in = {&rows[0], &rows[1], &rows[2], &rows[3]};
        d::polyvec_basemul_acc_rows(out, in, b, plain);
      });
      for (int i = 0; i < 4; ++i) ASSERT_EQ(sums[i].c, sums_v[i].c) << "round " << round << " row " << i << " plain " << plain;
    }
    // The single product, which signing borrows, over the same coefficients.
    const auto [product, product_v] = through_both_paths(
        d::Poly{}, [&](d::Poly& r) { d::poly_basemul_montgomery(r, rows[0].p[1], b.p[2]); });
    ASSERT_EQ(product.c, product_v.c) << "round " << round << " single product";
  }
}

// The vector range check agrees with the portable one on every position of a
// key: one value of q (or 4095) anywhere makes it fail.
TEST(MlkemTransform, VectorRangeCheckFindsOneBadValueAnywhere) {
  if (!vector_paths::avx2()) GTEST_SKIP() << "no vector code on this CPU";
  std::vector<std::uint8_t> key(d::kPolyVecBytes);
  for (std::size_t i = 0; i < key.size(); i += 3) {
    // Decodes as 0x00 + (0xD << 8) = 3328 and 0xD0 << 4 = 3328. With every value at the upper
    // limit, the key is canonical until one value is changed, so a failure can only come from that
    // value.
    key[i] = 0x00, key[i + 1] = 0x0D, key[i + 2] = 0xD0;  // two values of q - 1
  }
  struct Case {
    std::size_t value;  // which of the 768 packed values is set
    unsigned set_to;
    bool canonical;
  };
  // Even and odd indexes are packed differently, so both kinds appear, at the very start, inside
  // and in the final pair, 766 and 767. The rows with 3328 and 0 show that a change alone doesn't
  // cause a refusal.
  const Case cases[] = {{0, 3328, true}, {0, 3329, false}, {1, 4095, false}, {383, 3329, false},
                        {766, 3329, false}, {767, 3329, false}, {767, 3328, true}, {500, 0, true}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> k = key;
    const std::size_t at = 3 * (c.value / 2);
    // Only the chosen value's bits are replaced; the masks keep the nibble that belongs to its
    // neighbour in the shared middle byte.
    if (c.value % 2 == 0) {
      k[at] = static_cast<std::uint8_t>(c.set_to);
      k[at + 1] = static_cast<std::uint8_t>((k[at + 1] & 0xF0) | (c.set_to >> 8));
    } else {
      k[at + 1] = static_cast<std::uint8_t>((k[at + 1] & 0x0F) | (c.set_to << 4));
      k[at + 2] = static_cast<std::uint8_t>(c.set_to >> 4);
    }
    const auto [portable, vector] = through_both_paths(false, [&](bool& ok) { ok = d::polyvec_bytes_canonical(k.data()); });
    // Each path is held to the expected verdict separately, so two implementations that are wrong
    // in the same way can't pass by agreeing.
    EXPECT_EQ(portable, c.canonical) << "value " << c.value << " = " << c.set_to;
    EXPECT_EQ(vector, c.canonical) << "value " << c.value << " = " << c.set_to;
  }
}

}  // namespace
}  // namespace corvane
