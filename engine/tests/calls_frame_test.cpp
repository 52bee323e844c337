/*
 * Pins down the JSON frames that set up and end a call, the commitment line that ties an offer's
 * description to its post-quantum ciphertext, and the keys derived for the call. Written frames
 * are compared as exact text. Reading is tested in stages: read_call_frame checks the call id and
 * the kind, and separate functions then judge whether an offer or a restart frame is complete.
 * Most tests are tables whose rows change one thing from a good input. The last test follows one
 * call from fixed seeds to the bound key and compares each result with a stored sample.
 */
#include "qen/engine/calls/frame.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/base64.hpp"
#include "corvane/mlkem.hpp"
#include "qen/proto/session_state.hpp"

namespace qen::engine::calls {
namespace {

using corvane::Bytes;
using nlohmann::json;

std::string text_of(const corvane::SecretBytes& b) { return std::string(b.begin(), b.end()); }
// For valid hex only: the decoded value is taken without a check.
Bytes unhex(std::string_view h) { return *corvane::from_hex(h); }

// Filler of the right length, not a real encapsulation. That is enough for the frame and
// commitment tests, which encode, hash and compare these bytes but do not decapsulate them.
const Bytes kCiphertext(kOfferCiphertextBytes, 0x5a);
const Bytes kCaller(32, 0x11);

std::string commitment_of(corvane::ByteView ciphertext) {
  return corvane::to_hex_lower(corvane::sha256_digest(ciphertext));
}

// A complete, valid offer. The tests take a fresh copy and change or remove one member, so a
// failure points to that member.
json offer_json() {
  return json{{"callId", "c-1"},
              {"kind", "OFFER"},
              {"sdp", add_pqdtls_commitment("v=0\r\n", kCiphertext)},
              {"pqEncapsulatedKeyB64", corvane::encode_base64(kCiphertext)},
              {"antiReplayNonce", std::string(32, 'a')},
              {"antiReplayTimestampMs", 1000},
              {"senderFingerprintHash", sender_fingerprint(kCaller)},
              {"videoEnabled", false}};
}

TEST(CallFrameWriter, FramesCarryExactlyTheirMembersInFixedOrder) {
  OfferParts parts;
  parts.call_id = "c-1";
  // The extra empty line at the end must be gone in the written frame, where the commitment line
  // directly follows "v=0".
  parts.sdp = "v=0\r\n\r\n";
  parts.ciphertext = kCiphertext;
  parts.anti_replay_nonce = std::string(32, '0');
  parts.now_ms = 1234;
  parts.own_signing_public = kCaller;
  parts.video = false;
  const std::string fp = sender_fingerprint(kCaller);
  const std::string b64 = corvane::encode_base64(kCiphertext);
  // The doubled backslashes are on purpose: this is the description as it appears inside JSON
  // text, where a line end is written as the four characters \r\n.
  const std::string sdp = "v=0\\r\\n" + std::string("a=corvane-pqdtls-v1:") + commitment_of(kCiphertext) +
                          ":ML-KEM-768\\r\\n";
  const std::string offer_head = R"({"callId":"c-1","kind":"OFFER","sdp":")" + sdp + R"(","pqEncapsulatedKeyB64":")" +
                                 b64 + R"(","antiReplayNonce":")" + std::string(32, '0') +
                                 R"(","antiReplayTimestampMs":1234,"senderFingerprintHash":")" + fp +
                                 R"(","videoEnabled":false)";
  // The same offer, with a binding epoch and format 2. An epoch of 0 is a real value and must be
  // written, unlike an epoch that was not set.
  OfferParts bound = parts;
  bound.bind_epoch = 0;
  bound.frame_format = 2;

