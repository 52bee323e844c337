// Opens arbitrary bytes as envelopes of both formats for a fixed recipient that
// keeps two prekeys (one of them damaged). None may crash or read out of bounds;
// whatever opens must be exactly one usable bucket long, and at least 4096
// bytes when a kept prekey opened it. A third mode seals a
// message made from the input to the recipient's bundle and requires that it
// opens to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/random.hpp"
#include "proto_inputs.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/prekey.hpp"

namespace {

using namespace qen::proto;
using corvane::Bytes;
using corvane::ByteView;
using fuzzing::check;
using fuzzing::CountingRandom;
using fuzzing::kNow;

struct Fixture {
  const Identity& identity;
  Bytes key_block;
  Bytes bundle;
  Bytes secret;
  Bytes damaged;  // names the same prekey, does not parse
  std::vector<ByteView> prekeys() const { return {damaged, secret}; }
};

const Fixture& fixture() {
  static const Fixture f = [] {
    CountingRandom random;
    corvane::ScopedRandomOverride scope(random);
    Fixture out{fuzzing::identity(1), {}, {}, {}, {}};
    out.key_block = key_block_of(out.identity);
    auto built = build_prekey_bundle(out.identity, kNow);
    check(built.has_value());
    out.bundle = built->bundle;
    out.secret.assign(built->secret.view().begin(), built->secret.view().end());
    out.damaged = out.secret;
    out.damaged.back() ^= 0x01;
    return out;
  }();
  return f;
}

bool one_bucket(std::size_t n) {
  const EnvelopeBucket b = envelope_bucket_size(n);
  return b.usable && b.size == n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Fixture& f = fixture();
  const ByteView secret = f.identity.exchange_private.view();
  const ByteView pub = f.identity.exchange_public.view();
  const ByteView rest(data + 1, size - 1);
  const std::vector<ByteView> prekeys = f.prekeys();

  switch (data[0] % 3) {
    case 0: {
      // Any bucket may name a prekey we do not keep; only one that opened was
      // sealed, and a sealer never writes below 4096 bytes.
      auto opened = open_envelope_v3(secret, pub, prekeys, rest);
      if (opened) check(one_bucket(rest.size()) && (opened->no_prekey || rest.size() >= 4096));
      return 0;
    }
    case 1: {
      auto opened = open_envelope_v2(secret, pub, rest);
      if (opened) check(one_bucket(rest.size()));
      return 0;
    }
    default: {
      if (rest.size() > 65'536) return 0;
      InnerMessage message;
      message.sender_tag.assign(16, 0x5E);
      message.ts_ms = size;
      message.kind = "chat";
      message.message_id = "fuzz";
      message.ciphertext.assign(rest.begin(), rest.end());
      auto sealed = seal_envelope_v3(message, f.key_block, {f.bundle, {}, {}}, kNow);
      check(sealed.has_value());
      check(one_bucket(sealed->size()) && sealed->size() >= 4096);
      auto opened = open_envelope_v3(secret, pub, prekeys, *sealed);
      check(opened.has_value() && !opened->no_prekey);
      check(opened->message == message);
      return 0;
    }
  }
}
