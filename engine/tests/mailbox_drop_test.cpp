// DROP: the format check, the proof of work, the request forms, the sends and
// TICKLE, against a scripted transport.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <string>
#include <thread>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/engine/mailbox/drop.hpp"

namespace qen::engine {
namespace {

using testing::bytes_of;
using testing::text_of;

// Checks DROP from its parts up to whole sends. The lower tests pin the keys, the envelope check,
// the proof of work and the exact request bytes; the send tests then script the transport's
// answers and failures and compare the result with the calls, waits and log lines left behind.
// Answers have to be queued before the send, and they are taken in order. The key made here, bytes
// 0 to 31, is the recipient throughout, which is why its digests can be written out as fixed text.
corvane::Bytes test_key() {
  corvane::Bytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The two leading bytes mark format 3, the one that may be sent. The body is joined on at run
// time; inside one literal, a body starting with a hex digit would be read as part of the \x03
// escape.
corvane::Bytes sealed(std::string_view body = "sealed") {
  return bytes_of("\xE2\x03" + std::string(body));
}

// Counts lines that contain the text, so a line holding it twice still counts once.
int count_lines(const corvane::log::ScopedCapture& log, std::string_view text) {
  int n = 0;
  for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
  return n;
}

TEST(DropKeys, MatchTheirDerivations) {
  // Digests worked out with sha256sum from the texts the keys are defined by.
  EXPECT_EQ(corvane::to_hex_lower(drop_key(test_key())),
            "5a6eda6279706003d35a7069b8e045b82f981bba8d6289f6503f3aeffc9fe2f2");
  EXPECT_EQ(corvane::to_hex_lower(drop_pool_key("team-7")),
            "7795dc2aec0392a3dc6bf733e82677bb5a447e0d3e55f1bd29e511cfa829bac6");
  // The circuit domain is keyed by the derived drop key and not by the recipient key itself.
  EXPECT_EQ(drop_destination(test_key()), CircuitDomain::destination(drop_key(test_key())));
  // The name shown in logs is a fixed word and gives away nothing of the key.
  EXPECT_EQ(drop_destination(test_key()).log_name(), "drop");
}

TEST(DropFormat, OnlySealedFormatThreeLeaves) {
  MailboxContext ctx;
  // A small reader for the old clear format: it knows only texts starting with "clear:" and
  // returns what follows the six characters as the kind.
  ctx.clear_envelope_kind = [](corvane::ByteView b) -> std::optional<std::string> {
    const std::string s = text_of(b);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (s.rfind("clear:", 0) != 0) return std::nullopt;
    return s.substr(6);
  };
  struct Case {
    corvane::Bytes envelope;
    std::optional<std::string> refusal;
  };
  // No refusal text means the envelope may leave. Two bytes are enough to recognise format 3, but
  // 0xE2 alone is not. The kind is cleaned before it is shown: "chat-v1/x\xC3\xA9_z" loses the
  // hyphen, the slash and both non-ASCII bytes and becomes chatv1x_z, and 40 letters are cut to
  // 32.
  const std::vector<Case> cases = {
      {{0xE2, 0x03}, std::nullopt},
      {sealed(), std::nullopt},
      {{0xE2, 0x02, 1}, "format 2 (sealed; kind not readable)"},
      {{0xE2}, "bytes of no known envelope format"},
      {{}, "bytes of no known envelope format"},
      {bytes_of("clear:chat-v1/x\xC3\xA9_z"), "format 1 (clear), kind chatv1x_z"},
      {bytes_of("clear:" + std::string(40, 'k')), "format 1 (clear), kind " + std::string(32, 'k')},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_envelope_format(ctx, c.envelope), c.refusal);
  // With no reader set, the same clear envelope must be refused as unknown bytes, and the empty
  // callback must not be called.
  MailboxContext without_reader;
  EXPECT_EQ(describe_envelope_format(without_reader, bytes_of("clear:chat")), "bytes of no known envelope format");
}

// The plain way to compute a proof digest, used to check the solver: the nonce follows the
// preimage as eight bytes, lowest first, so 258 is appended as 02 01 and six zeros.
corvane::Digest32 digest_with_nonce(corvane::ByteView preimage, std::uint64_t nonce) {
  corvane::Bytes all(preimage.begin(), preimage.end());
  for (int i = 0; i < 8; ++i) all.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  return corvane::sha256_digest(all);
}

TEST(ProofOfWork, FindsTheFirstNonceAtEveryTailLength) {
  // Preimages around the block boundaries exercise the kept midstate and the tail.
  for (std::size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    corvane::Bytes preimage(len);
    // SHA-256 works on blocks of 64 bytes. A preimage of 120 bytes leaves a tail of 56, which the
    // nonce fills to exactly one block, so the padding needs another; at 55 bytes the nonce ends
    // one byte short of a block.
    for (std::size_t i = 0; i < len; ++i) preimage[i] = static_cast<std::uint8_t>(i * 7 + len);
    auto solved = solve_proof_of_work(preimage, 8);
    ASSERT_TRUE(solved) << len;
    EXPECT_EQ(solved->first, digest_with_nonce(preimage, solved->second)) << len;
    EXPECT_GE(leading_zero_bits(solved->first), 8u);
    // Walks through all smaller nonces to prove the answer is the first. At 8 bits about 256 tries
    // are expected, which keeps this cheap.
    for (std::uint64_t earlier = 0; earlier < solved->second; ++earlier)
      ASSERT_LT(leading_zero_bits(digest_with_nonce(preimage, earlier)), 8u) << len << " nonce " << earlier;
  }
}

// Helpers take runs of nonces in turn, so one of them may find a later
// winner first, or the caller may run out of runs while a helper is still
// busy below the best so far; the answer must still be the first nonce, as
// found alone. Short runs at low difficulty make searchers cross on most
// proofs; the shipped cut is held to the same answer at 17 bits. A stopped
// pool never runs its helpers: the caller then searches it all.
TEST(ProofOfWork, HelpersFindTheSameFirstNonceAsTheCallerAlone) {
  asio::thread_pool pool(3);
  asio::thread_pool stopped(1);
  // Stopped before use, so work handed to it does not run and the caller has to cover the whole
  // range.
  stopped.stop();
  const struct {
    std::uint32_t bits;
    PowHelpers helpers;
  } cases[] = {
      {8, {&pool, 3, 32, 0}}, {8, {&pool, 3, 128, 0}}, {10, {&pool, 8, 64, 0}}, {17, {&pool, 3}},
      {17, {&pool, 8}},       {17, {&stopped, 2}},      {8, {&stopped, 2, 32, 0}},
  };
  for (const auto& c : cases) {
    // Low difficulties try every length from 0 to 299. At 17 bits a proof takes about 131'000
    // hashes on average, so only 0, 70, 140, 210 and 280 are tried.
    for (std::size_t len = 0; len < 300; len += c.bits < 16 ? 1 : 70) {
      corvane::Bytes preimage(len);
      for (std::size_t i = 0; i < len; ++i) preimage[i] = static_cast<std::uint8_t>(i * 13 + len);
      // The search without helpers is the reference; the other tests hold it to the first nonce
      // independently.
      auto alone = solve_proof_of_work(preimage, c.bits);
      ASSERT_TRUE(alone) << len;
      auto shared = solve_proof_of_work(preimage, c.bits, c.helpers);
      ASSERT_TRUE(shared) << len;
      EXPECT_EQ(shared->second, alone->second)
          << len << " bytes, " << c.bits << " bits, " << c.helpers.count << " helpers, runs of " << c.helpers.run;
      EXPECT_EQ(shared->first, alone->first) << len;
    }
  }
}

TEST(ProofOfWork, DifficultyBounds) {
  // At difficulty 0 any digest passes, so the search ends at the first nonce, 0.
  auto zero = solve_proof_of_work(bytes_of("x"), 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->second, 0u);
  // 49 bits must come back as an error at once; a search that hard would not end in the time of a
  // test.
  auto too_hard = solve_proof_of_work(bytes_of("x"), 49);
  ASSERT_FALSE(too_hard);
  EXPECT_EQ(too_hard.error().text(), "Proof of work computation failed");
  corvane::Digest32 d{};
  EXPECT_EQ(leading_zero_bits(d), 256u);
  // Eight zero bits from the first byte and three from 0x10, which is 0001 0000, make 11.
  d[1] = 0x10;
  EXPECT_EQ(leading_zero_bits(d), 11u);
}

TEST(ProofOfWork, DropSolutionCoversRecipientAndEnvelope) {
  const auto envelope = sealed(std::string(150, 'e'));
  auto s = solve_drop_pow(test_key(), envelope);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->recipient_hash, "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
  // The preimage takes the recipient hash as hex text and then the raw envelope. The digest
  // recomputed from it must match, so a proof cannot be carried over to another recipient or
  // envelope.
  const corvane::Bytes preimage = bytes_of("corvane-mailbox-drop-v1|" + s->recipient_hash + "|" + text_of(envelope));
  const auto digest = digest_with_nonce(preimage, s->pow_nonce);
  EXPECT_EQ(corvane::to_hex_lower(digest), s->pow_hash);
  EXPECT_GE(leading_zero_bits(digest), 10u);
}

TEST(DropRequest, JsonAndBinaryForms) {
  // The fields are recipient hash, pow hash and nonce, in that order, as the expected texts below
  // show.
  const PowSolution s{"ab", "cd", 42};
  const auto envelope = sealed("xyz");
  auto json = build_drop_request(s, envelope, std::nullopt, false);
  ASSERT_TRUE(json);
  EXPECT_EQ(text_of(*json), R"({"type":"DROP","recipient_hash":"ab","ciphertext":")" + corvane::encode_base64(envelope) +
                                R"(","pow_nonce":42,"pow_hash":"cd","pow_difficulty":10,"ka":true})");
  auto woken = build_drop_request(s, envelope, "call", false);
  // The label goes between the difficulty and `ka`. Without one the field is left out altogether,
  // and not written as null or empty.
  ASSERT_TRUE(woken);
  EXPECT_NE(text_of(*woken).find(R"("pow_difficulty":10,"wake":"call","ka":true})"), std::string::npos);

