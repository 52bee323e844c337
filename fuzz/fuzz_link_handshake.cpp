// The server's handshake answer (message 2) as the program reads it. The first
// byte picks the port and whether the rest is taken as the whole answer or
// XORed over a genuine answer of a responder that holds the pinned key. A
// genuine answer must give the keys the responder holds (send and receive
// crossed, the same handshake hash); any other answer must be refused as
// invalid data. After an answer of the right size a second one is refused (the
// ephemeral secrets are gone); one of the wrong size is refused before it
// touches anything, so the genuine answer still completes after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "corvane/network/link.hpp"
#include "proto_inputs.hpp"

using namespace corvane;
using namespace corvane::network;
using fuzzing::check;

namespace {

const LinkServerKey& server_key() {
  static const LinkServerKey key = [] {
    MlkemSeed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return LinkServerKey::from_seed(std::move(seed));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t port = kLinkPorts[data[0] % kLinkPorts.size()];
  const bool raw = (data[0] & 0x80) != 0;
  const ByteView input(data + 1, size - 1);

  fuzzing::CountingRandom random;
  auto initiator = LinkInitiator::start(server_key().pin(), port, random);
  check(initiator.has_value());
  auto response = link_respond(std::span(&server_key(), 1), port, initiator->message1(), random);
  check(response.has_value());

  const Bytes genuine(response->message2.begin(), response->message2.end());
  const Bytes message2 = fuzzing::shaped(genuine, input, raw);
  const auto matches = [&](const LinkKeys& keys) {
    return std::ranges::equal(keys.send_key.view(), response->keys.receive_key.view()) &&
           std::ranges::equal(keys.receive_key.view(), response->keys.send_key.view()) &&
           keys.handshake_hash == response->keys.handshake_hash;
  };
  auto keys = initiator->finish(message2);
  if (message2 == genuine) {
    check(keys.has_value() && matches(*keys));
  } else {
    check(!keys.has_value());
    check(keys.error().kind == IoError::Kind::InvalidData);
    check(link_outcome_of(keys.error()) == LinkOutcome::Refused);
  }
  auto again = initiator->finish(genuine);
  if (message2.size() == kLinkMessage2Bytes) {
    check(!again.has_value());
  } else {
    // An answer of the wrong size is refused before it touches any state.
    check(again.has_value() && matches(*again));
  }
  return 0;
}
