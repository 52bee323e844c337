// Two identities in memory for the session tests: each with its own store,
// the other as an accepted contact with a live pairwise session, the other's
// prekey bundle, and its own prekey secret. `carry` moves an outgoing row's
// wire copy to the other side as the format-3 envelope the mailbox would hand
// over; `FakeSessionServices` stands in for the neighbours of the session code.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "corvane/random.hpp"
#include "store_fixture.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/session_code.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/envelopes.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_start.hpp"
#include "qen/proto/session_state.hpp"
#include "temp_folder.hpp"
#include "qen/test_support/engine_profiles.hpp"

namespace qen::engine::testing {

// 2026-03-01T00:00:00Z: inside every bundle's life.
inline constexpr std::uint64_t kNow = 1'772'323'200'000;
inline constexpr std::uint32_t kEpoch = 40;

inline corvane::Identity identity_of_byte(std::uint8_t b) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed;
  seed.fill(b);
  return corvane::derive_identity_keys(seed);
}


// The fields every sealed envelope gives the intake.
inline inbound::OpenedEnvelope opened_from_inner(qen::proto::InnerMessage m, corvane::ByteView raw) {
  inbound::OpenedEnvelope out;
  out.fields = fields_from_inner_message(m);
  out.inner = std::move(m);
  out.raw.assign(raw.begin(), raw.end());
  out.sealed = true;
  out.format = 3;
  return out;
}

class FakeSessionServices final : public SessionServices {
 public:
  // What a received start is answered with; none opens nothing.
  std::function<StartResult()> start_answer;
  std::function<StepFrame()> step_answer;
  int starts_checked = 0;
  std::vector<std::string> team_frames;

  std::expected<inbound::OpenedEnvelope, std::string> open_envelope(
      corvane::ByteView raw, const corvane::Identity& me, std::span<const corvane::ByteView> prekeys) override {
    auto opened = qen::proto::open_envelope_v3(me.exchange_private.view(), me.exchange_public.view(), prekeys, raw);
    if (!opened) return std::unexpected(std::string(corvane::describe_proto_error(opened.error())));
    if (opened->no_prekey) return std::unexpected(std::string("a format-3 envelope to a prekey this identity does not keep"));
    return opened_from_inner(std::move(opened->message), raw);
  }
  std::expected<StartResult, corvane::ProtoError> accept_start(const corvane::Identity&, corvane::ByteView,
                                                               corvane::ByteView blob, corvane::ByteView,
                                                               corvane::ByteView,
                                                               const qen::proto::ContactProtocolInputs&,
                                                               const StoredConversation&,
                                                               std::span<const corvane::ByteView>,
                                                               std::uint64_t) override {
    ++starts_checked;
    if (!blob.empty() && !qen::proto::decode_session_state(blob)) return std::unexpected(corvane::ProtoError::BadFormat);
    if (!start_answer) return StartResult{};
    return start_answer();
  }
  std::expected<StepFrame, corvane::ProtoError> prepare_frame(const corvane::Identity&, corvane::ByteView,
                                                              corvane::ByteView blob,
                                                              const qen::proto::ContactProtocolInputs&,
                                                              const StoredConversation&,
                                                              const qen::proto::StepContext&) override {
    // As the real step: a stored state that does not decode is an error.
    if (!blob.empty() && !qen::proto::decode_session_state(blob)) return std::unexpected(corvane::ProtoError::BadFormat);
    if (!step_answer) return StepFrame{};
    return step_answer();
  }
  TeamFrameResult handle_team_frame(StoreBatch&, const corvane::Identity&, const std::string&,
                                    const ParsedFrame& frame, std::uint64_t) override {
    team_frames.push_back(frame.header.t);
    return {};
  }
  std::optional<StoredAttachment> decode_attachment(corvane::ByteView) override { return std::nullopt; }
  bool has_id_clash(const State&, const corvane::Identity&, const PublicIdentity&) override { return id_clash; }
  bool id_clash = false;
};

