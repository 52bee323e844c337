#include "qen/engine/records/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records_support.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

constexpr std::string_view kMessageRequired =
    R"("message_id":"m1","conversation_id":"c1","outgoing":false,"timestamp_ms":5,"status":"received",)"
    R"("chain_index":3,"msg_type":0,"text":"hi")";

std::string with_required(std::string_view more = {}) {
  return "{" + std::string(kMessageRequired) + (more.empty() ? "" : ",") + std::string(more) + "}";
}

TEST(MessageRecord, ReceivedTextIsWrittenWithNullsAndWithoutTrailingDefaults) {
  StoredMessage m;
  m.message_id = "m1";
  m.conversation_id = "c1";
  m.timestamp_ms = 5;
  m.status = MessageStatus::Received;
  m.chain_index = 3;
  m.text = "hi";
  const std::string golden = with_required(
      R"("wire":null,"author":"","order":0,"thread":"","late":false,"attachment":null,"copy_of":"",)"
      R"("failed_copies":0,"payload":"")");
  auto out = serialize_stored_message_json(m);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out), golden);

  // Only the eight required keys: every other field at its default, written back as above.
  auto back = deserialize_stored_message(view_of(with_required()));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);
  read_and_rewrite<StoredMessage>(with_required(), golden);
}

TEST(MessageRecord, OutgoingRowWithWireCopyAndUploadedFileRoundTrips) {
  StoredMessage m;
  m.message_id = "m2";
  m.conversation_id = "ch:t:c";
  m.outgoing = true;
  m.timestamp_ms = 18446744073709551615u;
  m.status = MessageStatus::Sending;
  m.chain_index = 4294967295u;
  m.msg_type = -1;
  m.wire = WireCopy{bytes_of("n"), bytes_of("tg"), bytes_of("ct!"), 7, "chat", 9, 10, 11, true, "other", 2};
  m.author = "ab";
  m.order = 12;
  m.thread = "t1";
  m.late = true;
  m.attachment = StoredAttachment{"image/png", "a.png", 3, bytes_of("\x01\x02\x03"),
                                  SwarmRef{"cid", "https://g", bytes_of("k"), bytes_of("iv")}, true};
  m.copy_of = "ctl:receipt";
  m.failed_copies = 2;
  m.payload = bytes_of("p");
  m.rx_epoch = 6;
  m.sent_earlier = true;
  m.older_format = true;
  const std::string golden =
      R"({"message_id":"m2","conversation_id":"ch:t:c","outgoing":true,"timestamp_ms":18446744073709551615,)"
      R"("status":"sending","chain_index":4294967295,"msg_type":-1,"text":"",)"
      R"("wire":{"nonce":"bg==","tag":"dGc=","ciphertext":"Y3Qh","epoch":7,"kind":"chat","q":9,"ts_ms":10,)"
      R"("caps":11,"sealed":true,"mid":"other","attach":2},"author":"ab","order":12,"thread":"t1","late":true,)"
      R"("attachment":{"mime":"image/png","name":"a.png","size":3,"data":"AQID",)"
      R"("swarm":{"cid":"cid","gateway":"https://g","key":"aw==","iv":"aXY="},"downloaded":true},)"
      R"("copy_of":"ctl:receipt","failed_copies":2,"payload":"cA==","rx_epoch":6,"sent_earlier":true,)"
      R"("older_format":true})";
  EXPECT_EQ(written(m), golden);
  EXPECT_EQ(read_and_rewrite<StoredMessage>(golden), m);
}

TEST(MessageRecord, OptionalTailKeysAreWrittenOnlyWhenSet) {
  StoredMessage m = *deserialize_stored_message(view_of(with_required(R"("rx_epoch":0,"sent_earlier":true)")));
  const std::string out = written(m);
  EXPECT_EQ(out.find("rx_epoch"), std::string::npos);
  EXPECT_EQ(out.find("older_format"), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"("payload":"","sent_earlier":true})")) << out;
}

