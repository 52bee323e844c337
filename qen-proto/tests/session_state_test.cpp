/*
 * Pins down how a session state becomes a versioned byte blob and back, and how such a state is
 * confirmed, summarised and wiped. The codec tests take a fixture state, change fields or patch
 * the finished bytes, then check the decoded state, the version or the error. States the encoder
 * would refuse are written through detail::write_session_blob, so that the decoder's own checks
 * are reached. Table entries share no state: the loops build a fresh one per entry, under a trace
 * with its name. Clock values are passed in as arguments, so expiry and age limits are tested to
 * the millisecond.
 */
#include <gtest/gtest.h>

#include <functional>

#include "session_blob.hpp"
#include "session_fixtures.hpp"

namespace qen::proto {
namespace {

using testing::blob_of;
using testing::full_state;
using testing::key_of_byte;
using testing::live_state;
using testing::start_of;

// Where the fixed head of a blob keeps its fields.
constexpr std::size_t kAtVersion = 0;
constexpr std::size_t kAtRole = 1;
constexpr std::size_t kAtFlags = 2;
constexpr std::size_t kAtOwed = 3;
// Epoch and floor take four bytes each, most significant first, at offsets 5 to 8 and 9 to 12.
constexpr std::size_t kAtEpoch = 5;
constexpr std::size_t kAtFloor = 9;
// This is also the size of a blob without optional parts. The last 96 bytes, offsets 89 to 184,
// are three 32-byte keys, and optional parts begin at offset 185.
constexpr std::size_t kHeadBytes = 185;

// Overwrites four bytes in place, high byte first, so 7 is stored as 0, 0, 0, 7. The buffer must
// already reach at + 4, because nothing is resized or checked here.
void put_u32_at(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Compares field by field so that a failure names the field that was lost. A field added to
// SessionState has to be added here too, or a codec that drops it is noticed only if the
// re-encoded blob differs.
void expect_same(const SessionState& a, const SessionState& b) {
  EXPECT_EQ(a.role, b.role);
  EXPECT_EQ(a.initiator, b.initiator);
  EXPECT_EQ(a.confirmed, b.confirmed);
  EXPECT_EQ(a.owed, b.owed);
  EXPECT_EQ(a.backoff_level, b.backoff_level);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.epoch_floor, b.epoch_floor);
  EXPECT_EQ(a.send_counter, b.send_counter);
  EXPECT_EQ(a.recv_counter, b.recv_counter);
  EXPECT_EQ(a.message_count, b.message_count);
  EXPECT_EQ(a.epoch_started_ms, b.epoch_started_ms);
  EXPECT_EQ(a.last_frame_ms, b.last_frame_ms);
  EXPECT_EQ(a.start_made_ms, b.start_made_ms);
  EXPECT_EQ(a.start_ts_ms, b.start_ts_ms);
  EXPECT_EQ(a.last_rekey_ms, b.last_rekey_ms);
  EXPECT_EQ(a.recv_times_ms, b.recv_times_ms);
  // The ranges comparison covers length as well as content, and EXPECT_TRUE prints the expression
  // on failure, not the key bytes.
  EXPECT_TRUE(std::ranges::equal(a.session_key.view(), b.session_key.view()));
  EXPECT_TRUE(std::ranges::equal(a.sending_chain.view(), b.sending_chain.view()));
  EXPECT_TRUE(std::ranges::equal(a.receiving_chain.view(), b.receiving_chain.view()));
  // Presence must agree before b.prev is dereferenced below. A failed ASSERT leaves this helper
  // but not the calling test, which goes on with its next statement. The other optional parts
  // follow the same pattern.
  ASSERT_EQ(a.prev.has_value(), b.prev.has_value());
  if (a.prev) {
    EXPECT_EQ(a.prev->prev_epoch, b.prev->prev_epoch);
    EXPECT_EQ(a.prev->prev_recv_counter, b.prev->prev_recv_counter);
    EXPECT_EQ(a.prev->prev_expires_ms, b.prev->prev_expires_ms);
    EXPECT_TRUE(std::ranges::equal(a.prev->prev_receiving_chain.view(), b.prev->prev_receiving_chain.view()));
    EXPECT_TRUE(std::ranges::equal(a.prev->prev_session_key.view(), b.prev->prev_session_key.view()));
    EXPECT_EQ(a.prev->prev_from_older, b.prev->prev_from_older);
    EXPECT_EQ(a.prev->prev_cut, b.prev->prev_cut);
  }
  ASSERT_EQ(a.peer_session_prekey.has_value(), b.peer_session_prekey.has_value());
  if (a.peer_session_prekey) {
    EXPECT_EQ(a.peer_session_prekey->x25519_public, b.peer_session_prekey->x25519_public);
    EXPECT_EQ(a.peer_session_prekey->mlkem_public, b.peer_session_prekey->mlkem_public);
  }
  ASSERT_EQ(a.own_session_prekey.has_value(), b.own_session_prekey.has_value());
  if (a.own_session_prekey) {
    EXPECT_TRUE(
        std::ranges::equal(a.own_session_prekey->x25519_secret.view(), b.own_session_prekey->x25519_secret.view()));
    EXPECT_TRUE(std::ranges::equal(a.own_session_prekey->mlkem_seed.view(), b.own_session_prekey->mlkem_seed.view()));
    EXPECT_EQ(a.own_session_prekey->prekey_id, b.own_session_prekey->prekey_id);
  }
  ASSERT_EQ(a.kept_start.has_value(), b.kept_start.has_value());
  if (a.kept_start) {
    EXPECT_TRUE(std::ranges::equal(a.kept_start->view(), b.kept_start->view()));
  }
  EXPECT_EQ(a.kept_start_prekey_id, b.kept_start_prekey_id);
  EXPECT_EQ(a.tie_resends, b.tie_resends);
  EXPECT_EQ(a.tie_since_ms, b.tie_since_ms);
  EXPECT_EQ(a.peer_start_ms, b.peer_start_ms);
}

// make is a function, not a finished state, so the state is built inside the loop's trace and a
// failure while building it carries the case name. version is the format number expected in the
// first byte.
struct RoundTripCase {
  const char* name;
  std::function<SessionState()> make;
  std::uint8_t version;
};

// The version follows from what the state holds: 1 by default, 2 for a quiet-start bit or a prekey
// id, 3 for a running tie-break, 4 for the contact's start time. Where several apply, the highest
// wins.
TEST(SessionStateCodec, RoundTripsInTheVersionTheStateNeeds) {
  const RoundTripCase cases[] = {
      {"no session yet", [] { return SessionState{}; }, 1},
      {"live session", live_state, 1},
      {"kept QNS3 start",
       [] {
         SessionState s = live_state();
         s.initiator = true;
         s.kept_start = start_of(false, 2);
         return s;
       },
       1},
      {"quiet start wanted",
       [] {
         SessionState s = live_state();
         s.owed |= kOwedStartWhenQuiet;
         return s;
       },
       2},
      {"kept QNS4 start with its prekey id",
       [] {
         SessionState s = full_state();
         // Ending the ladder takes away the need for version 3, and clearing owed removes the
         // quiet-start bit, so the prekey id alone has to call for version 2.
         s.tie_since_ms = 0;
         s.tie_resends = 0;
         s.owed = 0;
         return s;
       },
       2},
      {"tie-break ladder, every part present", full_state, 3},
      {"the contact's last start time",
       [] {
         SessionState s = live_state();
         s.peer_start_ms = 1'700'000'000'008;
         return s;
       },
       4},
      {"the contact's last start time beside a tie-break ladder",
       [] {
         SessionState s = full_state();
         // The ladder by itself would give version 3. Adding the contact's start time raises that
         // to 4, and the ladder fields must still survive the round trip.
         s.peer_start_ms = 1'700'000'000'008;
         return s;
       },
       4},
      {"tie-break ladder over a QNS3 start",
       [] {
         SessionState s = full_state();
         // A QNS3 start carries no prekey id, so the id is reset with it; leaving it would make
         // the state inconsistent. With owed cleared as well, neither reason for version 2 remains
         // and the ladder alone leads to 3.
         s.kept_start = start_of(false, 1);
         s.kept_start_prekey_id.reset();
         s.owed = 0;
         return s;
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionState state = c.make();
    const Bytes blob = blob_of(state);
    EXPECT_EQ(blob[kAtVersion], c.version);
    auto decoded = decode_session_state(blob);
    ASSERT_TRUE(decoded.has_value()) << int(code_of(decoded.error()));
    expect_same(*decoded, state);
    // Encoding the decoded state must give back identical bytes, which also catches a written
    // field that expect_same does not compare.
    EXPECT_EQ(blob_of(*decoded), blob);
  }
}

// Checks raw offsets and values, because a round trip alone would still pass if encoder and
// decoder moved a field together. Blobs already stored depend on these positions.
TEST(SessionStateCodec, EncodedLayoutOfTheFixedHead) {
  const Bytes blob = blob_of(live_state());
  // live_state has no previous session, prekeys or kept start, so the blob ends with the head.
  // Later cases rely on this when they append bytes or patch at kHeadBytes.
  ASSERT_EQ(blob.size(), kHeadBytes);
  EXPECT_EQ(blob[kAtRole], 1);
  EXPECT_EQ(blob[kAtFlags], 0x02);  // confirmed only
  EXPECT_EQ(blob[kAtOwed], kOwedRekey);
  EXPECT_EQ(Bytes(blob.begin() + kAtEpoch, blob.begin() + kAtEpoch + 4), (Bytes{0, 0, 0, 7}));
  // The three keys close the head: session key, sending chain, receiving chain.
  EXPECT_EQ(blob[kHeadBytes - 96], 0x10);
  EXPECT_EQ(blob[kHeadBytes - 64], 0x40);
  EXPECT_EQ(blob[kHeadBytes - 32], 0x70);
}

// want matters as much as the refusal itself: WrongLength, BadFormat and UnsupportedVersion are
// told apart, and several cases fix which one is reported when a blob has two faults.
struct RefusalCase {
  const char* name;
  std::function<Bytes()> make;
  ProtoError want;
};

// Works on its own copy, so the caller's blob keeps its bytes. Use this for damage that no state
// could express, such as a wrong version or an extra byte.
Bytes patched(Bytes b, const std::function<void(Bytes&)>& patch) {
  patch(b);
  return b;
}

Bytes patched(const SessionState& s, const std::function<void(Bytes&)>& patch) { return patched(blob_of(s), patch); }

// The blob of a changed state as written without the encoder's check.
Bytes encoded(std::function<void(SessionState&)> change, SessionState (*base)() = full_state) {
  SessionState s = base();
  change(s);
  // The unchecked writer is needed because encode_session_state would return BadFormat for these
  // states and leave no blob to give to the decoder.
  const SecretBytes b = detail::write_session_blob(s);
  return Bytes(b.begin(), b.end());
}

TEST(SessionStateCodec, RefusesInconsistentOrDamagedBlobs) {
  const RefusalCase cases[] = {
      {"empty", [] { return Bytes{}; }, ProtoError::WrongLength},
      {"version 0", [] { return patched(live_state(), [](Bytes& b) { b[kAtVersion] = 0; }); },
       ProtoError::UnsupportedVersion},
      {"version 5", [] { return patched(live_state(), [](Bytes& b) { b[kAtVersion] = 5; }); },
       ProtoError::UnsupportedVersion},
      {"version 4 without the contact's start time",
       [] {
         return patched(live_state(), [](Bytes& b) {
           b[kAtVersion] = 4;
           // The 18 zero bytes give version 4 its full tail, for 185 + 18 = 203 bytes in total.
           // The length is therefore right, and the refusal comes from a start time of zero, which
           // gives no reason for version 4.
           b.insert(b.end(), 1 + 1 + 8 + 8, 0);
         });
       },
       ProtoError::BadFormat},
      {"version 4 counting resends without a ladder",
       [] {
         return encoded(
             [](SessionState& s) {
               // A nonzero contact start time makes the writer choose version 4, which has room
               // for the resend count even when no ladder is running. A count of 1 then has no
               // tie-break time to belong to.
               s.peer_start_ms = 5;
               s.tie_resends = 1;
             },
             live_state);
       },
       ProtoError::BadFormat},
      {"unknown version before a short head", [] { return Bytes{9}; }, ProtoError::UnsupportedVersion},
      {"head cut after the version",
       [] {
         // Version and role are acceptable here, so the missing bytes are what gets reported. The
         // next case differs by having a bad role, which is reported although that blob is short
         // too.
         return Bytes{1, 0};
       },
       ProtoError::WrongLength},
      {"role 3 in a blob cut after owed",
       [] {
         return Bytes{1, 3, 0, 0};
       },
       ProtoError::BadFormat},
      {"owed bit 0x10", [] { return patched(live_state(), [](Bytes& b) { b[kAtOwed] |= 0x10; }); },
       ProtoError::BadFormat},
      {"quiet-start bit in version 1", [] { return patched(live_state(), [](Bytes& b) { b[kAtOwed] |= 0x20; }); },
       ProtoError::BadFormat},
      {"prev_from_older without a previous session",
       [] { return patched(live_state(), [](Bytes& b) { b[kAtFlags] |= 0x08; }); }, ProtoError::BadFormat},
      {"prev_cut without a previous session",
       [] { return patched(live_state(), [](Bytes& b) { b[kAtFlags] |= 0x10; }); }, ProtoError::BadFormat},
      {"flag says a previous session, bytes end",
       [] { return patched(live_state(), [](Bytes& b) { b[kAtFlags] |= 0x04; }); }, ProtoError::WrongLength},
      {"one byte more", [] { return patched(full_state(), [](Bytes& b) { b.push_back(0); }); },
       ProtoError::WrongLength},
      {"id marker 2",
       [] {
         return patched(live_state(), [](Bytes& b) {
           // The quiet-start bit justifies version 2, so the marker byte is the sole fault. A
           // marker of 0 means that no id follows; 2 has no meaning and must not be read as
           // present.
           b[kAtOwed] |= 0x20;
           b[kAtVersion] = 2;
           b.push_back(2);
         });
       },
       ProtoError::BadFormat},
      {"version 2 with neither id nor quiet-start bit",
       [] {
         return patched(live_state(), [](Bytes& b) {
           // Marker 0 and no quiet-start bit leave nothing that needs version 2. Accepting it
           // would give one state two valid encodings, since the encoder writes it as version 1.
           b[kAtVersion] = 2;
           b.push_back(0);
         });
       },
       ProtoError::BadFormat},
      {"prekey id that the kept start does not name",
       [] { return encoded([](SessionState& s) { (*s.kept_start_prekey_id)[0] ^= 1; }); }, ProtoError::BadFormat},
      {"prekey id with a QNS3 start",
       [] { return encoded([](SessionState& s) { s.kept_start = start_of(false, 1); }); }, ProtoError::BadFormat},
      {"QNS4 start without an id, quiet bit set",
       [] { return encoded([](SessionState& s) { s.kept_start_prekey_id.reset(); }); }, ProtoError::BadFormat},
      {"tie ladder with five resends", [] { return encoded([](SessionState& s) { s.tie_resends = 5; }); },
       ProtoError::BadFormat},
      {"tie ladder on a confirmed session", [] { return encoded([](SessionState& s) { s.confirmed = true; }); },
       ProtoError::BadFormat},
      {"tie ladder on a responder", [] { return encoded([](SessionState& s) { s.initiator = false; }); },
       ProtoError::BadFormat},
      {"tie ladder on a rekey session", [] { return encoded([](SessionState& s) { s.role = 2; }); },
       ProtoError::BadFormat},
      {"tie ladder over a rekey start", [] { return encoded([](SessionState& s) { (*s.kept_start)[4] = 2; }); },
       ProtoError::BadFormat},
      {"tie ladder without a kept start",
       [] {
         return encoded([](SessionState& s) {
           s.kept_start.reset();
           s.kept_start_prekey_id.reset();
         });
       },
       ProtoError::BadFormat},
      {"inconsistency reported before trailing bytes",
       [] { return patched(encoded([](SessionState& s) { s.tie_resends = 5; }), [](Bytes& b) { b.push_back(0); }); },
       ProtoError::BadFormat},
      {"version 1 start beginning QNS4",
       [] {
         // The encoder would move such a start to version 2, so the blob is patched.
         SessionState s = live_state();
         s.initiator = true;
         s.kept_start = start_of(false, 1);
         return patched(s, [](Bytes& b) {
           // Guards the premise of the case: if the encoder picked another version, the patch
           // would test something else. The start begins at kHeadBytes because no other optional
           // part comes before it here.
           ASSERT_EQ(b[kAtVersion], 1);
           std::memcpy(b.data() + kHeadBytes, "QNS4", 4);
         });
       },
       ProtoError::BadFormat},
      {"epoch one above the limit",
       [] { return patched(live_state(), [](Bytes& b) { put_u32_at(b, kAtEpoch, kMaxSessionEpoch + 1); }); },
       ProtoError::BadFormat},
      {"floor one above the limit",
       [] { return patched(live_state(), [](Bytes& b) { put_u32_at(b, kAtFloor, kMaxEpochFloor + 1); }); },
       ProtoError::BadFormat},
      {"trailing byte reported before the epoch limit",
       [] {
         return patched(live_state(), [](Bytes& b) {
           // The epoch alone would give BadFormat, as in the case above. With a byte left over,
           // WrongLength must come first.
           put_u32_at(b, kAtEpoch, kMaxSessionEpoch + 1);
           b.push_back(0);
         });
       },
       ProtoError::WrongLength},
      {"session without an epoch", [] { return encoded([](SessionState& s) { s.epoch = 0; }, live_state); },
       ProtoError::BadFormat},
      {"no session but a peer prekey",
       [] {
         return encoded(
             [](SessionState& s) {
               // Role 0 means no session, and a state without a session may not carry parts of
               // one. The next two cases apply the same rule to an own prekey and a kept start.
               s.role = 0;
               s.peer_session_prekey.emplace();
             },
             live_state);
       },
       ProtoError::BadFormat},
      {"no session but an own prekey",
       [] {
         return encoded(
             [](SessionState& s) {
               s.role = 0;
               s.own_session_prekey.emplace();
             },
             live_state);
       },
       ProtoError::BadFormat},
      {"no session but a kept start",
       [] {
         return encoded(
             [](SessionState& s) {
               s.role = 0;
               s.initiator = true;
               s.kept_start = start_of(false, 1);
             },
             live_state);
       },
       ProtoError::BadFormat},
      {"responder keeping a start",
       [] { return encoded([](SessionState& s) { s.kept_start = start_of(false, 2); }, live_state); },
       ProtoError::BadFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_session_state(c.make());
    // The test stops here if a blob is accepted, because error() may be read only when there is no
    // value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.want);
  }
}

// Each of these states would be written as a blob that its decoder refuses,
// and the next operation on the session would then drop it.
TEST(SessionStateCodec, EncoderRefusesAStateItsDecoderWouldRefuse) {
  struct Case {
    const char* name;
    std::function<void(SessionState&)> change;
    SessionState (*base)();
  };
  const Case cases[] = {
      {"version 1 keeping a start of the wrong length",
       [](SessionState& s) {
         s.initiator = true;
         // One byte short of the fixed length of a QNS3 start. The mark at its beginning is still
         // right, so the length check has to catch it.
         s.kept_start = SecretBytes(ByteView(start_of(false, 1).view()).first(kQns3StartBytes - 1));
       },
       live_state},
      {"version 1 keeping a three-byte start",
       [](SessionState& s) {
         s.initiator = true;
         // Three bytes are fewer than the four-byte mark that tells QNS3 from QNS4, so code that
         // looks at the mark has to cope with a shorter start.
         s.kept_start = SecretBytes(testing::text("QNS"));
       },
       live_state},
      {"no session but a kept start",
       [](SessionState& s) {
         s.role = 0;
         s.initiator = true;
         s.kept_start = start_of(false, 1);
       },
       live_state},
      {"responder keeping a start", [](SessionState& s) { s.kept_start = start_of(false, 2); }, live_state},
      {"tie-break time without a kept start",
       [](SessionState& s) {
         s.kept_start.reset();
         s.kept_start_prekey_id.reset();
       },
       full_state},
      {"tie-break ladder with five resends", [](SessionState& s) { s.tie_resends = 5; }, full_state},
      {"tie-break ladder on a confirmed session", [](SessionState& s) { s.confirmed = true; }, full_state},
      {"QNS4 start without its prekey id",
       [](SessionState& s) {
         // With the ladder ended and owed cleared, the missing id is the one fault left.
         s.tie_since_ms = 0;
         s.tie_resends = 0;
         s.owed = 0;
         s.kept_start_prekey_id.reset();
       },
       full_state},
      {"prekey id the kept start does not name", [](SessionState& s) { (*s.kept_start_prekey_id)[0] ^= 1; },
       full_state},
      {"role 3", [](SessionState& s) { s.role = 3; }, live_state},
      {"owed bit 0x10", [](SessionState& s) { s.owed |= kOwedNeverValid; }, live_state},
      {"session without an epoch", [](SessionState& s) { s.epoch = 0; }, live_state},
      {"epoch one above the limit", [](SessionState& s) { s.epoch = kMaxSessionEpoch + 1; }, live_state},
      {"floor one above the limit", [](SessionState& s) { s.epoch_floor = kMaxEpochFloor + 1; }, live_state},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s = c.base();
    c.change(s);
    // First proves that the decoder refuses the unchecked bytes, whatever its error. Without this
    // step the table could gather states that are in fact valid, and the encoder would be held to
    // a stricter rule than the decoder.
    const SecretBytes unchecked = detail::write_session_blob(s);
    ASSERT_FALSE(decode_session_state(unchecked.view()).has_value()) << "the decoder takes it: not a refusal case";
    auto blob = encode_session_state(s);
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error(), ProtoError::BadFormat);
    // The same refusal must come through the result wrapper. This call comes last in the loop
    // because it moves from s.
    auto result = encode_session_result(std::move(s));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProtoError::BadFormat);
  }
}

// Both limits are set to their highest accepted value in one blob. The refusal cases use one more
// than each, so together they fix the exact boundary.
TEST(SessionStateCodec, EpochLimitsAreInclusive) {
  SessionState s = live_state();
  s.epoch = kMaxSessionEpoch;
  s.epoch_floor = kMaxEpochFloor;
  auto decoded = decode_session_state(blob_of(s));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->epoch, kMaxSessionEpoch);
  EXPECT_EQ(decoded->epoch_floor, kMaxEpochFloor);
}

TEST(SessionStateCodec, EveryCutOfAFullBlobIsAWrongLength) {
  // full_state has the optional parts present, so the cuts fall inside them as well as in the
  // head. The loop stops before the full length, which would decode. No cut may be mistaken for an
  // inconsistent blob.
  const Bytes blob = blob_of(full_state());
  for (std::size_t n = 0; n < blob.size(); ++n) {
    auto decoded = decode_session_state(ByteView(blob).first(n));
    ASSERT_FALSE(decoded.has_value()) << n;
    ASSERT_EQ(decoded.error(), ProtoError::WrongLength) << n;
  }
}

// Having no state is a success with zero bytes, not an error. decode_session_state refuses such an
// empty blob as WrongLength, so callers have to treat empty as no session before decoding.
TEST(SessionStateCodec, EncodeResultOfNoStateIsEmpty) {
  auto none = encode_session_result(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto blob = encode_session_result(live_state());
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(Bytes(blob->begin(), blob->end()), blob_of(live_state()));
}

TEST(SessionStateCodec, IsV3StartOrNone) {
  const SecretBytes qns3 = start_of(false, 1);
  const SecretBytes qns4 = start_of(true, 1);
  // A start of QNS3 length that begins QNS4 shows that the mark is checked and not just the
  // length. The last expectation covers the reverse: a right mark on too short a start.
  SecretBytes renamed = start_of(false, 1);
  std::memcpy(renamed.data(), "QNS4", 4);
  EXPECT_TRUE(is_v3_start_or_none(std::nullopt));
  EXPECT_TRUE(is_v3_start_or_none(qns3.view()));
  EXPECT_FALSE(is_v3_start_or_none(qns4.view()));
  EXPECT_FALSE(is_v3_start_or_none(renamed.view()));
  EXPECT_FALSE(is_v3_start_or_none(qns3.view().first(2505)));
}

TEST(MarkSessionConfirmed, DropsTheKeptStartAndShortensThePreviousEpochOnce) {
  const std::uint64_t now = 1'700'000'000'000;
  SessionState s = full_state();
  s.backoff_level = 3;
  // An hour ahead, later than the grace period allows, so that confirming has something to
  // shorten.
  s.prev->prev_expires_ms = now + 3'600'000;
  mark_session_confirmed(s, now);
  EXPECT_TRUE(s.confirmed);
  // Exact equality: the quiet-start and held bits outlast the confirmation, and no other owed bit
  // may be set afterwards.
  EXPECT_EQ(s.owed, kOwedStartWhenQuiet | kOwedHeld);
  EXPECT_EQ(s.backoff_level, 0);
  EXPECT_FALSE(s.kept_start.has_value());
  EXPECT_FALSE(s.kept_start_prekey_id.has_value());
  EXPECT_EQ(s.tie_since_ms, 0u);
  EXPECT_EQ(s.tie_resends, 0);
  EXPECT_TRUE(s.prev->prev_cut);
  EXPECT_EQ(s.prev->prev_expires_ms, now + kPrevSessionGraceMs);

  // Once cut, a later confirmation leaves the expiry alone.
  mark_session_confirmed(s, now + 500'000);
  EXPECT_EQ(s.prev->prev_expires_ms, now + kPrevSessionGraceMs);
  // A sooner expiry is never pushed out.
  SessionState soon = full_state();
  soon.prev->prev_expires_ms = now + 1000;
  mark_session_confirmed(soon, now);
  EXPECT_EQ(soon.prev->prev_expires_ms, now + 1000);
  // The confirmed state leaves the tie-break ladder, so it is a version 2 blob again.
  EXPECT_TRUE(decode_session_state(blob_of(s)).has_value());
}

// An empty blob means no session, whereas a nonempty one goes through the decoder and brings back
// the decoder's own error, here for version 7.
TEST(SummarizeSessionState, WithoutABlobThereIsNoSession) {
  EXPECT_EQ(summarize_session_state({}, 0).error(), ProtoError::NoSession);
  EXPECT_EQ(summarize_session_state(Bytes{7}, 0).error(), ProtoError::UnsupportedVersion);
}

TEST(SummarizeSessionState, ReportsKeysOnlyWhereTheyCanBeUsed) {
  const SessionState full = full_state();
  const std::uint64_t expires = full.prev->prev_expires_ms;

  // The expiry is exclusive: one millisecond before it the previous keys are still reported, and
  // at exactly that time they are gone, with the previous epoch back to 0.
  auto before = summarize_session_state(blob_of(full), expires - 1).value();
  EXPECT_TRUE(before.present);
  EXPECT_EQ(before.epoch, 7u);
  EXPECT_FALSE(before.confirmed);  // an initiator waiting for the contact
  EXPECT_TRUE(std::ranges::equal(before.session_key.view(), full.session_key.view()));
  EXPECT_TRUE(before.prev_usable);
  EXPECT_EQ(before.prev_epoch, 6u);
  EXPECT_TRUE(std::ranges::equal(before.prev_session_key.view(), full.prev->prev_session_key.view()));
  EXPECT_TRUE(before.start_owed);
  EXPECT_FALSE(before.reseal_owed);
  EXPECT_TRUE(before.held);

  auto after = summarize_session_state(blob_of(full), expires).value();
  EXPECT_FALSE(after.prev_usable);
  EXPECT_EQ(after.prev_epoch, 0u);
  EXPECT_TRUE(after.prev_session_key.empty());

  SessionState none;
  // The flag is set on a state with role 0. The summary must not repeat it, since without a
  // session there is nothing to confirm.
  none.confirmed = true;
  auto empty = summarize_session_state(blob_of(none), 0).value();
  EXPECT_FALSE(empty.confirmed);
  EXPECT_TRUE(empty.session_key.empty());

  SessionState responder = live_state();
  // The stored flag is false, yet the summary says confirmed, because for a responder this follows
  // from its side of the session and not from the flag.
  responder.confirmed = false;
  responder.owed = kOwedReseal;
  auto taken = summarize_session_state(blob_of(responder), 0).value();
  EXPECT_TRUE(taken.confirmed);  // a responder holds the contact's own start
  EXPECT_FALSE(taken.start_owed);
  EXPECT_TRUE(taken.reseal_owed);
}

// A rekey is due when we started a role 1 session and it has either 20 messages or an age of
// 86,400,000 ms. Each threshold is tested on both sides: 19 and 20 messages, one millisecond short
// of a day and a full day.
TEST(SummarizeSessionState, RekeyIsDueForAnAgedOrBusyFreshSessionOfOurs) {
  constexpr std::uint64_t t0 = 1'700'000'000'000;
  constexpr std::uint64_t day = 86'400'000;
  struct Case {
    const char* name;
    std::uint8_t role;
    bool initiator;
    std::uint32_t messages;
    std::uint64_t started, now;
    bool due;
  };
  const Case cases[] = {
      {"quiet and young", 1, true, 19, t0, t0 + day - 1, false},
      {"twenty messages", 1, true, 20, t0, t0, true},
      {"a day old", 1, true, 0, t0, t0 + day, true},
      {"start time unknown", 1, true, 0, 0, t0, false},
      {"clock set back", 1, true, 0, t0, t0 - day, false},
      {"rekey session", 2, true, 50, t0, t0 + day, false},
      {"contact's session", 1, false, 50, t0, t0 + day, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s = live_state();
    s.role = c.role;
    s.initiator = c.initiator;
    s.message_count = c.messages;
    s.epoch_started_ms = c.started;
    EXPECT_EQ(summarize_session_state(blob_of(s), c.now).value().rekey_due, c.due);
  }
}

TEST(WipeSessionState, LeavesNoKeyOrCounter) {
  SessionState s = full_state();
  wipe_session_state(s);
  // Comparing with the blob of a fresh state covers the encoded fields at once: a leftover key,
  // counter or optional part would change the bytes or the length.
  EXPECT_EQ(blob_of(s), blob_of(SessionState{}));
}

}  // namespace
}  // namespace qen::proto