  struct Case {
    const char* name;
    CallFrame frame;
    std::string json;
  };
  // Whole texts are compared, so the order of the members counts and an extra member would fail
  // the row. Format 1 writes no "fv", an unbound frame writes no "callBind", and a bound answer
  // leaves out the epoch. The last row passes a description and an id to a restart request; the
  // frame must have an empty "sdp" and no "iceRestartId".
  const std::vector<Case> cases = {
      {"unbound offer in format 1", offer_frame(parts), offer_head + "}"},
      {"bound offer in format 2, epoch 0 still written", offer_frame(bound),
       offer_head + R"(,"callBind":1,"callBindEpoch":0,"fv":2})"},
      {"answer", answer_frame("c-1", "v=1", false, 1), R"({"callId":"c-1","kind":"ANSWER","sdp":"v=1"})"},
      {"bound answer in format 2 names no epoch", answer_frame("c-1", "v=1", true, 2),
       R"({"callId":"c-1","kind":"ANSWER","sdp":"v=1","callBind":1,"fv":2})"},
      {"decline", end_frame("c-1", CallFrameKind::Decline), R"({"callId":"c-1","kind":"DECLINE","sdp":""})"},
      {"hangup", end_frame("c-1", CallFrameKind::Hangup), R"({"callId":"c-1","kind":"HANGUP","sdp":""})"},
      {"restart offer",
       restart_frame("c-1", CallFrameKind::IceRestartOffer, "v=2", "r-1", "ab", 9, kCaller),
       R"({"callId":"c-1","kind":"ICE_RESTART_OFFER","sdp":"v=2","antiReplayNonce":"ab","antiReplayTimestampMs":9,"senderFingerprintHash":")" +
           fp + R"(","iceRestartId":"r-1"})"},
      {"restart request drops its description and id",
       restart_frame("c-1", CallFrameKind::IceRestartRequest, "v=2", "r-1", "ab", 9, kCaller),
       R"({"callId":"c-1","kind":"ICE_RESTART_REQUEST","sdp":"","antiReplayNonce":"ab","antiReplayTimestampMs":9,"senderFingerprintHash":")" +
           fp + R"("})"},
  };
  for (const auto& c : cases) {
    auto written = write_call_frame(c.frame);
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(text_of(*written), c.json) << c.name;
  }
}

// Sends an offer through the writer and the reader, then runs the checks a received offer is put
// through here: required members, sender fingerprint and commitment.
TEST(CallFrameWriter, WrittenFramesReadBack) {
  OfferParts parts;
  parts.call_id = "c-9";
  parts.sdp = "v=0";
  parts.ciphertext = kCiphertext;
  parts.anti_replay_nonce = "n";
  parts.now_ms = 77;
  parts.own_signing_public = kCaller;
  // The highest 32-bit value, which would come back changed if it went through a signed or
  // narrower type.
  parts.bind_epoch = 4'294'967'295u;
  parts.frame_format = 2;
  auto written = write_call_frame(offer_frame(parts));
  ASSERT_TRUE(written.has_value());
  auto frame = read_call_frame(json::parse(text_of(*written)));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, CallFrameKind::Offer);
  EXPECT_TRUE(offer_has_required_fields(*frame));
  EXPECT_TRUE(sender_fingerprint_matches(*frame, kCaller));
  EXPECT_TRUE(frame->call_bind);
  EXPECT_EQ(frame->call_bind_epoch, 4'294'967'295u);
  EXPECT_TRUE(frame->fv2);
  // The parts leave `video` at its default, and it reads back as true.
  EXPECT_TRUE(frame->video_enabled);
  // The commitment is checked against the ciphertext decoded from the frame itself, so this covers
  // the base64 step too.
  EXPECT_TRUE(check_pqdtls_commitment(*frame->sdp, *corvane::decode_base64(*frame->pq_encapsulated_key_b64)));
}