TEST(MessageRecord, NestedRecordsTakeTheirDefaults) {
  // A wire copy with its required keys and an epoch has exactly five keys, `kind` as the empty text.
  read_and_rewrite<WireCopy>(R"({"nonce":"","tag":"","ciphertext":"","epoch":3})",
                             R"({"nonce":"","tag":"","ciphertext":"","epoch":3,"kind":""})");
  read_and_rewrite<WireCopy>(R"({"ciphertext":"","tag":"","nonce":""})",
                             R"({"nonce":"","tag":"","ciphertext":"","epoch":0,"kind":""})");
  // No `data`: empty, and written back; `swarm` null reads as none and is left out.
  auto a = read_and_rewrite<StoredAttachment>(R"({"mime":"m","name":"n","size":0,"swarm":null})",
                                              R"({"mime":"m","name":"n","size":0,"data":"","downloaded":false})");
  EXPECT_FALSE(a.swarm.has_value());

  for (std::string_view none : {"null", " null "}) {
    EXPECT_FALSE(deserialize_wire_copy(view_of(none)).value().has_value());
    EXPECT_FALSE(deserialize_stored_attachment(view_of(none)).value().has_value());
    EXPECT_FALSE(deserialize_swarm_ref(view_of(none)).value().has_value());
  }
  EXPECT_EQ(deserialize_swarm_ref(view_of(R"({"iv":"","key":"","gateway":"g","cid":"c"})")).value()->gateway, "g");
}

TEST(MessageRecord, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  auto m = deserialize_stored_message(view_of(
      R"({"text":"hi","later":{"status":"bogus","wire":[1,2]},"msg_type":0,"chain_index":3,"status":"received",)"
      R"("timestamp_ms":5,"outgoing":false,"conversation_id":"c1","message_id":"m1","x":null})"));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->status, MessageStatus::Received);
  EXPECT_EQ(m->text, "hi");
}

TEST(MessageRecord, RefusesWithTheKeyNamed) {
  struct Case {
    std::string json;
    std::string_view error;
  };
  const Case cases[] = {
      {"{}", R"(missing key "message_id")"},
      {R"({"message_id":"m","conversation_id":"c","outgoing":true,"timestamp_ms":1,"status":"sent",)"
       R"("chain_index":0,"text":""})",
       R"(missing key "msg_type")"},
      {with_required(R"("text":"again")"), R"(repeated key "text")"},
      {with_required(R"("author":null)"), R"(key "author": expected a string)"},
      {with_required(R"("payload":null)"), R"(key "payload": expected a base64 string)"},
      {with_required(R"("order":-1)"), R"(key "order": number out of range for an unsigned 64-bit integer)"},
      {with_required(R"("failed_copies":4294967296)"),
       R"(key "failed_copies": number out of range for an unsigned 32-bit integer)"},
      {with_required(R"("payload":"cA")"), R"(key "payload": invalid base64 length)"},
      {with_required(R"("wire":{"tag":"","ciphertext":""})"), R"(missing key "wire.nonce")"},
      {with_required(R"("wire":{"nonce":"","tag":"","ciphertext":"","attach":256})"),
       R"(key "wire.attach": number out of range for an unsigned 8-bit integer)"},
      {with_required(R"("wire":{"nonce":"","tag":"","ciphertext":"","kind":null})"),
       R"(key "wire.kind": expected a string)"},
      {with_required(R"("attachment":{"mime":"m","name":"n","size":1,)"
                     R"("swarm":{"cid":"c","key":"","iv":""}})"),
       R"(missing key "attachment.swarm.gateway")"},
      {with_required(R"("attachment":{"mime":"m","size":1})"), R"(missing key "attachment.name")"},
      {with_required(R"("attachment":[])"), R"(key "attachment": expected an object or null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<StoredMessage>(c.json), c.error) << c.json;
}

TEST(MessageRecord, StatusWordsAreExact) {
  const std::pair<MessageStatus, std::string_view> words[] = {{MessageStatus::Sending, "sending"},
                                                              {MessageStatus::Sent, "sent"},
                                                              {MessageStatus::Delivered, "delivered"},
                                                              {MessageStatus::Failed, "failed"},
                                                              {MessageStatus::Received, "received"}};
  for (const auto& [status, word] : words) {
    EXPECT_EQ(serialize_message_status(status), word);
    EXPECT_EQ(deserialize_message_status(word).value(), status);
  }
  const std::string expected = R"(expected one of "sending", "sent", "delivered", "failed", "received")";
  EXPECT_EQ(deserialize_message_status("Sent").error().text(), "key \"status\": " + expected);
  std::string json(with_required());
  json.replace(json.find("\"received\""), 10, "\"Sent\"");
  EXPECT_EQ(refusal<StoredMessage>(json), "key \"status\": " + expected);
}

}  // namespace
}  // namespace qen::engine
