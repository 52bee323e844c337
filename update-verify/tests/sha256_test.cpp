#include "update_verify/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qen::update_verify {
namespace {

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct BlockFunction {
  const char* name;
  Sha256Blocks blocks;
};

// Every block function this CPU can run; the hashes below must come out the
// same through each.
std::vector<BlockFunction> block_functions() {
  std::vector<BlockFunction> out{{"portable", sha256_portable_blocks()}};
  if (Sha256Blocks fast = sha256_instruction_blocks()) out.push_back({"SHA instructions", fast});
  return out;
}

Digest hash_with(Sha256Blocks blocks, std::span<const std::uint8_t> data) {
  Sha256 h(blocks);
  h.update(data);
  return h.finish();
}

TEST(Sha256, KnownAnswers) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(bytes_of(c.message))), c.digest) << c.message.size();
  for (const BlockFunction& f : block_functions()) {
    for (const auto& c : cases) EXPECT_EQ(hex(hash_with(f.blocks, bytes_of(c.message))), c.digest) << f.name;
  }
}

// Every length around the block and padding boundaries, fed whole and in two
// pieces, against an outside implementation.
TEST(Sha256, MatchesOutsideImplementationAcrossSplits) {
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (const BlockFunction& f : block_functions()) {
    for (std::size_t len = 0; len <= data.size(); ++len) {
      Digest want;
      SHA256(data.data(), len, want.data());
      for (std::size_t cut : {std::size_t{0}, len / 3, len}) {
        Sha256 h(f.blocks);
        h.update(std::span(data).first(cut));
        h.update(std::span(data).subspan(cut, len - cut));
        ASSERT_EQ(h.finish(), want) << f.name << " length " << len << " cut " << cut;
      }
    }
  }
}

// Many blocks in one call from a state that is not the initial one: the
// instructions keep the state in a shuffled order between blocks, and a slip
// there shows only from the second block on.
TEST(Sha256, BlockFunctionsAgreeOverRunsOfBlocks) {
  const auto functions = block_functions();
  if (functions.size() < 2) GTEST_SKIP() << "this CPU has no SHA instructions";
  std::vector<std::uint8_t> blocks(64 * 9);
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i * 197 + 11);
  for (std::size_t count = 1; count <= 9; ++count) {
    std::uint32_t a[8], b[8];
    for (std::uint32_t i = 0; i < 8; ++i) a[i] = b[i] = 0x9e3779b9u * (i + 1) + static_cast<std::uint32_t>(count);
    functions[0].blocks(a, blocks.data(), count);
    functions[1].blocks(b, blocks.data(), count);
    ASSERT_TRUE(std::equal(a, a + 8, b)) << count << " blocks";
  }
}

TEST(Sha256, CopiedMidstateContinuesIndependently) {
  const std::string prefix(64, 'p');
  Sha256 seeded;
  seeded.update(bytes_of(prefix));
  Sha256 a = seeded;
  Sha256 b = seeded;
  a.update(bytes_of("one"));
  b.update(bytes_of("two"));
  EXPECT_EQ(a.finish(), sha256(bytes_of(prefix + "one")));
  EXPECT_EQ(b.finish(), sha256(bytes_of(prefix + "two")));
}

}  // namespace
}  // namespace qen::update_verify
