// Publishing this identity's prekey bundle: when a pass is due, renewal and
// pruning, the PUT and its outcomes, and the announcement after the first upload.
#include <gtest/gtest.h>

#include <string>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/mailbox_services.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "qen/proto/prekey.hpp"

namespace qen::engine {
namespace {

using testing::bytes_of;
using testing::text_of;

// Ages and due times in these tests are offsets from the fixture's own time, so expected
// timestamps can be compared exactly instead of within a tolerance.
constexpr std::uint64_t kPrekeysNow = testing::EngineFixture::kNow;
constexpr std::uint64_t kDay = 86'400'000;

// Asks for capability bits 0 to 3, 7 and 8 (0x18F), so a plain fixture is allowed to publish and a
// test that wants silence has to take something away. Answers are queued on the fake transport
// before pass() runs one publication to its end.
struct PublishFixture : testing::EngineFixture {
  PublishFixture() { ask_caps(0x18F); }
  void pass() { run(publish_prekey_bundle(ctx, identity)); }
  // The count runs over the fixture's whole life, so a pass that sends nothing shows as an
  // unchanged number.
  std::size_t sent() const { return transport->mailbox_calls().size(); }

  // Stores a bundle made `age_ms` ago as the local copy.
  corvane::Bytes keep_local_bundle(std::uint64_t age_ms) {
    // The age must not exceed kPrekeysNow, because the unsigned subtraction would wrap to a time
    // far in the future.
    auto made = qen::proto::build_prekey_bundle(identity, kPrekeysNow - age_ms);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(made);
    // The public bundle goes into the blob store and its secret into the state. Both halves must
    // come from the same build, or the local copy would have no matching secret.
    services->blobs["v4/my-bundle"] = made->bundle;
    MyPrekey p;
    p.id.assign(made->prekey_id.begin(), made->prekey_id.end());
    p.secret = corvane::SecretBytes(made->secret.view());
    p.not_before_ms = made->created;
    p.not_after_ms = made->expires;
    services->state.v4.prekeys.push_back(std::move(p));
    return made->bundle;
  }
};

// The raw string ends inside the opened JSON value, so the closing quote and brace are added after
// the base64 text. Base64 characters need no JSON escaping.
std::string prekeys_bundle_answer(const corvane::Bytes& bundle) {
  return R"({"ok":true,"bundle":")" + corvane::encode_base64(bundle) + "\"}";
}

TEST(PrekeyPublish, AFreshIdentityMakesStoresUploadsAndAnnounces) {
  PublishFixture f;
  corvane::log::ScopedCapture log;
  // Answers are used up in the order of the requests: the first goes to the GET, the second to the
  // PUT.
  f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
  f.transport->answer(R"({"ok":true,"stored":true,"prekey_id":"p1"})");
  f.pass();

  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string get = text_of(calls[0].request);
  // The GET carries no timestamp or signature, so the whole text can be compared. It names the
  // recipient by the SHA-256 of the signing key, while the PUT below sends the key itself.
  EXPECT_EQ(get, R"({"bin":false,"ka":true,"recipient_hash":")" +
                     corvane::to_hex_lower(corvane::sha256_digest(f.identity.signing_public.view())) +
                     R"(","type":"PREKEY_GET"})");
  EXPECT_EQ(calls[0].domain, CircuitDomain::mailbox());
  EXPECT_EQ(calls[0].options.first_byte_deadline, std::chrono::milliseconds(12'000));

  // The count is checked before operator[] is used, because operator[] would insert an empty blob
  // and hide a missing one.
  ASSERT_EQ(f.services->blobs.count("v4/my-bundle"), 1u);
  const corvane::Bytes& bundle = f.services->blobs["v4/my-bundle"];
  EXPECT_EQ(bundle.size(), qen::proto::kPrekeyBundleSize);
  ASSERT_EQ(f.services->state.v4.prekeys.size(), 1u);

  // The PUT: keys sorted by name, signed over the timestamp and the bundle's digest.
  const std::string put = text_of(calls[1].request);
  // The PUT is the last request that took a timestamp, so the clock's last value is the one it was
  // signed with.
  const std::string ts = std::to_string(f.ctx->request_clock.last());
  // The expected text stops at the opening quote of the signature, the one value the test does not
  // predict. Everything before it must match byte for byte.
  const std::string head = R"({"bundle":")" + corvane::encode_base64(bundle) + R"(","ka":true,"recipient_pubkey":")" +
                           corvane::to_hex_lower(f.identity.signing_public.view()) + R"(","timestamp_ms":)" + ts +
                           R"(,"timestamp_sig":")";
  ASSERT_TRUE(put.starts_with(head)) << put.substr(0, 200);
  ASSERT_TRUE(put.ends_with(R"(","type":"PREKEY_PUT"})"));
  // An Ed25519 signature has 64 bytes, which makes 128 hex digits starting right after the head.
  const std::string sig_hex = put.substr(head.size(), 128);
  // The digest covers the raw bundle bytes, not the base64 text that travels in the JSON.
  const std::string signed_text =
      "corvane-prekey-put-v1|" + ts + "|" + corvane::to_hex_lower(corvane::sha256_digest(bundle));
  EXPECT_TRUE(corvane::ed25519_verify(bytes_of(signed_text), *corvane::from_hex(sig_hex),
                                      f.identity.signing_public.view()));

  EXPECT_TRUE(log.contains("prekey published"));
  EXPECT_TRUE(log.contains("protocol v4 bits 7 and 8 announced"));
  EXPECT_TRUE(f.services->state.v4.published);
  // Comparing the whole vector also proves that the proofs were rebuilt exactly once.
  EXPECT_EQ(f.services->proofs_rebuilt, std::vector<bool>{true});
  EXPECT_EQ(f.services->contact_views, 1u);
  // The announcement leaves a permit for the outbound side, so that messages waiting there are
  // looked at again.
  EXPECT_TRUE(f.ctx->outbound_wakeup.has_permit());
  EXPECT_EQ(inspect(f.ctx->publish)->last_published_ms, kPrekeysNow);
  EXPECT_EQ(inspect(f.ctx->publish)->retry_at_ms, 0u);

  // Six hours pass before the next pass is owed.
  f.pass();
  // No further answer was queued and the clock has not moved, so the count has to stay at the GET
  // and PUT of the first pass.
  EXPECT_EQ(f.sent(), 2u);
}

