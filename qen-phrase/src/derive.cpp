/*
 * Turns a phrase and its time slot into the slot id used to meet at the relay and the password for
 * the key agreement. The words go through Argon2id once, and two labelled HKDF expansions split
 * the result, so the slot id the relay sees doesn't reveal the password.
 */
#include "qen/phrase/derive.hpp"

#include <string_view>

#include "corvane/crypto.hpp"
#include "text_bytes.hpp"

namespace qen::phrase {
namespace {

using detail::bytes_of;

using corvane::ByteView;

constexpr std::size_t kStretchBytes = 64;

struct Labels {
  std::string_view salt_prefix;
  std::string_view slot_info;
  std::string_view password_info;
};
constexpr Labels kFiveWordLabels{"qen-phrase-v2|", "qen-phrase-slot-v2", "qen-phrase-prs-v2"};
constexpr Labels kFourWordLabels{"qen-phrase-v1|", "qen-phrase-slot-v1", "qen-phrase-prs-v1"};

}  // namespace

std::expected<PhraseKeys, corvane::Argon2idError> derive_phrase_keys(Phrase phrase, std::uint64_t slot) {
  const bool five = phrase.count == 5;
  const Labels& labels = five ? kFiveWordLabels : kFourWordLabels;
  corvane::SecretBytes password = join_phrase_words(phrase);
  // The phrase came by value, so this wipes the local copy; the word count had to be read before
  // it.
  wipe_phrase(phrase);

  corvane::SecretBytes salt(bytes_of(labels.salt_prefix));
  // The slot goes in as eight bytes, most significant first, so both devices build the same
  // 22-byte salt whatever their byte order.
  for (int shift = 56; shift >= 0; shift -= 8) salt.push_back(static_cast<std::uint8_t>(slot >> shift));

  corvane::SecretArray<kStretchBytes> stretched;
  auto hashed = corvane::argon2id_hash(password.view(), salt.view(), kPhraseArgon2Cost, stretched.span());
  password.wipe();
  if (!hashed) return std::unexpected(hashed.error());

  PhraseKeys keys;
  // Neither expansion can fail: the lengths are fixed and far below the limit.
  (void)corvane::hkdf_expand_into(stretched.view(), bytes_of(labels.slot_info), keys.slot_id.span());
  (void)corvane::hkdf_expand_into(stretched.view(), bytes_of(labels.password_info), keys.password.span());
  keys.version = five ? kVersionFiveWords : kVersionFourWords;
  return keys;
}

}  // namespace qen::phrase
