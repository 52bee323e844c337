/*
 * Compares the one-shot hashes, the incremental sponges and the multi-lane permutations with an
 * independent answer: OpenSSL's digest of the same bytes, or the single permutation run on each
 * state alone. One deterministic byte pattern feeds the digest tests and a fixed seed feeds the
 * permutation test, so a failure repeats exactly. Output is requested in different step sizes and
 * block counts, which covers a sponge's state between calls as well as its first block.
 */
#include "corvane/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "both_paths.hpp"
#include "crypto/keccak_x4.hpp"

namespace corvane {
namespace {

// The XOF flag of the fetched digest decides what out_len means: for SHAKE it is the number of
// bytes squeezed, for SHA-3 it is only the buffer size, which must hold the whole digest because
// EVP_DigestFinal_ex takes no limit.
Bytes openssl_digest(const char* name, ByteView in, std::size_t out_len) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(out_len);
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    out.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // Byte 0 is 3, byte 1 is 134 and byte 256 is 10: the i >> 8 term shifts each run of 256 bytes by
  // 7, without which i * 131 would repeat every 256 bytes and a misplaced run could go unseen.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8) * 7 + 3);
  return b;
}

// Lengths around every rate boundary (72, 136, 168) and several blocks long.
const std::vector<std::size_t> kInputLengths = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1000, 4097};

TEST(Sha3, MatchesOpenSslForManyLengths) {
  for (std::size_t n : kInputLengths) {
    Bytes in = pattern(n);
    auto d256 = sha3_256(in);
    auto d512 = sha3_512(in);
    EXPECT_EQ(Bytes(d256.begin(), d256.end()), openssl_digest("SHA3-256", in, 32)) << n;
    EXPECT_EQ(Bytes(d512.begin(), d512.end()), openssl_digest("SHA3-512", in, 64)) << n;
  }
}

TEST(Sha3, PartsEqualTheirConcatenation) {
  Bytes a = pattern(100), b = pattern(250);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  // The parts join at byte 100, inside a block for both rates (136 and 72), so the second part has
  // to continue a half-filled block.
  EXPECT_EQ(sha3_256({a, b}), sha3_256(ab));
  EXPECT_EQ(sha3_512({a, b}), sha3_512(ab));
}

// name is what OpenSSL is asked for and is128 picks the sponge type, so the two must describe the
// same function.
struct ShakeCase {
  const char* name;
  bool is128;
};

void PrintTo(const ShakeCase& c, std::ostream* os) { *os << c.name; }

class ShakeTest : public ::testing::TestWithParam<ShakeCase> {};

TEST_P(ShakeTest, IncrementalSqueezeMatchesOneShot) {
  const ShakeCase c = GetParam();
  // Squeeze step sizes that straddle block boundaries in different ways.
  const std::vector<std::size_t> steps = {1, 7, 32, 136, 168, 169, 500};
  for (std::size_t n : kInputLengths) {
    Bytes in = pattern(n);
    // That is 521 bytes: three blocks and 17 bytes at rate 168, three blocks and 113 bytes at rate
    // 136.
    const std::size_t total = 3 * 168 + 17;  // several squeeze blocks for both rates
    Bytes expected = openssl_digest(c.name, in, total);
    for (std::size_t step : steps) {
      Bytes got(total);
      auto run = [&](KeccakSponge& x) {
        // Absorb in two uneven pieces to exercise partial blocks.
        std::size_t split = n / 3;
        x.absorb(ByteView(in).first(split));
        x.absorb(ByteView(in).subspan(split));
        for (std::size_t off = 0; off < total; off += step) {
          x.squeeze(std::span<std::uint8_t>(got).subspan(off, std::min(step, total - off)));
        }
      };
      if (c.is128) {
        Shake128 x;
        run(x);
      } else {
        Shake256 x;
        run(x);
      }
      EXPECT_EQ(got, expected) << c.name << " input " << n << " step " << step;
    }
  }
}