// A matching answer to the GET counts as a publication: the timer is set as after an upload, but
// no PUT goes out.
TEST(PrekeyPublish, TheSameFreshBundleOnTheServerIsNotUploadedAgain) {
  PublishFixture f;
  f.services->state.v4.published = true;
  // One day is well below the seven days at which the next test expects renewal.
  const corvane::Bytes local = f.keep_local_bundle(kDay);
  f.transport->answer(prekeys_bundle_answer(local));
  f.pass();
  EXPECT_EQ(f.sent(), 1u);
  EXPECT_EQ(inspect(f.ctx->publish)->last_published_ms, kPrekeysNow);
  EXPECT_EQ(f.services->blobs["v4/my-bundle"], local);
  EXPECT_TRUE(f.services->proofs_rebuilt.empty());  // announced already
}

// The limit is inclusive: a bundle exactly seven days old is replaced even though the server still
// holds the same bytes.
TEST(PrekeyPublish, AWeekOldBundleIsRenewed) {
  PublishFixture f;
  f.services->state.v4.published = true;
  const corvane::Bytes old = f.keep_local_bundle(7 * kDay);
  f.transport->answer(prekeys_bundle_answer(old));
  f.transport->answer(R"({"ok":true,"stored":true})");
  f.pass();
  ASSERT_EQ(f.sent(), 2u);
  EXPECT_NE(f.services->blobs["v4/my-bundle"], old);
  EXPECT_EQ(f.services->state.v4.prekeys.size(), 2u);  // the old secret stays until its keeping time ends
}

