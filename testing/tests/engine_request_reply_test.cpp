// A contact request answered by writing back, with two engines over the
// mailbox on the server double, each pass, poll and bundle step run by the
// test: Ben adds Ada's keys and writes first, so his message comes in a
// session he started; Ada has not accepted him, so her receipt is held. Her
// reply accepts him, renews the session on top of his start, and releases the
// receipt for his first message, sealed in the epoch that message came under.
// Ben takes the renewal before that receipt, while nothing has confirmed his
// own start yet, and must still open the receipt.
#include "mailbox_support.hpp"

#include "qen/test_support/engine_profiles.hpp"

#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/engine/probes.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/engine/mailbox/prekeys.hpp"

#include "corvane/clock.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qen::testing {
namespace {

using engine::MessageStatus;
using engine::testing::EngineProfile;

class RequestReplyTest : public MailboxLoopTest {
 public:
  void SetUp() override {
    start({});
    mailbox->faults().no_hold = true;
    now = corvane::now_ms();
    ada = std::make_unique<EngineProfile>(0x1a, now);
    ben = std::make_unique<EngineProfile>(0x2b, now);
    ada->open(MailboxLoopTest::alice.transport, rt);
    ben->open(MailboxLoopTest::bob.transport, rt);
    run(engine::publish_prekey_bundle(ada->engine->mailbox, ada->me()));
    run(engine::publish_prekey_bundle(ben->engine->mailbox, ben->me()));
  }

  void deliver(EngineProfile& from, EngineProfile& to) {
    (void)run(engine::run_outbound_pass(*from.engine, corvane::now_ms()));
    (void)run(engine::mailbox_poll_pass(to.engine->mailbox));
  }

  // The one contact the profile holds: Ben as his first envelope made him.
  engine::StoredContact only_contact(EngineProfile& p) {
    return p.read([](engine::Store& s) {
      EXPECT_EQ(s.state().contacts.size(), 1u);
      return s.state().contacts.empty() ? engine::StoredContact{} : corvane::json::clone(s.state().contacts.front());
    });
  }
  std::string conversation_of(EngineProfile& p, const std::string& contact_id) {
    return p.read([&](engine::Store& s) {
      const engine::StoredConversation* c = engine::find_conversation_of_contact(s.state(), contact_id);
      return c ? c->id : std::string{};
    });
  }

  std::uint64_t now = 0;
  std::unique_ptr<EngineProfile> ada;
  std::unique_ptr<EngineProfile> ben;
};

TEST_F(RequestReplyTest, AReplyToARequestDeliversTheRequestersFirstMessage) {
  const auto to_ada = ben->add_contact_without_session(ada->keys, now);
  // Ben's start reaches Ada's mailbox before his message: it waits there for
  // his post-quantum key, which her engine's bundle step fetches, and his
  // message then opens in the start's epoch.
  ASSERT_TRUE(ben->change([&](engine::StoreBatch& batch) {
    const engine::OwnStanding own = engine::own_standing(batch.state);
    return engine::advance_session(batch, ben->me(), own, *ben->sessions, to_ada.contact_id, true, false, now);
  }));
  deliver(*ben, *ada);
  run(engine::run_v4_step(*ada->engine, ada->me()));
  const engine::StoredMessage first = ben->queue_text(to_ada.contact_id, "hello ada", now);
  deliver(*ben, *ada);
  ASSERT_EQ(ben->message(first.message_id)->status, MessageStatus::Sent);

  const engine::StoredContact request = only_contact(*ada);
  ASSERT_FALSE(request.accepted) << "Ben wrote first: a request";
  const std::string at_ada = conversation_of(*ada, request.id);
  const auto shown = ada->rows_of(at_ada);
  ASSERT_TRUE(std::any_of(shown.begin(), shown.end(), [](const engine::StoredMessage& m) {
    return !m.outgoing && m.text == "hello ada" && m.rx_epoch == 1;
  }));
  ASSERT_TRUE(ada->pending().empty()) << "no receipt goes to a request";

  engine::SendRequest reply{at_ada, corvane::Bytes{'h', 'i'}, "hi", 0, std::nullopt};
  auto sent = run(engine::send_conversation_message(*ada->engine, std::move(reply)));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(only_contact(*ada).accepted);

  deliver(*ada, *ben);
  EXPECT_EQ(ben->message(first.message_id)->status, MessageStatus::Delivered);
  const auto rows = ben->rows_of(to_ada.conversation_id);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const engine::StoredMessage& m) {
    return !m.outgoing && m.text == "hi";
  })) << "Ada's reply reached Ben";

  // Ben's receipt for the reply closes the road the other way.
  deliver(*ben, *ada);
  EXPECT_EQ(ada->message(sent->id)->status, MessageStatus::Delivered);
}

