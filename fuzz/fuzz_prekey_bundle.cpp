// Feeds arbitrary bytes to the readers of prekey bundles and prekey secrets. None
// may crash or read out of bounds, and the operations built on verification must
// agree with it: a bundle that verifies has the bundle's size and the expected
// signing key, the fetched-bundle check reports the same code, and the rating
// is 0 exactly when verification fails. A second mode overwrites part of an
// honest bundle, so the checks behind the signatures are reached as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvane/identity.hpp"
#include "corvane/random.hpp"
#include "proto_inputs.hpp"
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
  Bytes key_block;
  Bytes dsa_hash;
  Bytes bundle;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    CountingRandom random;
    corvane::ScopedRandomOverride scope(random);
    const Identity& id = fuzzing::identity(0);
    Fixture out;
    out.key_block = key_block_of(id);
    auto hash = corvane::my_dsa_hash_vec(id);
    auto built = build_prekey_bundle(id, kNow);
    check(hash.has_value() && built.has_value());
    out.dsa_hash = *hash;
    out.bundle = built->bundle;
    return out;
  }();
  return f;
}

void verify_consistently(ByteView bundle, ByteView known_hash) {
  const Fixture& f = fixture();
  const ByteView signing_key = ByteView(f.key_block).first(32);
  auto verified = verify_prekey_bundle(bundle, signing_key, known_hash, kNow);
  if (verified) {
    check(bundle.size() == kPrekeyBundleSize);
    check(std::memcmp(verified->signing_public.data(), signing_key.data(), 32) == 0);
    check(verified->created <= verified->expires && kNow < verified->expires);
  }
  const FetchedBundleCheck fetched = check_fetched_bundle(bundle, f.key_block, known_hash, kNow);
  check(fetched.verified == verified.has_value());
  check(fetched.code == (verified ? kBundleVerified : code_of(verified.error())));
  const BundleRating rating = rate_contact_bundle(bundle, kNow, f.key_block, known_hash, kNow);
  check((rating == BundleRating::Unusable) == !verified.has_value());
  check(bundle_key_id(bundle).has_value() == (bundle.size() >= 76));
  const PublishedBundleState state = published_bundle_state(bundle, f.bundle, kNow);
  if (bundle.size() != kPrekeyBundleSize) check(state.renew && state.differs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 3;
  const ByteView known_hash = (data[0] & 0x80) != 0 ? ByteView(fixture().dsa_hash) : ByteView{};
  const ByteView rest(data + 1, size - 1);

  if (mode == 0) {
    verify_consistently(rest, known_hash);
    return 0;
  }
  if (mode == 1) {
    // Two bytes of offset, then bytes written over an honest bundle there.
    if (rest.size() < 2) return 0;
    Bytes bundle = fixture().bundle;
    const std::size_t at = ((std::size_t{rest[0]} << 8) | rest[1]) * 3 % bundle.size();
    const ByteView patch = rest.subspan(2).first(std::min(rest.size() - 2, bundle.size() - at));
    std::copy(patch.begin(), patch.end(), bundle.begin() + static_cast<std::ptrdiff_t>(at));
    verify_consistently(bundle, known_hash);
    return 0;
  }
  // A prekey secret record: usable only when it parses, and it parses only whole.
  auto parsed = parse_prekey_secret(rest);
  if (parsed) check(rest.size() == kPrekeySecretSize && parsed->created <= parsed->expires);
  const bool usable =
      parsed && (parsed->expires > UINT64_MAX - kPrekeySecretGraceMs || kNow < parsed->expires + kPrekeySecretGraceMs);
  check(prekey_secret_usable(rest, kNow) == usable);
  return 0;
}
