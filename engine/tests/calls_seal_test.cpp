/*
 * Checks that a call frame sealed by one peer is opened by the other peer's own intake and comes
 * out unchanged as a call event. Each test makes a fresh Pair; seal_from seals from one side's
 * stored state and taken_signal plays the receiving side. The second test covers the refusal for a
 * contact whose recorded capabilities are too old.
 */
#include "qen/engine/engine/calls/seal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qen/engine/calls/frame.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

using inbound::IntakeOutcome;

corvane::Bytes hangup_bytes() {
  auto written = calls::write_call_frame(calls::end_frame("c-1", calls::CallFrameKind::Hangup));
  EXPECT_TRUE(written.has_value());
  return corvane::Bytes(written->begin(), written->end());
}

std::expected<corvane::Bytes, std::string> seal_from(Peer& from, corvane::ByteView frame) {
  return calls::seal_call_signal(from.store->state(), from.me, from.own, from.contact(), from.conversation(), frame,
                                 kNow);
}

// What the other side's intake makes of the envelope: the call event's payload.
std::optional<nlohmann::json> taken_signal(Peer& to, const corvane::Bytes& envelope) {
  std::vector<corvane::SecretBytes> secrets;
  for (const auto& p : to.store->state().v4.prekeys) secrets.push_back(p.secret.clone());
  // The views refer to the cloned secrets, so they are taken only once that vector has stopped
  // growing.
  std::vector<corvane::ByteView> views;
  for (const auto& s : secrets) views.push_back(s.view());
  auto opened = to.code().open_envelope(envelope, to.me, views);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return std::nullopt;
  const IntakeOutcome out = to.take({{"srv-1", std::move(*opened)}});
  // The first call event wins; an envelope that opens but yields none gives nullopt.
  for (const auto& e : out.events) {
    if (e.kind == EventKind::Call) return nlohmann::json::parse(e.payload);
  }
  return std::nullopt;
}

TEST(CallSignalSeal, TheContactsIntakeOpensTheFrameAsSent) {
  Pair p;
  const corvane::Bytes frame = hangup_bytes();
  auto envelope = seal_from(*p.alice, frame);
  ASSERT_TRUE(envelope.has_value()) << envelope.error();
  auto payload = taken_signal(*p.bob, *envelope);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)["source"], "one_to_one");
  EXPECT_EQ((*payload)["contact_id"], p.bob->contact_id);
  EXPECT_EQ((*payload)["signal"], nlohmann::json::parse(frame.begin(), frame.end()));
}

TEST(CallSignalSeal, AContactWithoutFormatFourSessionsGetsNoSignal) {
  Pair p;
  p.alice->change([&](StoreBatch& batch) {
    // Clears the bits of 0x180 in Alice's record of the contact only. Bob is untouched, so the
    // refusal comes from what the sender has stored.
    find_contact_for_change(batch.state, p.alice->contact_id)->caps = caps::kAll & ~0x180u;
    return 0;
  });
  auto envelope = seal_from(*p.alice, hangup_bytes());
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error(), calls::kOlderAppRefusal);
  EXPECT_EQ(calls::seal_error_text(envelope.error()),
            "the call signal could not be sealed: the contact's app is older: no call signal goes to it");
}

}  // namespace
}  // namespace qen::engine::testing