// The first table is used in both directions, from text to kind and back, so the two mappings
// cannot drift apart.
TEST(CallFrameReader, EveryKindIsReadAndOthersAreDropped) {
  const std::vector<std::pair<std::string, CallFrameKind>> kinds = {
      {"OFFER", CallFrameKind::Offer},
      {"ANSWER", CallFrameKind::Answer},
      {"DECLINE", CallFrameKind::Decline},
      {"HANGUP", CallFrameKind::Hangup},
      {"ICE_CANDIDATE", CallFrameKind::IceCandidate},
      {"ICE_RESTART_OFFER", CallFrameKind::IceRestartOffer},
      {"ICE_RESTART_ANSWER", CallFrameKind::IceRestartAnswer},
      {"ICE_RESTART_REQUEST", CallFrameKind::IceRestartRequest},
  };
  for (const auto& [text, kind] : kinds) {
    auto frame = read_call_frame(json{{"callId", "c"}, {"kind", text}});
    ASSERT_TRUE(frame.has_value()) << text;
    EXPECT_EQ(frame->kind, kind);
    EXPECT_EQ(call_frame_kind_text(kind), text);
  }

  struct Refused {
    const char* name;
    json signal;
    FrameRefusal refusal;
  };
  // A signal that is not an object, a bad call id and an unknown kind have separate refusals. The
  // call id must be a text of 1 to 100 bytes, and the kind must match exactly: lower case or a
  // trailing space makes it unknown.
  const std::vector<Refused> refused = {
      {"an array", json::array({1}), FrameRefusal::NotAnObject},
      {"a text", json("OFFER"), FrameRefusal::NotAnObject},
      {"no call id", json{{"kind", "HANGUP"}}, FrameRefusal::BadCallId},
      {"empty call id", json{{"callId", ""}, {"kind", "HANGUP"}}, FrameRefusal::BadCallId},
      {"call id of 101 bytes", json{{"callId", std::string(101, 'x')}, {"kind", "HANGUP"}}, FrameRefusal::BadCallId},
      {"numeric call id", json{{"callId", 5}, {"kind", "HANGUP"}}, FrameRefusal::BadCallId},
      {"lower-case kind", json{{"callId", "c"}, {"kind", "hangup"}}, FrameRefusal::UnknownKind},
      {"kind with a trailing space", json{{"callId", "c"}, {"kind", "OFFER "}}, FrameRefusal::UnknownKind},
      {"no kind", json{{"callId", "c"}}, FrameRefusal::UnknownKind},
      {"numeric kind", json{{"callId", "c"}, {"kind", 1}}, FrameRefusal::UnknownKind},
  };
  for (const auto& c : refused) {
    auto frame = read_call_frame(c.signal);
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error(), c.refusal) << c.name;
  }
  // The longest accepted call id, next to the refused one of 101 bytes above.
  EXPECT_TRUE(read_call_frame(json{{"callId", std::string(100, 'x')}, {"kind", "HANGUP"}}).has_value());
}

