#include "qen/proto/prekey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/mlkem.hpp"
#include "prekey_fixtures.hpp"

namespace qen::proto {
namespace {

using testing::BodyFields;
using testing::BundleOwner;
using testing::owner;
using testing::bytes_of;
using testing::kNow;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Two identities, built once: signing bundles takes a few milliseconds each.
class Bundles : public ::testing::Test {
 protected:
  static const BundleOwner& alice() { return owner(1); }
  static const BundleOwner& bob() { return owner(2); }
};

Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

TEST_F(Bundles, BuiltBundleVerifiesAndItsSecretHoldsTheSameKeys) {
  const NewPrekey& p = alice().prekey;
  ASSERT_EQ(p.bundle.size(), kPrekeyBundleSize);
  EXPECT_EQ(p.created, kNow);
  EXPECT_EQ(p.expires, kNow + kBundleLifeMs);

  auto v = verify_prekey_bundle(p.bundle, alice().signing_public(), alice().dsa_hash(), kNow);
  ASSERT_TRUE(v.has_value()) << int(code_of(v.error()));
  EXPECT_EQ(v->prekey_id, p.prekey_id);
  EXPECT_EQ(v->created, p.created);
  EXPECT_EQ(v->expires, p.expires);
  EXPECT_EQ(bytes_of(v->signing_public), bytes_of(alice().signing_public()));
  EXPECT_EQ(Bytes(v->dsa_public.begin(), v->dsa_public.end()), alice().dsa_key.public_key);
  EXPECT_EQ(v->dsa_hash, *corvane::my_dsa_hash(alice().identity));

  auto s = parse_prekey_secret(p.secret.view());
  ASSERT_TRUE(s.has_value()) << int(corvane::code_of(s.error()));
  EXPECT_EQ(s->prekey_id, p.prekey_id);
  EXPECT_EQ(s->created, p.created);
  EXPECT_EQ(s->expires, p.expires);
  EXPECT_EQ(corvane::x25519_public_of(s->x25519_secret.view()), v->x25519_public);
  EXPECT_EQ(corvane::mlkem_public_from_seed(s->mlkem_seed.clone()), v->mlkem_public);
}

// The committed sample is also checked by independent implementations; here it
// pins the layout, so bundles already published keep verifying.
TEST(PublishedBundle, CommittedSampleStillVerifies) {
  std::ifstream in(QEN_TEST_DATA_DIR "/prekey_bundle_sample.json");
  ASSERT_TRUE(in) << "missing sample";
  const nlohmann::json sample = nlohmann::json::parse(in);
  const Bytes bundle = *corvane::from_hex(sample["bundle"].get<std::string>());
  const Bytes block = *corvane::from_hex(sample["key_block"].get<std::string>());
  const std::uint64_t created = sample["created_ms"].get<std::uint64_t>();
  auto v = verify_prekey_bundle(bundle, ByteView(block).first(32), {}, created);
  ASSERT_TRUE(v.has_value()) << int(code_of(v.error()));
  EXPECT_EQ(v->created, created);
  EXPECT_EQ(corvane::check_key_block(block), corvane::kProtoOk);
  EXPECT_EQ(bundle_key_id(bundle), v->prekey_id);
}

TEST_F(Bundles, EveryBuildDrawsFreshPrekeys) {
  auto again = build_prekey_bundle(alice().identity, kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->prekey_id, alice().prekey.prekey_id);
  EXPECT_FALSE(corvane::bytes_equal_ct(again->secret.view(), alice().prekey.secret.view()));
}

TEST_F(Bundles, BuildRefusesWhatItCannotSignHonestly) {
  Identity broken = alice().identity.clone();
  broken.pq_public[0] ^= 0x01;  // no longer the key embedded in the decapsulation key
  auto r = build_prekey_bundle(broken, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ProtoError::UnusableKey);

  auto late = build_prekey_bundle(alice().identity, kMax - kBundleLifeMs);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ProtoError::TooLarge);
  EXPECT_TRUE(build_prekey_bundle(alice().identity, kMax - kBundleLifeMs - 1).has_value());

