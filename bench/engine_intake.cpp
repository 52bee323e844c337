// The envelope intake: one fetched batch of 100 sealed chat messages taken
// under the store lock, all from one contact and spread over 100 contacts.
// Each iteration works on a fresh batch of the same store and drops it, so
// every run opens the same envelopes under the same sessions. Before the
// intake, the poll pass opens each fetched envelope through the program's
// session services, with the prekey keys they keep: BM_OpenFetchedEnvelope.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "qen/test_support/idle_sessions.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/engine_sessions.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/envelopes.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/proto/chain.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/prekey.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qen::engine;

// Fixed time in milliseconds, passed to prekey creation, contact setup, sealing and the intake, so
// those steps do not depend on the wall clock. Sessions start 1000 ms before it.
constexpr std::uint64_t kNow = 1'772'323'200'000;
// Shared by both session halves and by the stored conversation; change it in one place only, so
// that they stay equal.
constexpr std::uint32_t kEpoch = 40;

using KeptKey = qen::test_support::PlainProtector;

class Folder : public qen::test_support::TempFolder {
 public:
  Folder() : TempFolder("qen-bench") {}
};

// Derives a repeatable identity from a number. Seed bytes run upward from n * 31 and wrap at 256:
// n = 1 gives 31, 32, 33 and so on. Numbers below 256 give distinct seeds, because 31 is odd.
corvane::Identity identity_of(std::uint32_t n) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(n * 31 + i);
  return corvane::derive_identity_keys(seed);
}

// Builds one half of an already confirmed session, with no handshake. Both halves for the same n
// share the session key, and their chains are crossed: for n = 2 the sender's sending chain and
// the receiver's receiving chain both start at 0x63.
qen::proto::SessionState live_state(bool sender, std::uint32_t n) {
  qen::proto::SessionState s;
  s.role = 1;
  s.epoch = kEpoch;
  s.initiator = sender;
  s.confirmed = true;
  s.epoch_started_ms = kNow - 1000;
  for (std::size_t i = 0; i < 32; ++i) {
    s.session_key[i] = static_cast<std::uint8_t>(n + i);
    s.sending_chain[i] = static_cast<std::uint8_t>((sender ? 0x61 : 0x62) + n + i);
    s.receiving_chain[i] = static_cast<std::uint8_t>((sender ? 0x62 : 0x61) + n + i);
  }
  return s;
}

// Members are initialised in declaration order: the key block, prekey and hash are all computed
// from the identity, so it must stay above them. The folder and key come before the store and so
// outlive it.
struct Receiver {
  Folder folder;
  KeptKey key;
  std::optional<Store> store;
  corvane::Identity me = identity_of(0);
  corvane::Bytes block = qen::proto::key_block_of(me);
  qen::proto::NewPrekey prekey = qen::proto::build_prekey_bundle(me, kNow).value();
  corvane::Bytes dsa_hash = corvane::my_dsa_hash_vec(me).value();
  qen::test_support::IdleSessions services;
  OwnStanding own{true, false, caps::kAll};
  inbound::FetchedBatch batch;

