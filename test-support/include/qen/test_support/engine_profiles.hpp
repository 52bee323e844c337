// Whole engines for the tests and benchmarks that run them over a transport:
// a profile folder with its own store and identity (a prekey of its own,
// protocol v4 announced), the real session code without the team, attachment
// and Qen-ID neighbours (or the program's own, for team tests),
// contacts with a live pairwise session, and texts queued as the send core
// would queue them.
//
// Two profiles that hold each other as live contacts share the session keys
// of `live_session_state`, so what one seals the other opens.
//
// A step of the set-up that fails throws, which ends the test or benchmark
// that asked for it.
//
// Concurrency: the store helpers wait for the engine's store lock on the
// profile's runtime; call them from the test's thread, never from a task.
#pragma once

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "corvane/json/record.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/engine_sessions.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/session_code.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_state.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::engine::testing {

inline constexpr std::uint32_t kLiveEpoch = 40;

inline void profile_check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error("engine profile: " + std::string(what));
}

// The real session code; a team frame, an attachment or a Qen-ID clash never comes up here.
class SessionsWithoutNeighbours : public SessionCode {
 public:
  TeamFrameResult handle_team_frame(StoreBatch&, const corvane::Identity&, const std::string&, const ParsedFrame&,
                                    std::uint64_t) override {
    return {};
  }
  std::optional<StoredAttachment> decode_attachment(corvane::ByteView) override { return std::nullopt; }
  bool has_id_clash(const State&, const corvane::Identity&, const PublicIdentity&) override { return false; }
};

// The session code the program runs, with the real team code behind its team frames.
using SessionsWithTeams = EngineSessions;

// Both sides of one pairwise session: the initiator's sending chain is the
// other's receiving chain.
inline qen::proto::SessionState live_session_state(bool initiator, std::uint64_t now_ms) {
  qen::proto::SessionState s;
  s.role = 1;
  s.epoch = kLiveEpoch;
  s.initiator = initiator;
  s.confirmed = true;
  s.epoch_started_ms = now_ms - 1000;
  for (std::size_t i = 0; i < 32; ++i) {
    s.session_key[i] = static_cast<std::uint8_t>(0x51 + i);
    s.sending_chain[i] = static_cast<std::uint8_t>((initiator ? 0x61 : 0x62) + i);
    s.receiving_chain[i] = static_cast<std::uint8_t>((initiator ? 0x62 : 0x61) + i);
  }
  return s;
}

// An identity as seen by others: its keys, its prekey bundle and the hash of its signing key for v4.
struct PeerKeys {
  corvane::Identity me;
  qen::proto::NewPrekey prekey;
  corvane::Bytes dsa_hash;

  PeerKeys(std::uint8_t fill, std::uint64_t now_ms) : me(identity_from(fill)) {
    auto built = qen::proto::build_prekey_bundle(me, now_ms);
    profile_check(built.has_value(), "the prekey bundle could not be built");
    prekey = std::move(*built);
    dsa_hash = corvane::my_dsa_hash_vec(me).value();
  }
  PublicIdentity public_identity() const { return my_public_identity(me); }
  corvane::Bytes key_bytes() const { return corvane::Bytes(me.signing_public.begin(), me.signing_public.end()); }

  static corvane::Identity identity_from(std::uint8_t fill) {
    std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i * 11);
    return corvane::derive_identity_keys(seed);
  }
};

struct IntroducedContact {
  std::string contact_id;
  std::string conversation_id;
};

