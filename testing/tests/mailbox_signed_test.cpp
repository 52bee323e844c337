// Signed requests against the server double: the signature check, replays
// and the client's re-signing, clock-skew correction, timestamps that never
// repeat across tasks, what the client learns of the server (boot marker,
// protocol version), and relay passes.
#include "mailbox_support.hpp"

#include <algorithm>
#include <set>
#include <thread>

namespace qen::testing {
namespace {

using engine::CircuitDomain;
using engine::MailboxError;

// The builder holds the Party by reference, so it must not outlive it. Each call signs a FETCH for
// the timestamp it is handed, which lets one builder serve every retry.
engine::RequestBuilder fetch_builder(const Party& p) {
  return [&p](std::uint64_t ts) {
    return engine::signed_fetch_or_ack(p.identity, "FETCH", ts, std::nullopt, std::nullopt, std::nullopt, false);
  };
}

// The signature covers both the mailbox key and the timestamp: replacing either in the signed text
// must break it.
TEST_F(MailboxLoopTest, RequestNotSignedByTheMailboxOwnerIsRefused) {
  // Kept in a variable because the second case searches the request text for these digits.
  const std::uint64_t ts = corvane::now_ms();
  auto signed_by_alice = engine::signed_fetch_or_ack(alice.identity, "FETCH", ts, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(signed_by_alice);
  const std::string text = as_text(*signed_by_alice);

  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"another mailbox", corvane::to_hex_lower(alice.key()), corvane::to_hex_lower(bob.key())},
      {"another timestamp", std::to_string(ts), std::to_string(ts + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string forged = text;
    // Only the first match is replaced and the rest stays byte for byte, so the changed field is
    // the only possible cause of the refusal.
    forged.replace(forged.find(c.from), c.from.size(), c.to);
    // send_once does not sign again, so the forged bytes reach the server as they are.
    auto answer = send_once(alice, corvane::Bytes(forged.begin(), forged.end()), CircuitDomain::mailbox());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->error, "bad signature");
  }
  // A refused forgery leaves no timestamp in bob's mailbox, so it cannot use up one that he may
  // sign later.
  EXPECT_TRUE(mailbox->timestamps_of(bob.key()).empty());
}

TEST_F(MailboxLoopTest, SecondCopyOfASignedRequestIsAReplay) {
  auto request = engine::signed_fetch_or_ack(alice.identity, "FETCH", corvane::now_ms(), std::nullopt, std::nullopt,
                                              std::nullopt, false);
  ASSERT_TRUE(request);
  // The request is passed as a copy, which leaves the same bytes for the second send.
  auto first = send_once(alice, *request, CircuitDomain::mailbox());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_ok());
  auto again = send_once(alice, *request, CircuitDomain::mailbox());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error, "replay rejected");
  EXPECT_EQ(mailbox->replays_rejected(), 1u);
}

// The client signs again after a replay answer at most twice, which makes three sends in all; the
// third rejection is handed to the caller.
TEST_F(MailboxLoopTest, ReplayAnswersAreSignedAnewTwiceThenFinal) {
  struct Case {
    std::uint32_t replays;
    std::size_t sends;
    bool ok;
  };
  // One or two rejections are overcome by a second or third send. With three, all three sends are
  // rejected and no fourth follows.
  const Case cases[] = {{1, 2, true}, {2, 3, true}, {3, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replays);
    start({});
    mailbox->faults().replay_next = c.replays;
    auto answer = signed_request(alice, "FETCH", fetch_builder(alice));
    ASSERT_TRUE(answer) << answer.error().text();
    // Counts every FETCH the double answered, the rejected ones included.
    EXPECT_EQ(mailbox->answered("FETCH"), c.sends);
    EXPECT_EQ(answer->is_ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(engine::answer_error(*answer).text(), "mailbox rejected the request: replay rejected");
    }
    // Every send signed its own timestamp.
    const auto sent = mailbox_requests_of("FETCH");
    std::set<std::uint64_t> distinct;
    // The set drops repeats, so it is as large as the list only if no two sends shared a
    // timestamp.
    for (const auto& j : sent) distinct.insert(j["timestamp_ms"].get<std::uint64_t>());
    EXPECT_EQ(distinct.size(), sent.size());
  }
}