inline corvane::Bytes frame_of(std::string_view type, std::string_view body = {}) {
  const Header header = new_control_message("0123456789abcdef0123456789abcdef", std::string(type), 0);
  return write_frame(header, corvane::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

struct Peer {
  TempFolder folder;
  FakeProtector protector;
  std::optional<Store> store;
  corvane::Identity me;
  corvane::Bytes block;
  qen::proto::NewPrekey prekey;
  corvane::Bytes dsa_hash;
  OwnStanding own{true, false, caps::kAll};
  FakeSessionServices services;
  SessionServices* real_code = nullptr;  // the real session code in place of the fake, when set
  inbound::RefusalCounts refusals;
  std::string contact_id;       // the other side, as this side knows it
  std::string conversation_id;  // with the other side

  Peer(std::uint8_t seed) : me(identity_of_byte(seed)) {
    auto opened = open_store(folder.path(), protector);
    EXPECT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
    block = qen::proto::key_block_of(me);
    auto built = qen::proto::build_prekey_bundle(me, kNow);
    EXPECT_TRUE(built.has_value());
    prekey = std::move(*built);
    dsa_hash = corvane::my_dsa_hash_vec(me).value();
  }

  PublicIdentity public_identity() const { return my_public_identity(me); }
  SessionServices& code() { return real_code ? *real_code : services; }

  // Runs `change` on a batch and saves it.
  template <class F>
  auto change(F&& f) {
    StoreBatch batch = store->batch();
    auto result = f(batch);
    auto saved = save_state(*store, std::move(batch));
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().text());
    return result;
  }

  inbound::IntakeOutcome take(const inbound::FetchedBatch& envelopes, std::uint64_t now = kNow) {
    return change([&](StoreBatch& batch) {
      return inbound::v3_intake(batch, me, own, code(), envelopes, refusals, now);
    });
  }

  const StoredContact& contact() const { return *find_contact(store->state(), contact_id); }
  const StoredConversation& conversation() const { return *find_conversation(store->state(), conversation_id); }
  std::optional<StoredMessage> message(const std::string& id) {
    auto batch = store->batch();
    return batch.find_message(id);
  }
  std::vector<StoredMessage> rows() {
    auto batch = store->batch();
    return batch.load_conversation_messages(conversation_id).value();
  }
};

static_assert(kEpoch == kLiveEpoch);
inline qen::proto::SessionState live_state(bool initiator) { return live_session_state(initiator, kNow); }

// Alice and Bob, each the other's accepted contact with a live session.
struct Pair {
  std::unique_ptr<Peer> alice;
  std::unique_ptr<Peer> bob;

  explicit Pair(std::uint8_t alice_seed = 0x0a, std::uint8_t bob_seed = 0x0b)
      : alice(std::make_unique<Peer>(alice_seed)), bob(std::make_unique<Peer>(bob_seed)) {
    introduce(*alice, *bob, true);
    introduce(*bob, *alice, false);
  }

  static void introduce(Peer& self, Peer& other, bool initiator) {
    self.change([&](StoreBatch& batch) {
      auto id = check_new_contact_keys(batch.state, self.me, self.services, other.public_identity(), "peer", false,
                                       false, kNow - 10'000);
      EXPECT_TRUE(id.has_value());
      self.contact_id = *id;
      StoredContact& c = *find_contact_for_change(batch.state, *id);
      c.caps = caps::kAll;
      c.proto.v4.bundle = other.prekey.bundle;
      c.proto.v4.fetched_ms = kNow - 10'000;
      c.proto.v4.dsa_hash = other.dsa_hash;
      c.proto.sends_sealed = true;
      StoredConversation& conv = *conversation_of_contact_for_change(batch.state, *id);
      self.conversation_id = conv.id;
      conv.epoch = kEpoch;
      conv.v3.state = qen::proto::encode_session_state(live_state(initiator)).value();
      batch.state.v4.prekeys.clear();
      MyPrekey mine;
      mine.id.assign(self.prekey.prekey_id.begin(), self.prekey.prekey_id.end());
      mine.secret = corvane::SecretBytes(self.prekey.secret.view());
      mine.not_before_ms = self.prekey.created;
      mine.not_after_ms = self.prekey.expires;
      batch.state.v4.prekeys.push_back(std::move(mine));
      return 0;
    });
  }
};

// The envelope `to` would fetch for `row`, an outgoing row of `from` with a wire copy.
inline corvane::Bytes envelope_of(const Peer& from, const Peer& to, const StoredMessage& row) {
  EXPECT_TRUE(row.wire.has_value());
  const WireCopy& w = *row.wire;
  qen::proto::InnerMessage m;
  const auto tag = qen::proto::sender_tag_of(from.me.signing_public.view());
  m.sender_tag.assign(tag.begin(), tag.end());
  m.epoch = w.epoch;
  m.chain_index = row.chain_index;
  m.ts_ms = w.ts_ms;
  m.caps = w.caps;
  m.msg_type = static_cast<std::uint32_t>(row.msg_type);
  m.kind = w.kind.empty() ? "chat" : w.kind;
  m.message_id = w.mid.empty() ? row.message_id : w.mid;
  m.nonce = w.nonce;
  m.tag = w.tag;
  m.ciphertext = w.ciphertext;
  const qen::proto::PeerBundleKeys keys{to.prekey.bundle, to.dsa_hash, {}};
  auto sealed = qen::proto::seal_envelope_v3(m, to.block, keys, kNow);
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or(corvane::Bytes());
}

// The fetched form of `row` at `to`, under the server id `id`.
inline std::pair<std::string, inbound::OpenedEnvelope> fetched(const Peer& from, Peer& to, const StoredMessage& row,
                                                               std::string id) {
  const corvane::Bytes raw = envelope_of(from, to, row);
  std::vector<corvane::SecretBytes> secrets;
  for (const auto& p : to.store->state().v4.prekeys) secrets.push_back(p.secret.clone());
  std::vector<corvane::ByteView> views;
  for (const auto& s : secrets) views.push_back(s.view());
  auto opened = to.code().open_envelope(raw, to.me, views);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  return {std::move(id), std::move(*opened)};
}

// The "ctl:session" row that carries `wire`, as the session step queues it.
inline StoredMessage session_row_of(WireCopy wire) {
  StoredMessage m;
  m.message_id = new_uuid();
  m.outgoing = true;
  m.copy_of = "ctl:session";
  m.wire = std::move(wire);
  return m;
}

// A session row whose body only looks like a start (its magic, its length, a
// signature of `tag` bytes): for tests whose start checker judges it unread.
inline StoredMessage placeholder_start_row(std::string_view magic, std::size_t length = 2442, std::size_t tag = 64) {
  WireCopy w;
  w.kind = "qen_session";
  w.ciphertext.assign(length, 0x5a);
  std::copy(magic.begin(), magic.begin() + std::min<std::size_t>(magic.size(), length), w.ciphertext.begin());
  w.tag.assign(tag, 0x11);
  w.epoch = kEpoch + 1;
  w.ts_ms = kNow;
  w.caps = caps::kAll;
  w.sealed = true;
  return session_row_of(std::move(w));
}

// A fresh start of `from` to `to` made outside `from`'s store (an app that
// keeps its own session), QNS4 when made to `to`'s verified bundle, else QNS3,
// as the "ctl:session" row that would carry it; `ms` is its sender's clock.
inline StoredMessage start_row(const Peer& from, const Peer& to, bool qns4, std::uint64_t ms = kNow) {
  const auto bundle = qen::proto::check_peer_bundle({to.prekey.bundle, to.dsa_hash, {}}, to.block, kNow);
  EXPECT_TRUE(bundle.has_value());
  const qen::proto::ConversationSessionInputs none{{}, {}, kEpoch, 0, false};
  const qen::proto::StartPlan plan{qen::proto::kStartFresh, false, qns4 ? &*bundle : nullptr};
  auto built = qen::proto::build_session_start(corvane::os_random(), from.me, to.block, nullptr, none, plan, ms);
  EXPECT_TRUE(built.has_value());
  WireCopy w;
  w.kind = "qen_session";
  w.ciphertext = built->start;
  w.tag.assign(built->signature.begin(), built->signature.end());
  w.epoch = built->epoch;
  w.ts_ms = ms;
  w.caps = caps::kAll | 1;
  w.sealed = true;
  return session_row_of(std::move(w));
}

// The real opener, start checker and step builder, with the neighbours that
// sessions and chat never reach, and a Qen-ID clash the test can switch on.
class RealSessionCode : public SessionsWithoutNeighbours {
 public:
  bool has_id_clash(const State&, const corvane::Identity&, const PublicIdentity&) override { return id_clash; }
  bool id_clash = false;
};

// Alice and Bob on the real session code, each knowing the other's bundle and
// ML-DSA-65 key but holding no session yet. `send` stands in for the outbound
// pass and the mailbox: it carries what one side has waiting to the other.
struct LivePair : Pair {
  RealSessionCode code;
  std::uint64_t now = kNow;
  int served = 0;

  explicit LivePair(std::uint8_t alice_seed = 0x0a, std::uint8_t bob_seed = 0x0b) : Pair(alice_seed, bob_seed) {
    for (Peer* side : {alice.get(), bob.get()}) {
      Peer& other = side == alice.get() ? *bob : *alice;
      side->real_code = &code;
      side->change([&](StoreBatch& batch) {
        conversation_of_contact_for_change(batch.state, side->contact_id)->v3.state = corvane::SecretBytes();
        find_contact_for_change(batch.state, side->contact_id)->proto.v4.dsa_pk =
            corvane::derive_mldsa_identity_key(other.me)->public_key;
        return 0;
      });
    }
  }

  Peer& other(const Peer& side) { return &side == alice.get() ? *bob : *alice; }

  // The session step the engine runs for the contact; true when it queued something.
  bool step(Peer& side, bool forced = false) {
    return side.change([&](StoreBatch& batch) {
      return advance_session(batch, side.me, side.own, code, side.contact_id, forced, false, now);
    });
  }

  // A chat message from `side`, sealed and queued as the send core does it.
  StoredMessage say(Peer& side, std::string_view text) {
    return side.change([&](StoreBatch& batch) {
      auto row = check_send_allowed(batch, side.me, side.own, code, side.contact_id,
                                    corvane::Bytes(text.begin(), text.end()), 0, "", now);
      EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().text());
      return row.value_or(StoredMessage{});
    });
  }

  // Every row `from` has waiting, in the form the other side fetches it. As
  // the outbound pass does, control rows go once sent and chat rows become
  // sent and unconfirmed.
  inbound::FetchedBatch send(Peer& from) {
    Peer& to = other(from);
    inbound::FetchedBatch out;
    for (StoredMessage m : from.rows()) {
      if (!m.outgoing || m.status != MessageStatus::Sending || !m.wire) continue;
      out.push_back(fetched(from, to, m, "srv-" + std::to_string(++served)));
      from.change([&](StoreBatch& batch) {
        if (m.copy_of.starts_with("ctl:")) {
          batch.queue_message_delete(m.message_id);
        } else {
          conversation_of_contact_for_change(batch.state, from.contact_id)->v3.unconfirmed.push_back({m.message_id, now});
          m.status = MessageStatus::Sent;
          batch.queue_message(std::move(m));
        }
        return 0;
      });
    }
    return out;
  }

  // The state each side stores, decoded.
  static qen::proto::SessionState state_of(const Peer& side) {
    auto decoded = qen::proto::decode_session_state(side.conversation().v3.state.view());
    EXPECT_TRUE(decoded.has_value());
    return decoded ? std::move(*decoded) : qen::proto::SessionState{};
  }

  // Both sides hold the same live session: one epoch, one root, crossed chains.
  bool one_session() {
    if (alice->conversation().v3.state.empty() || bob->conversation().v3.state.empty()) return false;
    const qen::proto::SessionState a = state_of(*alice);
    const qen::proto::SessionState b = state_of(*bob);
    return a.role != 0 && a.epoch == b.epoch && a.initiator != b.initiator &&
           corvane::bytes_equal_ct(a.session_key.view(), b.session_key.view()) &&
           corvane::bytes_equal_ct(a.sending_chain.view(), b.receiving_chain.view()) &&
           corvane::bytes_equal_ct(a.receiving_chain.view(), b.sending_chain.view());
  }
  void expect_one_session() {
    EXPECT_TRUE(one_session()) << "Alice at epoch " << state_of(*alice).epoch << ", Bob at epoch "
                               << state_of(*bob).epoch;
  }
};

}  // namespace qen::engine::testing
