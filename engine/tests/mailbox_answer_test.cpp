// Reading mailbox answers in both framings, and the error texts callers show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/engine/mailbox/answer.hpp"

namespace qen::engine {
namespace {

using testing::bytes_of;

corvane::Bytes frame(std::string_view json, std::size_t payload_bytes, std::optional<std::uint32_t> n = std::nullopt) {
  const std::uint32_t len = n.value_or(static_cast<std::uint32_t>(json.size()));
  std::string out = "\xB1";
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  out += json;
  for (std::size_t i = 0; i < payload_bytes; ++i) out.push_back(static_cast<char>('a' + i));
  return bytes_of(out);
}

TEST(MailboxAnswer, EmptyBinaryFrameReadsAsEmptyAnswer) {
  auto a = parse_mailbox_answer(frame("{}", 0));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->binary);
  EXPECT_EQ(a->v, 1u);
  EXPECT_FALSE(a->more);
  EXPECT_FALSE(a->ok.has_value());
  EXPECT_TRUE(a->messages.empty());
}

TEST(MailboxAnswer, BinaryEntriesTakeTheirBytesInOrder) {
  auto a = parse_mailbox_answer(frame(R"({"ok":true,"v":2,"messages":[{"id":"m1","len":3},{"id":"m2","len":4}]})", 7));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->messages.size(), 2u);
  EXPECT_EQ(a->messages[0], (FetchedEnvelope{"m1", bytes_of("abc")}));
  EXPECT_EQ(a->messages[1], (FetchedEnvelope{"m2", bytes_of("defg")}));
  EXPECT_EQ(a->v, 2u);
}

TEST(MailboxAnswer, JsonEntriesDecodeTheirBase64) {
  const std::string json = R"({"ok":true,"more":true,"acked":3,"messages":[{"id":"x","ciphertext":")" +
                           corvane::encode_base64(bytes_of("\xE2\x03hello")) + R"("}]})";
  auto a = parse_mailbox_answer(bytes_of(json));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->binary);
  EXPECT_TRUE(a->more);
  EXPECT_EQ(a->acked, 3u);
  ASSERT_EQ(a->messages.size(), 1u);
  EXPECT_EQ(a->messages[0].envelope, bytes_of("\xE2\x03hello"));
}

TEST(MailboxAnswer, RefusedAnswersNameTheirFault) {
  const std::string two = R"({"messages":[{"id":"a","len":3},{"id":"b","len":4}]})";
  struct Case {
    const char* name;
    corvane::Bytes bytes;
    std::string text;  // empty: any JSON reader text
  };
  const std::vector<Case> cases = {
      {"header only", {0xB1, 0, 0, 0}, "binary answer shorter than its header"},
      {"length beyond frame", frame("{}xyz", 0, 10), "binary answer: bad JSON length"},
      {"one byte over", frame(two, 8), "binary answer: bytes left over"},
      {"one byte short", frame(two, 6), "binary answer: lengths exceed the frame"},
      {"empty list with payload", frame(R"({"messages":[]})", 1), "binary answer: bytes left over"},
      {"payload without list", frame("{}", 2), "binary answer: bytes without entries"},
      {"binary entry without len", frame(R"({"messages":[{"id":"a"}]})", 0), "binary answer: entry without len"},
      {"huge len", frame(R"({"messages":[{"id":"a","len":18446744073709551615}]})", 1),
       "binary answer: lengths exceed the frame"},
      {"json entry with only len", bytes_of(R"({"messages":[{"id":"a","len":3}]})"), "message without ciphertext"},
      {"ciphertext not base64", bytes_of(R"({"messages":[{"id":"a","ciphertext":"%%"}]})"), "envelope is not base64"},
      {"repeated key", bytes_of(R"({"ok":true,"ok":true})"), ""},
      {"repeated retired", bytes_of(R"({"retired":true,"retired":true})"), ""},
      {"repeated unknown key", bytes_of(R"({"ok":true,"note":1,"note":{"a":2}})"), ""},
      {"trailing bytes", bytes_of(R"({"ok":true} x)"), ""},
      {"wrong type", bytes_of(R"({"v":"2"})"), ""},
      {"negative count", bytes_of(R"({"acked":-1})"), ""},
      {"entry without id", bytes_of(R"({"messages":[{"ciphertext":""}]})"), ""},
      {"not an object", bytes_of("[]"), ""},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    auto a = parse_mailbox_answer(c.bytes);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().kind(), MailboxError::Kind::Unreadable) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(a.error().text(), "unreadable mailbox answer: " + c.text) << c.name;
    }
  }
}

