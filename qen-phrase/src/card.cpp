/*
 * Builds and reads the fixed-size frame that carries a contact card, and cleans the display name
 * inside it. A card is checked on the way in, laid out as magic, kind, key block, then
 * length-prefixed slots for statement, binding (kind 3) and name, with zeros filling the rest. The
 * parser accepts just what the builder could have written: a set padding byte, an odd length or an
 * uncleaned name is refused with BadCard. Both directions compare the name with
 * clean_phrase_name's result, so a change to the cleaning rules also changes which frames are
 * accepted.
 */
#include "qen/phrase/card.hpp"

#include <algorithm>
#include <cstring>

#include "corvane/utf8.hpp"

namespace qen::phrase {
namespace {

using corvane::ByteView;
using corvane::Bytes;

constexpr std::string_view kMagic = "QNPP";
constexpr std::uint8_t kKindFour = 2;
constexpr std::uint8_t kKindFive = 3;
constexpr std::size_t kKeyBlockAt = 5;
// Each slot is one length byte followed by its full width, used or not, so later offsets don't
// depend on what the card holds: 1253 + 1 + 68 = 1322, and 1322 + 1 + 96 = 1419.
constexpr std::size_t kStatementLengthAt = kKeyBlockAt + kKeyBlockBytes;  // 1253
constexpr std::size_t kBindingLengthAt = kStatementLengthAt + 1 + kStatementBytes;  // 1322, kind 3 only
constexpr std::size_t kNameLengthAtFour = kBindingLengthAt;
constexpr std::size_t kNameLengthAtFive = kBindingLengthAt + 1 + kBindingBytes;  // 1419
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const ExchangeError kBadCard = ExchangeError::Kind::BadCard;

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Characters that change how a name looks or reads without showing.
bool dropped_from_names(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0xFEFF || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || c == 0x2064 || (c >= 0x2066 && c <= 0x206F) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

// Controls such as tab and line feed count as spaces rather than being dropped, so words on two
// lines don't run together.
bool spaced_in_names(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || corvane::is_white_space(c); }

// Writes a length byte and the part into its slot of `size` bytes.
void write_slot(corvane::SecretBytes& frame, std::size_t at, ByteView part) {
  frame[at] = static_cast<std::uint8_t>(part.size());
  std::copy(part.begin(), part.end(), frame.data() + at + 1);
}

// The part in the slot at `at`, when its length byte is 0 or `full` and the
// rest of the slot is zero.
std::expected<Bytes, ExchangeError> read_slot(ByteView frame, std::size_t at, std::size_t full) {
  const std::size_t length = frame[at];
  if (length != 0 && length != full) return std::unexpected(kBadCard);
  const ByteView slot = frame.subspan(at + 1, full);
  if (!all_zero(slot.subspan(length))) return std::unexpected(kBadCard);
  return Bytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

// The key block and the statement must have exact sizes, but a name is never refused: it is
// cleaned and cut instead. The binding starts empty and is added through set_card_binding.
std::expected<PhraseCard, ExchangeError> make_phrase_card(ByteView key_block, ByteView statement,
                                                          std::string_view name) {
  if (key_block.size() != kKeyBlockBytes) return std::unexpected(kBadCard);
  if (!statement.empty() && statement.size() != kStatementBytes) return std::unexpected(kBadCard);
  return PhraseCard{Bytes(key_block.begin(), key_block.end()), Bytes(statement.begin(), statement.end()), {},
                    clean_phrase_name(name)};
}

std::expected<void, ExchangeError> set_card_binding(PhraseCard& card, ByteView binding) {
  if (!binding.empty() && binding.size() != kBindingBytes) return std::unexpected(kBadCard);
  card.binding.assign(binding.begin(), binding.end());
  return {};
}

// The size depends on the kind alone, so a frame's length tells nothing about the name or about
// which optional parts are present. 0 marks an unknown kind, which builder and parser both refuse.
std::size_t exchange_frame_size(std::uint8_t kind) noexcept {
  if (kind == kKindFour) return 1400;
  if (kind == kKindFive) return 1500;
  return 0;
}

std::expected<corvane::SecretBytes, ExchangeError> build_exchange_frame(const PhraseCard& card, std::uint8_t kind) {
  const std::size_t size = exchange_frame_size(kind);
  // PhraseCard's fields can be set directly, so everything is checked again here; the copies below
  // rely on these sizes to stay inside the frame.
  const bool fits = size != 0 && card.key_block.size() == kKeyBlockBytes &&
                    (card.statement.empty() || card.statement.size() == kStatementBytes) &&
                    (card.binding.empty() || card.binding.size() == kBindingBytes) &&
                    card.name.size() <= kMaxNameBytes && clean_phrase_name(card.name) == card.name;
  if (!fits) return std::unexpected(kBadCard);

  // The parser refuses non-zero padding, so bytes that the writes below skip must stay zero.
  corvane::SecretBytes frame(size);
  std::memcpy(frame.data(), kMagic.data(), kMagic.size());
  frame[kMagic.size()] = kind;
  std::copy(card.key_block.begin(), card.key_block.end(), frame.data() + kKeyBlockAt);
  write_slot(frame, kStatementLengthAt, card.statement);
  // A kind 2 frame has no binding slot: a binding in the card is checked above but not written.
  if (kind == kKindFive) write_slot(frame, kBindingLengthAt, card.binding);
  const std::size_t name_at = kind == kKindFive ? kNameLengthAtFive : kNameLengthAtFour;
  write_slot(frame, name_at, {reinterpret_cast<const std::uint8_t*>(card.name.data()), card.name.size()});
  return frame;
}

std::expected<PhraseCard, ExchangeError> parse_exchange_frame(ByteView frame, std::uint8_t kind) {
  const std::size_t size = exchange_frame_size(kind);
  // The size test comes before any indexing, because the fixed offsets used from here on are valid
  // just for a frame of this kind's full size.
  if (size == 0 || frame.size() != size || !std::equal(kMagic.begin(), kMagic.end(), frame.begin()) ||
      frame[kMagic.size()] != kind) {
    return std::unexpected(kBadCard);
  }
  PhraseCard card;
  const ByteView block = frame.subspan(kKeyBlockAt, kKeyBlockBytes);
  card.key_block.assign(block.begin(), block.end());

  auto statement = read_slot(frame, kStatementLengthAt, kStatementBytes);
  if (!statement) return std::unexpected(statement.error());
  card.statement = std::move(*statement);
  if (kind == kKindFive) {
    auto binding = read_slot(frame, kBindingLengthAt, kBindingBytes);
    if (!binding) return std::unexpected(binding.error());
    card.binding = std::move(*binding);
  }

  const std::size_t name_at = kind == kKindFive ? kNameLengthAtFive : kNameLengthAtFour;
  const std::size_t name_length = frame[name_at];
  // Unlike the other slots, the name may have any length up to the limit. Its padding runs to the
  // end of the frame, past the 64 bytes a name can fill.
  if (name_length > kMaxNameBytes || name_at + 1 + name_length > frame.size()) return std::unexpected(kBadCard);
  if (!all_zero(frame.subspan(name_at + 1 + name_length))) return std::unexpected(kBadCard);
  card.name.assign(reinterpret_cast<const char*>(frame.data() + name_at + 1), name_length);
  // Refusing a name that cleaning would alter keeps hidden characters from a peer out of the card,
  // and leaves one accepted spelling for each name.
  if (!corvane::is_valid_utf8(card.name) || clean_phrase_name(card.name) != card.name) {
    return std::unexpected(kBadCard);
  }
  return card;
}

// Works in one pass over code points, then cuts to the byte limit. The cut has to come last, since
// a replacement character takes three bytes and may be longer than the malformed bytes it stands
// for.
std::string clean_phrase_name(std::string_view text) {
  // Pieces between spaces, each kept as the bytes it came from.
  std::string joined;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = corvane::next_code_point(text, i, c);
    const bool malformed = !corvane::is_valid_utf8(text.substr(i, n));
    const std::string_view piece = malformed ? kReplacement : text.substr(i, n);
    i += n;
    if (malformed) c = 0xFFFD;
    if (dropped_from_names(c)) continue;
    if (c == ' ' || spaced_in_names(c)) {
      // A space is noted here and written just before the next kept character. Leading and
      // trailing spaces therefore vanish and runs collapse: " a \t b " becomes "a b".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(piece);
  }
  if (joined.size() > kMaxNameBytes) {
    // With 63 ASCII letters and then a two-byte character, byte 64 is a continuation byte, so the
    // cut moves back to 63 and the whole character goes.
    std::size_t cut = kMaxNameBytes;
    // Back to the start of the character that byte 64 falls inside.
    while (cut > 0 && (static_cast<std::uint8_t>(joined[cut]) & 0xC0) == 0x80) --cut;
    joined.resize(cut);
  }
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined;
}

}  // namespace qen::phrase