  auto binary = build_drop_request(s, envelope, std::nullopt, true);
  ASSERT_TRUE(binary);
  const std::string inner = R"({"type":"DROP","recipient_hash":"ab","pow_nonce":42,"pow_hash":"cd","pow_difficulty":10,"ka":true})";
  // The binary form is 0xB1, the length of the JSON in four bytes with the highest first, the
  // JSON, and then the raw envelope without base64. The explicit 4 keeps the zero bytes, which
  // would otherwise end the string; the last length byte suffices because the JSON is shorter than
  // 256 bytes.
  const std::string expected =
      std::string("\xB1\0\0\0", 4) + static_cast<char>(inner.size()) + inner + text_of(envelope);
  EXPECT_EQ(text_of(*binary), expected);
  // The buffer is sized exactly in advance: growing it step by step would usually leave spare
  // capacity.
  EXPECT_EQ(binary->capacity(), binary->size());
}

TEST(DropSend, WithoutTorNothingIsWorkedOrSent) {
  testing::MailboxFixture f;
  f.transport->client = false;
  auto r = f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailboxError::Kind::Transport);
  EXPECT_EQ(r.error().text(), "not connected to Tor");
  EXPECT_TRUE(f.transport->mailbox_calls().empty());
}

TEST(DropSend, OlderFormatsAreRefusedBeforeAnySend) {
  testing::MailboxFixture f;
  corvane::log::ScopedCapture log;
  // 0xE2 0x02 is the older sealed format. The caller gets a general refusal, while the format
  // found is named only in the log.
  auto r = f.run(drop_send(*f.ctx, test_key(), {0xE2, 0x02, 9}, std::nullopt, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "mailbox rejected the request: not sent: only format-3 envelopes leave this app (latest apps only)");
  EXPECT_TRUE(log.contains("an envelope in an older format was not sent (latest apps only): format 2 (sealed; kind "
                           "not readable)"));
  EXPECT_TRUE(f.transport->mailbox_calls().empty());
}

// Versions 0 and 1 get JSON, 2 and above the binary form. The first byte tells them apart, 0xB1
// against an opening brace, and only JSON has a ciphertext field.
TEST(DropSend, ServerVersionChoosesTheForm) {
  for (std::uint32_t version : {0u, 1u, 2u, 3u}) {
    testing::MailboxFixture f;
    f.transport->version = version;
    f.transport->answer(R"({"ok":true,"id":"s9","v":2})");
    auto r = f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, "s9");
    EXPECT_FALSE(r->wake_handled);
    EXPECT_EQ(r->domain, drop_destination(test_key()));
    const auto calls = f.transport->mailbox_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].domain, drop_destination(test_key()));
    EXPECT_EQ(calls[0].options.first_byte_deadline, std::chrono::milliseconds(12000));
    const bool binary = calls[0].request.at(0) == 0xB1;
    EXPECT_EQ(binary, version >= 2) << version;
    EXPECT_EQ(text_of(calls[0].request).find("ciphertext") == std::string::npos, binary) << version;
  }
}

