#include "qen/engine/records/conversation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records_support.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

constexpr std::string_view kConversationRequired =
    R"("id":"v","contact_id":"c","root_key":"cg==","sending_chain":"cw==","receiving_chain":"",)"
    R"("send_counter":4294967295,"recv_counter":2,"last_activity_ms":9)";

std::string conversation_json(std::string_view rest = {}) {
  return "{" + std::string(kConversationRequired) + (rest.empty() ? "" : ",") + std::string(rest) + "}";
}

const std::string kConversationDefaults = conversation_json(
    R"("epoch":0,"broken_since_ms":0,"last_reset_sent_ms":0,"epoch_mine":false,"bad_since_good":0,)"
    R"("listed":true,"recent_opened":[],"last_unproven_reset_ms":0)");

TEST(ConversationRecord, RequiredKeysOnlyReadWithDefaultsAndRewriteWithoutPrevOrSession) {
  auto c = read_and_rewrite<StoredConversation>(conversation_json(), kConversationDefaults);
  EXPECT_TRUE(c.listed);
  EXPECT_EQ(c.send_counter, 4294967295u);
  EXPECT_EQ(c.root_key.view().size(), 1u);
  EXPECT_TRUE(c.receiving_chain.empty());
  EXPECT_FALSE(c.prev.has_value());
  EXPECT_TRUE(corvane::json::is_default(c.v3));
  // null `prev` and an empty `v3` are the same record, written without either key.
  read_and_rewrite<StoredConversation>(conversation_json(R"("prev":null,"v3":{})"), kConversationDefaults);
}

TEST(ConversationRecord, EveryFieldRoundTripsInDeclaredOrder) {
  const std::string golden = conversation_json(
      R"("epoch":3,"broken_since_ms":4,"last_reset_sent_ms":5,"epoch_mine":true,"bad_since_good":6,)"
      R"("listed":false,"recent_opened":["a","b"],"prev":{"epoch":2,"root_key":"AA==","receiving_chain":"AQ==",)"
      R"("recv_counter":7,"replaced_at_ms":8},"last_unproven_reset_ms":10,"v3":{"state":"U1M=","ever_opened":true,)"
      R"("sent_any":true,"out_seq":11,"unconfirmed":[{"id":"m1","taken_ms":12},{"id":"m0","taken_ms":1}],)"
      R"("parked":13,"reseal_all":true,"failed":4294967295,"lost":true,"confirmed_once":true})");
  auto c = read_and_rewrite<StoredConversation>(golden);
  ASSERT_TRUE(c.prev.has_value());
  EXPECT_EQ(c.prev->replaced_at_ms, 8u);
  EXPECT_EQ(c.v3.state.view().size(), 2u);
  ASSERT_EQ(c.v3.unconfirmed.size(), 2u);
  EXPECT_EQ(c.v3.unconfirmed[0], (Unconfirmed{"m1", 12}));  // kept in the order added
  auto out = serialize_stored_conversation(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(*out), golden);
}

TEST(ConversationRecord, SessionPartIsWrittenOnlyAsFarAsItDiffers) {
  struct Case {
    std::string_view v3;
    std::string_view written;  // the tail after the last always-written key
  };
  const Case cases[] = {
      {R"({"out_seq":5})", R"("last_unproven_reset_ms":0,"v3":{"out_seq":5}})"},
      {R"({"reseal_all":true,"lost":false})", R"("last_unproven_reset_ms":0,"v3":{"reseal_all":true}})"},
      {R"({"state":"","unconfirmed":[],"parked":0})", R"("last_unproven_reset_ms":0})"},
  };
  for (const auto& c : cases) {
    auto conv = deserialize_stored_conversation(view_of(conversation_json("\"v3\":" + std::string(c.v3))));
    ASSERT_TRUE(conv.has_value()) << c.v3;
    EXPECT_TRUE(written(*conv).ends_with(c.written)) << written(*conv);
  }
}

TEST(ConversationRecord, RefusesWithTheKeyNamed) {
  struct Case {
    std::string json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"id":"v","contact_id":"c","root_key":"","sending_chain":"","receiving_chain":"","send_counter":0,)"
       R"("last_activity_ms":0})",
       R"(missing key "recv_counter")"},
      {R"({"contact_id":"c"})", R"(missing key "id")"},
      {R"({"id":"v","contact_id":"c","root_key":"","sending_chain":"","receiving_chain":"","send_counter":4294967296,)"
       R"("recv_counter":0,"last_activity_ms":0})",
       R"(key "send_counter": number out of range for an unsigned 32-bit integer)"},
      {conversation_json(R"("epoch":1,"epoch":1)"), R"(repeated key "epoch")"},
      {conversation_json(R"("listed":null)"), R"(key "listed": expected a boolean)"},
      {conversation_json(R"("recent_opened":[1])"), R"(key "recent_opened[0]": expected a string)"},
      {conversation_json(R"("root_key":"cg==")"), R"(repeated key "root_key")"},
      {conversation_json(R"("v3":null)"), R"(key "v3": expected an object)"},
      {conversation_json(R"("v3":{"unconfirmed":null})"), R"(key "v3.unconfirmed": expected an array)"},
      {conversation_json(R"("v3":{"unconfirmed":[{"id":"m"}]})"), R"(missing key "v3.unconfirmed[0].taken_ms")"},
      {conversation_json(R"("v3":{"state":"U1M"})"), R"(key "v3.state": invalid base64 length)"},
      {conversation_json(R"("v3":{"failed":4294967296})"),
       R"(key "v3.failed": number out of range for an unsigned 32-bit integer)"},
      {conversation_json(R"("prev":{"epoch":1,"root_key":"","receiving_chain":"","recv_counter":0})"),
       R"(missing key "prev.replaced_at_ms")"},
      {conversation_json(R"("prev":{"epoch":1,"root_key":null,"receiving_chain":"","recv_counter":0,)"
                         R"("replaced_at_ms":0})"),
       R"(key "prev.root_key": expected a base64 string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<StoredConversation>(c.json), c.error) << c.json;
}

TEST(ConversationRecord, NestedReaders) {
  EXPECT_FALSE(deserialize_prev_session(view_of("null")).value().has_value());
  auto prev = deserialize_prev_session(
      view_of(R"({"replaced_at_ms":1,"recv_counter":2,"receiving_chain":"","root_key":"AA==","epoch":3})"));
  ASSERT_TRUE(prev.has_value() && prev->has_value());
  EXPECT_EQ((*prev)->epoch, 3u);
  EXPECT_TRUE(corvane::json::is_default(deserialize_conv_v3(view_of("{}")).value()));
  auto list = deserialize_unconfirmed(view_of(R"([{"taken_ms":1,"id":"a","x":{}}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<Unconfirmed>{{"a", 1}}));
}

TEST(ConversationRecord, CopiesHoldTheirOwnSecrets) {
  auto c = deserialize_stored_conversation(view_of(
      conversation_json(R"("prev":{"epoch":1,"root_key":"AA==","receiving_chain":"","recv_counter":0,)"
                        R"("replaced_at_ms":0},"v3":{"state":"U1M="})")));
  ASSERT_TRUE(c.has_value());
  StoredConversation copy = corvane::json::clone(*c);
  EXPECT_TRUE(corvane::json::equal(copy, *c));
  EXPECT_NE(copy.root_key.data(), c->root_key.data());
  EXPECT_NE(copy.v3.state.data(), c->v3.state.data());
  copy.prev->root_key.wipe();
  EXPECT_EQ(c->prev->root_key.size(), 1u);
}

}  // namespace
}  // namespace qen::engine