// The six hours are inclusive: 21,600,000 ms after the last publication a pass is due. A last
// publication in the future also makes it due, since otherwise a clock set back could block
// publishing for a long time. A pending retry time holds back even an identity that never
// published, and a server restart overrides both timers.
TEST(PrekeyPublish, WhenAPassIsDue) {
  struct Case {
    const char* name;
    std::uint64_t last_published;
    // Zero means that no retry is pending.
    std::uint64_t retry_at;
    bool restarted;
    bool due;
  };
  const Case cases[] = {
      {"never published", 0, 0, false, true},
      {"published an hour ago", kPrekeysNow - 3'600'000, 0, false, false},
      {"published six hours ago", kPrekeysNow - 21'600'000, 0, false, true},
      {"clock went back", kPrekeysNow + 5'000, 0, false, true},
      {"retry not yet", 0, kPrekeysNow + 1, false, false},
      {"server restarted", kPrekeysNow - 1'000, kPrekeysNow + 50'000, true, true},
  };
  for (const Case& c : cases) {
    PublishFixture f;
    inspect(f.ctx->publish)->last_published_ms = c.last_published;
    inspect(f.ctx->publish)->retry_at_ms = c.retry_at;
    f.ctx->server_restarted = c.restarted;
    // A busy answer to the GET ends the pass after one request, so the count is 1 when a pass was
    // due and 0 when it was not.
    f.transport->answer(R"({"ok":false,"error":"server busy"})");
    f.pass();
    EXPECT_EQ(f.sent(), c.due ? 1u : 0u) << c.name;
    // The flag is taken even when the pass ends on a busy server. The next test shows that the
    // debt itself outlives the flag.
    EXPECT_FALSE(f.ctx->server_restarted.load()) << c.name;
  }
}

// The last publication is one second old, so the six-hour rule alone would not allow another pass
// anywhere in this test. A request after the retry delay therefore proves that the restart is
// still remembered. A refusal settles the debt just as a stored bundle does.
TEST(PrekeyPublish, AServerRestartStaysOwedUntilThePublicationSucceeds) {
  struct Case {
    const char* name;
    // The length of this list is also the number of requests the first pass must send.
    std::vector<std::string> first_pass;  // "fail" is a transport failure
    bool owed_after;
  };
  // The unsent PUT needs four failures after the GET, because the upload is tried four times
  // before the pass gives up.
  const Case cases[] = {
      {"GET busy", {R"({"ok":false,"error":"server busy"})"}, true},
      {"GET unsent", {"fail"}, true},
      {"PUT unsent", {R"({"ok":false,"error":"no_prekey"})", "fail", "fail", "fail", "fail"}, true},
      {"stored", {R"({"ok":false,"error":"no_prekey"})", R"({"ok":true,"stored":true})"}, false},
      {"refused", {R"({"ok":false,"error":"no_prekey"})", R"({"ok":false,"error":"too big"})"}, false},
  };
  for (const Case& c : cases) {
    PublishFixture f;
    inspect(f.ctx->publish)->last_published_ms = kPrekeysNow - 1'000;
    f.ctx->server_restarted = true;
    for (const std::string& a : c.first_pass) {
      if (a == "fail") f.transport->fail("connect: refused");
      else f.transport->answer(a);
    }
    f.pass();
    ASSERT_EQ(f.sent(), c.first_pass.size()) << c.name;
    // This answer is for a later pass. The second pass must leave it unused, and the third takes
    // it only if the restart is still owed.
    f.transport->answer(R"({"ok":false,"error":"server busy"})");
    // The retry delay still holds between two attempts.
    f.pass();
    EXPECT_EQ(f.sent(), c.first_pass.size()) << c.name;
    // Moving the clock by exactly the 60-second delay is enough, so the retry time itself already
    // counts as due.
    f.clock.advance_ms(60'000);
    f.pass();
    EXPECT_EQ(f.sent(), c.first_pass.size() + (c.owed_after ? 1 : 0)) << c.name;
  }
}

// Each case takes away one condition for publishing, and none may reach the network, not even with
// a GET.
TEST(PrekeyPublish, NothingWithoutTheV4BitAClientOrWhileRetired) {
  // Lambdas without captures convert to plain function pointers, which lets the table hold the
  // setup steps.
  const std::pair<const char*, void (*)(PublishFixture&)> cases[] = {
      {"v4 bit off", [](PublishFixture& f) { f.ask_caps(0x0F); }},
      {"no Tor client", [](PublishFixture& f) { f.transport->client = false; }},
      {"retired", [](PublishFixture& f) { f.services->state.retired = MyRetirement{}; }},
      {"no signing key", [](PublishFixture& f) { f.services->state.identity->signing_private = {}; }},
      // Keys that fail the new protocol's check, or a binding that cannot be
      // made, keep the proofs off although the engine asks for the bit.
      {"proofs without v4", [](PublishFixture& f) { f.services->state.proofs.v4_on = false; }},
  };
  for (const auto& [name, setup] : cases) {
    PublishFixture f;
    setup(f);
    f.pass();
    EXPECT_EQ(f.sent(), 0u) << name;
    // Leaving early must still release the publish state, or later passes could not get at it.
    EXPECT_FALSE(f.ctx->publish.is_locked()) << name;
  }
}

// An answer from the server, even a refusal or an unreadable one, sets the publication time, so
// the next pass waits the full six hours. Only a transport failure leaves that time at 0 and asks
// for a retry in 60 seconds.
TEST(PrekeyPublish, PutOutcomesAndTheirTimers) {
  struct Case {
    std::vector<std::string> answers;  // after the GET; "fail" is a transport failure
    // Matched as a part of the log line. The unreadable case stops after the colon, because the
    // parser's own message follows there.
    const char* log;
    bool last_published_now;
    bool retry_later;
  };
  // A replay rejection is listed three times because the PUT is sent again after it, up to three
  // attempts in all. A clock skew answer gets no second attempt, and a transport failure gets four
  // attempts.
  const Case cases[] = {
      {{R"({"ok":true,"stored":true})"}, "prekey published", true, false},
      {{R"({"ok":false,"error":"server busy right now"})"},
       "the server is busy and did not take the prekey: protocol v3 for now", true, false},
      {{R"({"ok":false,"error":"unknown variant `PREKEY_PUT`"})"},
       "the mailbox server has no prekeys (protocol v4): staying on protocol v3", true, false},
      {{R"({"ok":false,"error":"stale_prekey"})"}, "the server refused the prekey: Stale", true, false},
      {{R"({"ok":false,"error":"rate_limit"})"}, "the server refused the prekey: RateLimited", true, false},
      {{R"({"ok":false,"error":"too big"})"}, "the server refused the prekey: Refused(\"too big\")", true, false},
      {{R"({"ok":true})"}, "the server refused the prekey: Refused(\"unknown\")", true, false},
      {{R"({"ok":false,"error":"replay rejected"})", R"({"ok":false,"error":"replay rejected"})",
        R"({"ok":false,"error":"replay rejected"})"},
       "the server refused the prekey: Refused(\"replay rejected\")", true, false},
      {{R"({"ok":false,"error":"clock_skew"})"}, "the server refused the prekey: Refused(\"clock_skew\")", true,
       false},
      {{"fail", "fail", "fail", "fail"}, "the prekey could not be published yet: connect: refused", false, true},
      {{"not json"}, "the server refused the prekey: Refused(\"unreadable mailbox answer: ", true, false},
  };
  for (const Case& c : cases) {
    PublishFixture f;
    corvane::log::ScopedCapture log;
    f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
    for (const std::string& a : c.answers) {
      if (a == "fail") f.transport->fail("connect: refused");
      else f.transport->answer(a);
    }
    f.pass();
    // This checks the number of attempts too: a replay rejection makes 1 + 3 = 4 requests, a
    // transport failure 1 + 4 = 5.
    EXPECT_EQ(f.sent(), 1 + c.answers.size()) << c.log;
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    EXPECT_EQ(inspect(f.ctx->publish)->last_published_ms, c.last_published_now ? kPrekeysNow : 0u) << c.log;
    EXPECT_EQ(inspect(f.ctx->publish)->retry_at_ms, c.retry_later ? kPrekeysNow + 60'000 : 0u) << c.log;
    // What was made is kept whatever the upload did, so the next pass offers the same bundle.
    EXPECT_EQ(f.services->state.v4.prekeys.size(), 1u) << c.log;
  }
}

// One fixture goes through all the steps, so each step resets the timers it needs and the log is
// cleared before a check that depends on new lines.
TEST(PrekeyPublish, GetOutcomesAndTheirTimers) {
  PublishFixture f;
  corvane::log::ScopedCapture log;
  f.transport->answer(R"({"ok":false,"error":"server busy"})");
  f.pass();
  // A busy GET sets the short retry and leaves the publication time alone, unlike a busy PUT,
  // which counts as published for now.
  EXPECT_EQ(inspect(f.ctx->publish)->retry_at_ms, kPrekeysNow + 60'000);
  EXPECT_EQ(inspect(f.ctx->publish)->last_published_ms, 0u);

  // Unknown prekey commands are logged once per run of such answers.
  inspect(f.ctx->publish)->retry_at_ms = 0;
  f.transport->answer(R"({"ok":false,"error":"unknown variant `PREKEY_GET`"})");
  f.pass();
  EXPECT_TRUE(inspect(f.ctx->publish)->unknown_answered);
  EXPECT_TRUE(log.contains("the mailbox server has no prekeys (protocol v4): staying on protocol v3"));
  log.clear();
  // Zero reads as never published, so another pass is due without moving the clock.
  inspect(f.ctx->publish)->last_published_ms = 0;
  f.transport->answer(R"({"ok":false,"error":"unknown variant `PREKEY_GET`"})");
  f.pass();
  EXPECT_FALSE(log.contains("has no prekeys"));
  // A GET the server understands ends the run: the next unknown answer is logged again.
  inspect(f.ctx->publish)->last_published_ms = 0;
  f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
  // The PUT is refused here, so the cleared flag does not depend on a successful upload.
  f.transport->answer(R"({"ok":false,"error":"rate_limit"})");
  f.pass();
  EXPECT_FALSE(inspect(f.ctx->publish)->unknown_answered);
  inspect(f.ctx->publish)->last_published_ms = 0;
  f.transport->answer(R"({"ok":false,"error":"unknown variant `PREKEY_GET`"})");
  f.pass();
  EXPECT_TRUE(log.contains("has no prekeys"));
  log.clear();

  // A retired identity's GET changes nothing.
  *inspect(f.ctx->publish) = PrekeyPublishState{};
  // The state was just reset to its defaults, so zeros afterwards show that this answer set
  // neither timer.
  f.transport->answer(R"({"ok":false,"error":"recipient_retired"})");
  f.pass();
  EXPECT_EQ(inspect(f.ctx->publish)->last_published_ms, 0u);
  EXPECT_EQ(inspect(f.ctx->publish)->retry_at_ms, 0u);
  // One request for each of the six passes, plus the PUT in the pass that was told no_prekey.
  EXPECT_EQ(f.sent(), 7u);
}

// The error texts are matched with different strictness: no_prekey must be the whole text, so
// "no_prekey yet" stays an unsent error, while the unknown variant may have more text after it and
// a busy answer is recognised even without an ok field.
TEST(PrekeyPublish, ReadingAGetAnswer) {
  using K = BundleFetchOutcome::Kind;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":true,"bundle":"AAEC"})", "Bundle"},
      {R"({"ok":true,"bundle":"not base64!"})", "Unsent(\"a bundle answer without a readable bundle\")"},
      {R"({"ok":true})", "Unsent(\"a bundle answer without a readable bundle\")"},
      {R"({"ok":false,"error":"recipient_retired"})", "Retired"},
      {R"({"ok":false,"error":"no_prekey"})", "NoPrekey"},
      {R"({"ok":false,"error":"no_prekey yet"})", "Unsent(\"no_prekey yet\")"},
      {R"({"ok":false,"error":"unknown variant `PREKEY_GET`, expected FETCH"})", "Unsupported"},
      {R"({"error":"the server busy"})", "Busy"},
      {R"({"ok":false})", "Unsent(\"unknown\")"},
  };
  for (const auto& [json, expected] : cases) {
    auto answer = parse_mailbox_answer(bytes_of(json));
    ASSERT_TRUE(answer) << json;
    const BundleFetchOutcome outcome = read_prekey_get_answer(*answer);
    EXPECT_EQ(outcome.debug(), expected) << json;
    if (outcome.kind == K::Bundle) {
      // "AAEC" is base64 for the three bytes 0, 1 and 2.
      EXPECT_EQ(outcome.bundle, (corvane::Bytes{0, 1, 2}));
    }
  }
}

// A bundle lives 21 days, and its secret is kept for a while after that. Three days past expiry it
// is pruned, one day past it stays.
TEST(PrekeyPublish, OldSecretsArePrunedAndTheBlobGoesWithTheLast) {
  testing::EngineFixture f;
  State state;
  auto expired = qen::proto::build_prekey_bundle(f.identity, kPrekeysNow - 24 * kDay);  // expired 3 days ago
  ASSERT_TRUE(expired);
  MyPrekey a;
  // Only the secret is filled in, here and in the kept case below, so the keeping time must be
  // read from the secret itself and not from the record's date fields.
  a.secret = corvane::SecretBytes(expired->secret.view());
  state.v4.prekeys.push_back(std::move(a));
  MyPrekey b;
  // A secret that cannot be read has no expiry to go by and is removed with the expired ones.
  b.secret = corvane::SecretBytes(corvane::Bytes(121, 0x55));  // does not parse
  state.v4.prekeys.push_back(std::move(b));
  std::vector<BlobChange> blobs;
  // The batch works directly on state and blobs, which is why both can be inspected, and blobs
  // cleared, between calls.
  StateBatch batch{state, blobs};
  // With no new prekey and no new bundle the call only prunes, and it returns how many secrets
  // were removed.
  EXPECT_EQ(store_new_prekey(batch, std::nullopt, std::nullopt, kPrekeysNow), 2u);
  EXPECT_TRUE(state.v4.prekeys.empty());
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].key, "v4/my-bundle");
  // A change without a value deletes the blob. With no secret left, the stored bundle could not be
  // used any more.
  EXPECT_FALSE(blobs[0].value);

  // A secret within its keeping time stays.
  auto recent = qen::proto::build_prekey_bundle(f.identity, kPrekeysNow - 22 * kDay);  // expired a day ago
  MyPrekey c;
  c.secret = corvane::SecretBytes(recent->secret.view());
  state.v4.prekeys.push_back(std::move(c));
  blobs.clear();
  EXPECT_EQ(store_new_prekey(batch, std::nullopt, std::nullopt, kPrekeysNow), 0u);
  EXPECT_EQ(state.v4.prekeys.size(), 1u);
  EXPECT_TRUE(blobs.empty());
}

