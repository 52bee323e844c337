// A DROP from one identity reaches the other's mailbox on the server double,
// and the recipient fetches and acknowledges it: inside the next FETCH on
// protocol 2, in a separate ACK on protocol 1. Long-poll holds, `more`, the
// binary frames both ways and the DROP's refusals.
#include "mailbox_support.hpp"

#include <thread>

namespace qen::testing {
namespace {

using engine::CarriedAcks;
using engine::CircuitDomain;
using engine::MailboxError;

constexpr std::uint16_t kMailbox = kDoubleMailboxPort;

// A request that touches no mailbox. Tests send it so that a transport learns the server's
// protocol version before the request they are about.
corvane::Bytes ping() {
  const std::string_view text = "{\"type\":\"PING\"}";
  return corvane::Bytes(text.begin(), text.end());
}

TEST_F(MailboxLoopTest, DropOnProtocol2IsFetchedAndItsAckRidesTheNextFetch) {
  // Both sides have heard the server once, as after their first requests.
  ASSERT_TRUE(send_once(alice, ping(), CircuitDomain::mailbox()));
  ASSERT_TRUE(fetch(bob));
  ASSERT_EQ(alice.transport->server_version(kMailbox), 2u);

  // Alice already knows the server speaks protocol 2, so the DROP goes out in binary on the first
  // try.
  auto receipt = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("hello bob"), std::nullopt, false));
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->domain, engine::drop_destination(bob.key()));
  const auto drops = mailbox_requests_of("DROP");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_FALSE(drops[0].contains("ciphertext")) << "a protocol-2 DROP goes binary";
  // The raw bytes are checked too: a binary frame starts with 0xB1, where a JSON request starts
  // with a brace. The DROP is the latest request at this point, so back() finds it.
  EXPECT_EQ(server->requests(kMailbox).back()[0], 0xB1);

  // pending holds ids that are handled but not yet confirmed as deleted, and it outlives the
  // single FETCH. CarriedAcks notes which of them one particular FETCH took along.
  std::vector<std::string> pending;
  CarriedAcks carried;
  auto first = fetch(bob, pending, std::nullopt, carried);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->binary);
  ASSERT_EQ(first->messages.size(), 1u);
  EXPECT_EQ(first->messages[0].id, receipt->id);
  EXPECT_EQ(first->messages[0].envelope, envelope_of("hello bob"));
  EXPECT_FALSE(first->acked);

  // Fetched is not deleted: only an acknowledgement removes it.
  EXPECT_EQ(mailbox->waiting(bob.key()).size(), 1u);
  auto ack_error = run(engine::acknowledge_handled(*bob.ctx, bob.identity, pending, {receipt->id}, true));
  EXPECT_FALSE(ack_error);
  // The true passed above says that another FETCH follows at once, so on protocol 2 the id is
  // parked here and no ACK is sent.
  EXPECT_EQ(pending, std::vector<std::string>{receipt->id});

  CarriedAcks carried_again;
  auto second = fetch(bob, pending, std::nullopt, carried_again);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->acked, 1u);
  EXPECT_TRUE(second->messages.empty());
  const auto carried_ids = carried_again.take();
  EXPECT_EQ(carried_ids, std::vector<std::string>{receipt->id});
  // The answer counted one acknowledged id and one was carried, so settling drops it from pending
  // without a separate ACK.
  run(engine::settle_carried_acks(*bob.ctx, bob.identity, pending, carried_ids, *second));
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty());
  EXPECT_EQ(mailbox->answered("ACK"), 0u);
  EXPECT_EQ(mailbox_requests_of("FETCH").back()["ack_ids"], nlohmann::json::array({receipt->id}));
}

