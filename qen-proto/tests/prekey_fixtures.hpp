// Bundles, their owners and random sources shared by the prekey and envelope tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "corvane/identity.hpp"
#include "corvane/random.hpp"
#include "fixtures.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/prekey.hpp"

namespace qen::proto::testing {

// 2026-03-01T00:00:00Z, a time well inside the range every check works in.
inline constexpr std::uint64_t kNow = 1'772'323'200'000;

// An owned copy, so views can be compared and printed.
inline Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }

class FailingRandom final : public corvane::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t>) noexcept override {
    return std::unexpected(std::string("no entropy in this test"));
  }
};

// Fields of a bundle body, for building bundles no honest builder would.
struct BodyFields {
  std::array<std::uint8_t, 4> magic = {'Q', 'N', 'K', '1'};
  PrekeyId prekey_id{};
  std::uint64_t created = kNow;
  std::uint64_t expires = kNow + kBundleLifeMs;
  corvane::PublicKey32 x25519_public{};
  corvane::MlkemPublicKey mlkem_public{};
  bool compute_id = true;  // name the two prekeys correctly
};

inline void put_u64(Bytes& out, std::size_t at, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}

// One identity with a bundle it built, and the means to sign other bodies as it.
struct BundleOwner {
  Identity identity;
  Bytes key_block;
  corvane::MlDsaIdentityKey dsa_key;
  NewPrekey prekey;

  static BundleOwner make(std::uint8_t tag, std::uint64_t now = kNow) {
    BundleOwner o{identity_of_byte(tag), {}, {}, {}};
    o.key_block = key_block_of(o.identity);
    auto key = corvane::derive_mldsa_identity_key(o.identity);
    EXPECT_TRUE(key.has_value());
    if (key) o.dsa_key = std::move(*key);
    auto built = build_prekey_bundle(o.identity, now);
    EXPECT_TRUE(built.has_value());
    if (built) o.prekey = std::move(*built);
    return o;
  }

  ByteView signing_public() const { return ByteView(key_block).first(32); }
  ByteView dsa_hash() const { return dsa_key.dsa_hash; }

  // The fields of this owner's own bundle, to start a variation from.
  BodyFields fields() const {
    BodyFields f;
    const Bytes& b = prekey.bundle;
    std::memcpy(f.prekey_id.data(), b.data() + 68, 8);
    f.created = prekey.created;
    f.expires = prekey.expires;
    std::memcpy(f.x25519_public.data(), b.data() + 92, 32);
    std::memcpy(f.mlkem_public.data(), b.data() + 124, f.mlkem_public.size());
    f.compute_id = false;
    return f;
  }

  Bytes body(const BodyFields& f) const {
    Bytes body(kPrekeyBundleBodySize);
    std::copy(f.magic.begin(), f.magic.end(), body.begin());
    std::copy(key_block.begin(), key_block.begin() + 32, body.begin() + 4);
    std::copy(dsa_key.dsa_hash.begin(), dsa_key.dsa_hash.end(), body.begin() + 36);
    const PrekeyId id = f.compute_id ? compute_prekey_id(f.x25519_public, f.mlkem_public) : f.prekey_id;
    std::copy(id.begin(), id.end(), body.begin() + 68);
    put_u64(body, 76, f.created);
    put_u64(body, 84, f.expires);
    std::copy(f.x25519_public.begin(), f.x25519_public.end(), body.begin() + 92);
    std::copy(f.mlkem_public.begin(), f.mlkem_public.end(), body.begin() + 124);
    return body;
  }

  // A bundle over `f` with both signatures valid.
  Bytes signed_bundle(const BodyFields& f) const {
    auto bundle = sign_prekey_bundle(corvane::os_random(), identity.signing_private.view(), dsa_key, body(f));
    EXPECT_TRUE(bundle.has_value());
    return bundle.value_or(Bytes{});
  }
};

// The owner of one tag, built once for the whole test program: signing a
// bundle takes a few milliseconds. The tests run on one thread.
inline const BundleOwner& owner(std::uint8_t tag) {
  static std::map<std::uint8_t, BundleOwner> built;
  auto it = built.find(tag);
  if (it == built.end()) it = built.emplace(tag, BundleOwner::make(tag)).first;
  return it->second;
}

}  // namespace qen::proto::testing
