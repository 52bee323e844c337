/*
 * Runs the functions that judge incoming call signals over tables of edge cases and compares each
 * verdict. Times are passed in as numbers built from one fixed "now", so no result depends on the
 * real clock. Where a frame is needed, the test writes the signal as JSON, read_call_frame parses
 * it, and the parsed frame goes to the judging or event-building function. Events compared as
 * whole JSON objects also fail on an extra or missing key.
 */
#include "qen/engine/calls/inbound_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qen::engine::calls {
namespace {

using nlohmann::json;

// Large enough that the subtractions below stay above zero; the unsigned type would otherwise wrap
// round to a huge stamp.
constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(OfferWindow, ReplayWindowAndRingAgeHaveTheirEdges) {
  struct Case {
    const char* name;
    std::uint64_t stamp;
    // The two answers are independent: a stamp 45,001 ms old is inside the window yet too old to
    // ring, and one 5,001 ms ahead is outside it yet not too old.
    bool outside, too_old_to_ring;
  };
  // Limits are inclusive: 120,000 ms back, 5,000 ms ahead, 45,000 ms for ringing. The rows ahead
  // of now also catch an unsigned now minus stamp, which would wrap and look ancient.
  const std::vector<Case> cases = {
      {"stamped now", kNow, false, false},
      {"45,000 ms old still rings", kNow - 45'000, false, false},
      {"45,001 ms old: a missed call", kNow - 45'001, false, true},
      {"120,000 ms old: inside", kNow - 120'000, false, true},
      {"120,001 ms old: a replay", kNow - 120'001, true, true},
      {"5,000 ms ahead: inside", kNow + 5'000, false, false},
      {"5,001 ms ahead: refused", kNow + 5'001, true, false},
      {"stamped at zero", 0, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offer_outside_window(c.stamp, kNow), c.outside) << c.name;
    EXPECT_EQ(offer_too_old_to_ring(c.stamp, kNow), c.too_old_to_ring) << c.name;
  }
}

TEST(FrameFormat, FormatTwoNeedsTheOffersMarkAndThisSidesBit) {
  struct Case {
    bool fv2;
    // Bit 9 is 0x200, so 0x3FF carries it and 0x1FF does not. The contact's bits matter only for
    // the refusal; the format follows from the mark and this side's bits.
    std::uint32_t own, contact;
    std::uint8_t format;
    bool refused;
  };
  const std::vector<Case> cases = {
      {true, 0x3FF, 0x3FF, 2, false},
      {false, 0x3FF, 0x3FF, 1, true},   // both announce bit 9, offer in format 1
      {false, 0x3FF, 0x1FF, 1, false},  // the contact does not announce it
      {false, 0x1FF, 0x3FF, 1, false},  // this side does not
      {true, 0x1FF, 0x3FF, 1, false},   // the mark alone is not enough
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_frame_format(c.fv2, c.own), c.format) << c.fv2 << " " << c.own << " " << c.contact;
    EXPECT_EQ(offer_format_refused(c.fv2, c.own, c.contact), c.refused) << c.fv2 << " " << c.own << " " << c.contact;
  }
}

// Both sides run the same comparison with the ids swapped, so they agree on the survivor: the side
// owning "a-1" ends it, the side owning "b-1" drops the offer, and "b-1" remains.
TEST(Glare, TheSmallerCallIdEndsItsOwnCall) {
  struct Case {
    std::string own, offered;
    Glare verdict;
  };
  // In the last row 0xc3 is 195, above 'z' at 122; compared as a signed char it would be negative
  // and the verdict would flip.
  const std::vector<Case> cases = {
      {"a-1", "b-1", Glare::EndOwnCall},
      {"b-1", "a-1", Glare::DropOffer},
      {"abc", "abcd", Glare::EndOwnCall},  // equal over the shorter length: the shorter is smaller
      {"abcd", "abc", Glare::DropOffer},
      {"same", "same", Glare::EndOwnCall},
      {"Z", "a", Glare::EndOwnCall},  // bytes, not letters: 'Z' < 'a'
      {"\xc3\xa9", "z", Glare::DropOffer},  // bytes above 0x7F count as large
  };
  for (const auto& c : cases) EXPECT_EQ(settle_glare(c.own, c.offered), c.verdict) << c.own << " / " << c.offered;
}

TEST(Answers, ABoundOrFormatTwoCallNeedsTheSameInItsAnswer) {
  struct Case {
    const char* name;
    std::uint32_t bound;
    std::uint8_t format;
    json answer_marks;
    AnswerVerdict verdict;
  };
  // An answer needs only the marks its call requires; extra ones do no harm, as the last row
  // shows. The mark must be the number 1, since true does not count as bound.
  const std::vector<Case> cases = {
      {"plain call, plain answer", 0, 1, json::object(), AnswerVerdict::Accept},
      {"bound call, bound answer", 1, 1, {{"callBind", 1}}, AnswerVerdict::Accept},
      {"bound call, answer without bind", 1, 1, json::object(), AnswerVerdict::EndForBinding},
      {"bound call, bind as true", 1, 1, {{"callBind", true}}, AnswerVerdict::EndForBinding},
      {"format 2, answer in format 2", 0, 2, {{"fv", 2}}, AnswerVerdict::Accept},
      {"format 2, answer without fv", 0, 2, json::object(), AnswerVerdict::EndForFrameFormat},
      {"both missing: binding first", 1, 2, json::object(), AnswerVerdict::EndForBinding},
      {"unbound call, answer says bound", 0, 1, {{"callBind", 1}, {"fv", 2}}, AnswerVerdict::Accept},
  };
  for (const auto& c : cases) {
    CallRecord r;
    r.is_caller = true;
    r.bound = c.bound;
    r.frame_format = c.format;
    json signal = {{"callId", "c"}, {"kind", "ANSWER"}, {"sdp", "v=0"}};
    // Adds the row's marks to an otherwise complete answer, so the verdict depends on them alone.
    signal.update(c.answer_marks);
    EXPECT_EQ(judge_answer(r, *read_call_frame(signal)), c.verdict) << c.name;
  }
}

// A restart may be stamped up to 300,000 ms before the call's own time, that limit included.
TEST(Restarts, AgeAgainstTheCallAndTheEventTheyBecome) {
  EXPECT_FALSE(restart_older_than_call(kNow - 300'000, kNow));
  EXPECT_TRUE(restart_older_than_call(kNow - 300'001, kNow));
  EXPECT_FALSE(restart_older_than_call(0, 300'000));  // no underflow near the start of time
  EXPECT_FALSE(restart_older_than_call(kNow + 1, kNow));

  // A request may have an empty sdp and no iceRestartId; the event then carries restart_id as an
  // empty string.
  auto request = read_call_frame(json{{"callId", "c"},
                                      {"kind", "ICE_RESTART_REQUEST"},
                                      {"sdp", ""},
                                      {"antiReplayNonce", "n"},
                                      {"antiReplayTimestampMs", 1}});
  // The parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(call_restart_event("c", *request),
            (json{{"kind", "call_restart"}, {"call_id", "c"}, {"restart", "request"}, {"restart_id", ""}, {"sdp", ""}}));
  auto offer = read_call_frame(json{{"callId", "c"},
                                    {"kind", "ICE_RESTART_OFFER"},
                                    {"sdp", "v=0\na=corvane-x\nm=audio"},
                                    {"iceRestartId", "r-7"}});
  EXPECT_EQ(call_restart_event("c", *offer)["restart"], "offer");
  EXPECT_EQ(call_restart_event("c", *offer)["restart_id"], "r-7");
  // The a=corvane- line is gone, the bare line feed has become CRLF, and the last line has gained
  // one.
  EXPECT_EQ(call_restart_event("c", *offer)["sdp"], "v=0\r\nm=audio\r\n");
}

TEST(CallEvents, DescriptionsAreStrippedAndCandidatesPassThrough) {
  EXPECT_EQ(call_answer_event("c", "v=0\r\na=corvane-pqdtls-v1:x:ML-KEM-768\r\n"),
            (json{{"kind", "call_answer"}, {"call_id", "c"}, {"sdp", "v=0\r\n"}}));
  EXPECT_EQ(call_ended_event("c", "glare"), (json{{"kind", "call_ended"}, {"call_id", "c"}, {"reason", "glare"}}));
  auto candidate = read_call_frame(json{{"callId", "c"}, {"kind", "ICE_CANDIDATE"}, {"sdp", "candidate:1"}, {"sdpMLineIndex", 0}});
  // An absent sdpMid becomes null, while an index of 0 is a real value and must stay 0.
  EXPECT_EQ(call_ice_event("c", *candidate), (json{{"kind", "call_ice"},
                                                   {"call_id", "c"},
                                                   {"candidate", "candidate:1"},
                                                   {"sdpMid", nullptr},
                                                   {"sdpMLineIndex", 0}}));

  // A default record is an unanswered call from the other side, which is the one combination that
  // counts as missed.
  CallRecord incoming;
  EXPECT_TRUE(ending_is_missed_call(incoming));
  incoming.answered = true;
  EXPECT_FALSE(ending_is_missed_call(incoming));
  CallRecord mine;
  mine.is_caller = true;
  EXPECT_FALSE(ending_is_missed_call(mine));
}

}  // namespace
}  // namespace qen::engine::calls