TEST_P(ShakeTest, BlockSqueezeMatchesByteSqueeze) {
  const ShakeCase c = GetParam();
  Bytes in = pattern(34);
  Shake128 a128, b128;
  Shake256 a256, b256;
  KeccakSponge& a = c.is128 ? static_cast<KeccakSponge&>(a128) : a256;
  KeccakSponge& b = c.is128 ? static_cast<KeccakSponge&>(b128) : b256;
  a.absorb(in);
  b.absorb(in);
  // squeeze_blocks gets a bare pointer and a count, so the buffer must hold count times rate
  // bytes: 504 or 408 here.
  Bytes blocks(3 * a.rate()), bytes(3 * a.rate());
  a.squeeze_blocks(blocks.data(), 3);
  b.squeeze(bytes);
  EXPECT_EQ(blocks, bytes);
  EXPECT_EQ(bytes, openssl_digest(c.name, in, bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Both, ShakeTest,
                         ::testing::Values(ShakeCase{"SHAKE128", true}, ShakeCase{"SHAKE256", false}),
                         [](const auto& info) { return std::string(info.param.is128 ? "Shake128" : "Shake256"); });

// Four or five sponges stepped together give each one what a sponge of its
// own gives: messages that differ from lane to lane (so a lane mix-up shows),
// lengths around both rates, and a squeeze that goes on past the first blocks.
class KeccakWideTest : public testing::BothPaths {};

template <std::size_t N>
void expect_each_sponge_matches_a_single_sponge() {
  for (const bool is128 : {true, false}) {
    const std::size_t rate = is128 ? Shake128::kRate : Shake256::kRate;
    for (std::size_t n : {0, 33, 34, 66, 135, 136, 137, 167, 168, 169, 400}) {
      std::array<Bytes, N> in;
      std::array<const std::uint8_t*, N> msg;
      for (std::size_t k = 0; k < N; ++k) {
        in[k] = pattern(n);
        // pattern gives equal bytes for equal lengths, so lane k adds 17 * k: the first bytes are
        // 3, 20, 37, 54 and, with five lanes, 71.
        for (auto& b : in[k]) b = static_cast<std::uint8_t>(b + 17 * k);
        msg[k] = in[k].data();
      }
      keccak_detail::KeccakWide<N> wide(rate, 0x1F);
      wide.absorb_once(msg, n);
      std::array<Bytes, N> got;
      std::array<std::uint8_t*, N> first, rest;
      for (std::size_t k = 0; k < N; ++k) {
        got[k].resize(5 * rate);
        first[k] = got[k].data();
        // The second call starts where three blocks end, at byte 504 of 840 for SHAKE128, and
        // checks that squeezing carries on from the state the first call left.
        rest[k] = got[k].data() + 3 * rate;
      }
      wide.squeeze_blocks(first, 3);
      wide.squeeze_blocks(rest, 2);
      for (std::size_t k = 0; k < N; ++k) {
        EXPECT_EQ(got[k], openssl_digest(is128 ? "SHAKE128" : "SHAKE256", in[k], 5 * rate))
            << N << " sponges, " << (is128 ? "SHAKE128" : "SHAKE256") << " input " << n << " lane " << k;
      }
    }
  }
}

TEST_P(KeccakWideTest, EachSpongeMatchesASingleSponge) {
  expect_each_sponge_matches_a_single_sponge<4>();
  expect_each_sponge_matches_a_single_sponge<5>();
}

// A rider gives the hash of its message whether the wide sponge carries none,
// some or all of its permutations (the wide sponge squeezes 0, 1 or 9 blocks
// after its absorbing one), and the wide sponge's own output is unchanged.
TEST_P(KeccakWideTest, ARiderGivesItsHashHoweverFarItIsCarried) {
  const std::size_t rate = 136;  // SHA3-256
  for (std::size_t n : {0, 1, 135, 136, 137, 272, 1184}) {
    const Bytes message = pattern(n);
    // A message of n bytes takes n / 136 + 1 permutations, so one carried permutation completes
    // 135 bytes but not 136, and the 1184-byte message needs 9 of the 10 that blocks = 9 offers.
    for (std::size_t blocks : {0, 1, 9}) {
      keccak_detail::KeccakRider rider(rate, 0x06, message.data(), message.size());
      keccak_detail::KeccakX4 wide(Shake128::kRate, 0x1F);
      // The rider is attached before absorb_once, so that the absorbing permutation counts among
      // the blocks + 1 that can carry it.
      wide.carry(rider);
      std::array<Bytes, 4> in, got;
      std::array<const std::uint8_t*, 4> msg;
      std::array<std::uint8_t*, 4> out;
      for (std::size_t k = 0; k < 4; ++k) {
        in[k] = pattern(34 + k);
        in[k].resize(34);
        msg[k] = in[k].data();
        got[k].resize(blocks * Shake128::kRate);
        out[k] = got[k].data();
      }
      wide.absorb_once(msg, 34);
      wide.squeeze_blocks(out, blocks);
      std::uint8_t hash[32];
      rider.output(hash, sizeof hash);
      EXPECT_EQ(Bytes(hash, hash + 32), openssl_digest("SHA3-256", message, 32))
          << "message " << n << ", carried through " << blocks + 1 << " permutations";
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(got[k], openssl_digest("SHAKE128", in[k], blocks * Shake128::kRate)) << "lane " << k;
      }
    }
  }
}

// The four- and five-way permutations against the single one on unrelated
// states, every state of each, over several calls.
TEST_P(KeccakWideTest, PermutationsMatchTheSingleOne) {
  // Xorshift maps zero to zero, so the start value must not be zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (const std::size_t states : {4, 5}) {
    alignas(32) keccak_detail::StatesX4 four;
    keccak_detail::State fifth;
    for (auto& lane : four) {
      for (auto& w : lane) w = next();
    }
    for (auto& w : fifth) w = next();
    std::array<keccak_detail::State, 5> single;
    for (std::size_t k = 0; k < 5; ++k) {
      // The four-way layout is indexed by word first and state second, so four[i][k] is word i of
      // state k; the fifth state is a plain array.
      for (std::size_t i = 0; i < 25; ++i) single[k][i] = k < 4 ? four[i][k] : fifth[i];
    }
    // The states are not refilled between calls, so each call works on the output of the one
    // before, as a sponge does.
    for (int call = 0; call < 3; ++call) {
      if (states == 5) {
        keccak_detail::keccak_f1600_x5(four, fifth);
      } else {
        keccak_detail::keccak_f1600_x4(four);
      }
      for (std::size_t k = 0; k < states; ++k) {
        keccak_f1600(single[k]);
        for (std::size_t i = 0; i < 25; ++i) {
          ASSERT_EQ(k < 4 ? four[i][k] : fifth[i], single[k][i])
              << states << " states, call " << call + 1 << ", state " << k << ", lane " << i;
        }
      }
    }
  }
}

CORVANE_BOTH_PATHS(KeccakWideTest);

}  // namespace
}  // namespace corvane