TEST(DropSend, OnlyAVersionOneRefusalOfABinaryDropIsRepeatedAsJson) {
  struct Case {
    const char* name;
    std::string refusal;
    bool repeated;
  };
  // A refusal without a version is treated like one from version 1: the server may not have
  // understood the binary frame, so JSON is worth a try. A version-2 server did understand it, and
  // its refusal stands.
  const Case cases[] = {
      {"refused without a version", R"({"ok":false})", true},
      {"refused by a version-1 server", R"({"ok":false,"v":1,"error":"bad frame"})", true},
      {"refused by a version-2 server", R"({"ok":false,"v":2,"error":"inbox full"})", false},
  };
  for (const Case& c : cases) {
    testing::MailboxFixture f;
    corvane::log::ScopedCapture log;
    f.transport->version = 2;
    f.transport->answer(c.refusal);
    // Queued in all cases. When the refusal is final this answer is left unused, which the call
    // count of 1 confirms.
    f.transport->answer(R"({"ok":true,"id":"j1"})");
    auto r = f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false));
    const auto calls = f.transport->mailbox_calls();
    EXPECT_EQ(calls.at(0).request.at(0), 0xB1) << c.name;
    if (c.repeated) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->id, "j1") << c.name;
      ASSERT_EQ(calls.size(), 2u) << c.name;
      EXPECT_NE(text_of(calls[1].request).find("\"ciphertext\""), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "mailbox rejected the request: inbox full") << c.name;
      EXPECT_EQ(calls.size(), 1u) << c.name;
      EXPECT_FALSE(log.contains("sending it as JSON")) << c.name;
    }
  }
  corvane::log::ScopedCapture log;
  testing::MailboxFixture f;
  f.transport->version = 2;
  f.transport->answer(R"({"ok":false})");
  f.transport->answer(R"({"ok":true,"id":"j1"})");
  ASSERT_TRUE(f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false)));
  // The question mark stands where the server's error text would be; this refusal carries none.
  EXPECT_TRUE(log.contains("binary DROP refused by a v1 server (?) — sending it as JSON"));
}