TEST_F(MailboxLoopTest, DropOnProtocol1IsJsonAndItsAckGoesSeparately) {
  MailboxOptions v1;
  v1.version = 1;
  start(std::move(v1));
  // Only Bob asks the server first. The DROP is Alice's first request in this test, and it goes
  // out once, as JSON.
  ASSERT_TRUE(fetch(bob));
  ASSERT_EQ(bob.transport->server_version(kMailbox), 1u);

  auto receipt = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("hello again"), std::nullopt, false));
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(alice.ctx->last_version.load(), 1u);
  const auto drops = mailbox_requests_of("DROP");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_TRUE(drops[0].contains("ciphertext"));

  std::vector<std::string> pending;
  CarriedAcks carried;
  auto fetched = fetch(bob, pending, std::nullopt, carried);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_FALSE(fetched->binary);
  ASSERT_EQ(fetched->messages.size(), 1u);
  EXPECT_EQ(fetched->messages[0].envelope, envelope_of("hello again"));
  const auto fetch_json = mailbox_requests_of("FETCH").back();
  EXPECT_FALSE(fetch_json.contains("bin"));
  EXPECT_FALSE(fetch_json.contains("ack_ids"));

  // Even when the next pass follows at once, a protocol-1 server takes no ack_ids.
  auto ack_error = run(engine::acknowledge_handled(*bob.ctx, bob.identity, pending, {receipt->id}, true));
  EXPECT_FALSE(ack_error);
  // Same call as on protocol 2, but here the ACK is sent within it, so nothing is left pending.
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(mailbox->answered("ACK"), 1u);
  EXPECT_EQ(mailbox_requests_of("ACK").back()["ids"], nlohmann::json::array({receipt->id}));
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty());
}

TEST_F(MailboxLoopTest, BinaryDropRefusedByAServerNowOnProtocol1IsSentAgainAsJson) {
  // Alice learns version 2 here, and the server then changes to 1 without her knowing. Without
  // this request she would have no reason to try binary first.
  ASSERT_TRUE(send_once(alice, ping(), CircuitDomain::mailbox()));
  mailbox->set_version(1);

  auto receipt = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("either way"), std::nullopt, false));
  ASSERT_TRUE(receipt) << receipt.error().text();
  std::vector<corvane::Bytes> drops;
  // Gathers the raw frames, since the parsed form would not show which of the two attempts was
  // binary.
  for (const auto& r : server->requests(kMailbox))
    if (request_json(r).value("type", "") == "DROP") drops.push_back(r);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0][0], 0xB1);
  EXPECT_TRUE(request_json(drops[1]).contains("ciphertext"));
  const auto waiting = mailbox->waiting(bob.key());
  // The refused binary attempt stored nothing, so the retry does not leave a duplicate.
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].second, envelope_of("either way"));
}

TEST_F(MailboxLoopTest, ServerThatLeavesOutAckedGetsTheIdsInASeparateAck) {
  // Bob must know that the server speaks protocol 2, or he would not let ids ride in the FETCH at
  // all.
  ASSERT_TRUE(fetch(bob));
  const std::string id = mailbox->deposit(bob.key(), envelope_of("one"));
  mailbox->faults().ignore_ack_ids = true;
  std::vector<std::string> pending{id};
  CarriedAcks carried;
  auto answer = fetch(bob, pending, std::nullopt, carried);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(answer->acked);
  // Without acked in the answer there is no sign that the server took the ids. Settling therefore
  // sends them again in an ACK instead of just forgetting them, and the message is still deleted.
  run(engine::settle_carried_acks(*bob.ctx, bob.identity, pending, carried.take(), *answer));
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(mailbox->answered("ACK"), 1u);
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty());
}

TEST_F(MailboxLoopTest, MoreDrainsTheMailboxInBatchesWithAcksRiding) {
  MailboxOptions small;
  small.fetch_batch = 2;
  start(std::move(small));
  ASSERT_TRUE(fetch(bob));
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(mailbox->deposit(bob.key(), envelope_of("n" + std::to_string(i))));

  std::vector<std::string> pending;
  std::vector<std::string> got;
  std::vector<std::pair<std::size_t, bool>> shape;
  // Five messages in batches of two need three passes; the limit of six only stops a run in which
  // more never turns false.
  for (int pass = 0; pass < 6; ++pass) {
    CarriedAcks carried;
    auto answer = fetch(bob, pending, std::nullopt, carried);
    ASSERT_TRUE(answer) << answer.error().text();
    // Settling comes before the new batch is acknowledged: it clears the ids that rode in this
    // FETCH, and only then does acknowledge_handled add those just received.
    run(engine::settle_carried_acks(*bob.ctx, bob.identity, pending, carried.take(), *answer));
    shape.emplace_back(answer->messages.size(), answer->more);
    std::vector<std::string> handled;
    for (std::size_t i = 0; i < answer->messages.size(); ++i) {
      handled.push_back(answer->messages[i].id);
      // got has not grown yet for this message, so its size is the message's overall index: the
      // first of the second batch is checked against "n2".
      EXPECT_EQ(answer->messages[i].envelope, envelope_of("n" + std::to_string(got.size())));
      got.push_back(answer->messages[i].id);
    }
    // Passing more tells whether a FETCH follows at once. The first batch's ids thus ride in the
    // second FETCH and the second batch's in the third, while the last batch, with more false, is
    // acknowledged directly.
    auto ack_error = run(engine::acknowledge_handled(*bob.ctx, bob.identity, pending, handled, answer->more));
    ASSERT_FALSE(ack_error) << ack_error->text();
    if (!answer->more) break;
  }
  EXPECT_EQ(got, sent);
  const std::vector<std::pair<std::size_t, bool>> expected{{2, true}, {2, true}, {1, false}};
  EXPECT_EQ(shape, expected);
  // The last batch has no FETCH to ride: it goes in one separate ACK.
  EXPECT_EQ(mailbox->answered("ACK"), 1u);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty());
}

