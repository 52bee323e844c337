// Session states and kept starts built in the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "fixtures.hpp"
#include "qen/proto/session_state.hpp"

namespace qen::proto::testing {

inline SecretArray<32> key_of_byte(std::uint8_t b) {
  SecretArray<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(b + i);
  return k;
}

// A start of the given generation and kind; the QNS4 one names `prekey_id`
// where the real start carries the contact's prekey id.
inline SecretBytes start_of(bool qns4, std::uint8_t kind, const PrekeyId& prekey_id = {}) {
  SecretBytes s(qns4 ? kQns4StartBytes : kQns3StartBytes);
  std::memcpy(s.data(), qns4 ? "QNS4" : "QNS3", 4);
  s[4] = kind;
  for (std::size_t i = 5; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7);
  if (qns4) std::memcpy(s.data() + kQns4PrekeyIdOffset, prekey_id.data(), prekey_id.size());
  return s;
}

// A live session of epoch 7 after a fresh start of the contact's: confirmed,
// no previous epoch, nothing kept. Distinct bytes everywhere so that a field
// read from the wrong place shows.
inline SessionState live_state() {
  SessionState s;
  s.role = 1;
  s.initiator = false;
  s.confirmed = true;
  s.owed = kOwedRekey;
  s.backoff_level = 2;
  s.epoch = 7;
  s.epoch_floor = 3;
  s.send_counter = 11;
  s.recv_counter = 13;
  s.message_count = 24;
  s.epoch_started_ms = 1'700'000'000'000;
  s.last_frame_ms = 1'700'000'000'001;
  s.start_made_ms = 1'700'000'000'002;
  s.start_ts_ms = 1'700'000'000'003;
  s.last_rekey_ms = 1'700'000'000'004;
  s.recv_times_ms = {1'700'000'000'005, 1'700'000'000'006, 1'700'000'000'007};
  s.session_key = key_of_byte(0x10);
  s.sending_chain = key_of_byte(0x40);
  s.receiving_chain = key_of_byte(0x70);
  return s;
}

// Every optional part present, as an initiator that is still resending its
// own fresh QNS4 start on the tie-break ladder (a version 3 blob).
inline SessionState full_state() {
  SessionState s = live_state();
  s.initiator = true;
  s.confirmed = false;
  s.owed = kOwedResend | kOwedStartWhenQuiet | kOwedHeld;
  PrevSession& p = s.prev.emplace();
  p.prev_epoch = 6;
  p.prev_recv_counter = 99;
  p.prev_expires_ms = 1'700'000'600'000;
  p.prev_receiving_chain = key_of_byte(0xa0);
  p.prev_session_key = key_of_byte(0xc0);
  p.prev_from_older = true;
  PeerSessionPrekey& peer = s.peer_session_prekey.emplace();
  peer.x25519_public.fill(0x33);
  for (std::size_t i = 0; i < peer.mlkem_public.size(); ++i) peer.mlkem_public[i] = static_cast<std::uint8_t>(i);
  OwnSessionPrekey& own = s.own_session_prekey.emplace();
  own.x25519_secret = key_of_byte(0xd0);
  for (std::size_t i = 0; i < 64; ++i) own.mlkem_seed[i] = static_cast<std::uint8_t>(0x80 ^ i);
  own.prekey_id = {1, 2, 3, 4, 5, 6, 7, 8};
  const PrekeyId theirs{9, 8, 7, 6, 5, 4, 3, 2};
  s.kept_start = start_of(true, 1, theirs);
  s.kept_start_prekey_id = theirs;
  s.tie_resends = 2;
  s.tie_since_ms = 1'700'000'000'100;
  return s;
}

inline Bytes blob_of(const SessionState& s) {
  auto b = encode_session_state(s);
  EXPECT_TRUE(b.has_value()) << "the fixture's state does not encode";
  if (!b) return {};
  return Bytes(b->begin(), b->end());
}

// One side of a conversation: its keys, its key block and its signing key.
struct Party {
  Identity id;
  Bytes block;
  PublicKey32 signing{};
};

inline Party party_of_byte(std::uint8_t b) {
  Party p{identity_of_byte(b), {}, {}};
  p.block = key_block_of(p.id);
  std::copy_n(p.id.signing_public.data(), 32, p.signing.begin());
  return p;
}

// Alice's fresh start of `epoch` was taken by Bob. Alice is the initiator,
// still keeping her start and waiting for Bob to show he has the session; Bob
// is the responder. Each side's sending chain is the other's receiving chain.
struct SessionPair {
  Party alice = party_of_byte(0x0a);
  Party bob = party_of_byte(0x0b);
  SessionState alice_state;
  SessionState bob_state;

  Bytes alice_blob() const { return blob_of(alice_state); }
  Bytes bob_blob() const { return blob_of(bob_state); }
};

inline SessionPair session_pair(std::uint32_t epoch = 5) {
  SessionPair p;
  for (SessionState* s : {&p.alice_state, &p.bob_state}) {
    s->role = 1;
    s->epoch = epoch;
    s->epoch_started_ms = 1'700'000'000'000;
    s->session_key = key_of_byte(0x51);
  }
  p.alice_state.initiator = true;
  p.alice_state.kept_start = start_of(false, 1);
  p.alice_state.sending_chain = key_of_byte(0x61);
  p.alice_state.receiving_chain = key_of_byte(0x62);
  p.bob_state.confirmed = true;
  p.bob_state.owed = kOwedRekey;
  p.bob_state.sending_chain = key_of_byte(0x62);
  p.bob_state.receiving_chain = key_of_byte(0x61);
  return p;
}

}  // namespace qen::proto::testing