// Stores `other` in `batch` as an accepted contact on every capability, with
// its bundle but no session yet, as adding its contact code leaves it.
inline IntroducedContact add_known_contact(StoreBatch& batch, const corvane::Identity& me, SessionServices& sessions,
                                           const PeerKeys& other, std::uint64_t now_ms) {
  auto id = check_new_contact_keys(batch.state, me, sessions, other.public_identity(), "peer", false, false,
                                   now_ms - 10'000);
  profile_check(id.has_value(), id ? "" : id.error().text());
  StoredContact& c = *find_contact_for_change(batch.state, *id);
  c.caps = caps::kAll;
  c.proto.v4.bundle = other.prekey.bundle;
  c.proto.v4.fetched_ms = now_ms - 10'000;
  c.proto.v4.dsa_hash = other.dsa_hash;
  c.proto.sends_sealed = true;
  return {*id, conversation_of_contact_for_change(batch.state, *id)->id};
}

// The same with a live session in which this side is `initiator`.
inline IntroducedContact add_live_contact(StoreBatch& batch, const corvane::Identity& me, SessionServices& sessions,
                                          const PeerKeys& other, bool initiator, std::uint64_t now_ms) {
  IntroducedContact added = add_known_contact(batch, me, sessions, other, now_ms);
  StoredConversation& conv = *conversation_of_contact_for_change(batch.state, added.contact_id);
  conv.epoch = kLiveEpoch;
  conv.v3.state = qen::proto::encode_session_state(live_session_state(initiator, now_ms)).value();
  return added;
}

// One identity's profile and the engine over it.
struct EngineProfile {
  test_support::TempFolder folder{"qen-engine"};
  test_support::PlainProtector protector;
  PeerKeys keys;
  std::shared_ptr<SessionServices> sessions = std::make_shared<SessionsWithoutNeighbours>();
  // None: the pinning service of the release settings.
  std::shared_ptr<FileHost> file_host;
  std::shared_ptr<Engine> engine;
  corvane::Runtime* runtime = nullptr;

  EngineProfile(std::uint8_t fill, std::uint64_t now_ms) : keys(fill, now_ms) {}

  const corvane::Identity& me() const { return keys.me; }

  // The store with this identity, its prekey kept and protocol v4 announced, and the engine over it.
  void open(std::shared_ptr<Transport> transport, corvane::Runtime& rt) {
    runtime = &rt;
    auto opened = open_store(folder.path(), protector);
    profile_check(opened.has_value(), opened ? "" : opened.error().text());
    StoreBatch batch = opened->batch();
    batch.state.identity = identity_record_of(keys.me);
    batch.state.v4.published = true;
    MyPrekey mine;
    mine.id.assign(keys.prekey.prekey_id.begin(), keys.prekey.prekey_id.end());
    mine.secret = corvane::SecretBytes(keys.prekey.secret.view());
    mine.not_before_ms = keys.prekey.created;
    mine.not_after_ms = keys.prekey.expires;
    batch.state.v4.prekeys.push_back(std::move(mine));
    auto saved = save_state(*opened, std::move(batch));
    profile_check(saved.has_value(), saved ? "" : saved.error().text());
    EngineNeighbours neighbours;
    neighbours.sessions = sessions;
    neighbours.file_host = file_host;
    engine = open_engine(std::move(*opened), std::move(transport), true, rt.executor(), std::move(neighbours));
  }

  // Runs `f` on a batch of the engine's store and saves it.
  template <class F>
  auto change(F&& f) {
    using R = decltype(f(std::declval<StoreBatch&>()));
    return runtime->block_on([](Engine& e, F& step) -> asio::awaitable<R> {
      auto store = co_await e.store.lock();
      StoreBatch batch = store->batch();
      R result = step(batch);
      auto saved = save_state(*store, std::move(batch));
      profile_check(saved.has_value(), saved ? "" : saved.error().text());
      co_return result;
    }(*engine, f));
  }

  // Runs `f` on the engine's store.
  template <class F>
  auto read(F&& f) {
    using R = decltype(f(std::declval<Store&>()));
    return runtime->block_on([](Engine& e, F& step) -> asio::awaitable<R> {
      auto store = co_await e.store.lock();
      co_return step(*store);
    }(*engine, f));
  }

  IntroducedContact add_contact(const PeerKeys& other, bool initiator, std::uint64_t now_ms) {
    return change([&](StoreBatch& batch) { return add_live_contact(batch, keys.me, *sessions, other, initiator, now_ms); });
  }
  IntroducedContact add_contact_without_session(const PeerKeys& other, std::uint64_t now_ms) {
    return change([&](StoreBatch& batch) { return add_known_contact(batch, keys.me, *sessions, other, now_ms); });
  }

  // A text queued for the contact, sealed under its session.
  StoredMessage queue_text(const std::string& contact_id, std::string_view text, std::uint64_t now_ms) {
    return change([&](StoreBatch& batch) {
      const OwnStanding own = own_standing(batch.state);
      auto row = check_send_allowed(batch, keys.me, own, *sessions, contact_id,
                                    corvane::Bytes(text.begin(), text.end()), 0, "", now_ms);
      profile_check(row.has_value(), row ? "" : row.error().text());
      return row.value_or(StoredMessage{});
    });
  }

  // The contact as a code taken before its owner's first prekey was stored
  // leaves it: no post-quantum bits, no bundle seen.
  void forget_bits_of(const std::string& contact_id) {
    change([&](StoreBatch& batch) {
      StoredContact& c = *find_contact_for_change(batch.state, contact_id);
      c.caps &= ~caps::kV4InUse;
      c.proto.v4.bundle.clear();
      c.proto.v4.fetched_ms = 0;
      c.proto.v4.dsa_hash.clear();
      return 0;
    });
  }

  // A probe of the contact finding `other`'s bundle, as it does once other's
  // first prekey is stored, and what the bundle's arrival allows; the verdict.
  ProbeVerdict probe_finds(const PeerKeys& other, const std::string& contact_id) {
    const ProbeJob job{contact_id, other.key_bytes(), {}};
    const BundleFetchOutcome found{BundleFetchOutcome::Kind::Bundle, other.prekey.bundle, {}};
    const ProbeVerdict verdict = change([&](StoreBatch& batch) {
      return store_probe_result(batch.state, own_standing(batch.state), job, found,
                                corvane::now_ms());
    });
    if (verdict == ProbeVerdict::Verified) runtime->block_on(apply_bundle_arrival(engine->mailbox, me(), contact_id));
    return verdict;
  }

  std::optional<StoredMessage> message(std::string_view id) {
    return read([&](Store& store) { return store.batch().find_message(id); });
  }

  std::vector<StoredMessage> pending() {
    return read([](Store& store) { return load_pending_messages(store).value_or(std::vector<StoredMessage>{}); });
  }

  StoredContact contact(std::string_view id) {
    return read([&](Store& store) { return corvane::json::clone(*find_contact(store.state(), id)); });
  }

  std::vector<StoredMessage> rows_of(std::string_view conversation_id) {
    return read([&](Store& store) {
      return store.batch().load_conversation_messages(conversation_id).value_or(std::vector<StoredMessage>{});
    });
  }
};

}  // namespace qen::engine::testing