  testing::FailingRandom no_entropy;
  corvane::ScopedRandomOverride scope(no_entropy);
  auto starved = build_prekey_bundle(alice().identity, kNow);
  ASSERT_FALSE(starved.has_value());
  EXPECT_EQ(starved.error(), ProtoError::RandomFailed);
}

TEST_F(Bundles, SignRefusesABodyOrKeyThatCannotMakeAWholeBundle) {
  const Bytes body = alice().body(alice().fields());
  auto& random = corvane::os_random();
  const ByteView secret = alice().identity.signing_private.view();
  EXPECT_EQ(sign_prekey_bundle(random, secret, alice().dsa_key, ByteView(body).first(1307)).error(),
            ProtoError::WrongLength);
  corvane::MlDsaIdentityKey keyless;
  EXPECT_EQ(sign_prekey_bundle(random, secret, keyless, body).error(), ProtoError::UnusableKey);
  EXPECT_EQ(sign_prekey_bundle(random, secret.first(31), alice().dsa_key, body).error(), ProtoError::UnusableKey);
}

// Each row breaks one thing; rows that break several show which check comes first.
TEST_F(Bundles, VerificationAnswersTheFirstFailingCheck) {
  const BundleOwner& a = alice();
  const Bytes& good = a.prekey.bundle;
  const ByteView key = a.signing_public();
  const ByteView pinned = a.dsa_hash();
  const BodyFields base = a.fields();

  auto with = [&](auto change) {
    BodyFields f = base;
    f.compute_id = true;
    change(f);
    return a.signed_bundle(f);
  };
  Bytes zero_x = with([](BodyFields& f) { f.x25519_public.fill(0); });
  Bytes wide_mlkem = with([](BodyFields& f) { f.mlkem_public[0] = 0xFF, f.mlkem_public[1] = 0x0F; });
  Bytes wrong_id = with([](BodyFields& f) { f.compute_id = false, f.prekey_id[0] ^= 1; });
  Bytes zero_mlkem = with([](BodyFields& f) { f.mlkem_public.fill(0); });
  Bytes zero_vector = with([](BodyFields& f) { std::fill_n(f.mlkem_public.begin(), 1152, 0); });
  Bytes backwards = with([](BodyFields& f) { f.expires = f.created - 1; });
  Bytes too_long = with([](BodyFields& f) { f.expires = f.created + kBundleLifeMs + 1; });
  Bytes longest = with([](BodyFields& f) { f.expires = f.created + kBundleLifeMs; });
  // Far in the future and with a bad lifetime: the lifetime is tested first.
  Bytes future_backwards = with([](BodyFields& f) { f.created = kNow + 10 * kBundleLifeMs, f.expires = kNow; });
  Bytes at_end_of_time = with([](BodyFields& f) { f.created = kMax - kBundleLifeMs, f.expires = kMax; });
  Bytes magic = good;
  magic[3] = '2';  // its signatures are broken too

  const Bytes other_hash(32, 0x11);
  struct Case {
    const char* what;
    Bytes bundle;
    ByteView expected_key;
    Bytes known_hash;
    std::uint64_t now;
    std::optional<BundleCheck> want;  // none: verifies
  };
  const Bytes pin(pinned.begin(), pinned.end());
  const std::vector<Case> cases = {
      {"intact", good, key, pin, kNow, std::nullopt},
      {"intact, no hash known", good, key, {}, kNow, std::nullopt},
      {"one byte short", Bytes(good.begin(), good.end() - 1), key, pin, kNow, BundleCheck::WrongLength},
      {"one byte long",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       key, pin, kNow, BundleCheck::WrongLength},
      {"empty", {}, key, pin, kNow, BundleCheck::WrongLength},
      {"magic", magic, key, pin, kNow, BundleCheck::BadMagic},
      {"another identity's bundle", bob().prekey.bundle, key, pin, kNow, BundleCheck::OtherSigningKey},
      {"short expected key", good, key.first(31), pin, kNow, BundleCheck::OtherSigningKey},
      {"Ed25519 signature", flipped(good, 1308 + 5), key, pin, kNow, BundleCheck::BadEd25519Signature},
      {"body changed after signing", flipped(good, 80), key, pin, kNow, BundleCheck::BadEd25519Signature},
      {"ML-DSA key", flipped(good, 1372 + 100), key, pin, kNow, BundleCheck::DsaKeyNotHashed},
      {"ML-DSA signature", flipped(good, 3324 + 40), key, pin, kNow, BundleCheck::BadMlDsaSignature},
      {"other pinned hash", good, key, other_hash, kNow, BundleCheck::OtherDsaHash},
      {"pinned hash of 31 bytes", good, key, Bytes(pin.begin(), pin.end() - 1), kNow, BundleCheck::OtherDsaHash},
      {"prekey id", wrong_id, key, pin, kNow, BundleCheck::WrongPrekeyId},
      {"low-order X25519 prekey", zero_x, key, pin, kNow, BundleCheck::UnusablePrekey},
      {"ML-KEM coefficient above the modulus", wide_mlkem, key, pin, kNow, BundleCheck::UnusablePrekey},
      {"all-zero ML-KEM prekey", zero_mlkem, key, pin, kNow, BundleCheck::UnusablePrekey},
      {"ML-KEM prekey vector all zero beside its seed", zero_vector, key, pin, kNow, BundleCheck::UnusablePrekey},
      {"expires before created", backwards, key, pin, kNow, BundleCheck::BadLifetime},
      {"life one ms over 21 days", too_long, key, pin, kNow, BundleCheck::BadLifetime},
      {"life of exactly 21 days", longest, key, pin, kNow, std::nullopt},
      {"lifetime before clock", future_backwards, key, pin, kNow, BundleCheck::BadLifetime},
      {"created one day ahead", good, key, pin, kNow - kBundleClockAllowanceMs, std::nullopt},
      {"created one day and 1 ms ahead", good, key, pin, kNow - kBundleClockAllowanceMs - 1, BundleCheck::NotYetValid},
      {"one ms before expiry", good, key, pin, kNow + kBundleLifeMs - 1, std::nullopt},
      {"at expiry", good, key, pin, kNow + kBundleLifeMs, BundleCheck::Expired},
      {"allowance saturates at the end of time", at_end_of_time, key, pin, kMax - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = verify_prekey_bundle(c.bundle, c.expected_key, c.known_hash, c.now);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? 0 : int(code_of(r.error())));
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(code_of(r.error()), code_of(*c.want)) << c.what;
    }
  }
}