TEST_F(MailboxLoopTest, HeldFetchIsAnsweredAsSoonAsADropArrives) {
  ASSERT_TRUE(fetch(bob));
  const auto started = std::chrono::steady_clock::now();
  // The DROP needs its own thread because the fetch below blocks this one. The 300 ms give the
  // FETCH time to reach the server and be held before the message arrives.
  std::thread sender([&] {
    std::this_thread::sleep_for(300ms);
    auto receipt = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("while you wait"), std::nullopt, false));
    EXPECT_TRUE(receipt);
  });
  auto answer = fetch(bob, 20'000);
  // Joined before any ASSERT, since an early return would destroy a thread that is still joinable
  // and end the whole program.
  sender.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->messages.size(), 1u);
  EXPECT_EQ(answer->messages[0].envelope, envelope_of("while you wait"));
  // The bound lies between the two outcomes: about 300 ms if the DROP ends the hold, 20 s if the
  // wait runs out.
  EXPECT_LT(took, 15s) << "the hold ended with the DROP, not with its wait";
}

TEST_F(MailboxLoopTest, EmptyHoldLastsItsWaitUnlessTheServerCapsOrSkipsIt) {
  struct Case {
    const char* name;
    std::uint64_t max_hold_ms;
    bool no_hold;
    std::uint64_t wait_ms;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // The lower bounds sit 50 ms under the expected hold: 650 for a wait of 700, 150 for a cap of
  // 200. In the last two cases the client asks for 30 s, so an answer within 10 s shows that the
  // server cut the hold short.
  const Case cases[] = {
      {"held for its wait", 60'000, false, 700, 650ms, 10'000ms},
      {"capped by the server", 200, false, 30'000, 150ms, 10'000ms},
      {"answered at once", 60'000, true, 30'000, 0ms, 10'000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxOptions options;
    options.max_hold_ms = c.max_hold_ms;
    start(std::move(options));
    // Set after start, so that it applies to the double this case talks to.
    mailbox->faults().no_hold = c.no_hold;
    const auto started = std::chrono::steady_clock::now();
    auto answer = fetch(bob, c.wait_ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->messages.empty());
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST_F(MailboxLoopTest, DropWhoseProofOrAddressIsWrongIsRefused) {
  const corvane::Bytes envelope = envelope_of("checked");
  auto good = engine::solve_drop_pow(bob.key(), envelope);
  ASSERT_TRUE(good);
  // A digest of nonce 0 that proves nothing: difficulty 0 takes it.
  const corvane::Bytes preimage = corvane::concat_bytes(
      {as_bytes("corvane-mailbox-drop-v1|"), as_bytes(good->recipient_hash), as_bytes("|"), envelope});
  // The preimage is built like a real one, from the recipient's hash and the envelope, so this
  // digest truly belongs to its nonce and lacks only the zero bits.
  auto weak = engine::solve_proof_of_work(preimage, 0);
  ASSERT_TRUE(weak);
  // About one digest in 1,024 has ten leading zero bits by chance; such a one would make the case
  // below meaningless.
  ASSERT_LT(engine::leading_zero_bits(weak->first), 10u);

  struct Case {
    const char* name;
    engine::PowSolution solution;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"another nonce", *good, "bad proof of work"});
  // Only the nonce changes, so the hash sent along no longer belongs to it.
  cases.back().solution.pow_nonce += 1;
  cases.push_back({"too few zero bits", *good, "bad proof of work"});
  // Nonce and hash are replaced together and agree with each other, which leaves the missing zero
  // bits as the only reason to refuse.
  cases.back().solution.pow_nonce = weak->second;
  cases.back().solution.pow_hash = corvane::to_hex_lower(weak->first);
  // The hash must be lower-case hex. Other spelling is refused as a malformed request, not as a
  // failed proof, hence the different error.
  cases.push_back({"hash in upper case", *good, "bad request: recipient_hash"});
  std::transform(good->recipient_hash.begin(), good->recipient_hash.end(), cases.back().solution.recipient_hash.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  cases.push_back({"proof for another recipient", *good, "bad proof of work"});
  // Well formed this time, but the hash is part of the preimage, so work done for Bob does not
  // count for Alice.
  cases.back().solution.recipient_hash = recipient_hash_of(alice.key());

  ASSERT_TRUE(send_once(alice, ping(), CircuitDomain::mailbox()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both encodings must give the same refusal, which makes eight requests for the four cases.
    for (bool binary : {false, true}) {
      auto request = engine::build_drop_request(c.solution, envelope, std::nullopt, binary);
      ASSERT_TRUE(request);
      auto answer = send_once(alice, std::move(*request), engine::drop_destination(bob.key()));
      // A refusal is still an answer: the call succeeds, and the error is inside the reply.
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_FALSE(answer->is_ok());
      EXPECT_EQ(answer->error, c.error);
    }
  }
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty());

  // The proof that was good all along still goes through.
  auto request = engine::build_drop_request(*good, envelope, std::nullopt, false);
  ASSERT_TRUE(request);
  auto answer = send_once(alice, std::move(*request), engine::drop_destination(bob.key()));
  // This rules out that the cases above failed because of the envelope or the original proof, and
  // shows that refusals do not use the proof up.
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_ok());
  EXPECT_TRUE(answer->id);
}

TEST_F(MailboxLoopTest, FullInboxRefusesTheDropWithItsWord) {
  MailboxOptions tight;
  tight.inbox_limit = 1;
  start(std::move(tight));
  ASSERT_TRUE(run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("first"), std::nullopt, false)));
  auto second = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("second"), std::nullopt, false));
  ASSERT_FALSE(second);
  // Rejected means that the server answered and said no. Its own words follow the fixed prefix in
  // the text.
  EXPECT_EQ(second.error().kind(), MailboxError::Kind::Rejected);
  EXPECT_EQ(second.error().text(), "mailbox rejected the request: inbox full");
  EXPECT_EQ(mailbox->waiting(bob.key()).size(), 1u);
}