TEST(MailboxAnswer, UnknownKeysAreSkippedEvenWhenTheyHoldAnswerKeys) {
  auto a = parse_mailbox_answer(bytes_of(R"({"extra":{"retired":true,"ok":false,"x":[1,{"v":9}]},"ok":true,"z":1})"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->ok, true);
  EXPECT_FALSE(a->retired);
  EXPECT_EQ(a->v, 1u);
}

TEST(MailboxAnswer, NullReadsAsAbsentForEveryOptionalField) {
  auto a = parse_mailbox_answer(bytes_of(
      R"({"ok":null,"v":null,"more":null,"stored":null,"wake_any":null,"acked":null,"messages":null,"error":null})"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->ok.has_value());
  EXPECT_EQ(a->v, 1u);
  EXPECT_FALSE(a->more);
  EXPECT_FALSE(a->stored);
  EXPECT_FALSE(a->acked.has_value());
  EXPECT_FALSE(a->has_messages);
  EXPECT_FALSE(a->error.has_value());
}

TEST(MailboxAnswer, RetiredCountsOnlyBesideOk) {
  struct Case {
    const char* json;
    bool retired;
  };
  for (const Case& c : std::vector<Case>{{R"({"ok":true,"retired":true})", true},
                                         {R"({"ok":false,"retired":true})", false},
                                         {R"({"retired":true})", false},
                                         {R"({"ok":true,"retired":false})", false},
                                         {R"({"ok":true,"retired":{"a":1}})", false},
                                         {R"({"ok":true,"retired":[true]})", false},
                                         {R"({"ok":true,"retired":"true"})", false}}) {
    auto a = parse_mailbox_answer(bytes_of(c.json));
    ASSERT_TRUE(a) << c.json << ": " << a.error().text();
    EXPECT_EQ(a->retired, c.retired) << c.json;
  }
}

std::string proof_answer(std::string_view error, std::size_t statement_bytes, std::size_t signature_bytes,
                         std::string_view extra = "") {
  const std::string statement = corvane::encode_base64(corvane::Bytes(statement_bytes, 0x51));
  const std::string signature = corvane::to_hex_lower(corvane::Bytes(signature_bytes, 0x5A));
  return std::string(R"({"ok":false,"error":")") + std::string(error) + R"(","retired":{"statement":")" +
         statement + R"(","signature":")" + signature + "\"" + std::string(extra) + "}}";
}

TEST(MailboxAnswer, RetireProofIsKeptOnlyWhenWellFormed) {
  struct Case {
    std::string json;
    bool proof;
  };
  const std::vector<Case> cases = {
      {proof_answer("recipient_retired", 2048, 64), true},
      {proof_answer("identity_retired", 10, 64), true},
      {proof_answer("recipient_retired", 2049, 64), false},
      {proof_answer("recipient_retired", 10, 63), false},
      {proof_answer("other", 10, 64), false},
      {proof_answer("recipient_retired", 10, 64, R"(,"signature":"00")"), false},
      {proof_answer("recipient_retired", 10, 64, R"(,"nested":{"statement":"AA=="})"), true},
      {R"({"error":"recipient_retired","retired":{"statement":"not base64!","signature":")" +
           corvane::to_hex_lower(corvane::Bytes(64, 1)) + "\"}}",
       false},
      {R"({"error":"recipient_retired","retired":{"statement":"AA==","signature":7}})", false},
  };
  for (const Case& c : cases) {
    auto a = parse_mailbox_answer(bytes_of(c.json));
    ASSERT_TRUE(a) << c.json << ": " << a.error().text();
    EXPECT_EQ(a->retire_proof.has_value(), c.proof) << c.json;
    const MailboxError outcome = answer_error(*a);
    EXPECT_EQ(outcome.kind(), c.proof ? MailboxError::Kind::Retired : MailboxError::Kind::Rejected) << c.json;
  }
  auto kept = parse_mailbox_answer(bytes_of(proof_answer("recipient_retired", 3, 64)));
  ASSERT_TRUE(kept && kept->retire_proof);
  EXPECT_EQ(kept->retire_proof->statement, corvane::Bytes(3, 0x51));
  EXPECT_EQ(kept->retire_proof->signature[63], 0x5A);

  auto large = parse_mailbox_answer(bytes_of(proof_answer("recipient_retired", 2049, 64)));
  ASSERT_TRUE(large);
  EXPECT_EQ(answer_error(*large).text(), "mailbox rejected the request: recipient_retired");
  auto bare = parse_mailbox_answer(bytes_of(R"({"ok":false})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(answer_error(*bare).text(), "mailbox rejected the request: unknown");
}

TEST(MailboxAnswer, FlagsAndFieldsAsTheServerGaveThem) {
  auto a = parse_mailbox_answer(bytes_of(
      R"({"ok":true,"v":3,"id":"s1","urls":["turn:a","turn:b"],"boot":"b1","ttl_s":60,"ka_ms":5000,"stored":true,)"
      R"("bundle":"QQ==","deleted":4,"username":"u","wake_any":true,"prekey_id":"p","credential":"c",)"
      R"("server_time":123,"wake_handled":false})"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->id, "s1");
  EXPECT_EQ(a->urls, (std::vector<std::string>{"turn:a", "turn:b"}));
  EXPECT_EQ(a->boot, "b1");
  EXPECT_EQ(a->ttl_s, 60u);
  EXPECT_EQ(a->ka_ms, 5000u);
  EXPECT_TRUE(a->stored);
  EXPECT_EQ(a->bundle, "QQ==");
  EXPECT_EQ(a->deleted, 4u);
  EXPECT_EQ(a->username, "u");
  EXPECT_TRUE(a->wake_any);
  EXPECT_FALSE(a->wake_handled);
  EXPECT_EQ(a->prekey_id, "p");
  EXPECT_EQ(a->credential, "c");
  EXPECT_EQ(a->server_time, 123u);
}

TEST(MailboxAnswer, ErrorTexts) {
  struct Case {
    MailboxError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {MailboxError::transport(TransportError::not_connected()), "not connected to Tor"},
      {MailboxError::transport(TransportError::failed("connect: refused")), "connect: refused"},
      {MailboxError::rejected("inbox full"), "mailbox rejected the request: inbox full"},
      {MailboxError::unreadable("x"), "unreadable mailbox answer: x"},
      {MailboxError::local("Invalid key length"), "Invalid key length"},
      {MailboxError::retired(RetireProof{}), "the mailbox says this identity was retired by its owner"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
  EXPECT_FALSE(MailboxError::transport(TransportError::not_connected()).retryable_transport());
  EXPECT_TRUE(MailboxError::transport(TransportError::failed("x")).retryable_transport());
  EXPECT_FALSE(MailboxError::local("x").retryable_transport());
}

}  // namespace
}  // namespace qen::engine