TEST_F(Bundles, FetchedBundleCheckReportsWhatToAdopt) {
  const BundleOwner& a = alice();
  auto first = check_fetched_bundle(a.prekey.bundle, a.key_block, {}, kNow);
  EXPECT_TRUE(first.verified);
  EXPECT_EQ(first.code, kBundleVerified);
  EXPECT_TRUE(first.learned);
  EXPECT_EQ(first.prekey_id, a.prekey.prekey_id);
  EXPECT_EQ(first.dsa_public, a.dsa_key.public_key);
  EXPECT_EQ(first.dsa_hash, bytes_of(a.dsa_hash()));
  EXPECT_EQ(first.expires, a.prekey.expires);

  auto pinned = check_fetched_bundle(a.prekey.bundle, a.key_block, a.dsa_hash(), kNow);
  EXPECT_TRUE(pinned.verified);
  EXPECT_FALSE(pinned.learned);

  struct Case {
    const char* what;
    Bytes key_block;
    Bytes known;
    std::uint8_t want;
  };
  const std::vector<Case> refusals = {
      {"key block of 1247 bytes", Bytes(a.key_block.begin(), a.key_block.end() - 1), {}, 2},
      {"another contact's key block", bob().key_block, {}, 2},
      {"another pinned hash", a.key_block, Bytes(32, 0x22), 6},
  };
  for (const Case& c : refusals) {
    auto r = check_fetched_bundle(a.prekey.bundle, c.key_block, c.known, kNow);
    EXPECT_FALSE(r.verified) << c.what;
    EXPECT_EQ(r.code, c.want) << c.what;
    EXPECT_TRUE(r.dsa_public.empty() && r.dsa_hash.empty() && !r.learned) << c.what;
  }
}

