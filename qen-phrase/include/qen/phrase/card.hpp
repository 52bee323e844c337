// What each side of a pairing sends the other so it can be added as a
// contact (its key block, optionally its identity statement and post-quantum
// binding, and the name it suggests), and the fixed-size frame (magic "QNPP")
// that carries it. The frame is as long for every card, so its length tells
// nothing about the name or which parts are present.
//
// A frame's kind is the exchange version: 2 (four-word phrases, 1400 bytes,
// no binding slot) or 3 (five-word phrases, 1500 bytes).
// Pure; any thread. Every refusal is BadCard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/phrase/errors.hpp"

namespace qen::phrase {

inline constexpr std::size_t kKeyBlockBytes = 1248;
inline constexpr std::size_t kStatementBytes = 68;
inline constexpr std::size_t kBindingBytes = 96;
inline constexpr std::size_t kMaxNameBytes = 64;

struct PhraseCard {
  corvane::Bytes key_block;  // 1248 bytes
  corvane::Bytes statement;  // 68 bytes or empty
  corvane::Bytes binding;    // 96 bytes or empty
  std::string name;          // cleaned, at most 64 bytes of UTF-8

  bool operator==(const PhraseCard&) const = default;
};

// BadCard unless the key block is 1248 bytes and the statement 0 or 68; the
// name is cleaned and the binding left empty.
[[nodiscard]] std::expected<PhraseCard, ExchangeError> make_phrase_card(corvane::ByteView key_block,
                                                                        corvane::ByteView statement,
                                                                        std::string_view name);
// A binding of 0 or 96 bytes replaces the card's; any other length is BadCard.
[[nodiscard]] std::expected<void, ExchangeError> set_card_binding(PhraseCard& card, corvane::ByteView binding);

// 1400 for kind 2, 1500 for kind 3, 0 for any other.
[[nodiscard]] std::size_t exchange_frame_size(std::uint8_t kind) noexcept;

// The frame of a card as the constructors make it; a kind-2 frame leaves the
// binding out. BadCard for another kind or for a card whose parts would not
// fit or whose name is not in cleaned form.
[[nodiscard]] std::expected<corvane::SecretBytes, ExchangeError> build_exchange_frame(const PhraseCard& card,
                                                                                      std::uint8_t kind);
// The card of a frame of the expected kind whose every length, padding byte
// and name are as the builder writes them. The keys are not looked at.
[[nodiscard]] std::expected<PhraseCard, ExchangeError> parse_exchange_frame(corvane::ByteView frame, std::uint8_t kind);

// Invisible and bidi-control characters dropped, control characters and
// white space turned into single spaces between the pieces, at most 64 bytes
// cut at a character boundary, no space at either end.
[[nodiscard]] std::string clean_phrase_name(std::string_view text);

}  // namespace qen::phrase
