// Prekey bundles and retirements on the server double: each identity
// publishes its bundle and the other fetches and verifies it; the refusals of
// PREKEY_PUT and PREKEY_GET; a stored retirement is handed back, with a
// statement that verifies, to everyone who still writes or fetches.
#include "mailbox_support.hpp"

#include <thread>

namespace qen::testing {
namespace {

using engine::CircuitDomain;
using engine::MailboxError;

// Keeps the bundle as built next to the server's answer, so a test can compare what the mailbox
// stores or hands out with the exact bytes sent.
struct Published {
  proto::NewPrekey prekey;
  std::expected<engine::MailboxAnswer, MailboxError> answer;
};

// Every helper blocks until its answer is in and returns it unjudged. A refusal by the server is
// an answer with its error field set; the error side of the expected is for requests that brought
// no usable answer.
class MailboxPrekeyTest : public MailboxLoopTest {
 public:
  std::expected<engine::MailboxAnswer, MailboxError> put(Party& p, corvane::ByteView bundle) {
    // The builder owns its bytes, so it does not depend on how long the caller's view lives.
    corvane::Bytes copy(bundle.begin(), bundle.end());
    // The builder runs again for each attempt with a new timestamp, so a retry carries a new
    // signature over the same bundle.
    return signed_request(p, "PREKEY_PUT", [&p, copy](std::uint64_t ts) { return prekey_put_request(p.identity, ts, copy); });
  }

  // The default argument is evaluated at each call, so two plain calls take their creation times
  // separately.
  Published publish(Party& p, std::uint64_t created_ms = corvane::now_ms()) {
    auto made = proto::build_prekey_bundle(p.identity, created_ms);
    EXPECT_TRUE(made);
    // The upload has to come before the return below, which moves the bundle out of `made`.
    auto answer = put(p, made->bundle);
    return Published{std::move(*made), std::move(answer)};
  }

  // Asked on the owner's destination domain, as a contact's fetch is.
  std::expected<engine::MailboxAnswer, MailboxError> get(Party& asker, const Party& owner) {
    // The request carries no timestamp or signature, so it goes out once as it is, outside the
    // re-signing rule that put() follows.
    return send_once(asker, prekey_get_request(owner.key()), engine::drop_destination(owner.key()));
  }

  proto::RetireStatement retire_statement(const Party& p, std::uint64_t at_ms = corvane::now_ms()) {
    // No successor is named here; the hand-back test relies on that when it expects an empty
    // successor_block.
    auto statement = proto::build_retire_statement(p.identity, at_ms, {}, {});
    EXPECT_TRUE(statement);
    return std::move(*statement);
  }