TEST_F(Bundles, ContactBundleRatingFollowsFetchAgeAndValidity) {
  const BundleOwner& a = alice();
  struct Case {
    const char* what;
    Bytes bundle;
    std::uint64_t fetched, now;
    BundleRating want;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, kNow, kNow, BundleRating::Unusable},
      {"just fetched", a.prekey.bundle, kNow, kNow, BundleRating::Fresh},
      {"a ms under a week old", a.prekey.bundle, kNow, kNow + kBundleRenewalAgeMs - 1, BundleRating::Fresh},
      {"a week old", a.prekey.bundle, kNow, kNow + kBundleRenewalAgeMs, BundleRating::Stale},
      {"fetched after now (clock set back)", a.prekey.bundle, kNow + 5 * kBundleRenewalAgeMs, kNow,
       BundleRating::Fresh},
      {"expired", a.prekey.bundle, kNow, kNow + kBundleLifeMs, BundleRating::Unusable},
      {"another identity's", bob().prekey.bundle, kNow, kNow, BundleRating::Unusable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rate_contact_bundle(c.bundle, c.fetched, a.key_block, a.dsa_hash(), c.now), c.want) << c.what;
  }
}

TEST_F(Bundles, PeerBundleIsCheckedAgainstThePinnedHashOrKey) {
  const BundleOwner& a = alice();
  const Bytes other_pk = bob().dsa_key.public_key;
  struct Case {
    const char* what;
    Bytes key_block;
    Bytes dsa_hash, dsa_public;
    bool want;
  };
  const Bytes hash(a.dsa_hash().begin(), a.dsa_hash().end());
  const std::vector<Case> cases = {
      {"pinned hash", a.key_block, hash, {}, true},
      {"nothing pinned", a.key_block, {}, {}, true},
      {"only the key kept", a.key_block, {}, a.dsa_key.public_key, true},
      {"another key kept", a.key_block, {}, other_pk, false},
      {"the pinned hash wins over a kept key", a.key_block, hash, other_pk, true},
      {"another pinned hash", a.key_block, Bytes(32, 0x33), a.dsa_key.public_key, false},
      {"key block of 1249 bytes",
       [&] {
         Bytes b = a.key_block;
         b.push_back(0);
         return b;
       }(),
       hash,
       {},
       false},
      {"another contact's key block", bob().key_block, {}, {}, false},
  };
  for (const Case& c : cases) {
    auto r = check_peer_bundle({a.prekey.bundle, c.dsa_hash, c.dsa_public}, c.key_block, kNow);
    ASSERT_EQ(r.has_value(), c.want) << c.what;
    if (r) {
      EXPECT_EQ(r->prekey_id, a.prekey.prekey_id) << c.what;
    }
  }
  EXPECT_FALSE(check_peer_bundle({{}, hash, {}}, a.key_block, kNow).has_value());
}

TEST_F(Bundles, PublishedBundleStateSaysWhenToRenewOrRepublish) {
  const Bytes& ours = alice().prekey.bundle;
  struct Case {
    const char* what;
    Bytes stored, server;
    std::uint64_t now;
    bool renew, differs;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, {}, kNow, true, true},
      {"server holds it", ours, ours, kNow, false, false},
      {"server holds nothing", ours, {}, kNow, false, true},
      {"server holds another", ours, flipped(ours, 6000), kNow, false, true},
      {"server copy cut short", ours, Bytes(ours.begin(), ours.end() - 1), kNow, false, true},
      {"a ms under a week old", ours, ours, kNow + kBundleRenewalAgeMs - 1, false, false},
      {"a week old", ours, ours, kNow + kBundleRenewalAgeMs, true, true},
      {"created after now counts as new", ours, ours, kNow - 1000, false, false},
      {"stored copy damaged in length", Bytes(ours.begin(), ours.end() - 1), Bytes(ours.begin(), ours.end() - 1), kNow,
       true, true},
  };
  for (const Case& c : cases) {
    const PublishedBundleState s = published_bundle_state(c.stored, c.server, c.now);
    EXPECT_EQ(s.renew, c.renew) << c.what;
    EXPECT_EQ(s.differs, c.differs) << c.what;
  }
}

