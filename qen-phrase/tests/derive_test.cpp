/*
 * Compares derive_phrase_keys with independently made vectors, then checks that the slot number
 * changes both outputs and that a failed memory request comes back as an error. The word indices
 * and the slot number are the only inputs, so two devices agree as long as both of these are
 * equal.
 */
#include "qen/phrase/derive.hpp"

#include <gtest/gtest.h>

#include "vectors.hpp"

namespace qen::phrase {
namespace {

using testing::hex;
using testing::vectors;

Phrase phrase_of(const nlohmann::json& words) {
  Phrase p;
  p.count = static_cast<std::uint8_t>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) p.words[i] = words[i].get<std::uint16_t>();
  return p;
}

TEST(DerivePhraseKeys, AgreesWithTheIndependentDerivationForFourAndFiveWords) {
  for (const auto& c : vectors().at("keys")) {
    // The slot is stored as decimal text and read as an unsigned 64-bit number.
    auto keys = derive_phrase_keys(phrase_of(c.at("words")), std::stoull(c.at("slot").get<std::string>()));
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    EXPECT_EQ(hex(keys->slot_id.view()), c.at("slot_id").get<std::string>());
    EXPECT_EQ(hex(keys->password.view()), c.at("password").get<std::string>());
    EXPECT_EQ(keys->version, c.at("version").get<int>());
  }
}

TEST(DerivePhraseKeys, TheNextSlotGivesUnrelatedKeys) {
  const auto& c = vectors().at("keys").at(0);
  const std::uint64_t slot = std::stoull(c.at("slot").get<std::string>());
  auto next = derive_phrase_keys(phrase_of(c.at("words")), slot + 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(hex(next->slot_id.view()), c.at("slot_id").get<std::string>());
  EXPECT_NE(hex(next->password.view()), c.at("password").get<std::string>());
}

TEST(DerivePhraseKeys, AMachineWithoutTheMemoryGetsARefusal) {
  // The refusal lasts as long as this object lives, so it must be declared before the derivation
  // and stay in scope.
  corvane::detail::ScopedRefuseArgon2Memory refuse;
  auto keys = derive_phrase_keys(phrase_of(vectors().at("keys").at(0).at("words")), 1);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().kind(), corvane::Argon2idError::Kind::NoMemory);
  // 65536 KiB is 64 MiB, the amount Argon2id asks for.
  EXPECT_EQ(keys.error().text(), "no memory for Argon2id (65536 KiB)");
}

}  // namespace
}  // namespace qen::phrase