TEST_F(MailboxLoopTest, ClockSkewIsCorrectedOnceAndTheOffsetStays) {
  // The server's clock runs ten minutes ahead in the first round and ten minutes behind in the
  // second, so the offset must work with either sign.
  for (std::int64_t offset : {std::int64_t{600'000}, std::int64_t{-600'000}}) {
    SCOPED_TRACE(offset);
    start({});
    mailbox->faults().clock_offset_ms = offset;
    auto first = signed_request(alice, "FETCH", fetch_builder(alice));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->is_ok());
    // The first send is refused for its timestamp, and the second, signed on the corrected clock,
    // is accepted.
    EXPECT_EQ(mailbox->answered("FETCH"), 2u);
    // The offset is measured while requests are travelling, so it may miss the set value by up to
    // five seconds.
    EXPECT_NEAR(static_cast<double>(alice.ctx->request_clock.offset()), static_cast<double>(offset), 5'000.0);

    // Later requests start from the corrected clock: one send each.
    auto ack = signed_request(alice, "ACK", [&](std::uint64_t ts) {
      return engine::signed_fetch_or_ack(alice.identity, "ACK", ts, std::nullopt, std::vector<std::string>{},
                                          std::nullopt, false);
    });
    ASSERT_TRUE(ack) << ack.error().text();
    EXPECT_TRUE(ack->is_ok());
    // A single send shows that the offset learnt from the FETCH was kept and applies to other
    // request types.
    EXPECT_EQ(mailbox->answered("ACK"), 1u);
  }
}

// The client corrects its clock only from a time the server states; without one it does not retry
// and its offset stays at zero.
TEST_F(MailboxLoopTest, ClockSkewWithoutServerTimeIsFinal) {
  mailbox->faults().clock_offset_ms = 900'000;
  mailbox->faults().skew_without_time = true;
  auto answer = signed_request(alice, "FETCH", fetch_builder(alice));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(mailbox->answered("FETCH"), 1u);
  EXPECT_EQ(engine::answer_error(*answer).text(), "mailbox rejected the request: clock_skew");
  EXPECT_EQ(alice.ctx->request_clock.offset(), 0);
}

// Requests of several types, signed at the same time for one identity, must all carry different
// timestamps, since the server would reject a repeat as a replay.
TEST_F(MailboxLoopTest, TimestampsNeverRepeatAcrossTasks) {
  constexpr int kTasks = 6;
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    // The task number is captured by value because the loop goes on changing it while the threads
    // run.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        engine::RequestBuilder build;
        // The sum shifts the order by task: task 0 sends FETCH, TURN_PASS, PREKEY_PUT, while task
        // 1 begins with TURN_PASS. Each task sends each type once, so different types overlap.
        if ((t + i) % 3 == 0) {
          build = fetch_builder(alice);
        } else if ((t + i) % 3 == 1) {
          build = [&](std::uint64_t ts) { return engine::build_turn_pass_request(alice.identity, ts); };
        } else {
          // The contents are not a bundle, but the request is properly signed, so its timestamp
          // still counts. The view points to a string literal and stays valid for every call.
          build = [&](std::uint64_t ts) { return prekey_put_request(alice.identity, ts, as_bytes("not a bundle")); };
        }
        auto answer = signed_request(alice, "MIXED", std::move(build));
        // Other refusals are not counted, because the uploads are not real bundles; only a missing
        // answer or a replay is a failure here.
        if (!answer || answer->error == "replay rejected") ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mailbox->replays_rejected(), 0u);
  const auto seen = mailbox->timestamps_of(alice.key());
  // Six tasks with three requests each give 18 timestamps; more would mean that some request was
  // sent twice.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTasks * 3));
  EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), seen.size());

  // One task's requests arrive in the order they were signed, each later than the last.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(signed_request(alice, "FETCH", fetch_builder(alice)));
  const auto after = mailbox->timestamps_of(alice.key());
  ASSERT_EQ(after.size(), seen.size() + 4);
  // is_sorted accepts equal neighbours; together with the count of four distinct values below, it
  // shows that each timestamp is later than the last.
  EXPECT_TRUE(std::is_sorted(after.end() - 4, after.end()));
  // Compared with the largest earlier value and not the last one, since requests of parallel tasks
  // may arrive in another order than they were signed.
  EXPECT_GT(*(after.end() - 4), *std::max_element(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<std::uint64_t>(after.end() - 4, after.end()).size(), 4u);
}

