// The committed start sample: fixed identities, a fixed bundle and fixed
// randomness give fixed starts and keys. An independent implementation
// (tests/oracles/session_start.mjs) recomputes the same file from its inputs,
// so the two agree byte for byte. QEN_WRITE_START_SAMPLE=1 writes the file anew.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "prekey_fixtures.hpp"
#include "qen/proto/session_start.hpp"

namespace qen::proto {
namespace {

// The fixed clock of the sample. It goes into the starts, so another value needs the sample
// written anew.
constexpr std::uint64_t kSampleNow = 1'772'323'200'000;
constexpr const char* kSamplePath = QEN_TEST_DATA_DIR "/session_start_sample.json";

// Hands out the given bytes in order and records what it handed out; with no
// script it makes bytes from a hash of a label and a counter.
class ScriptedRandom final : public corvane::RandomSource {
 public:
  explicit ScriptedRandom(Bytes script) : script_(std::move(script)) {}
  explicit ScriptedRandom(std::uint8_t label) : label_(label), generate_(true) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    for (std::uint8_t& b : out) {
      // Only label mode grows the script, one 32-byte hash at a time; a given script falls through
      // to the error below once it is used up.
      if (generate_ && pos_ == script_.size()) {
        // The block number comes from the bytes made so far: 0 for bytes 0 to 31, 1 for bytes 32
        // to 63. As one byte it stays distinct for 256 blocks, or 8192 bytes.
        const std::array<std::uint8_t, 2> in = {label_, static_cast<std::uint8_t>(script_.size() / 32)};
        const auto h = corvane::sha256_digest(in);
        script_.insert(script_.end(), h.begin(), h.end());
      }
      if (pos_ == script_.size()) return std::unexpected(std::string("the script ran out"));
      b = script_[pos_++];
    }
    return {};
  }
  // Stops at the read position and leaves out the unread rest of the last block: after 40 bytes
  // drawn the script holds 64, but 40 are returned. With the rest included, the comparison of
  // drawn bytes on a later run would fail.
  Bytes used() const { return Bytes(script_.begin(), script_.begin() + static_cast<std::ptrdiff_t>(pos_)); }

 private:
  Bytes script_;
  std::size_t pos_ = 0;
  std::uint8_t label_ = 0;
  bool generate_ = false;
};

std::string hex(ByteView b) { return corvane::to_hex_lower(b); }
Bytes unhex(const nlohmann::json& j) { return corvane::from_hex(j.get<std::string>()).value(); }

struct Sample {
  nlohmann::json doc;
  bool writing = false;