  std::expected<engine::MailboxAnswer, MailboxError> retire(Party& p, const proto::RetireStatement& s) {
    // The signature belongs to the statement and not to the request, so the same statement can be
    // sent again byte for byte without counting as a replay.
    return send_once(p, retire_request(s.body, s.signature), CircuitDomain::mailbox());
  }
};

TEST_F(MailboxPrekeyTest, EachPublishesAndTheOtherFetchesAVerifiedBundle) {
  // Pointers, because a Party holds a mutex and cannot be copied into the pair.
  for (auto [owner, asker] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
    Published mine = publish(*owner);
    ASSERT_TRUE(mine.answer) << mine.answer.error().text();
    ASSERT_TRUE(mine.answer->is_ok()) << mine.answer->error.value_or("");
    EXPECT_TRUE(mine.answer->stored);
    // The server names the bundle by the lower-case hex of the id that the builder computed
    // locally.
    EXPECT_EQ(mine.answer->prekey_id, corvane::to_hex_lower(mine.prekey.prekey_id));

    auto fetched = get(*asker, *owner);
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_TRUE(fetched->is_ok()) << fetched->error.value_or("");
    auto bytes = corvane::decode_base64(fetched->bundle.value_or(""));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, mine.prekey.bundle);
    // The fetched bytes are checked against the owner's key block taken from the test's own
    // identity, not from anything the server said.
    const auto check = proto::check_fetched_bundle(*bytes, proto::key_block_of(owner->identity), {}, corvane::now_ms());
    // The code is streamed as an int so that a byte-sized value would print as a number and not as
    // a character.
    EXPECT_TRUE(check.verified) << int{check.code};
    EXPECT_EQ(check.prekey_id, mine.prekey.prekey_id);
    // The bundle does not pass for the other identity.
    EXPECT_FALSE(proto::check_fetched_bundle(*bytes, proto::key_block_of(asker->identity), {}, corvane::now_ms()).verified);
  }
}

// Creation time decides between two bundles of one identity: a later one replaces the stored one,
// and an equal one is still accepted.
TEST_F(MailboxPrekeyTest, NewerBundleReplacesTheStoredOneAndTheSameOneIsTakenAgain) {
  // Both creation times come from this one reading, so the bundles are exactly 60'000 ms apart
  // however slowly the test runs.
  const std::uint64_t now = corvane::now_ms();
  Published older = publish(alice, now - 60'000);
  ASSERT_TRUE(older.answer && older.answer->stored);
  Published newer = publish(alice, now);
  ASSERT_TRUE(newer.answer && newer.answer->stored);
  EXPECT_EQ(mailbox->bundle_of(alice.key()), newer.prekey.bundle);
  // The same bundle goes out under a new request timestamp, so this is a repeated upload and not a
  // replayed request.
  auto again = put(alice, newer.prekey.bundle);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stored);
}

// Each row starts a new double, prepares it, sends one bundle and expects an exact error text with
// the stored bundle unchanged.
TEST_F(MailboxPrekeyTest, PutRefusals) {
  struct Case {
    const char* name;
    MailboxOptions options;
    // Runs after the double has started and before the bundle is built; null when the row needs no
    // preparation.
    std::function<void(MailboxPrekeyTest&)> before;
    // The bundle to send, signed by alice over what `signed_over` gives.
    std::function<corvane::Bytes(MailboxPrekeyTest&)> bundle;
    std::string error;
  };
  auto fresh = [](const Party& p, std::uint64_t at) { return proto::build_prekey_bundle(p.identity, at)->bundle; };
  MailboxOptions one_a_window;
  // The publish in the first row's `before` uses up the single put of the window, so the put under
  // test is the one over the limit.
  one_a_window.puts_per_window = 1;
  std::vector<Case> cases;
  // The extra millisecond makes this bundle newer than the published one, so only the rate limit
  // can refuse it, not its age.
  cases.push_back({"rate limited", one_a_window, [](MailboxPrekeyTest& t) { ASSERT_TRUE(t.publish(t.alice).answer->stored); },
                   [&](MailboxPrekeyTest& t) { return fresh(t.alice, corvane::now_ms() + 1); }, "rate_limit"});
  // The bundle is created 3'600'000 ms, one hour, before the present, and so behind the one just
  // published.
  cases.push_back({"older than the stored one", {}, [](MailboxPrekeyTest& t) { ASSERT_TRUE(t.publish(t.alice).answer->stored); },
                   [&](MailboxPrekeyTest& t) { return fresh(t.alice, corvane::now_ms() - 3'600'000); }, "stale_prekey"});
  // Nothing is stored here, so the bundle is stale by its own age of 22 days (22 * 86'400'000 =
  // 1'900'800'000 ms) and not by comparison.
  cases.push_back({"expired", {}, nullptr,
                   [&](MailboxPrekeyTest& t) { return fresh(t.alice, corvane::now_ms() - 22 * 86'400'000ull); },
                   "stale_prekey"});
  // put() signs the upload as alice, so the request signature is good and the refusal comes from
  // checking bob's bundle against her key.
  cases.push_back({"another identity's bundle", {}, nullptr,
                   [&](MailboxPrekeyTest& t) { return fresh(t.bob, corvane::now_ms()); }, "bad bundle (check 2)"});
  cases.push_back({"busy", {}, [](MailboxPrekeyTest& t) { t.mailbox->faults().prekeys_busy = true; },
                   [&](MailboxPrekeyTest& t) { return fresh(t.alice, corvane::now_ms()); }, "server busy"});
  cases.push_back({"unknown to the server", {}, [](MailboxPrekeyTest& t) { t.mailbox->faults().prekeys_unknown = true; },
                   [&](MailboxPrekeyTest& t) { return fresh(t.alice, corvane::now_ms()); },
                   "bad request: unknown variant `PREKEY_PUT`, expected one of `PING`, `FETCH`, `ACK`, `DROP`, `TURN_PASS`"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new MailboxDouble replaces the last one, so faults, stored bundles and put counts do not
    // carry over between rows. Faults must therefore be set after this call.
    start(c.options);
    if (c.before) c.before(*this);
    const corvane::Bytes bundle = c.bundle(*this);
    // Holds the published bundle in the rate-limit and older-bundle rows and nothing in the
    // others; the comparison at the end covers both.
    const auto stored_before = mailbox->bundle_of(alice.key());
    auto answer = put(alice, bundle);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(answer->is_ok());
    EXPECT_FALSE(answer->stored);
    EXPECT_EQ(answer->error, c.error);
    EXPECT_EQ(mailbox->bundle_of(alice.key()), stored_before);
  }
}

// The upload signature covers the bundle bytes: changing them after signing must fail at the
// signature, and nothing may be stored.
TEST_F(MailboxPrekeyTest, PutSignedForAnotherBundleIsRefused) {
  auto made = proto::build_prekey_bundle(alice.identity, corvane::now_ms());
  ASSERT_TRUE(made);
  // The return type is spelled out because the body returns both an expected and plain bytes.
  auto answer = signed_request(alice, "PREKEY_PUT", [&](std::uint64_t ts) -> std::expected<corvane::Bytes, MailboxError> {
    auto request = prekey_put_request(alice.identity, ts, made->bundle);
    if (!request) return request;
    // Same signature, one byte of the bundle's base64 changed.
    auto j = nlohmann::json::parse(request->begin(), request->end());
    std::string b64 = j["bundle"];
    // A becomes B and anything else becomes A, so the character differs whatever it was and stays
    // within the base64 alphabet.
    b64[10] = b64[10] == 'A' ? 'B' : 'A';
    j["bundle"] = b64;
    const std::string text = j.dump();
    return corvane::Bytes(text.begin(), text.end());
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, "bad signature");
  EXPECT_FALSE(mailbox->bundle_of(alice.key()));
}

// A refused fetch carries the error and no bundle field at all.
TEST_F(MailboxPrekeyTest, GetRefusals) {
  struct Case {
    const char* name;
    std::function<void(MailboxPrekeyTest&)> before;
    std::string error;
  };
  const Case cases[] = {
      {"nothing published", nullptr, "no_prekey"},
      {"busy", [](MailboxPrekeyTest& t) { t.mailbox->faults().prekeys_busy = true; }, "server busy"},
      {"unknown to the server", [](MailboxPrekeyTest& t) { t.mailbox->faults().prekeys_unknown = true; },
       "bad request: unknown variant `PREKEY_GET`, expected one of `PING`, `FETCH`, `ACK`, `DROP`, `TURN_PASS`"},
      {"lost with a restart",
       [](MailboxPrekeyTest& t) {
         ASSERT_TRUE(t.publish(t.alice).answer->stored);
         // The restart drops the bundle that was just stored, so the answer is the same as for an
         // identity that never published.
         t.mailbox->restart_empty();
       },
       "no_prekey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    if (c.before) c.before(*this);
    auto answer = get(bob, alice);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(answer->is_ok());
    EXPECT_FALSE(answer->bundle);
    EXPECT_EQ(answer->error, c.error);
  }
}

// Retiring empties the mailbox and removes the bundle; from then on DROP, PREKEY_GET, FETCH and a
// different RETIRE all return the first statement.
TEST_F(MailboxPrekeyTest, StoredRetirementIsHandedBackToEveryoneWithItsStatement) {
  ASSERT_TRUE(publish(alice).answer->stored);
  // An envelope and a bundle are put in place first, so that the checks after the retirement show
  // them being removed.
  mailbox->deposit(alice.key(), envelope_of("never read"));
  const proto::RetireStatement statement = retire_statement(alice);
  auto taken = retire(alice, statement);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(taken->is_ok()) << taken->error.value_or("");
  EXPECT_TRUE(mailbox->retired(alice.key()));
  EXPECT_TRUE(mailbox->waiting(alice.key()).empty());
  EXPECT_FALSE(mailbox->bundle_of(alice.key()));

  // Compares the proof with the statement first sent and then parses it under alice's own key
  // block, as a client that trusts only her key would.
  auto verify = [&](const std::optional<engine::RetireProof>& proof) {
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->statement, statement.body);
    auto parsed = proto::parse_retire_statement(proto::key_block_of(alice.identity), proof->statement, proof->signature);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->successor_block.empty());
  };

  // A writer learns it from the DROP.
  auto drop = run(engine::drop_send(*bob.ctx, alice.key_bytes(), envelope_of("too late"), std::nullopt, false));
  // A drop reports the retirement on the error side of its expected, while the fetches below
  // return an answer whose error field names it.
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().kind(), MailboxError::Kind::Retired);
  verify(drop.error().retire_proof());

  // A contact's bundle fetch.
  auto got = get(bob, alice);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "recipient_retired");
  verify(got->retire_proof);