TEST_F(Bundles, UploadProofSignsTheTimeAndTheBundleDigest) {
  const Bytes& bundle = alice().prekey.bundle;
  auto sig = sign_prekey_upload(alice().identity, 1234567, bundle);
  ASSERT_TRUE(sig.has_value());
  const std::string text = "1234567|" + corvane::to_hex_lower(corvane::sha256_digest(bundle));
  const Bytes body(text.begin(), text.end());
  EXPECT_TRUE(corvane::ed25519_verify_labeled(alice().signing_public(), "corvane-prekey-put-v1|", body, *sig));
  EXPECT_FALSE(
      corvane::ed25519_verify_labeled(alice().signing_public(), "corvane-prekey-put-v1|", flipped(body, 3), *sig));

  Identity broken = alice().identity.clone();
  broken.signing_public[0] ^= 0x01;
  auto refused = sign_prekey_upload(broken, 1234567, bundle);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProtoError::UnusableKey);
}

TEST_F(Bundles, BundleKeyIdNeedsSeventySixBytes) {
  const Bytes& bundle = alice().prekey.bundle;
  EXPECT_FALSE(bundle_key_id(ByteView(bundle).first(75)).has_value());
  auto id = bundle_key_id(ByteView(bundle).first(76));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, alice().prekey.prekey_id);
  EXPECT_EQ(bundle_key_id(bundle), alice().prekey.prekey_id);
}

TEST_F(Bundles, SecretRecordRefusalsAnswerTheirCodes) {
  const Bytes good(alice().prekey.secret.view().begin(), alice().prekey.secret.view().end());
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes backwards = good;
  testing::put_u64(backwards, 17, alice().prekey.created - 1);
  struct Case {
    const char* what;
    Bytes record;
    ProtoError want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ProtoError::WrongLength},
      {"version 2", with(0, 2), ProtoError::UnsupportedVersion},
      {"version 2 and short", Bytes{2, 0, 0}, ProtoError::UnsupportedVersion},
      {"one byte short", Bytes(good.begin(), good.end() - 1), ProtoError::WrongLength},
      {"a trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       ProtoError::WrongLength},
      {"expires before created", backwards, ProtoError::UnusableKey},
      {"id of other keys", with(1, good[1] ^ 0x80), ProtoError::UnusableKey},
      {"X25519 secret changed", with(40, good[40] ^ 0x01), ProtoError::UnusableKey},
      {"ML-KEM seed changed", with(60, good[60] ^ 0x01), ProtoError::UnusableKey},
  };
  for (const Case& c : cases) {
    auto r = parse_prekey_secret(c.record);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }

  // The lenient list keeps the good records in their order.
  const Bytes bad = with(0, 2);
  const Bytes other(bob().prekey.secret.view().begin(), bob().prekey.secret.view().end());
  const std::vector<ByteView> records = {bad, good, Bytes{}, other};
  auto parsed = parse_prekey_secrets(records);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].prekey_id, alice().prekey.prekey_id);
  EXPECT_EQ(parsed[1].prekey_id, bob().prekey.prekey_id);
  wipe_prekey_secrets(parsed);
  EXPECT_TRUE(parsed.empty());
}

TEST_F(Bundles, SecretStaysUsableFortyEightHoursPastExpiry) {
  const ByteView record = alice().prekey.secret.view();
  const std::uint64_t expires = alice().prekey.expires;
  EXPECT_TRUE(prekey_secret_usable(record, kNow));
  EXPECT_TRUE(prekey_secret_usable(record, expires + kPrekeySecretGraceMs - 1));
  EXPECT_FALSE(prekey_secret_usable(record, expires + kPrekeySecretGraceMs));
  EXPECT_FALSE(prekey_secret_usable(record.first(120), kNow));
}

}  // namespace
}  // namespace qen::proto