TEST_F(MailboxLoopTest, ClientFollowsTheServersBootMarkerAndVersion) {
  ASSERT_TRUE(fetch(bob));
  EXPECT_EQ(*bob.ctx->boot_marker.lock(), std::optional<std::string>("double-boot-1"));
  // The first marker seen has nothing to differ from, so it does not count as a restart.
  EXPECT_FALSE(bob.ctx->server_restarted.load());
  EXPECT_EQ(bob.ctx->last_version.load(), 2u);

  struct Step {
    const char* name;
    std::function<void()> change;
    bool restarted;
    std::uint32_t version;
  };
  // The steps run in this order against one double, and each starts from the state the last one
  // left. A change of version alone is not a restart.
  const Step steps[] = {
      {"same marker", [] {}, false, 2},
      {"new marker", [&] { mailbox->set_boot("double-boot-2"); }, true, 2},
      {"protocol 1", [&] { mailbox->set_version(1); }, false, 1},
      {"protocol 2 again", [&] { mailbox->set_version(2); }, false, 2},
      {"restart that lost everything", [&] { mailbox->restart_empty(); }, true, 2},
  };
  const std::string kept = mailbox->deposit(bob.key(), envelope_of("before the restart"));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    auto answer = fetch(bob);
    ASSERT_TRUE(answer) << answer.error().text();
    // Reading the flag also clears it, so a restart seen in one step does not show up in the next.
    EXPECT_EQ(bob.ctx->server_restarted.exchange(false), s.restarted);
    EXPECT_EQ(bob.ctx->last_version.load(), s.version);
  }
  EXPECT_TRUE(mailbox->waiting(bob.key()).empty()) << kept << " was lost with the saved state";
}

TEST_F(MailboxLoopTest, RelayPassComesBackWithItsCredentials) {
  auto pass = signed_request(alice, "TURN_PASS",
                             [&](std::uint64_t ts) { return engine::build_turn_pass_request(alice.identity, ts); });
  ASSERT_TRUE(pass) << pass.error().text();
  ASSERT_TRUE(pass->is_ok()) << pass->error.value_or("");
  ASSERT_TRUE(pass->username);
  // The username begins with its expiry in seconds, up to the colon: 1700000000:x would give
  // 1700000000.
  const std::string expiry = pass->username->substr(0, pass->username->find(':'));
  // The clock reads milliseconds, so it is divided by 1000 to compare with the expiry.
  EXPECT_GT(std::stoull(expiry), corvane::now_ms() / 1000);
  EXPECT_FALSE(pass->credential.value_or("").empty());
  // SetUp started the double with default options, so a default-made set holds the addresses it
  // must hand out.
  EXPECT_EQ(pass->urls, MailboxOptions{}.turn_urls);
  EXPECT_EQ(pass->ttl_s, 86'400u);
}

TEST_F(MailboxLoopTest, BusyRelayAsksForAProofOfWork) {
  MailboxOptions options;
  options.relay_difficulty = 12;
  start(std::move(options));
  mailbox->faults().relay_busy = true;
  // Returns a builder that signs a plain pass request and, with `prove`, adds the solved proof.
  // `prove` is captured by value because the builder outlives this call.
  auto build_pass = [&](bool prove) -> engine::RequestBuilder {
    return [&, prove](std::uint64_t ts) -> std::expected<corvane::Bytes, MailboxError> {
      auto plain = engine::build_turn_pass_request(alice.identity, ts);
      if (!plain || !prove) return plain;
      auto j = nlohmann::ordered_json::parse(plain->begin(), plain->end());
      // The proof is tied to the key and to this timestamp, so every newly signed attempt has to
      // be solved afresh.
      const std::string preimage =
          "corvane-turn-pass-pow-v1|" + corvane::to_hex_lower(alice.key()) + "|" + std::to_string(ts);
      // The difficulty must match the relay_difficulty given to the double above.
      auto solved = engine::solve_proof_of_work(as_bytes(preimage), 12);
      if (!solved) return std::unexpected(MailboxError::local(solved.error().text()));
      j["pow_nonce"] = solved->second;
      j["pow_hash"] = corvane::to_hex_lower(solved->first);
      const std::string text = j.dump();
      return corvane::Bytes(text.begin(), text.end());
    };
  };
  auto busy = signed_request(alice, "TURN_PASS", build_pass(false));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->error, "relay_busy");
  auto proved = signed_request(alice, "TURN_PASS", build_pass(true));
  ASSERT_TRUE(proved);
  EXPECT_TRUE(proved->is_ok()) << proved->error.value_or("");
  EXPECT_TRUE(proved->username);

  // The busy fault is still on and the proof is good, yet the missing relay decides the answer.
  mailbox->faults().relay_unconfigured = true;
  auto refused = signed_request(alice, "TURN_PASS", build_pass(true));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "relay not configured on this server");
}

}  // namespace
}  // namespace qen::testing