  // In write mode records `value` under `key`; else compares with the committed one.
  void pin(nlohmann::json& at, const char* key, ByteView value) {
    if (writing) {
      at[key] = hex(value);
    } else {
      // at() throws on a missing key, where operator[] would quietly add a null entry.
      EXPECT_EQ(at.at(key).get<std::string>(), hex(value)) << key;
    }
  }
};

TEST(SessionStartSample, FixedInputsGiveTheCommittedStartsAndKeys) {
  Sample s;
  // Being set is what counts, so a value of 0 also writes.
  s.writing = std::getenv("QEN_WRITE_START_SAMPLE") != nullptr;
  if (!s.writing) {
    std::ifstream in(kSamplePath);
    ASSERT_TRUE(in) << "missing sample";
    s.doc = nlohmann::json::parse(in);
  }
  const Identity alice = testing::identity_of_byte(0x0a);
  const Identity bob = testing::identity_of_byte(0x0b);
  const Bytes alice_block = key_block_of(alice);
  const Bytes bob_block = key_block_of(bob);
  const Bytes alice_dsa = corvane::derive_mldsa_identity_key(alice).value().public_key;

  Bytes bundle;
  Bytes prekey_secret;
  if (s.writing) {
    // The seeds are spelled out here and not taken from the identities above, so a change to one
    // needs the same change to the other. A comparing run does not read them.
    s.doc["alice_seed"] = hex(Bytes(64, 0x0a));
    s.doc["bob_seed"] = hex(Bytes(64, 0x0b));
    s.doc["now_ms"] = kSampleNow;
    ScriptedRandom bundle_random(0xb0);
    // build_prekey_bundle takes no random source, so the override supplies it. `bundle_random` is
    // declared first because it has to outlive the scope.
    corvane::ScopedRandomOverride scope(bundle_random);
    NewPrekey made = build_prekey_bundle(bob, kSampleNow).value();
    bundle = made.bundle;
    prekey_secret = Bytes(made.secret.view().begin(), made.secret.view().end());
    s.doc["bob_bundle"] = hex(bundle);
    s.doc["bob_prekey_secret"] = hex(prekey_secret);
  } else {
    // A comparing run uses the stored bundle and does not build one, so the bytes
    // build_prekey_bundle makes are not compared here.
    bundle = unhex(s.doc["bob_bundle"]);
    prekey_secret = unhex(s.doc["bob_prekey_secret"]);
  }
  const VerifiedBundle verified =
      verify_prekey_bundle(bundle, ByteView(bob_block).first(32), my_dsa_hash_vec(bob).value(), kSampleNow).value();
  std::vector<ParsedPrekeySecret> bob_prekeys;
  bob_prekeys.push_back(parse_prekey_secret(prekey_secret).value());
  const std::vector<ParsedPrekeySecret> none;

  // Holds references and views into the locals above, so those must outlive the list of steps.
  struct Step {
    const char* name;
    const Identity& from;
    const Identity& to;
    ByteView to_block;
    ByteView from_block;
    ByteView from_dsa;
    std::uint8_t kind;
    bool v4;
    std::uint64_t now;
  };
  const std::vector<Step> steps = {
      {"qns3", alice, bob, bob_block, alice_block, alice_dsa, kStartFresh, false, kSampleNow},
      {"qns4", alice, bob, bob_block, alice_block, alice_dsa, kStartFresh, true, kSampleNow},
      {"rekey", bob, alice, alice_block, bob_block, {}, kStartRekey, false, kSampleNow + 1000},
  };
  // The rekey follows the QNS4 start: Bob renews the session he took.
  std::optional<SessionState> alice_after_v4;
  // Both states are filled by the QNS4 step, which therefore has to come before the rekey that
  // dereferences them.
  std::optional<SessionState> bob_after_v4;
  if (!s.writing) {
    // Checked before the loop, since indexing past the end of a JSON array would add null entries
    // to it.
    ASSERT_EQ(s.doc["starts"].size(), steps.size());
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    nlohmann::json& at = s.doc["starts"][i];
    // Labels 0x10, 0x11 and 0x12 give the three steps separate streams, so moving a step changes
    // its bytes. A comparing run replays the recorded ones, and a build that draws more than those
    // fails.
    ScriptedRandom random = s.writing ? ScriptedRandom(static_cast<std::uint8_t>(0x10 + i)) : ScriptedRandom(unhex(at["random"]));
    const SessionState* from_state = step.kind == kStartRekey ? &*bob_after_v4 : nullptr;
    const SessionState* to_state = step.kind == kStartRekey ? &*alice_after_v4 : nullptr;
    auto built = build_session_start(random, step.from, step.to_block, from_state, {},
                                     {step.kind, false, step.v4 ? &verified : nullptr}, step.now);
    ASSERT_TRUE(built.has_value()) << describe_proto_error(built.error());

    // The context is passed for QNS3 steps too, with no prekeys. Its last field says the contact
    // has full capabilities; it is false because a fresh QNS3 start would otherwise be refused as
    // a downgrade.
    const V4Context v4{step.from_dsa, step.v4 ? std::span<const ParsedPrekeySecret>(bob_prekeys)
                                              : std::span<const ParsedPrekeySecret>(none),
                       false};
    StartCheck taken = verify_session_start(step.to, step.from_block, to_state, {}, built->start, built->signature,
                                            &v4, step.now + 10);
    ASSERT_EQ(taken.outcome, StartOutcome::Taken);
    // Both sides hold the same keys, in crossed directions.
    EXPECT_TRUE(corvane::bytes_equal_ct(taken.state->session_key.view(), built->state.session_key.view()));
    EXPECT_TRUE(corvane::bytes_equal_ct(taken.state->receiving_chain.view(), built->state.sending_chain.view()));
    EXPECT_TRUE(corvane::bytes_equal_ct(taken.state->sending_chain.view(), built->state.receiving_chain.view()));

    if (s.writing) {
      at["name"] = step.name;
      at["now_ms"] = step.now;
      at["random"] = hex(random.used());
    } else {
      EXPECT_EQ(at["name"], step.name);
      EXPECT_EQ(random.used(), unhex(at["random"])) << "the build drew other randomness";
    }
    s.pin(at, "start", built->start);
    s.pin(at, "signature", built->signature);
    // Pinning the builder's side is enough, as the taker's keys were compared with it above.
    s.pin(at, "root", built->state.session_key.view());
    s.pin(at, "initiator_sending", built->state.sending_chain.view());
    s.pin(at, "responder_sending", built->state.receiving_chain.view());
    // Moves the states out, so it must follow the pins that read them. The QNS3 session is
    // dropped: the QNS4 start is a fresh one and needs no earlier state.
    if (step.v4) {
      alice_after_v4 = std::move(built->state);
      bob_after_v4 = std::move(*taken.state);
    }
  }
  // Written after the loop, so a failed ASSERT returns first and leaves the old sample in place; a
  // failed EXPECT does not stop the write.
  if (s.writing) {
    std::ofstream out(kSamplePath);
    out << s.doc.dump(1) << "\n";
  }
}

}  // namespace
}  // namespace qen::proto