TEST_F(MailboxLoopTest, WakeLabelIsHandledByTheServerWhenItSaysSo) {
  mailbox->faults().wake_any = true;
  mailbox->faults().wake_handled = true;
  auto plain = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("no label"), std::nullopt, false));
  ASSERT_TRUE(plain);
  // The server is set to report handled wakes, yet this DROP carried no label, so there was
  // nothing to handle.
  EXPECT_FALSE(plain->wake_handled);
  auto woken = run(engine::drop_send(*alice.ctx, bob.key_bytes(), envelope_of("label"), std::string("w-1"), false));
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->wake_handled);
  // The context remembers what the server's answer said about wakes, beyond the receipt of the
  // single DROP.
  EXPECT_TRUE(alice.ctx->wake_any.load());
  EXPECT_EQ(mailbox_requests_of("DROP").back()["wake"], "w-1");
}

TEST_F(MailboxLoopTest, TickleReachesThePushRelayPort) {
  engine::send_tickle(alice.ctx, engine::drop_destination(bob.key()), bob.key(), "message");
  // Nothing here reports when the tickle has arrived, so the test looks every 10 ms and gives up
  // after 10 s; the size check below then fails instead of the loop hanging.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (mailbox->tickles().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const auto tickles = mailbox->tickles();
  ASSERT_EQ(tickles.size(), 1u);
  EXPECT_EQ(tickles[0].event, "message");
  EXPECT_EQ(tickles[0].recipient_hash, recipient_hash_of(bob.key()));
  EXPECT_EQ(server->requests(kMailbox).size(), 0u) << "TICKLE has its own port";
}

}  // namespace
}  // namespace qen::testing