// Both add each other at once and both write before either start arrives.
// The tie goes to the lower signing key: the other side takes the winner's
// start and must send its own first message again under the winner's
// session, although the mailbox had already taken the first copy (sent), for
// the winner never took the start that copy was sealed in.
//
// Each start waits at its reader for the writer's post-quantum key, which the
// reader's bundle fetch brings. The poll pass would fetch in a task of its own
// that nothing here can wait for, so the test holds that task back and runs
// each side's fetch itself: whichever side reads the other's start first, and
// whether that side writes again before the other one reads, the tie settles
// the same way.
struct CrossingOrder {
  bool winner_reads_first;
  bool first_reader_writes_before_the_other_reads;
};

class CrossingStartsTest : public RequestReplyTest, public ::testing::WithParamInterface<CrossingOrder> {
 public:
  // The poll pass starts no bundle fetch of its own while one is marked running.
  static void hold_background_bundle_fetch(EngineProfile& p) { p.engine->mailbox->bundle_gate_running = true; }
  void fetch_bundles(EngineProfile& p) { run(engine::gate_fetch_stage(p.engine->mailbox, p.me())); }
};

TEST_P(CrossingStartsTest, DeliverTheFirstMessageOfTheSideThatLosesTheTie) {
  const CrossingOrder order = GetParam();
  const bool ada_lower = std::lexicographical_compare(ada->keys.me.signing_public.begin(),
                                                      ada->keys.me.signing_public.end(),
                                                      ben->keys.me.signing_public.begin(),
                                                      ben->keys.me.signing_public.end());
  EngineProfile& winner = ada_lower ? *ada : *ben;
  EngineProfile& loser = ada_lower ? *ben : *ada;
  hold_background_bundle_fetch(winner);
  hold_background_bundle_fetch(loser);
  const auto to_winner = loser.add_contact_without_session(winner.keys, now);
  const auto to_loser = winner.add_contact_without_session(loser.keys, now);

  const engine::StoredMessage lost_tie = loser.queue_text(to_winner.contact_id, "from the loser", now);
  (void)run(engine::run_outbound_pass(*loser.engine, corvane::now_ms()));
  ASSERT_EQ(loser.message(lost_tie.message_id)->status, MessageStatus::Sent);
  const engine::StoredMessage won_tie = winner.queue_text(to_loser.contact_id, "from the winner", now);
  (void)run(engine::run_outbound_pass(*winner.engine, corvane::now_ms()));

  // Each side now fetches the other's start and first message, and reads
  // them once the other's bundle is there.
  (void)run(engine::mailbox_poll_pass(winner.engine->mailbox));
  (void)run(engine::mailbox_poll_pass(loser.engine->mailbox));
  EngineProfile& first = order.winner_reads_first ? winner : loser;
  EngineProfile& second = order.winner_reads_first ? loser : winner;
  fetch_bundles(first);
  if (order.first_reader_writes_before_the_other_reads) deliver(first, second);
  fetch_bundles(second);
  for (int round = 0; round < 3; ++round) {
    deliver(loser, winner);
    deliver(winner, loser);
  }

  const auto has_incoming = [](EngineProfile& p, const std::string& conversation, std::string_view text) {
    const auto rows = p.rows_of(conversation);
    return std::any_of(rows.begin(), rows.end(),
                       [&](const engine::StoredMessage& m) { return !m.outgoing && m.text == text; });
  };
  EXPECT_TRUE(has_incoming(winner, to_loser.conversation_id, "from the loser"));
  EXPECT_TRUE(has_incoming(loser, to_winner.conversation_id, "from the winner"));
  EXPECT_EQ(loser.message(lost_tie.message_id)->status, MessageStatus::Delivered);
  EXPECT_EQ(winner.message(won_tie.message_id)->status, MessageStatus::Delivered);
}

