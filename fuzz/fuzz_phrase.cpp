// The readers of the pairing by phrase: typed phrase text, the relay's raw
// answers and their bodies, the exchange frame, and the peer's first and
// second messages. The first byte picks the reader; bit 7 of it asks for the
// raw input instead of the input XORed over a valid value.
//   0  phrase text: a phrase that reads shows as text that reads back to it.
//   1  relay answer: the body lies inside the answer, a message is 1-65,536 bytes.
//   2  exchange frame: a frame that parses is exactly the frame of its card.
//   3  peer M1: a refusal leaves the state as it was; an answer has the M2 size.
//   4  peer M2: only the genuine answer finishes, and then with the other's card.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto_inputs.hpp"
#include "qen/phrase/driver.hpp"
#include "qen/phrase/http.hpp"
#include "qen/phrase/phrase.hpp"
#include "qen/proto/identity.hpp"

using namespace qen::phrase;
using corvane::ByteView;
using corvane::Bytes;
using fuzzing::check;

namespace {

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

PhraseKeys fixed_keys() {
  PhraseKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.slot_id[i] = static_cast<std::uint8_t>(i);
    keys.password[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  keys.version = kVersionFiveWords;
  return keys;
}

PhraseCard card_of(std::uint8_t which) {
  const Bytes statement = qen::proto::build_identity_statement(fuzzing::identity(which), 3).value();
  auto card = make_phrase_card(fuzzing::block_of(which), statement, which == 0 ? "Ada" : "Bo");
  check(card.has_value());
  return std::move(*card);
}

// Two sides started from the same draws on every run.
struct Pair {
  ExchangeState a, b;
};
Pair fresh_pair() {
  fuzzing::CountingRandom source;
  corvane::ScopedRandomOverride scripted(source);
  auto a = begin_phrase_exchange(fixed_keys(), card_of(0));
  auto b = begin_phrase_exchange(fixed_keys(), card_of(1));
  check(a.has_value() && b.has_value());
  return {std::move(*a), std::move(*b)};
}

void phrase_text(ByteView input) {
  auto phrase = parse_phrase_text(text_of(input));
  if (!phrase) {
    check(phrase.error().kind() != PhraseParseError::Kind::Expired);
    return;
  }
  check((phrase->count == 4 || phrase->count == 5) && phrase->slot_digit <= 9);
  for (std::size_t i = 0; i < kMaxPhraseWords; ++i) check(i < phrase->count ? phrase->words[i] < 2048 : phrase->words[i] == 0);
  const corvane::SecretBytes shown = format_phrase(*phrase);
  auto again = parse_phrase_text(text_of(shown.view()));
  check(again.has_value() && *again == *phrase);
  (void)phrase_slot(*phrase, fuzzing::kNow);
}

void relay_answer(ByteView input) {
  auto answer = read_relay_answer(input);
  if (!answer) return;
  check(answer->status <= 999);
  check(answer->body.data() >= input.data() && answer->body.data() + answer->body.size() <= input.data() + input.size());
  if (auto message = parse_relay_answer(answer->body)) check(!message->empty() && message->size() <= kMaxRelayMessageBytes);
  (void)relay_slot_full(answer->body);
}

void exchange_frame(ByteView input, std::uint8_t selector, bool raw) {
  const std::uint8_t kind = (selector & 0x40) ? kVersionFourWords : kVersionFiveWords;
  static const Bytes five = [] {
    auto f = build_exchange_frame(card_of(0), kVersionFiveWords).value();
    return Bytes(f.begin(), f.end());
  }();
  static const Bytes four = [] {
    auto f = build_exchange_frame(card_of(1), kVersionFourWords).value();
    return Bytes(f.begin(), f.end());
  }();
  const Bytes frame = fuzzing::shaped(kind == kVersionFiveWords ? five : four, input, raw);
  auto card = parse_exchange_frame(frame, kind);
  if (!card) return;
  auto rebuilt = build_exchange_frame(*card, kind);
  check(rebuilt.has_value() && std::equal(frame.begin(), frame.end(), rebuilt->begin(), rebuilt->end()));
}

void peer_m1(ByteView input, bool raw) {
  Pair p = fresh_pair();
  const Bytes message = fuzzing::shaped(Bytes(p.b.own_m1.begin(), p.b.own_m1.end()), input, raw);
  fuzzing::CountingRandom source;
  corvane::ScopedRandomOverride scripted(source);
  auto m2 = answer_phrase_commit(p.a, message);
  if (!m2) {
    check(!p.a.peer.has_value());
    return;
  }
  check(m2->size() == m2_size(p.a.version) && p.a.peer.has_value());
}

void peer_m2(ByteView input, bool raw) {
  Pair p = fresh_pair();
  fuzzing::CountingRandom source;
  corvane::ScopedRandomOverride scripted(source);
  check(answer_phrase_commit(p.a, p.b.own_m1).has_value());
  auto genuine = answer_phrase_commit(p.b, p.a.own_m1);
  check(genuine.has_value());
  const Bytes message = fuzzing::shaped(*genuine, input, raw);
  auto outcome = finish_phrase_exchange(p.a, message);
  if (!outcome) return;
  check(message == *genuine);
  check(outcome->peer == p.b.own_card);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView input(data + 1, size - 1);
  const bool raw = data[0] & 0x80;
  switch (data[0] % 5) {
    case 0: phrase_text(input); break;
    case 1: relay_answer(input); break;
    case 2: exchange_frame(input, data[0], raw); break;
    case 3: peer_m1(input, raw); break;
    default: peer_m2(input, raw); break;
  }
  return 0;
}