  explicit Receiver(std::size_t senders, std::size_t messages) {
    store.emplace(open_store(folder.path(), key).value());
    StoreBatch b = store->batch();
    MyPrekey mine;
    mine.id.assign(prekey.prekey_id.begin(), prekey.prekey_id.end());
    // A second copy of the secret, since the original is still needed to open the envelopes below
    // and in BM_OpenFetchedEnvelope.
    mine.secret = corvane::SecretBytes(prekey.secret.view());
    b.state.v4.prekeys.push_back(std::move(mine));
    std::vector<corvane::Identity> ids;
    std::vector<corvane::SecretBytes> blobs;
    for (std::size_t n = 0; n < senders; ++n) {
      // Identity 0 is the receiver's own, so contact n uses n + 1; the session states use plain n
      // on both sides.
      ids.push_back(identity_of(static_cast<std::uint32_t>(n + 1)));
      auto id = check_new_contact_keys(b.state, me, services, my_public_identity(ids.back()), "", false, false, kNow);
      StoredContact& c = *find_contact_for_change(b.state, *id);
      c.caps = caps::kAll;
      c.group_calls = true;
      StoredConversation& conv = *conversation_of_contact_for_change(b.state, *id);
      conv.epoch = kEpoch;
      conv.v3.state = qen::proto::encode_session_state(live_state(false, static_cast<std::uint32_t>(n))).value();
      // The store gets the receiving half, and the sending half stays here, at the same index as
      // the contact's identity.
      blobs.push_back(qen::proto::encode_session_state(live_state(true, static_cast<std::uint32_t>(n))).value());
    }
    (void)save_state(*store, std::move(b));

    const qen::proto::PeerBundleKeys keys{prekey.bundle, dsa_hash, {}};
    std::vector<corvane::SecretBytes> secrets;
    secrets.push_back(corvane::SecretBytes(prekey.secret.view()));
    // The view points into the secret above, which must stay alive and unmoved while envelopes are
    // opened.
    const std::vector<corvane::ByteView> views{secrets[0].view()};
    for (std::size_t i = 0; i < messages; ++i) {
      // Deals messages out in turn: one sender gets all 100, while 100 senders get one each.
      const std::size_t n = i % senders;
      corvane::PublicKey32 signing{};
      std::copy_n(ids[n].signing_public.data(), 32, signing.begin());
      const std::string mid = new_uuid();
      qen::proto::MessageHeader header{"chat", mid, kNow, 0, caps::kAll | 1};
      const std::string text = "message " + std::to_string(i);
      auto sealed = qen::proto::seal_chat_message(signing, block, blobs[n].view(), header,
                                                  corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                    text.size()),
                                                  true)
                        .value();
      // Sealing returns the sender's next state. Keeping it lets a contact's next message continue
      // the chain instead of starting again from the first state.
      blobs[n] = std::move(sealed.state);
      auto raw = qen::proto::seal_envelope_v3(sealed.message, block, keys, kNow).value();
      // Opened here, outside the timed loop, because the intake takes envelopes that are already
      // open.
      auto opened = qen::proto::open_envelope_v3(me.exchange_private.view(), me.exchange_public.view(), views, raw).value();
      inbound::OpenedEnvelope env;
      // The fields are read before the message is moved away on the next step.
      env.fields = fields_from_inner_message(opened.message);
      env.inner = std::move(opened.message);
      env.raw = std::move(raw);
      env.sealed = true;
      env.format = 3;
      batch.emplace_back("srv-" + std::to_string(i), std::move(env));
    }
  }
};

void run(benchmark::State& bench, std::size_t senders) {
  Receiver r(senders, 100);
  for (auto _ : bench) {
    // This batch is never saved, so the session changes made by the intake are not written back
    // and the next iteration starts from the stored states again.
    StoreBatch b = r.store->batch();
    inbound::RefusalCounts refusals;
    auto out = inbound::v3_intake(b, r.me, r.own, r.services, r.batch, refusals, kNow);
    // The figure only counts when the whole batch opened; 100 must match the message count given
    // to the receiver and the item count below.
    if (out.opened_count != 100) bench.SkipWithError("not every message opened");
    benchmark::DoNotOptimize(out);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()) * 100);
}

void BM_IntakeOneContact(benchmark::State& bench) { run(bench, 1); }
void BM_IntakeHundredContacts(benchmark::State& bench) { run(bench, 100); }

BENCHMARK(BM_IntakeOneContact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntakeHundredContacts)->Unit(benchmark::kMillisecond);

// One fetched 4 KiB envelope, from its bytes to the opened inner message and
// its fields, as the poll pass opens it.
void BM_OpenFetchedEnvelope(benchmark::State& bench) {
  Receiver r(1, 100);
  EngineSessions sessions;
  const std::vector<corvane::ByteView> prekeys{r.prekey.secret.view()};
  std::size_t n = 0;
  for (auto _ : bench) {
    // Cycles through the 100 different envelopes, returning to the first after the last, with one
    // session service kept across iterations.
    auto opened = sessions.open_envelope(r.batch[n++ % r.batch.size()].second.raw, r.me, prekeys);
    if (!opened) bench.SkipWithError(opened.error().c_str());
    benchmark::DoNotOptimize(opened->inner);
  }
}
BENCHMARK(BM_OpenFetchedEnvelope)->Unit(benchmark::kMicrosecond);

}  // namespace