// Release needs a held contact with bits 2, 7 and 8. For example, 0x18A has 7 and 8 but not 2, so
// c4 keeps waiting, and c3 has every bit but was never held.
TEST(PrekeyPublish, TheFirstUploadReleasesOnlyContactsThatShareTheBits) {
  PublishFixture f;
  auto contact = [](std::string id, std::uint32_t caps, bool held) {
    StoredContact c;
    c.id = std::move(id);
    c.caps = caps;
    c.proto.v4.held = held;
    return c;
  };
  f.services->state.contacts.push_back(contact("c1", 0x18E, true));
  f.services->state.contacts.push_back(contact("c2", 0x08E, true));  // lacks bit 8
  f.services->state.contacts.push_back(contact("c3", 0x18E, false));
  f.services->state.contacts.push_back(contact("c4", 0x18A, true));  // lacks bit 2
  f.transport->answer(R"({"ok":false,"error":"no_prekey"})");
  f.transport->answer(R"({"ok":true,"stored":true})");
  f.pass();
  EXPECT_EQ(f.services->released, std::vector<std::string>{"c1"});
  // c1 has left the waiting list after its release, and the contacts that lack a bit are still on
  // it.
  EXPECT_EQ(contacts_waiting_first_put(f.services->state.contacts), (std::vector<std::string>{"c2", "c4"}));
}

