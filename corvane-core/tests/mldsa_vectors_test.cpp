// ML-DSA-65 against answers computed by an independent implementation
// (tests/vectors/make_mldsa_vectors.mjs). The committed file is read by
// default; QEN_MLDSA_VECTORS points the same tests at a freshly drawn batch.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "both_paths.hpp"
#include "corvane/mldsa.hpp"

namespace corvane {
namespace {

// Reads two digits per output byte, so "0aff" becomes {10, 255}. The halved size drops an odd
// trailing digit, and stoul throws when a pair doesn't start with something it can parse.
Bytes from_hex(const std::string& s) {
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Borrows the bytes of b and doesn't check its length, so b must hold at least 32 bytes and
// outlive the span. A temporary passed in lasts only to the end of the full expression that makes
// the call.
std::span<const std::uint8_t, 32> fixed32(const Bytes& b) { return std::span<const std::uint8_t, 32>(b.data(), 32); }

// Parsed on first use and then shared by every test here. If opening or parsing throws, the static
// stays uninitialised and the next call tries again, so each test that needs the vectors reports
// the failure.
const nlohmann::json& vectors() {
  static const nlohmann::json doc = [] {
    const char* env = std::getenv("QEN_MLDSA_VECTORS");
    const std::string path = env != nullptr && *env != '\0' ? env : QEN_TEST_DATA_DIR "/mldsa65_vectors.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return nlohmann::json::parse(in);
  }();
  return doc;
}

// Hands out the given bytes once.
class GivenRandom final : public RandomSource {
 public:
  explicit GivenRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    // A draw of another length is refused instead of being cut or padded, so a signer that asks
    // for the wrong amount gets an error and not a plausible signature.
    if (out.size() != bytes_.size()) return std::unexpected(std::string("unexpected draw size"));
    std::copy(bytes_.begin(), bytes_.end(), out.begin());
    return {};
  }

 private:
  Bytes bytes_;
};

// Each runs through the vector code and the portable code.
class MlDsaVectors : public testing::BothPaths {};

TEST_P(MlDsaVectors, KeyPairsFromSeedsMatch) {
  const auto& cases = vectors().at("keygen");
  // Without this, an empty section would skip the loop and the test would pass with nothing
  // checked.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("seed").get<std::string>());
    // Kept in a named variable because both key builders below borrow it through fixed32.
    const Bytes seed = from_hex(c.at("seed"));
    const MlDsa65KeyPair pair = mldsa65_keypair_from_seed(fixed32(seed));
    EXPECT_EQ(pair.public_key, from_hex(c.at("public_key")));
    const Bytes sk = from_hex(c.at("secret_key"));
    // The four-iterator form of equal also compares lengths, so a truncated key can't pass as a
    // matching prefix.
    EXPECT_TRUE(std::equal(pair.secret_key.begin(), pair.secret_key.end(), sk.begin(), sk.end()));

    const MlDsaIdentityKey key = make_mldsa_identity_key(fixed32(seed));
    EXPECT_EQ(key.public_key, pair.public_key);
    const Bytes hash = from_hex(c.at("dsa_hash"));
    EXPECT_TRUE(std::equal(key.dsa_hash.begin(), key.dsa_hash.end(), hash.begin(), hash.end()));
  }
}

TEST_P(MlDsaVectors, SignaturesMatchAndVerify) {
  const auto& cases = vectors().at("sign");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const Bytes message = from_hex(c.at("message"));
    const Bytes context = from_hex(c.at("context"));
    // A null rnd in the vector marks the deterministic variant; otherwise rnd holds the bytes the
    // signer must draw.
    const bool deterministic = c.at("rnd").is_null();
    SCOPED_TRACE(::testing::Message() << "message " << message.size() << " context " << context.size()
                                    << (deterministic ? " deterministic" : " given randomness"));
    const MlDsaIdentityKey key = make_mldsa_identity_key(fixed32(from_hex(c.at("seed"))));
    // In the deterministic case the source holds no bytes, so any draw of one byte or more would
    // fail.
    GivenRandom random(deterministic ? Bytes{} : from_hex(c.at("rnd")));
    const auto sig = mldsa65_sign(key, random, message, context, deterministic);
    ASSERT_TRUE(sig.has_value()) << describe_proto_error(sig.error());
    // Byte equality is a fair demand because key, message, context and randomness are all fixed by
    // the vector.
    EXPECT_EQ(*sig, from_hex(c.at("signature")));
    EXPECT_TRUE(mldsa65_verify(key.public_key, message, context, *sig));
  }
}

TEST_P(MlDsaVectors, InternalFormMatches) {
  for (const auto& c : vectors().at("internal")) {
    const MlDsa65KeyPair pair = mldsa65_keypair_from_seed(fixed32(from_hex(c.at("seed"))));
    // These bytes go to the signer as they stand, with no separate context argument, and the
    // randomness is passed directly instead of through a RandomSource.
    const Bytes m_prime = from_hex(c.at("message_prime"));
    const auto sig = mldsa65_sign_internal(pair.secret_key.view(), m_prime, fixed32(from_hex(c.at("rnd"))));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(*sig, from_hex(c.at("signature")));
    EXPECT_TRUE(mldsa65_verify_internal(pair.public_key, m_prime, *sig));
  }
}

TEST_P(MlDsaVectors, TamperedSignaturesFail) {
  const auto& cases = vectors().at("reject");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("what").get<std::string>());
    EXPECT_FALSE(mldsa65_verify(from_hex(c.at("public_key")), from_hex(c.at("message")), from_hex(c.at("context")),
                                from_hex(c.at("signature"))));
  }
}

CORVANE_BOTH_PATHS(MlDsaVectors);

}  // namespace
}  // namespace corvane