  // The owner's other devices, from their next FETCH.
  auto fetched = fetch(alice);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->error, "identity_retired");
  // Clients act on the error's kind, so the answer must map to Retired and not to a general
  // rejection.
  EXPECT_EQ(engine::answer_error(*fetched).kind(), MailboxError::Kind::Retired);
  verify(fetched->retire_proof);

  // Telling it again is taken; another statement is not.
  auto again = retire(alice, statement);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_ok());
  // A creation time one second back gives a different statement body. It is refused, and the proof
  // returned is still the first statement.
  auto other = retire(alice, retire_statement(alice, corvane::now_ms() - 1000));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error, "identity_retired");
  verify(other->retire_proof);

  // Bob's mailbox is untouched.
  EXPECT_TRUE(fetch(bob)->is_ok());
}

TEST_F(MailboxPrekeyTest, HeldFetchEndsWhenTheIdentityIsRetired) {
  std::thread retirer([&] {
    // Gives the fetch below time to reach the server and be held before the retirement arrives.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(retire(alice, retire_statement(alice))->is_ok());
  });
  // The fetch asks to be held for 20'000 ms, and the helper allows 8'000 ms more, 28'000 in all,
  // before it gives up.
  auto fetched = fetch(alice, 20'000);
  // Joined before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the program.
  retirer.join();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->error, "identity_retired");
}