// Bits 7 and 8 are announced as a pair. 0x18F before the first upload gives 0x00F, and 0x08F after
// it gains bit 8 and becomes 0x18F. Without bit 2 both are dropped, so 0x18B becomes 0x00B even
// when announced.
TEST(PrekeyPublish, AnnouncedBits) {
  struct Case {
    std::uint32_t engine;
    bool announced;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {0x18F, true, 0x18F}, {0x18F, false, 0x00F}, {0x08F, true, 0x18F},
      {0x18B, true, 0x00B}, {0x10F, true, 0x10F},  // without the v4 bit the bits stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(announced_caps(c.engine, c.announced), c.bits) << std::hex << c.engine;
}

// The first spawn finds the running flag set and must do nothing. The single request at the end
// comes from the second start alone.
TEST(PrekeyPublish, OnePublisherTaskAtATime) {
  PublishFixture f;
  f.ctx->publisher_running = true;
  spawn_prekey_publisher(f.ctx, f.identity.clone(), std::nullopt);
  // No task was started that could clear the flag, so the test does it before the real start.
  f.ctx->publisher_running = false;
  f.transport->answer(R"({"ok":false,"error":"server busy"})");
  f.run(start_publisher_after_connect(f.ctx, corvane::steady_ms()));
  // The publisher goes on after run() returns, so the test polls its flag for at most 200 times 5
  // ms, about one second.
  for (int i = 0; i < 200 && f.ctx->publisher_running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(f.ctx->publisher_running.load());
  EXPECT_EQ(f.sent(), 1u);
}

}  // namespace
}  // namespace qen::engine