TEST(DropSend, TransportFailuresAreSentFourTimesWithGrowingWaits) {
  testing::MailboxFixture f;
  corvane::log::ScopedCapture log;
  // Five failures for four sends, so the send stops by its own limit and not because the script
  // ran out.
  for (int i = 0; i < 5; ++i) f.transport->fail("connect: timed out");
  auto r = f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connect: timed out");
  EXPECT_EQ(f.transport->mailbox_calls().size(), 4u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(log.contains("DROP attempt " + std::to_string(n) + " of 4 failed (connect: timed out) — sending it again"));
  // The fourth failure is returned to the caller and gets no such line, as nothing is sent after
  // it.
  EXPECT_EQ(count_lines(log, "DROP attempt"), 3);
  ASSERT_EQ(f.waits.size(), 3u);
  // The waits centre on 1, 2 and 4 seconds, each with up to a quarter more or less: 1000 ms gives
  // 750 to 1250.
  const std::int64_t bands[3][2] = {{750, 1250}, {1500, 2500}, {3000, 5000}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(f.waits[i].count(), bands[i][0]);
    EXPECT_LE(f.waits[i].count(), bands[i][1]);
  }
}

// In contrast to a timed-out connection, each of these ends the send after a single call. That
// includes losing the Tor client, although it is a Transport error too.
TEST(DropSend, FinalFailures) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeTransport&)> script;
    MailboxError::Kind kind;
    std::string text;
    std::size_t sends;
  };
  const std::vector<Case> cases = {
      {"Tor gone mid-send", [](auto& t) { t.fail_not_connected(); }, MailboxError::Kind::Transport,
       "not connected to Tor", 1},
      {"unreadable answer", [](auto& t) { t.answer("not json"); }, MailboxError::Kind::Unreadable, "", 1},
      {"ok without id", [](auto& t) { t.answer(R"({"ok":true})"); }, MailboxError::Kind::Rejected,
       "mailbox rejected the request: unknown", 1},
      {"inbox full", [](auto& t) { t.answer(R"({"ok":false,"error":"inbox full"})"); }, MailboxError::Kind::Rejected,
       "mailbox rejected the request: inbox full", 1},
      {"recipient retired",
       [](auto& t) {
         t.answer(R"({"ok":false,"error":"recipient_retired","retired":{"statement":"AAAA","signature":")" +
                  corvane::to_hex_lower(corvane::Bytes(64, 3)) + "\"}}");
       },
       MailboxError::Kind::Retired, "the mailbox says this identity was retired by its owner", 1},
  };
  for (const Case& c : cases) {
    testing::MailboxFixture f;
    c.script(*f.transport);
    auto r = f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false));
    EXPECT_EQ(f.transport->mailbox_calls().size(), c.sends) << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // An empty text means that only the kind is compared, as for the unreadable answer.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

