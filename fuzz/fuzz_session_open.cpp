// What a contact sends inside a live session: chat messages, delivery receipts
// and session starts. The first byte picks the kind (and for chats whether the
// header is bound to the body, for every kind whether the rest is XORed over a
// genuine message or taken as the whole encoded message). A genuine chat or
// receipt must open to exactly what was sealed; whatever opens must be what
// was sealed (nothing else can authenticate); a chat that opened must not open
// again under the session it left; nothing that failed may hand out plaintext
// or a new session. A start goes to the checker with the bytes as received,
// the prekey records that parse and the stored session, and its verdict comes
// back as the checker gave it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "proto_inputs.hpp"
#include "qen/proto/chain.hpp"
#include "qen/proto/receipt.hpp"
#include "qen/proto/session_step.hpp"
#include "session_fixtures.hpp"

using namespace qen::proto;
using fuzzing::check;
namespace fixtures = qen::proto::testing;
using fixtures::SessionPair;

namespace {

constexpr std::uint64_t kNow = 1'700'000'200'000;
const MessageHeader kChatHeader{"chat", "3f2a9c1e-7b4d-4e8a-9c6f-2d1e0b3a4c5d", kNow, 1, 0x8f};
const MessageHeader kAckHeader{"ack_delivered", "5d0c2f8e-3b1a-4e6f-9a7d-1c2b3e4f5a6b", kNow, 0, 0x8f};
const Bytes kBody{'h', 'e', 'l', 'l', 'o', ' ', 'b', 'o', 'b'};

const SessionPair& pair() {
  static const SessionPair p = fixtures::session_pair();
  return p;
}

bool equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The message as it arrives: the genuine one changed by the input, or the input.
std::optional<InnerMessage> arrived(const InnerMessage& genuine, ByteView input, bool raw, bool& unchanged) {
  const Bytes encoded = encode_inner_message(genuine).value();
  const Bytes bytes = fuzzing::shaped(encoded, input, raw);
  unchanged = bytes == encoded;
  auto parsed = parse_inner_message(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void chat(ByteView input, bool raw, bool use_ad, bool second) {
  const SessionPair& p = pair();
  Bytes alice_blob = p.alice_blob();
  if (second) {
    // A later message, so that the receiver steps over a key.
    auto first = seal_chat_message(p.alice.signing, p.bob.block, alice_blob, kChatHeader, kBody, use_ad).value();
    alice_blob.assign(first.state.view().begin(), first.state.view().end());
  }
  auto sealed = seal_chat_message(p.alice.signing, p.bob.block, alice_blob, kChatHeader, kBody, use_ad).value();
  bool unchanged = false;
  auto message = arrived(sealed.message, input, raw, unchanged);
  if (!message) return;
  const Bytes bob_blob = p.bob_blob();
  auto opened = open_chat_message(p.bob.signing, p.alice.block, bob_blob, *message, use_ad, kNow);
  check(opened.has_value());  // our side is sound, so only outcomes may come back
  if (unchanged) check(opened->outcome == ChatOutcome::Opened);
  check((opened->outcome == ChatOutcome::Refused) == (opened->reason != ChatRefusal::None));
  if (opened->outcome != ChatOutcome::Opened) {
    check(opened->plaintext.empty() && opened->state.empty());
    return;
  }
  check(equal(opened->plaintext.view(), kBody));
  auto state = decode_session_state(opened->state.view());
  check(state.has_value());
  check(state->recv_counter == message->chain_index + 1);
  auto again = open_chat_message(p.bob.signing, p.alice.block, opened->state.view(), *message, use_ad, kNow);
  check(again.has_value() && again->outcome != ChatOutcome::Opened);
}

void receipt(ByteView input, bool raw) {
  const SessionPair& p = pair();
  const Bytes bob_blob = p.bob_blob();
  auto sealed = seal_session_receipt(p.bob.signing, p.alice.block, bob_blob, kAckHeader, kBody, 5, kNow).value();
  bool unchanged = false;
  auto message = arrived(sealed, input, raw, unchanged);
  if (!message) return;
  const Bytes alice_blob = p.alice_blob();
  auto opened = open_session_receipt(p.alice.signing, p.bob.block, alice_blob, *message, kNow);
  check(opened.has_value());
  if (unchanged) check(opened->outcome == ReceiptOutcome::Opened);
  if (opened->outcome != ReceiptOutcome::Opened) {
    check(opened->plaintext.empty() && opened->state.empty());
    return;
  }
  check(equal(opened->plaintext.view(), kBody));
  // Alice's start was unconfirmed: a receipt of the current epoch confirms it.
  auto state = decode_session_state(opened->state.view());
  check(state.has_value() && state->confirmed);
}

// Checks that the start reaches it as received and answers what the input says.
class EchoVerifier final : public SessionStartVerifier {
 public:
  ByteView want_start, want_signature;
  std::vector<ParsedPrekeySecret> want_secrets;
  std::optional<std::uint32_t> want_epoch;
  std::uint8_t verdict = 0;
  bool called = false;

  StartVerdict verify_session_start(const Identity&, ByteView, const SessionState* state, ByteView start,
                                    ByteView signature, const PeerBundleKeys&,
                                    std::span<const ParsedPrekeySecret> secrets, bool, std::uint64_t) override {
    called = true;
    check(equal(start, want_start) && equal(signature, want_signature));
    check(secrets.size() == want_secrets.size());
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      check(secrets[i].prekey_id == want_secrets[i].prekey_id);
      check(equal(secrets[i].x25519_secret.view(), want_secrets[i].x25519_secret.view()));
      check(equal(secrets[i].mlkem_seed.view(), want_secrets[i].mlkem_seed.view()));
    }
    check(state ? want_epoch == state->epoch : !want_epoch);
    StartVerdict out;
    out.outcome = verdict;
    out.taken = (verdict & 1) != 0;
    if (verdict & 2) out.code = ProtoError::BadFormat;
    if (verdict & 4) {
      out.state = state ? state->clone() : fixtures::live_state();
      out.state->epoch += 1;
    }
    return out;
  }
};

void start(ByteView input) {
  // The start, its signature and up to three prekey records, each after a
  // one-byte length (two for the start); the session stored or not.
  if (input.size() < 3) return;
  const std::uint8_t verdict = input[0];
  const bool with_session = (input[1] & 1) != 0;
  input = input.subspan(2);
  const auto take = [&input](std::size_t n) {
    n = std::min(n, input.size());
    ByteView out = input.first(n);
    input = input.subspan(n);
    return out;
  };
  const auto length = [&input](std::size_t bytes) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes && !input.empty(); ++i) {
      n = (n << 8) | input[0];
      input = input.subspan(1);
    }
    return n;
  };
  EchoVerifier verifier;
  verifier.verdict = verdict;
  verifier.want_start = take(length(2));
  verifier.want_signature = take(length(1));
  std::vector<ByteView> records;
  while (!input.empty() && records.size() < 3) records.push_back(take(length(1)));
  for (ByteView r : records)
    if (auto parsed = parse_prekey_secret(r)) verifier.want_secrets.push_back(std::move(*parsed));

