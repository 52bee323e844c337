// The bundle gate: which contacts are fetched and probed, the back-off of
// failed fetches, keeping a verified bundle, and the probe verdicts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/mailbox_services.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_state.hpp"

namespace qen::engine {
namespace {

using testing::bytes_of;

// Runs the bundle gate against a scripted transport and a fixed clock. Some tests shape a contact
// or conversation and ask a decision function directly; the others queue server answers, run a
// stage or the whole task, and then read the outcome from the stored state, the publish state, the
// log and the list of calls made. Queued answers are taken in the order of the calls, so the order
// of the contacts decides who gets which. The tables start from a contact that would pass and
// change one thing, so that a different result has one cause.
constexpr std::uint64_t kGateNow = testing::EngineFixture::kNow;
// Times are in milliseconds throughout, so 24 * kHour is one day, 86'400'000.
constexpr std::uint64_t kHour = 3'600'000;

// One remote identity with all its keys. Peers with different fill bytes stand for different
// people: a bundle built by one must not verify against the contact made from another.
struct Peer {
  corvane::Identity keys;
  explicit Peer(std::uint8_t fill) : keys(testing::full_identity(fill)) {}

  // Copies only the public halves into the contact, as a bundle is checked against those. The
  // default caps 0x18E set bits 1, 2, 3, 7 and 8; tests pass a smaller mask to take single bits
  // away, such as 0x08E without bit 8 or 0x00E without bits 7 and 8.
  StoredContact contact(std::string id, std::uint32_t caps = 0x18E) const {
    StoredContact c;
    c.id = std::move(id);
    c.caps = caps;
    c.identity.signing_public.assign(keys.signing_public.begin(), keys.signing_public.end());
    c.identity.exchange_public.assign(keys.exchange_public.begin(), keys.exchange_public.end());
    c.identity.pq_public.assign(keys.pq_public.begin(), keys.pq_public.end());
    return c;
  }
  // A failed build gives empty bytes, so the failure shows up in the expectations of the test that
  // uses the bundle. `made_at` is part of what is built: the tests shift it to get a later bundle
  // or one from before the clock.
  corvane::Bytes bundle(std::uint64_t made_at) const {
    auto made = qen::proto::build_prekey_bundle(keys, made_at);
    return made ? made->bundle : corvane::Bytes{};
  }
};

// Base64 holds no quotes or backslashes, so the text can go into the JSON without escaping.
std::string gate_bundle_answer(const corvane::Bytes& bundle) {
  return R"({"ok":true,"bundle":")" + corvane::encode_base64(bundle) + "\"}";
}

struct GateFixture : testing::EngineFixture {
  Peer peer{9};
  GateFixture() {
    // own_standing reads this state. A State left at its defaults gives a standing for which no
    // contact is collected, as the end of FetchCandidates shows.
    services->state.v4.published = true;
    ask_caps(0x18F);
  }
  OwnStanding own() const { return own_standing(services->state); }
  // Hands out a reference into the stored contacts, so edits reach the state the gate works on.
  // Fetch it again after a push_back, which may move the elements.
  StoredContact& contact(std::size_t i) { return services->state.contacts[i]; }
};

StoredConversation conversation_of(std::string contact_id) {
  StoredConversation c;
  // The id has to be built before contact_id is moved from on the next line. For "c1" it becomes
  // "conv-c1".
  c.id = "conv-" + contact_id;
  c.contact_id = std::move(contact_id);
  return c;
}

// Every row begins with a contact and a conversation that give no reason to fetch, which the
// second row pins down as not picked. A row's setup then adds a reason, a veto or both.
TEST(BundleGate, FetchCandidates) {
  GateFixture f;
  const corvane::Bytes fresh = f.peer.bundle(kGateNow - kHour);
  struct Case {
    const char* name;
    std::function<void(StoredContact&, StoredConversation&)> setup;
    bool picked;
  };
  // The rows up to "unconfirmed without a bundle" try the reasons for a fetch. From "backing off"
  // on, each row sets `wanted` and adds one veto, so a contact left out there can only be due to
  // that veto.
  const Case cases[] = {
      {"wanted", [](auto& c, auto&) { c.proto.v4.wanted = true; }, true},
      {"nothing asks for it", [](auto&, auto&) {}, false},
      {"opened conversation without a bundle", [](auto&, auto& v) { v.v3.ever_opened = true; }, true},
      {"sent conversation with a fresh bundle",
       [&](auto& c, auto& v) {
         // Having sent something is no reason for another fetch while the stored bundle is still
         // fresh.
         v.v3.sent_any = true;
         c.proto.v4.bundle = fresh;
         c.proto.v4.fetched_ms = kGateNow - kHour;
       },
       false},
      {"unconfirmed, fresh bundle, both old enough",
       [&](auto& c, auto& v) {
         c.proto.v4.bundle = fresh;
         // The fetch and message m2 are both 2 hours old, and the contact is picked although m1 is
         // younger. The next row keeps m2 and moves only the fetch to 30 minutes ago, which turns
         // the result round: an old message does not bring a refetch right after the last one.
         c.proto.v4.fetched_ms = kGateNow - 2 * kHour;
         v.v3.unconfirmed = {{"m1", kGateNow - 30 * 60'000}, {"m2", kGateNow - 2 * kHour}};
       },
       true},
      {"unconfirmed, fresh bundle, fetched recently",
       [&](auto& c, auto& v) {
         c.proto.v4.bundle = fresh;
         c.proto.v4.fetched_ms = kGateNow - 30 * 60'000;
         v.v3.unconfirmed = {{"m2", kGateNow - 2 * kHour}};
       },
       false},
      {"unconfirmed without a bundle", [](auto&, auto& v) { v.v3.unconfirmed = {{"m1", kGateNow}}; }, true},
      {"backing off",
       [](auto& c, auto&) {
         c.proto.v4.wanted = true;
         // One millisecond ahead of the clock is enough to hold the fetch back, even for a wanted
         // contact.
         c.proto.v4.next_fetch_ms = kGateNow + 1;
       },
       false},
      {"blocked", [](auto& c, auto&) { c.proto.v4.wanted = c.blocked = true; }, false},
      {"retired",
       [](auto& c, auto&) {
         c.proto.v4.wanted = true;
         // The note is empty: its presence alone marks the contact as retired.
         c.proto.retired = RetiredNote{};
       },
       false},
      {"signed conflict", [](auto& c, auto&) { c.proto.v4.wanted = c.proto.signed_conflict = true; }, false},
      {"no v3 sessions",
       [](auto& c, auto&) {
         c.proto.v4.wanted = true;
         // 0x18A is the default 0x18E without bit 2 (0x04); bits 7 and 8 stay set, so only the
         // missing bit 2 can veto.
         c.caps = 0x18A;
       },
       false},
      {"lacks bit 7",
       [](auto& c, auto&) {
         c.proto.v4.wanted = true;
         // 0x10E is the default 0x18E without 0x80, which is bit 7.
         c.caps = 0x10E;
       },
       false},
  };
  for (const Case& c : cases) {
    // State and verdicts are new for each row, so no verdict given for an earlier row can answer
    // for this one.
    State state;
    state.contacts.push_back(f.peer.contact("c1"));
    state.conversations.push_back(conversation_of("c1"));
    c.setup(state.contacts[0], state.conversations[0]);
    BundleVerdicts verdicts;
    const auto picked = collect_bundle_candidates(state, f.own(), {}, kGateNow, verdicts);
    EXPECT_EQ(picked.size(), c.picked ? 1u : 0u) << c.name;
  }

  // In flight is skipped; at most 8 a stage, in list order.
  State many;
  for (int i = 0; i < 10; ++i) {
    many.contacts.push_back(f.peer.contact("c" + std::to_string(i)));
    many.contacts.back().proto.v4.wanted = true;
  }
  BundleVerdicts verdicts;
  // Ten contacts are wanted. c0 is already in flight, which leaves nine; the limit of 8 then takes
  // c1 to c8 and leaves c9 for a later stage.
  const auto picked = collect_bundle_candidates(many, f.own(), {"c0"}, kGateNow, verdicts);
  ASSERT_EQ(picked.size(), 8u);
  EXPECT_EQ(picked.front().id, "c1");
  EXPECT_EQ(picked.back().id, "c8");
  // Without the v4 bit of this identity nobody is fetched.
  EXPECT_TRUE(collect_bundle_candidates(many, own_standing(many), {}, kGateNow, verdicts).empty());
}

// Each row first obtains a true verdict, then changes one input and asks the same BundleVerdicts
// again. A remembered verdict that ignored the changed input would wrongly stay true.
TEST(BundleGate, AFreshVerdictHoldsOnlyForTheBundleAndTimeItWasGivenFor) {
  const Peer peer{9};
  const Peer other{10};
  const corvane::Bytes bundle = peer.bundle(kGateNow - kHour);
  // Checked directly here only to learn the expiry time, which the last row needs.
  const auto expires = qen::proto::check_fetched_bundle(bundle, join_key_block(peer.contact("c").identity), {}, kGateNow);
  ASSERT_TRUE(expires.verified);
  struct Case {
    const char* name;
    std::function<void(StoredContact&)> change;  // after a first verdict at kGateNow
    std::uint64_t asked_at;
    bool fresh;
  };
  // The damaged copy differs by a single bit. Three days back the clock stands before the bundle
  // was made, which was one hour before kGateNow. The expiry row moves fetched_ms to an hour
  // before the expiry, so the age of the fetch cannot be what makes the bundle stale, and it asks
  // at the exact expiry time, which already counts as past.
  const Case cases[] = {
      {"the same bundle later", [](StoredContact&) {}, kGateNow + kHour, true},
      {"a damaged copy", [](StoredContact& c) { c.proto.v4.bundle[200] ^= 1; }, kGateNow, false},
      {"another contact's keys",
       [&](StoredContact& c) { c.identity = other.contact("c").identity; }, kGateNow, false},
      {"another pinned key hash", [](StoredContact& c) { c.proto.v4.dsa_hash.assign(32, 7); }, kGateNow, false},
      {"the clock set back before the bundle", [](StoredContact&) {}, kGateNow - 3 * 24 * kHour, false},
      {"past its expiry", [&](StoredContact& c) { c.proto.v4.fetched_ms = expires.expires - kHour; },
       expires.expires, false},
  };
  for (const Case& c : cases) {
    StoredContact contact = peer.contact("c");
    contact.proto.v4.bundle = bundle;
    contact.proto.v4.fetched_ms = kGateNow - kHour;
    BundleVerdicts verdicts;
    // Without a true first verdict the second question would prove nothing, hence the assert.
    ASSERT_TRUE(verdicts.fresh(contact, kGateNow)) << c.name;
    c.change(contact);
    EXPECT_EQ(verdicts.fresh(contact, c.asked_at), c.fresh) << c.name;
  }
  // A week after the fetch the bundle is stale, verified or not.
  StoredContact contact = peer.contact("c");
  contact.proto.v4.bundle = bundle;
  // Exactly seven days, 604'800'000 ms, is already stale. The bundle itself was made an hour ago
  // and would verify, so the result rests on fetched_ms alone.
  contact.proto.v4.fetched_ms = kGateNow - 7 * 24 * kHour;
  BundleVerdicts verdicts;
  EXPECT_FALSE(verdicts.fresh(contact, kGateNow));
}

TEST(BundleGate, FailedFetchesBackOff) {
  StoredContact c;
  c.proto.v4.wanted = true;
  // The waits are 1, 5, 15 and 60 minutes; the fifth failure repeats the last step, so the wait
  // stays at an hour from then on.
  const std::uint64_t steps[] = {60'000, 300'000, 900'000, 3'600'000, 3'600'000};
  for (std::uint64_t step : steps) {
    // Each failure is noted at the same time, which shows that the wait counts from the time
    // passed in and is not added to the earlier next_fetch_ms.
    note_bundle_failure(c, kGateNow);
    EXPECT_EQ(c.proto.v4.next_fetch_ms, kGateNow + step);
  }
  EXPECT_EQ(c.proto.v4.failures, 5u);
  EXPECT_EQ(c.proto.v4.missing_since_ms, kGateNow);
  // The counter must stop at its maximum. One more increment would wrap the unsigned value to 0,
  // which reads as no failures and would start the back-off again at one minute.
  c.proto.v4.failures = std::numeric_limits<std::uint32_t>::max();
  note_bundle_failure(c, kGateNow + 1);
  EXPECT_EQ(c.proto.v4.failures, std::numeric_limits<std::uint32_t>::max());
}

// Follows one contact through two fetches: the first bundle it ever gets, and then a replacement.
// Only the replacement may ask for waiting messages to be resealed.
TEST(BundleGate, AFetchedBundleIsVerifiedKeptAndSettled) {
  GateFixture f;
  f.services->state.contacts.push_back(f.peer.contact("c1"));
  f.contact(0).proto.v4.wanted = true;
  // Starts above zero so that the reset after a success can be seen.
  f.contact(0).proto.v4.failures = 2;
  StoredConversation conv = conversation_of("c1");
  // A message has to be waiting, since reseal_all is about such messages: the first fetch must
  // leave the flag down and the second must raise it.
  conv.v3.unconfirmed = {{"m1", kGateNow}};
  f.services->state.conversations.push_back(std::move(conv));
  const corvane::Bytes first = f.peer.bundle(kGateNow - kHour);
  f.transport->answer(gate_bundle_answer(first));
  f.run(gate_fetch_stage(f.ctx, f.identity));

  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The fetch goes out on the same circuit domain as a DROP to this contact.
  EXPECT_EQ(calls[0].domain, drop_destination(f.peer.keys.signing_public.view()));
  const ContactV4& v4 = f.contact(0).proto.v4;
  EXPECT_EQ(v4.bundle, first);
  EXPECT_EQ(v4.fetched_ms, kGateNow);
  EXPECT_EQ(v4.failures, 0u);
  EXPECT_FALSE(v4.wanted);
  EXPECT_EQ(v4.pq_source, "server");
  // The hash of the signing key is kept with the bundle. A contact whose stored hash is a
  // different one no longer passes as fresh, as the verdict test shows.
  EXPECT_EQ(v4.dsa_hash.size(), 32u);
  EXPECT_FALSE(v4.dsa_pk.empty());
  EXPECT_FALSE(f.services->state.conversations[0].v3.reseal_all);  // the first bundle changes no prekey
  EXPECT_EQ(f.services->settled, std::vector<std::string>{"c1"});
  EXPECT_TRUE(f.ctx->outbound_wakeup.has_permit());
  // The contact has to leave the in-flight set when its fetch ends. Left in, it would be skipped
  // by later stages, as c0 is in FetchCandidates.
  EXPECT_TRUE(f.ctx->bundle_gate.lock()->fetches_in_flight.empty());

  // A later bundle with another prekey marks the waiting messages for resealing.
  f.contact(0).proto.v4.wanted = true;
  f.transport->answer(gate_bundle_answer(f.peer.bundle(kGateNow - 1)));
  f.run(gate_fetch_stage(f.ctx, f.identity));
  EXPECT_TRUE(f.services->state.conversations[0].v3.reseal_all);
}

TEST(BundleGate, ARefusedOrMissingBundleCountsAFailure) {
  // "other" and "fail" are markers that the loop turns into a bundle of another peer and a
  // transport failure; the remaining entries are sent as the server's answer word for word. All
  // four must end in the same back-off and differ only in the log line.
  const std::pair<std::string, const char*> cases[] = {
      {"other", "a contact's prekey bundle was refused: Some(WrongSigningKey)"},
      {R"({"ok":false,"error":"no_prekey"})", "a contact's prekey bundle is not there yet (NoPrekey)"},
      {R"({"ok":false,"error":"server busy"})", "a contact's prekey bundle is not there yet (Busy)"},
      {"fail", "a contact's prekey bundle is not there yet (Unsent(\"connect: refused\"))"},
  };
  for (const auto& [answer, line] : cases) {
    GateFixture f;
    corvane::log::ScopedCapture log;
    f.services->state.contacts.push_back(f.peer.contact("c1"));
    f.contact(0).proto.v4.wanted = true;
    // Peer 11's bundle is sound in itself. It is refused because it was signed with other keys
    // than those stored for the contact.
    if (answer == "other") f.transport->answer(gate_bundle_answer(Peer(11).bundle(kGateNow)));
    else if (answer == "fail") f.transport->fail("connect: refused");
    else f.transport->answer(answer);
    f.run(gate_fetch_stage(f.ctx, f.identity));
    EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(f.contact(0).proto.v4.failures, 1u) << line;
    // The fixture is new for each case, so this is a first failure and gets the first step, one
    // minute.
    EXPECT_EQ(f.contact(0).proto.v4.next_fetch_ms, kGateNow + 60'000) << line;
    EXPECT_TRUE(f.services->settled.empty()) << line;
  }
}

// A recipient_retired answer must start the back-off as well. Otherwise the contact would stay
// wanted and due, and each run would ask the server again.
TEST(BundleGate, ARetiredContactIsNotAskedAgainOnEveryRun) {
  GateFixture f;
  f.services->state.contacts.push_back(f.peer.contact("c1"));
  f.contact(0).proto.v4.wanted = true;
  f.transport->answer(R"({"ok":false,"error":"recipient_retired"})");
  f.run(gate_fetch_stage(f.ctx, f.identity));
  f.clock.advance_ms(5'000);
  // Only 5 seconds have passed of the one-minute wait, so no call is expected and no answer is
  // queued. The unchanged next_fetch_ms below shows that this run did not extend the wait either.
  f.run(gate_fetch_stage(f.ctx, f.identity));
  EXPECT_EQ(f.transport->mailbox_calls().size(), 1u);
  EXPECT_EQ(f.contact(0).proto.v4.next_fetch_ms, kGateNow + 60'000);
  // Now 65 seconds after the first answer, past the 60'000 ms wait, so the contact is asked once
  // more.
  f.clock.advance_ms(60'000);
  f.transport->answer(R"({"ok":false,"error":"recipient_retired"})");
  f.run(gate_fetch_stage(f.ctx, f.identity));
  EXPECT_EQ(f.transport->mailbox_calls().size(), 2u);
}

// Both modes want the last probe to be a day old, and a contact never probed qualifies. Later also
// waits for probe_next_ms, while First passes over it; Skip finds nothing due.
TEST(BundleGate, ProbeDueRule) {
  GateFixture f;
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* name;
    std::function<void(StoredContact&)> setup;
    bool first;
    bool later;
  };
  const Case cases[] = {
      {"never probed", [](auto&) {}, true, true},
      {"probed an hour ago", [](auto& c) { c.proto.v4.probe_ms = kGateNow - kHour; }, false, false},
      {"probed a day ago, next not yet",
       [](auto& c) {
         c.proto.v4.probe_ms = kGateNow - kDay;
         // One millisecond ahead: the only row where the modes differ, since First does not look
         // at this time.
         c.proto.v4.probe_next_ms = kGateNow + 1;
       },
       true, false},
      {"probed a day ago, next due",
       [](auto& c) {
         c.proto.v4.probe_ms = kGateNow - kDay;
         // Equal to the clock counts as due, and a probe exactly one day old counts as old enough.
         c.proto.v4.probe_next_ms = kGateNow;
       },
       true, true},
      {"has bits 7 and 8", [](auto& c) { c.caps = 0x18E; }, false, false},
      {"not accepted", [](auto& c) { c.accepted = false; }, false, false},
      {"blocked", [](auto& c) { c.blocked = true; }, false, false},
      {"retired", [](auto& c) { c.proto.retired = RetiredNote{}; }, false, false},
  };
  for (const Case& c : cases) {
    // 0x08E has bit 7 but not bit 8. A contact lacking one of the two is still worth probing; the
    // row with 0x18E has both and is not.
    StoredContact contact = f.peer.contact("c1", 0x08E);
    c.setup(contact);
    EXPECT_EQ(is_bundle_fetch_due(contact, f.own(), ProbeMode::First, kGateNow), c.first) << c.name;
    EXPECT_EQ(is_bundle_fetch_due(contact, f.own(), ProbeMode::Later, kGateNow), c.later) << c.name;
    EXPECT_FALSE(is_bundle_fetch_due(contact, f.own(), ProbeMode::Skip, kGateNow)) << c.name;
  }
  // The contact in the last check was never probed and would be due, so only the retired state of
  // this identity can stop it.
  OwnStanding retired = f.own();
  retired.retired = true;
  EXPECT_FALSE(is_bundle_fetch_due(f.peer.contact("c1", 0x08E), retired, ProbeMode::First, kGateNow));
}

TEST(BundleGate, TheFirstProbeRunLearnsBitsAndRechecksContactsWithoutABundle) {
  GateFixture f;
  corvane::log::ScopedCapture log;
  // Probes wait for a first publish, as NoProbesBeforeAPublishOrWhileTheServerKnowsNoPrekeys
  // shows. One a second ago allows them without a new PUT falling due.
  inspect(f.ctx->publish)->last_published_ms = kGateNow - 1'000;
  // The order matches the three answers queued below: a bundle, no_prekey, server busy.
  for (const char* id : {"verified", "missing", "busy"}) f.services->state.contacts.push_back(f.peer.contact(id, 0x00E));
  // Old enough to be due, yet not zero, so the check below can tell a kept probe time from one
  // that was never set.
  f.contact(2).proto.v4.probe_ms = kGateNow - 2 * 86'400'000;
  f.transport->answer(gate_bundle_answer(f.peer.bundle(kGateNow - kHour)));
  f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
  f.transport->answer(R"({"ok":false,"error":"server busy"})");
  f.run(bundle_gate_task(f.ctx, f.identity.clone()));

  EXPECT_EQ(f.transport->mailbox_calls().size(), 3u);
  // The contact began with 0x00E. The verified bundle sets all nine low bits, 0 to 8, and not just
  // the two named in the log line.
  EXPECT_EQ(f.contact(0).caps, 0x1FFu);
  EXPECT_EQ(f.contact(0).group_calls, true);
  EXPECT_EQ(f.contact(0).proto.v4.probe_next_ms, 0u);
  EXPECT_EQ(f.contact(1).proto.v4.probe_ms, kGateNow);
  // The next probe of a contact without a bundle falls between 18 and 30 hours ahead, a day give
  // or take six hours.
  EXPECT_GE(f.contact(1).proto.v4.probe_next_ms, kGateNow + 64'800'000);
  EXPECT_LT(f.contact(1).proto.v4.probe_next_ms, kGateNow + 108'000'000);
  // A probe that did not reach the server keeps its earlier time and is tried again in 15 minutes.
  EXPECT_EQ(f.contact(2).proto.v4.probe_ms, kGateNow - 2 * 86'400'000);
  EXPECT_EQ(f.contact(2).proto.v4.probe_next_ms, kGateNow + 900'000);
  EXPECT_TRUE(log.contains("a contact's bundle verified: it runs protocol v4 (bits 7 and 8 learnt)"));
  EXPECT_TRUE(log.contains("a probed contact has no bundle: it still needs to update"));
  EXPECT_TRUE(log.contains("a probe did not reach the server; tried again later"));
  EXPECT_EQ(f.services->settled, std::vector<std::string>{"verified"});
  EXPECT_TRUE(inspect(f.ctx->publish)->probes_started);
  // Only the contact the server answered no_prekey for is listed. The verified one needs no
  // further probe, and the busy one has its own retry in 15 minutes.
  EXPECT_EQ(inspect(f.ctx->publish)->recheck_ids, std::vector<std::string>{"missing"});
  EXPECT_GE(inspect(f.ctx->publish)->recheck_at_ms, kGateNow + 600'000);
  EXPECT_LT(inspect(f.ctx->publish)->recheck_at_ms, kGateNow + 1'200'000);
  EXPECT_FALSE(f.ctx->bundle_gate_running.load());

  // Ten to twenty minutes later the recheck probes the missing contact once more, whatever its probe times.
  f.clock.advance_ms(1'200'000);
  log.clear();
  f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
  f.transport->answer(R"({"ok":false,"error":"no_prekey"})");  // the busy one is due again in the later run
  f.run(bundle_gate_task(f.ctx, f.identity.clone()));
  EXPECT_TRUE(log.contains("1 probe(s): update-day recheck"));
  EXPECT_FALSE(inspect(f.ctx->publish)->recheck_ids);
  EXPECT_EQ(f.transport->mailbox_calls().size(), 5u);
}

// The poll pass's gate run may be under way when a cycle comes: the cycle
// leaves the fetch stage to it, but its own recheck and probes still run.
TEST(BundleGate, EachCycleRechecksAndProbesWhileAGateRunOfThePollPassFetches) {
  // Both turns expect the same calls. Neither contact is wanted, so the fetch stage has nothing to
  // ask for and the two calls come from the recheck and the probe.
  for (const bool other_run : {true, false}) {
    SCOPED_TRACE(other_run ? "another gate run under way" : "no other gate run");
    GateFixture f;
    inspect(f.ctx->publish)->last_published_ms = kGateNow - 1'000;  // no PUT owed
    inspect(f.ctx->publish)->probes_started = true;              // a later run: it plans no recheck
    inspect(f.ctx->publish)->recheck_ids = std::vector<std::string>{"recheck"};
    // Equal to the clock, so the recheck is due in this very step.
    inspect(f.ctx->publish)->recheck_at_ms = kGateNow;
    f.services->state.contacts.push_back(f.peer.contact("recheck", 0x00E));
    f.contact(0).proto.v4.probe_ms = kGateNow - kHour;  // not due of itself
    f.services->state.contacts.push_back(f.peer.contact("due", 0x00E));
    f.ctx->bundle_gate_running = other_run;
    f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
    f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
    f.run(gate_cycle_step(f.ctx, f.identity));
    EXPECT_EQ(f.transport->mailbox_calls().size(), 2u) << "the recheck and the due probe";
    EXPECT_FALSE(inspect(f.ctx->publish)->recheck_ids);
    EXPECT_EQ(f.contact(1).proto.v4.probe_ms, kGateNow);
    EXPECT_EQ(f.ctx->bundle_gate_running.load(), other_run) << "only the run that set the flag clears it";
  }
}

TEST(BundleGate, NoProbesBeforeAPublishOrWhileTheServerKnowsNoPrekeys) {
  const std::pair<const char*, void (*)(GateFixture&)> cases[] = {
      {"never published", [](GateFixture&) {}},
      {"unknown commands",
       [](GateFixture& f) {
         inspect(f.ctx->publish)->last_published_ms = kGateNow;
         inspect(f.ctx->publish)->unknown_answered = true;
       }},
  };
  for (const auto& [name, setup] : cases) {
    GateFixture f;
    // Never probed and without bits 7 and 8, this contact would be due, so the empty call list
    // comes from the publish state alone.
    f.services->state.contacts.push_back(f.peer.contact("c1", 0x00E));
    setup(f);
    f.run(bundle_gate_task(f.ctx, f.identity.clone()));
    EXPECT_TRUE(f.transport->mailbox_calls().empty()) << name;
    // The flag has to stay down, or the run after a real publish would not count as the first one
    // and would plan no recheck.
    EXPECT_FALSE(inspect(f.ctx->publish)->probes_started) << name;
  }
}

TEST(BundleGate, WithoutAClientTheRecheckListIsTakenAndDropped) {
  GateFixture f;
  f.transport->client = false;
  inspect(f.ctx->publish)->last_published_ms = kGateNow;
  inspect(f.ctx->publish)->recheck_ids = std::vector<std::string>{"c1"};
  inspect(f.ctx->publish)->recheck_at_ms = kGateNow;
  f.services->state.contacts.push_back(f.peer.contact("c1", 0x00E));
  f.run(bundle_gate_task(f.ctx, f.identity.clone()));
  // The list is gone although nothing could be sent: a due recheck is used up by the run that
  // takes it.
  EXPECT_FALSE(inspect(f.ctx->publish)->recheck_ids);
  EXPECT_TRUE(f.transport->mailbox_calls().empty());
}

// A settled session with nothing owed, shaped by `edit`, as the conversation stores it.
corvane::SecretBytes session_blob(const std::function<void(qen::proto::SessionState&)>& edit) {
  qen::proto::SessionState s;
  s.role = 1;
  s.confirmed = true;
  s.epoch = 3;
  // An hour without frames, so that a recent frame cannot hold a resend back unless a row asks for
  // it.
  s.last_frame_ms = kGateNow - kHour;
  // Runs last, so a row can override any of the defaults above.
  edit(s);
  return qen::proto::encode_session_state(s).value();
}

// A start of ours still waiting for its tie-break resends, the ladder begun at `since`.
void tie_ladder(qen::proto::SessionState& s, std::uint64_t since) {
  s.initiator = true;
  // Undoes the confirmed default of session_blob, since this start is still waiting for its
  // answer.
  s.confirmed = false;
  corvane::SecretBytes start(qen::proto::kQns3StartBytes);
  start.data()[4] = 1;
  s.kept_start = std::move(start);
  s.tie_since_ms = since;
}

TEST(BundleGate, SessionStepDue) {
  struct Case {
    const char* name;
    std::function<void(StoredConversation&)> shape;
    std::uint64_t now;
    bool due;
  };
  auto with_state = [](std::function<void(qen::proto::SessionState&)> edit) {
    // `edit` is captured by value because the returned function runs later, in the loop, when the
    // parameter of with_state is long gone.
    return [edit](StoredConversation& c) { c.v3.state = session_blob(edit); };
  };
  auto nothing = [](qen::proto::SessionState&) {};
  const std::vector<Case> cases = {
      {"settled session", with_state(nothing), kGateNow, false},
      {"no session state", [](StoredConversation&) {}, kGateNow, true},
      {"unconfirmed messages",
       [&](StoredConversation& c) {
         // A settled state is stored first, because a conversation without any state is due by
         // itself and would hide the effect of the message.
         c.v3.state = session_blob(nothing);
         c.v3.unconfirmed.push_back(Unconfirmed{"m1", kGateNow});
       },
       kGateNow, true},
      {"reseal of everything",
       [&](StoredConversation& c) {
         c.v3.state = session_blob(nothing);
         c.v3.reseal_all = true;
       },
       kGateNow, true},
      {"rekey owed", with_state([](auto& s) { s.owed = qen::proto::kOwedRekey; }), kGateNow, true},
      {"fresh start owed", with_state([](auto& s) { s.owed = qen::proto::kOwedFreshStart; }), kGateNow, true},
      {"resend owed", with_state([](auto& s) { s.owed = qen::proto::kOwedResend; }), kGateNow, true},
      {"reseal owed", with_state([](auto& s) { s.owed = qen::proto::kOwedReseal; }), kGateNow, true},
      {"start once quiet", with_state([](auto& s) { s.owed = qen::proto::kOwedStartWhenQuiet; }), kGateNow, true},
      // Held sessions wait for a bundle or the contact; the loop has nothing to do.
      {"held only", with_state([](auto& s) { s.owed = qen::proto::kOwedHeld | qen::proto::kOwedReleased; }), kGateNow,
       false},
      // The first rung comes 1.5 to 2.5 minutes after the ladder began.
      {"tie resend not yet due", with_state([](auto& s) { tie_ladder(s, kGateNow - 60'000); }), kGateNow, false},
      {"tie resend due", with_state([](auto& s) { tie_ladder(s, kGateNow - 3 * 60'000); }), kGateNow, true},
      {"tie resend held back by a recent frame",
       with_state([](auto& s) {
         // Three minutes is beyond the latest first rung of 2.5 minutes, so the ladder alone would
         // be due, as in the row before. The frame 10 seconds ago is what holds it back.
         tie_ladder(s, kGateNow - 3 * 60'000);
         s.last_frame_ms = kGateNow - 10'000;
       }),
       kGateNow, false},
      {"unreadable state",
       [](StoredConversation& c) {
         // Three bytes that do not decode as a session state. On their own they make no step due,
         // unlike a state that is absent.
         const std::uint8_t junk[] = {0x51, 0x00, 0x01};
         c.v3.state = corvane::SecretBytes(corvane::ByteView(junk));
       },
       kGateNow, false},
      {"unreadable state with unconfirmed messages",
       [](StoredConversation& c) {
         const std::uint8_t junk[] = {0x51, 0x00, 0x01};
         c.v3.state = corvane::SecretBytes(corvane::ByteView(junk));
         // A waiting message makes the step due even when the state cannot be read.
         c.v3.unconfirmed.push_back(Unconfirmed{"m1", kGateNow});
       },
       kGateNow, true},
  };
  for (const Case& c : cases) {
    StoredConversation conv = conversation_of("c1");
    c.shape(conv);
    EXPECT_EQ(session_step_due(conv, c.now), c.due) << c.name;
  }
}

}  // namespace
}  // namespace qen::engine