// A wrong type in an optional member does not refuse the frame; the member falls back to its
// default.
TEST(CallFrameReader, OptionalMembersOfAnotherTypeReadAsAbsent) {
  struct Case {
    const char* name;
    json extra;
    bool video, bind, fv2;
    std::optional<std::uint32_t> epoch;
  };
  // Video is on unless the member is a real false. The binding needs the integer 1, so true, 1.0
  // and 2 do not count, and "fv" needs the integer 2. An epoch must fit in 32 bits: 4,294,967,295
  // is kept, while 4,294,967,296 and -1 give no epoch but leave the binding on.
  const std::vector<Case> cases = {
      {"nothing given", json::object(), true, false, false, std::nullopt},
      {"video as a text", {{"videoEnabled", "false"}}, true, false, false, std::nullopt},
      {"video false", {{"videoEnabled", false}}, false, false, false, std::nullopt},
      {"bind 1 and epoch at the top", {{"callBind", 1}, {"callBindEpoch", 4'294'967'295ull}}, true, true, false,
       4'294'967'295u},
      {"epoch 2^32 names none", {{"callBind", 1}, {"callBindEpoch", 4'294'967'296ull}}, true, true, false,
       std::nullopt},
      {"negative epoch names none", {{"callBind", 1}, {"callBindEpoch", -1}}, true, true, false, std::nullopt},
      {"bind as true", {{"callBind", true}}, true, false, false, std::nullopt},
      {"bind 1.0", {{"callBind", 1.0}}, true, false, false, std::nullopt},
      {"bind 2", {{"callBind", 2}}, true, false, false, std::nullopt},
      {"fv 2", {{"fv", 2}}, true, false, true, std::nullopt},
      {"fv as a text", {{"fv", "2"}}, true, false, false, std::nullopt},
      {"fv 1", {{"fv", 1}}, true, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    json signal = {{"callId", "c"}, {"kind", "OFFER"}};
    // Adds the row's members to a minimal offer; an empty object leaves it as it is.
    signal.update(c.extra);
    auto frame = read_call_frame(signal);
    ASSERT_TRUE(frame.has_value()) << c.name;
    EXPECT_EQ(frame->video_enabled, c.video) << c.name;
    EXPECT_EQ(frame->call_bind, c.bind) << c.name;
    EXPECT_EQ(frame->fv2, c.fv2) << c.name;
    EXPECT_EQ(frame->call_bind_epoch, c.epoch) << c.name;
  }
}

// An incomplete offer is still read without an error. The gap shows only in
// offer_has_required_fields, so code that acts on an offer has to ask for it separately.
TEST(CallFrameReader, AnOfferNeedsItsFiveMembersInTheirTypes) {
  EXPECT_TRUE(offer_has_required_fields(*read_call_frame(offer_json())));
  struct Case {
    const char* name;
    const char* key;
    json value;  // null removes the member
  };
  // The five members are the description, key, nonce, timestamp and fingerprint. The timestamp
  // must be a whole number that is not negative, so -1, 1.5 and "1000" count as missing.
  const std::vector<Case> cases = {
      {"no description", "sdp", nullptr},
      {"numeric description", "sdp", 1},
      {"no key", "pqEncapsulatedKeyB64", nullptr},
      {"no nonce", "antiReplayNonce", nullptr},
      {"numeric nonce", "antiReplayNonce", 7},
      {"no fingerprint", "senderFingerprintHash", nullptr},
      {"no timestamp", "antiReplayTimestampMs", nullptr},
      {"negative timestamp", "antiReplayTimestampMs", -1},
      {"fractional timestamp", "antiReplayTimestampMs", 1.5},
      {"timestamp as a text", "antiReplayTimestampMs", "1000"},
  };
  for (const auto& c : cases) {
    json signal = offer_json();
    // Erased instead of set to null, so these rows test a member that is absent.
    if (c.value.is_null()) signal.erase(c.key);
    else signal[c.key] = c.value;
    auto frame = read_call_frame(signal);
    ASSERT_TRUE(frame.has_value()) << c.name;
    EXPECT_FALSE(offer_has_required_fields(*frame)) << c.name;
  }
  // Any text will do for an offer's nonce, even an empty one.
  json empty_nonce = offer_json();
  empty_nonce["antiReplayNonce"] = "";
  EXPECT_TRUE(offer_has_required_fields(*read_call_frame(empty_nonce)));
}

TEST(CallFrameReader, TheFingerprintNamesTheSendersKeyExactly) {
  const ReceivedCallFrame frame = *read_call_frame(offer_json());
  EXPECT_TRUE(sender_fingerprint_matches(frame, kCaller));
  EXPECT_FALSE(sender_fingerprint_matches(frame, Bytes(32, 0x12)));
  // The same hash in upper-case hex must not match, because the fingerprint is compared as text.
  json upper = offer_json();
  std::string fp = sender_fingerprint(kCaller);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : fp) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper["senderFingerprintHash"] = fp;
  EXPECT_FALSE(sender_fingerprint_matches(*read_call_frame(upper), kCaller));
}

// First fixes which side may send each kind, then the rule for restart frames by side and
// direction.
TEST(CallFrameSides, WhoSendsWhatAndWhichRestartFramesASideTakes) {
  EXPECT_EQ(call_frame_sender(CallFrameKind::Offer), CallSide::Caller);
  EXPECT_EQ(call_frame_sender(CallFrameKind::Answer), CallSide::Callee);
  EXPECT_EQ(call_frame_sender(CallFrameKind::Decline), CallSide::Callee);
  EXPECT_EQ(call_frame_sender(CallFrameKind::Hangup), CallSide::Either);
  EXPECT_EQ(call_frame_sender(CallFrameKind::IceCandidate), CallSide::Either);
  EXPECT_EQ(call_frame_sender(CallFrameKind::IceRestartOffer), CallSide::Caller);
  EXPECT_EQ(call_frame_sender(CallFrameKind::IceRestartAnswer), CallSide::Callee);
  EXPECT_EQ(call_frame_sender(CallFrameKind::IceRestartRequest), CallSide::Callee);

  struct Case {
    const char* kind;
    bool caller_sends, callee_sends, caller_takes, callee_takes;
  };
  // What one side sends the other side takes, so the columns mirror each other: the caller sends
  // the restart offer and takes the answer and the request. HANGUP is a valid frame but not a
  // restart kind, so it is false throughout, and so is a kind in lower case.
  const std::vector<Case> cases = {
      {"ICE_RESTART_OFFER", true, false, false, true},
      {"ICE_RESTART_ANSWER", false, true, true, false},
      {"ICE_RESTART_REQUEST", false, true, true, false},
      {"HANGUP", false, false, false, false},
      {"ice_restart_offer", false, false, false, false},
  };
  for (const auto& c : cases) {
    // The second argument says whether this side is the caller, the third whether it is sending
    // (true) or receiving (false).
    EXPECT_EQ(restart_kind_allowed(c.kind, true, true), c.caller_sends) << c.kind;
    EXPECT_EQ(restart_kind_allowed(c.kind, false, true), c.callee_sends) << c.kind;
    EXPECT_EQ(restart_kind_allowed(c.kind, true, false), c.caller_takes) << c.kind;
    EXPECT_EQ(restart_kind_allowed(c.kind, false, false), c.callee_takes) << c.kind;
  }
}

// Here `is_caller` is the receiving side, so an offer is acceptable to the callee, and an answer
// or request to the caller.
TEST(CallFrameReader, RestartFramesNeedNonceTimestampIdAndTheRightSide) {
  // Has no fingerprint member, and rows built from it are accepted, so this check does not ask for
  // one.
  auto restart = [](std::string kind) {
    return json{{"callId", "c"},
                {"kind", kind},
                {"sdp", "v=0"},
                {"antiReplayNonce", "n"},
                {"antiReplayTimestampMs", 5},
                {"iceRestartId", "r"}};
  };
  struct Case {
    const char* name;
    json signal;
    bool is_caller;
    bool acceptable;
  };
  // Changes one member of a good restart frame, or removes it when the value is null.
  auto with = [&](std::string kind, const char* key, json value) {
    json s = restart(std::move(kind));
    if (value.is_null()) s.erase(key);
    else s[key] = value;
    return s;
  };
  // A nonce must have 1 to 128 bytes. Unlike in an offer, an empty one is refused. A restart id
  // may have up to 100 bytes and may be missing from a request, but not from an answer.
  const std::vector<Case> cases = {
      {"offer to the callee", restart("ICE_RESTART_OFFER"), false, true},
      {"offer to the caller", restart("ICE_RESTART_OFFER"), true, false},
      {"answer to the caller", restart("ICE_RESTART_ANSWER"), true, true},
      {"request to the caller without an id", with("ICE_RESTART_REQUEST", "iceRestartId", nullptr), true, true},
      {"request to the callee", restart("ICE_RESTART_REQUEST"), false, false},
      {"nonce of 128 bytes", with("ICE_RESTART_OFFER", "antiReplayNonce", std::string(128, 'n')), false, true},
      {"nonce of 129 bytes", with("ICE_RESTART_OFFER", "antiReplayNonce", std::string(129, 'n')), false, false},
      {"empty nonce", with("ICE_RESTART_OFFER", "antiReplayNonce", ""), false, false},
      {"no timestamp", with("ICE_RESTART_OFFER", "antiReplayTimestampMs", nullptr), false, false},
      {"restart id of 100 bytes", with("ICE_RESTART_ANSWER", "iceRestartId", std::string(100, 'r')), true, true},
      {"restart id of 101 bytes", with("ICE_RESTART_ANSWER", "iceRestartId", std::string(101, 'r')), true, false},
      {"answer without an id", with("ICE_RESTART_ANSWER", "iceRestartId", nullptr), true, false},
  };
  for (const auto& c : cases) {
    auto frame = read_call_frame(c.signal);
    ASSERT_TRUE(frame.has_value()) << c.name;
    EXPECT_EQ(restart_frame_acceptable(*frame, c.is_caller), c.acceptable) << c.name;
  }
}

TEST(CallFrameReader, CandidateMembersPassThroughAsGiven) {
  auto frame = read_call_frame(
      json{{"callId", "c"}, {"kind", "ICE_CANDIDATE"}, {"sdp", "candidate:1"}, {"sdpMid", json::array({1, "x"})}});
  ASSERT_TRUE(frame.has_value());
  // For this kind the "sdp" member is delivered as `candidate`. The values stay JSON, so even an
  // array in "sdpMid" comes through unchanged, and a missing line index reads as null.
  EXPECT_EQ(frame->candidate, json("candidate:1"));
  EXPECT_EQ(frame->sdp_mid, json::array({1, "x"}));
  EXPECT_TRUE(frame->sdp_mline_index.is_null());
}

TEST(PqdtlsCommitment, TheFirstLineCountsAndMustNameTheKemAndTheExactHash) {
  const std::string good = commitment_of(kCiphertext);
  // The line without its last piece; the rows append the name of the key encapsulation and the
  // line end.
  const std::string line = std::string(kPqdtlsLinePrefix) + good;
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<CommitmentFault> fault;
    std::string text;
  };
  // The line reads prefix, hash, colon, key encapsulation name. A single LF ends a line, extra CRs
  // before it are dropped, and pieces after the name are ignored. The prefix must stand at the
  // very start of a line, so an indented one counts as missing. The hash must be in lower case.
  // Only the first commitment line is judged, so a later one neither repairs nor spoils the
  // result.
  const std::vector<Case> cases = {
      {"the written line", add_pqdtls_commitment("v=0", kCiphertext), std::nullopt, ""},
      {"LF alone and CRs after", "v=0\n" + line + ":ML-KEM-768\r\r\n", std::nullopt, ""},
      {"more pieces after the kem", "v=0\r\n" + line + ":ML-KEM-768:extra\r\n", std::nullopt, ""},
      {"no line", "v=0\r\na=fingerprint:x\r\n", CommitmentFault::Missing, "the offer has no post-quantum commitment"},
      {"the empty description", "", CommitmentFault::Missing, "the offer has no post-quantum commitment"},
      {"the prefix indented", "v=0\r\n " + line + ":ML-KEM-768\r\n", CommitmentFault::Missing,
       "the offer has no post-quantum commitment"},
      {"no second colon", "v=0\r\n" + line + "\r\n", CommitmentFault::UnsupportedKem,
       "unsupported key encapsulation ''"},
      {"another kem", "v=0\r\n" + line + ":X25519\r\n", CommitmentFault::UnsupportedKem,
       "unsupported key encapsulation 'X25519'"},
      {"upper-case hex", "v=0\r\na=corvane-pqdtls-v1:" + corvane::to_hex_upper(corvane::sha256_digest(kCiphertext)) +
                             ":ML-KEM-768\r\n",
       CommitmentFault::Mismatch, "the post-quantum commitment does not match"},
      {"a second good line does not rescue a bad first one",
       "v=0\r\na=corvane-pqdtls-v1:00:ML-KEM-768\r\n" + line + ":ML-KEM-768\r\n", CommitmentFault::Mismatch,
       "the post-quantum commitment does not match"},
      {"a bad second line does not spoil a good first one", "v=0\r\n" + line + ":ML-KEM-768\r\na=corvane-pqdtls-v1:00\r\n",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_pqdtls_commitment(c.sdp, kCiphertext);
    if (!c.fault) {
      // The text after << is built only when the expectation fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().fault, *c.fault) << c.name;
    EXPECT_EQ(checked.error().text(), c.text) << c.name;
  }
  // The hash covers exactly the bytes carried: one byte less does not match.
  const Bytes shorter(kCiphertext.begin(), kCiphertext.end() - 1);
  EXPECT_FALSE(check_pqdtls_commitment(add_pqdtls_commitment("v=0", kCiphertext), shorter).has_value());
}

// Trailing white space is removed, one CRLF is added, and the commitment line follows with its own
// CRLF.
TEST(PqdtlsCommitment, TheLineFollowsTheDescriptionWithoutItsTrailingWhiteSpace) {
  const std::string line = pqdtls_commitment_line(kCiphertext) + "\r\n";
  struct Case {
    std::string sdp;
    std::string head;
  };
  // "v=0\r\n\r\n" and "v=0" give the same result. An empty description still gets the CRLF, so its
  // commitment stands on the second line.
  const std::vector<Case> cases = {
      {"v=0\r\n\r\n", "v=0\r\n"},
      {"v=0", "v=0\r\n"},
      {"v=0 \t\r\n\u00a0\u3000", "v=0\r\n"},  // no-break and ideographic spaces are white space too
      {"", "\r\n"},
      {" v=0", " v=0\r\n"},  // only the end is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(add_pqdtls_commitment(c.sdp, kCiphertext), c.head + line) << c.sdp;
}

TEST(PrivateSdpLines, EngineLinesAndEmptyLinesNeverReachTheWebView) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Lines starting with "a=corvane-" are removed together with empty lines, and the rest are
  // joined again with CRLF. So "v=0\na=corvane-anything\nm=audio" gives "v=0\r\nm=audio\r\n",
  // where the last line gains an ending. The match needs the hyphen, lower case and the very start
  // of the line.
  const std::vector<Case> cases = {
      {"v=0\r\na=corvane-pqdtls-v1:ab:ML-KEM-768\r\nm=audio\r\n", "v=0\r\nm=audio\r\n"},
      {"v=0\na=corvane-anything\nm=audio", "v=0\r\nm=audio\r\n"},
      {"v=0\r\r\n\r\n\n", "v=0\r\n"},
      {"a=corvane-x\r\n", ""},
      {"", ""},
      {"a=corvane", "a=corvane\r\n"},           // not the private prefix
      {"A=corvane-x\r\n", "A=corvane-x\r\n"},   // case counts
      {" a=corvane-x\r\n", " a=corvane-x\r\n"},  // only line starts count
  };
  for (const auto& c : cases) EXPECT_EQ(strip_private_sdp_lines(c.in), c.out) << c.in;
}

// The committed sample whose values an independent implementation recomputes.
json call_keys_sample() {
  // If the file cannot be read, the text stays empty and the parser throws, so a missing sample
  // fails the test instead of passing it.
  std::ifstream in(std::string(QEN_TEST_DATA_DIR) + "/call_keys_sample.json");
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

// Fixed seeds replace all randomness, so each derived value has one right answer. The checks
// follow the order of derivation, so the first mismatch shows the step that changed.
TEST(CallKeys, FrameKeyCommitmentAndBindingMatchTheCommittedSample) {
  const json doc = call_keys_sample();
  const json& want = doc["expected"];
  const Bytes seed = unhex(doc["mlkem_seed"].get<std::string>());
  const Bytes m = unhex(doc["encapsulation_randomness"].get<std::string>());
  // The fixed-size spans need exactly 64 bytes for the seed and 32 for the randomness, so the
  // sample's hex texts must have these lengths.
  const auto public_key = corvane::mlkem_public_from_seed(corvane::MlkemSeed(std::span<const std::uint8_t, 64>(seed)));
  auto enc = corvane::mlkem_encapsulate_seeded(public_key, corvane::MlkemRandomness(std::span<const std::uint8_t, 32>(m)));
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(commitment_of(enc->ciphertext), want["ciphertext_sha256"]);
  EXPECT_EQ(corvane::to_hex_lower(enc->shared_secret.view()), want["shared_secret"]);

  // The frame key comes from the shared secret alone. Binding it to the session, the call and both
  // signing keys is a later step.
  const auto frame_key = derive_frame_key(enc->shared_secret.view());
  EXPECT_EQ(corvane::to_hex_lower(frame_key.view()), want["frame_key"]);
  EXPECT_EQ(frame_key_text(frame_key.view()), want["frame_key_b64"]);
  EXPECT_EQ(pqdtls_commitment_line(enc->ciphertext), want["commitment_line"]);
  EXPECT_EQ(add_pqdtls_commitment(doc["sdp"].get<std::string>(), enc->ciphertext), want["offer_sdp"]);

  // bind_frame_key takes the session in its encoded form, so a state with the sample's epoch and
  // key is built and encoded first.
  qen::proto::SessionState state;
  state.role = 1;
  state.epoch = doc["epoch"].get<std::uint32_t>();
  const Bytes session_key = unhex(doc["session_key"].get<std::string>());
  state.session_key = corvane::SecretArray<32>(std::span<const std::uint8_t, 32>(session_key));
  auto blob = qen::proto::encode_session_state(state);
  ASSERT_TRUE(blob.has_value());
  const Bytes caller = unhex(doc["caller_signing_public"].get<std::string>());
  const Bytes callee = unhex(doc["callee_signing_public"].get<std::string>());
  const std::string call_id = doc["call_id"].get<std::string>();
  BindingInputs in;
  in.session_state = blob->view();
  // Must be the epoch held in the encoded state; the last check below shows what a different one
  // gives.
  in.epoch = state.epoch;
  in.now_ms = doc["now_ms"].get<std::uint64_t>();
  in.call_id = call_id;
  in.caller_signing_public = caller;
  in.callee_signing_public = callee;
  auto bound = bind_frame_key(in, frame_key.view());
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(corvane::to_hex_lower(bound->view()), want["bound_key"]);

  // The callee passes the keys in the same order and gets the same key; the
  // other order, or another epoch, gives none or another key.
  BindingInputs swapped = in;
  // Exchanging the two signing keys still succeeds but gives another key. Two sides that disagree
  // about who is the caller would therefore end up with different keys and see no error.
  std::swap(swapped.caller_signing_public, swapped.callee_signing_public);
  auto other = bind_frame_key(swapped, frame_key.view());
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(corvane::to_hex_lower(other->view()), want["bound_key"]);
  BindingInputs wrong_epoch = in;
  // The state has no key for the next epoch, so the binding fails with NoSession instead of giving
  // a wrong key.
  wrong_epoch.epoch += 1;
  EXPECT_EQ(bind_frame_key(wrong_epoch, frame_key.view()).error(), corvane::ProtoError::NoSession);
}

}  // namespace
}  // namespace qen::engine::calls