  const SessionPair& p = pair();
  const Bytes blob = with_session ? p.bob_blob() : Bytes{};
  if (with_session) verifier.want_epoch = p.bob_state.epoch;
  const ContactProtocolInputs contact{{}, 0x8f, 0x8f};
  auto accepted = accept_session_start(verifier, p.bob.id, p.alice.block, blob, verifier.want_start,
                                       verifier.want_signature, contact, records, kNow);
  check(accepted.has_value() && verifier.called);
  check(accepted->outcome == verdict && accepted->taken == ((verdict & 1) != 0));
  check(accepted->code.has_value() == ((verdict & 2) != 0));
  if (verdict & 4) {
    auto state = decode_session_state(accepted->state.view());
    check(state.has_value());
    const std::uint32_t epoch = (with_session ? p.bob_state.epoch : fixtures::live_state().epoch) + 1;
    check(state->epoch == epoch && accepted->epoch == epoch);
  } else {
    check(accepted->state.empty());
    check(accepted->epoch == (with_session ? p.bob_state.epoch : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const ByteView input(data + 1, size - 1);
  const bool raw = (mode & 0x10) != 0;
  switch (mode % 3) {
    case 0: chat(input, raw, (mode & 0x20) != 0, (mode & 0x40) != 0); break;
    case 1: receipt(input, raw); break;
    default: start(input); break;
  }
  return 0;
}