INSTANTIATE_TEST_SUITE_P(ReadingOrder, CrossingStartsTest,
                         ::testing::Values(CrossingOrder{true, false}, CrossingOrder{true, true},
                                           CrossingOrder{false, false}, CrossingOrder{false, true}),
                         [](const ::testing::TestParamInfo<CrossingOrder>& info) {
                           std::string name = info.param.winner_reads_first ? "WinnerReadsFirst" : "LoserReadsFirst";
                           if (info.param.first_reader_writes_before_the_other_reads) name += "AndWritesBeforeTheOther";
                           return name;
                         });

// Both take each other's codes and write before either has stored its first
// prekey, so neither code shows the post-quantum bits and both messages wait
// unsealed. Each then announces its bits and each probe finds the other's
// bundle; whichever side starts the session, both waiting messages must be
// sealed and delivered, in either order of the probes.
class WrittenBeforeFirstPrekeysTest : public RequestReplyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WrittenBeforeFirstPrekeysTest, BothMessagesAreDelivered) {
  for (EngineProfile* p : {ada.get(), ben.get()}) {
    p->change([](engine::StoreBatch& batch) {
      batch.state.v4.published = false;
      return 0;
    });
  }
  const auto to_ben = ada->add_contact_without_session(ben->keys, now);
  const auto to_ada = ben->add_contact_without_session(ada->keys, now);
  ada->forget_bits_of(to_ben.contact_id);
  ben->forget_bits_of(to_ada.contact_id);

  const engine::StoredMessage from_ada = ada->queue_text(to_ben.contact_id, "hello Ben", now);
  const engine::StoredMessage from_ben = ben->queue_text(to_ada.contact_id, "hello Ada", now);
  ASSERT_FALSE(from_ada.wire || from_ben.wire) << "nothing can be sealed before the bits are there";
  run(engine::record_prekey_announce(ada->engine->mailbox, ada->me()));
  run(engine::record_prekey_announce(ben->engine->mailbox, ben->me()));
  struct Probe {
    EngineProfile* by;
    EngineProfile* of;
    std::string contact_id;
  };
  std::vector<Probe> probes{{ada.get(), ben.get(), to_ben.contact_id}, {ben.get(), ada.get(), to_ada.contact_id}};
  if (!GetParam()) std::swap(probes[0], probes[1]);
  for (const Probe& probe : probes)
    ASSERT_EQ(probe.by->probe_finds(probe.of->keys, probe.contact_id), engine::ProbeVerdict::Verified);

  for (int round = 0; round < 3; ++round) {
    deliver(*ada, *ben);
    deliver(*ben, *ada);
  }
  EXPECT_EQ(ada->message(from_ada.message_id)->status, MessageStatus::Delivered);
  EXPECT_EQ(ben->message(from_ben.message_id)->status, MessageStatus::Delivered);
}

INSTANTIATE_TEST_SUITE_P(ProbeOrder, WrittenBeforeFirstPrekeysTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AdaProbesFirst") : std::string("BenProbesFirst");
                         });

}  // namespace
}  // namespace qen::testing
