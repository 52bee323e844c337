// Small fixtures of the pairing tests: a random source that plays back given
// bytes, and the keys and cards of the committed exchange vectors.
#pragma once

#include <deque>
#include <string>

#include "corvane/random.hpp"
#include "qen/phrase/card.hpp"
#include "qen/phrase/derive.hpp"
#include "vectors.hpp"

namespace qen::phrase::testing {

// Plays back the bytes it was given, in order; fails once they run out.
class QueuedRandom final : public corvane::RandomSource {
 public:
  QueuedRandom() = default;
  explicit QueuedRandom(corvane::ByteView bytes) { add(bytes); }
  void add(corvane::ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void add_hex(std::string_view text) { add(unhex(text)); }
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    if (bytes_.size() < out.size()) return std::unexpected(std::string("no more scripted bytes"));
    for (auto& b : out) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    return {};
  }
  std::size_t left() const noexcept { return bytes_.size(); }

 private:
  std::deque<std::uint8_t> bytes_;
};

inline void copy_hex(std::string_view text, std::span<std::uint8_t> out) {
  const corvane::Bytes bytes = unhex(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

// The keys of an exchange vector (or of a CPace vector: both carry them).
inline PhraseKeys keys_of(const nlohmann::json& c) {
  PhraseKeys keys;
  copy_hex(c.at("password").get<std::string>(), keys.password.span());
  copy_hex(c.at("sid").get<std::string>(), keys.slot_id.span());
  keys.version = c.at("version").get<std::uint8_t>();
  return keys;
}

// One side's card of an exchange vector, as the phrase command would build it.
inline PhraseCard card_of(const nlohmann::json& side) {
  auto card = make_phrase_card(unhex(side.at("key_block").get<std::string>()),
                               unhex(side.at("statement").get<std::string>()), side.at("name").get<std::string>());
  (void)set_card_binding(*card, unhex(side.at("binding").get<std::string>()));
  return std::move(*card);
}

inline const nlohmann::json& exchange_vector(std::size_t i) { return vectors().at("exchanges").at(i); }

}  // namespace qen::phrase::testing
