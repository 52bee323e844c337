/*
 * Pins how relay requests are written and how relay answers are read, on literal bytes and without
 * a socket. Three stages are checked apart: the request text, the split of a raw answer into
 * status and body, and the JSON inside a body. No test feeds one stage's output into the next, and
 * none shares state, so a failure points at a single function.
 */
#include "qen/phrase/http.hpp"

#include <gtest/gtest.h>

#include "corvane/base64.hpp"
#include "vectors.hpp"

namespace qen::phrase {
namespace {

using corvane::Bytes;
using testing::bytes_of;

// The view borrows the bytes without copying, so it is valid only while their owner lives.
std::string_view text_of(corvane::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(RelayRequest, IsTheExactTextWithAndWithoutABody) {
  EXPECT_EQ(build_relay_request("GET", "relay.example", "/api/phrase/ab/cd/1?wait=20000", std::nullopt),
            "GET /api/phrase/ab/cd/1?wait=20000 HTTP/1.1\r\nHost: relay.example\r\nUser-Agent: Qen\r\n"
            "Connection: close\r\n\r\n");
  // Content-Length counts the body alone: {"n":1} is 7 bytes. The GET above has no body and so
  // must carry neither content header.
  EXPECT_EQ(build_relay_request("POST", "relay.example", "/api/phrase/ab", std::string_view("{\"n\":1}")),
            "POST /api/phrase/ab HTTP/1.1\r\nHost: relay.example\r\nUser-Agent: Qen\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"n\":1}");
}

TEST(RelayAnswer, ReadsStatusAndBody) {
  struct Case {
    std::string name, raw;
    std::uint16_t status;
    std::string body;
  };
  // An announced length cuts the body, so "hi there" with length 2 gives "hi"; without one,
  // everything after the empty line is the body. Only the head has to be UTF-8, as the last case
  // shows.
  const std::vector<Case> cases = {
      {"with length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "hi"},
      {"cut at the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi there", 200, "hi"},
      {"without length, the rest", "HTTP/1.0 204 No Content\r\nServer: x\r\n\r\nrest", 204, "rest"},
      {"header name in any case, padded", "HTTP/1.1 409 Conflict\r\n Content-LENGTH :\t3 \r\n\r\nabc", 409, "abc"},
      {"status without a reason", "HTTP/1.1 404\r\n\r\n", 404, ""},
      {"a body that is not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe", 200, "\xff\xfe"},
  };
  for (const auto& c : cases) {
    auto answer = read_relay_answer(bytes_of(c.raw));
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(text_of(answer->body), c.body) << c.name;
  }
}

TEST(RelayAnswer, UnreadableAnswers) {
  // Surplus bytes are cut, but missing ones refuse the answer: 5 announced and 4 present fails. A
  // repeated length header is checked too, even when the first one fits the body. The last length
  // exceeds what 64 bits can hold and must not wrap to a small number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing", ""},
      {"no empty line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
      {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n"},
      {"another protocol", "HTTP/2 200 OK\r\n\r\n"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"status not decimal", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"length not decimal", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n"},
      {"length empty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
      {"length negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"a second length not decimal", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: x\r\n\r\na"},
      {"fewer bytes than announced", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcd"},
      {"a length too large to count", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) EXPECT_FALSE(read_relay_answer(bytes_of(raw)).has_value()) << name;
}

TEST(RelayBodies, TheMessageIsCanonicalBase64OfOneTo65536Bytes) {
  const std::string max = corvane::encode_base64(Bytes(kMaxRelayMessageBytes, 7));
  // With the limit at 65536, both messages encode to 87384 characters and differ in padding, "=="
  // against "=". The limit therefore has to hold for decoded bytes, not for text length.
  const std::string over = corvane::encode_base64(Bytes(kMaxRelayMessageBytes + 1, 7));
  EXPECT_EQ(parse_relay_answer(bytes_of(R"({"msg":"AAEC"})")), (Bytes{0, 1, 2}));
  EXPECT_EQ(parse_relay_answer(bytes_of(R"({"other":[1,{}],"msg":"AA=="})")), (Bytes{0}));
  EXPECT_EQ(parse_relay_answer(bytes_of("{\"msg\":\"" + max + "\"}"))->size(), kMaxRelayMessageBytes);
  // "AB==" would give the same zero byte as "AA==" if its leftover bits were ignored; refusing it
  // leaves one spelling for each message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"over the limit", "{\"msg\":\"" + over + "\"}"},
      {"empty message", R"({"msg":""})"},
      {"padding missing", R"({"msg":"AA"})"},
      {"unused bits set", R"({"msg":"AB=="})"},
      {"URL-safe alphabet", R"({"msg":"-_-_"})"},
      {"not a string", R"({"msg":12})"},
      {"no msg", R"({"error":"full"})"},
      {"not an object", R"(["AAEC"])"},
      {"not JSON", "msg=AAEC"},
  };
  for (const auto& [name, body] : refused) EXPECT_FALSE(parse_relay_answer(bytes_of(body)).has_value()) << name;
}

TEST(RelayBodies, OnlyTheFullErrorSaysTheSlotIsTaken) {
  EXPECT_TRUE(relay_slot_full(bytes_of(R"({"error":"full"})")));
  EXPECT_TRUE(relay_slot_full(bytes_of(R"({"detail":1,"error":"full"})")));
  // The match is exact and case-sensitive, and a body that is not JSON, even an empty one, counts
  // as not full.
  for (std::string body : {R"({"error":"Full"})", R"({"error":"gone"})", R"({"error":null})", "full", ""}) {
    EXPECT_FALSE(relay_slot_full(bytes_of(body))) << body;
  }
}

}  // namespace
}  // namespace qen::phrase