TEST(DropSend, AResendAfterAFailureCarriesTheSameRequest) {
  testing::MailboxFixture f;
  f.transport->fail("connect: reset");
  f.transport->answer(R"({"ok":true,"id":"late"})");
  auto r = f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "late");
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The bytes must be identical: the proof of work is not solved anew for a resend, and the server
  // sees the same envelope with the same nonce.
  EXPECT_EQ(calls[0].request, calls[1].request);
}

TEST(DropSend, WakeLabelAndTheWakeAnyNotice) {
  testing::MailboxFixture f;
  // The "drop ok" lines checked below are looked for at debug level, so the filter is opened
  // before the capture starts.
  corvane::log::set_filter(corvane::log::Filter::parse("qen_teams_engine=debug"));
  corvane::log::ScopedCapture log;
  f.transport->answer(R"({"ok":true,"id":"w1","wake_any":true,"wake_handled":true})");
  f.transport->answer(R"({"ok":true,"id":"w2","wake_any":true,"wake_handled":true})");
  auto woken = f.run(drop_send(*f.ctx, test_key(), sealed(), std::string("ring"), true));
  auto plain = f.run(drop_send(*f.ctx, test_key(), sealed(), std::nullopt, false));
  // Put back before the first assert, which would leave the test on failure and keep the debug
  // filter for the tests after it.
  corvane::log::set_filter(corvane::log::Filter::parse(corvane::log::Filter::kDefault));
  ASSERT_TRUE(woken && plain);
  EXPECT_TRUE(woken->wake_handled);
  EXPECT_FALSE(plain->wake_handled) << "reported only when the caller gave a label";
  const auto calls = f.transport->mailbox_calls();
  EXPECT_NE(text_of(calls[0].request).find(R"("wake":"ring")"), std::string::npos);
  EXPECT_TRUE(calls[0].options.urgent);
  EXPECT_EQ(text_of(calls[1].request).find("wake\""), std::string::npos);
  // Both answers announce wake_any, but the notice is due only once per context.
  EXPECT_EQ(count_lines(log, "the mailbox server takes a wake label on every envelope (wake_any): sealed envelopes "
                             "all carry one from now on"),
            1);
  EXPECT_TRUE(log.contains("drop ok w1 wake_handled=true [v1]"));
  EXPECT_TRUE(log.contains("drop ok w2 [v1]"));
}

TEST(Tickle, SortedKeysToThePushRelayOnlyWhenAServerIsConfigured) {
  auto request = write_tickle_request("message", test_key());
  ASSERT_TRUE(request);
  EXPECT_EQ(text_of(*request),
            R"({"event":"message","recipient_hash":"630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd","type":"TICKLE"})");

  testing::MailboxFixture f;
  // No server is configured yet, so this one must send nothing. If it did, there would be two
  // calls below, or the one seen would carry "message" and not "call".
  send_tickle(f.ctx, CircuitDomain::shared_sending(), test_key(), "message");
  f.ctx->server_configured = true;
  send_tickle(f.ctx, drop_destination(test_key()), test_key(), "call");
  // send_tickle gives no result to wait for, so the test polls for the call, for about a second at
  // most.
  for (int i = 0; i < 500 && f.transport->plain_calls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto calls = f.transport->plain_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, 9158);
  EXPECT_EQ(calls[0].retries, 0u);
  EXPECT_EQ(calls[0].domain, drop_destination(test_key()));
  EXPECT_NE(text_of(calls[0].request).find(R"("event":"call")"), std::string::npos);
}

TEST(Ed25519Keypair, FreshAndConsistent) {
  auto a = new_ed25519_keypair();
  auto b = new_ed25519_keypair();
  ASSERT_TRUE(a && b);
  // The pair holds the public key first and the secret second. Deriving the public key again from
  // the secret shows that the two belong together.
  EXPECT_EQ(corvane::ed25519_public_of(a->second.view()).value(), a->first);
  EXPECT_NE(a->first, b->first);
}

}  // namespace
}  // namespace qen::engine