// Each row spoils one thing in an otherwise good retirement, and alice must not be retired
// afterwards.
TEST_F(MailboxPrekeyTest, RetireRefusals) {
  struct Case {
    const char* name;
    std::function<corvane::Bytes(MailboxPrekeyTest&)> request;
    // Switches on the double's fault that makes it answer as a server without RETIRE.
    bool unknown;
    std::string error;
  };
  const Case cases[] = {
      {"statement too old",
       [](MailboxPrekeyTest& t) {
         // The statement is properly signed but dated 31 days back, so age is the only ground for
         // refusing it.
         auto s = t.retire_statement(t.alice, corvane::now_ms() - 31 * 86'400'000ull);
         return retire_request(s.body, s.signature);
       },
       false, "statement too old"},
      {"signature of another statement",
       [](MailboxPrekeyTest& t) {
         auto s = t.retire_statement(t.alice);
         // One flipped bit leaves the statement readable and spoils only the signature.
         s.signature[0] ^= 1;
         return retire_request(s.body, s.signature);
       },
       false, "bad signature"},
      {"not a statement",
       [](MailboxPrekeyTest& t) {
         auto s = t.retire_statement(t.alice);
         // With its last byte gone the statement no longer parses. The signature no longer fits
         // either, so the expected text shows that the form is judged first.
         s.body.pop_back();
         return retire_request(s.body, s.signature);
       },
       false, "bad request: statement"},
      {"unknown to the server",
       [](MailboxPrekeyTest& t) {
         auto s = t.retire_statement(t.alice);
         return retire_request(s.body, s.signature);
       },
       true, "bad request: unknown variant `RETIRE`, expected one of `PING`, `FETCH`, `ACK`, `DROP`, `TURN_PASS`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    // Set after start(), which has just replaced the double and its faults.
    mailbox->faults().retire_unknown = c.unknown;
    auto answer = send_once(alice, c.request(*this), CircuitDomain::mailbox());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(answer->is_ok());
    EXPECT_EQ(answer->error, c.error);
    EXPECT_FALSE(mailbox->retired(alice.key()));
  }
}

}  // namespace
}  // namespace qen::testing
