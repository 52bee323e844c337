// Checks arbitrary bytes as a received session start. The first byte picks the
// form: raw input or a valid start (QNS3 or QNS4) with the input XORed over it,
// signed again by the sender so the checks behind the signatures get reached,
// and checked with or without the receiver's own crossing start in its state.
// No input may crash; every state the checker hands back must encode to a
// blob that decodes; a body that parses must encode back to the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/mldsa.hpp"
#include "proto_inputs.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_start.hpp"

namespace {

using namespace qen::proto;
using corvane::Bytes;
using corvane::ByteView;
using fuzzing::check;
using fuzzing::kNow;

struct Fixture {
  Bytes sender_dsa;
  std::vector<ParsedPrekeySecret> prekeys;
  Bytes v3;
  Bytes v4;
  SessionState crossing;  // the receiver's own open start to the sender
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    fuzzing::CountingRandom random;
    corvane::ScopedRandomOverride scope(random);
    const Identity& sender = fuzzing::identity(0);
    const Identity& receiver = fuzzing::identity(1);
    out.sender_dsa = corvane::derive_mldsa_identity_key(sender).value().public_key;
    NewPrekey prekey = build_prekey_bundle(receiver, kNow).value();
    out.prekeys.push_back(parse_prekey_secret(prekey.secret.view()).value());
    const VerifiedBundle bundle = verify_prekey_bundle(prekey.bundle, ByteView(fuzzing::block_of(1)).first(32),
                                                       corvane::my_dsa_hash_vec(receiver).value(), kNow)
                                      .value();
    out.v3 = build_session_start(random, sender, fuzzing::block_of(1), nullptr, {}, {}, kNow).value().start;
    out.v4 = build_session_start(random, sender, fuzzing::block_of(1), nullptr, {}, {kStartFresh, false, &bundle}, kNow)
                 .value()
                 .start;
    out.crossing = build_session_start(random, receiver, fuzzing::block_of(0), nullptr, {}, {}, kNow).value().state;
    return out;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::uint8_t mode = data[0];
  const ByteView input(data + 1, size - 1);
  const bool raw = mode & 1;
  const bool qns4 = mode & 2;
  Bytes start = fuzzing::shaped(qns4 ? f.v4 : f.v3, input, raw);

  for (StartVersion version : {StartVersion::Qns3, StartVersion::Qns4}) {
    auto parsed = parse_session_start(start, version);
    if (parsed) check(encode_session_start(*parsed, version).value() == start);
  }
  (void)split_kept_start(start);

  const Identity& sender = fuzzing::identity(0);
  const std::size_t body = std::min(start.size(), kStartBodyBytes);
  const bool v4_label = start.size() > 3 && start[3] == '4';
  const ByteView label_body = ByteView(start).first(body);
  Bytes signature(64, 0);
  if (mode & 4) {
    const auto signed_body =
        corvane::ed25519_sign_labeled(sender.signing_private.view(), v4_label ? kStartLabelV4 : kStartLabelV3,
                                      label_body)
            .value();
    signature.assign(signed_body.begin(), signed_body.end());
    if (v4_label && (mode & 16) && start.size() > kStartBodyBytes) {
      fuzzing::CountingRandom random;
      auto key = corvane::derive_mldsa_identity_key(sender).value();
      const Bytes message = corvane::concat_bytes({ByteView(reinterpret_cast<const std::uint8_t*>(kStartLabelV4.data()),
                                                            kStartLabelV4.size()),
                                                   label_body});
      const Bytes dsa = corvane::mldsa65_sign(key, random, message,
                                              ByteView(reinterpret_cast<const std::uint8_t*>(kStartDsaContext.data()),
                                                       kStartDsaContext.size()),
                                              true)
                            .value();
      start.resize(kStartBodyBytes);
      start.insert(start.end(), dsa.begin(), dsa.end());
    }
  } else if (input.size() >= 64) {
    signature.assign(input.end() - 64, input.end());
  }

  const V4Context v4{f.sender_dsa, f.prekeys, (mode & 32) != 0};
  const SessionState* state = (mode & 8) ? &f.crossing : nullptr;
  for (const std::uint64_t now : std::array<std::uint64_t, 3>{kNow, kNow + 1, kNow + 40 * std::uint64_t{86'400'000}}) {
    StartCheck result = verify_session_start(fuzzing::identity(1), fuzzing::block_of(0), state, {}, start, signature,
                                             (mode & 64) ? nullptr : &v4, now);
    if (result.state) {
      auto blob = encode_session_state(*result.state);
      check(blob.has_value());
      check(decode_session_state(blob->view()).has_value());
    }
    check(result.outcome != StartOutcome::Taken || result.state.has_value());
  }
  return 0;
}
