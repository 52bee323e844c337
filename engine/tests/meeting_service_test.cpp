/*
 * Checks a call to the meeting service from both ends: the request text and its signed auth going
 * out, and the raw HTTP bytes coming back. On the way in, parse_http_answer splits status and
 * body, read_service_answer sorts the result into answered, refused or failed, and
 * answered_or_error turns a refusal into an EngineError. call_meeting_service runs over a
 * OneHttpTransport that records what was sent and hands back a prepared answer. The last tests
 * cover the signing of requests, the creation answer and the creation text.
 */
#include "qen/engine/meetings/service.hpp"

#include <gtest/gtest.h>

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "meeting_fixture.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/engine/engine/meetings/requests.hpp"

namespace qen::engine {
namespace {

using testing::OneHttpTransport;
using testing::run;

corvane::Bytes bytes(std::string_view s) { return corvane::Bytes(s.begin(), s.end()); }
std::string service_text(corvane::ByteView b) { return std::string(b.begin(), b.end()); }

struct AnswerCase {
  const char* name;
  std::string raw;
  std::optional<std::uint16_t> status;  // none: unreadable
  std::string body;
};

TEST(ParseHttpAnswer, ReadsStatusAndBodyOrRefusesTheForm) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hex, trimmed of blanks: " A " means ten bytes. A size one too large, 6 for
  // hello, takes in the CR and then finds LF where the closing CR LF belongs. The size of 24 hex
  // digits does not fit in 64 bits, so it must be refused and not wrapped. The em space row is
  // split after \x83 because a hex escape takes in every hex digit that follows, here 204.
  const std::vector<AnswerCase> cases = {
      {"plain body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
      {"empty body", "HTTP/1.1 500 Oops\r\n\r\n", 500, ""},
      {"any version word", "XYZ 404\r\n\r\nno", 404, "no"},
      {"plus before the status", "HTTP/1.1 +201 Created\r\n\r\n", 201, ""},
      {"largest status", "HTTP/1.1 65535\r\n\r\n", 65535, ""},
      {"status above 16 bits", "HTTP/1.1 65536\r\n\r\n", std::nullopt, ""},
      {"letter in the status", "HTTP/1.1 2O0 OK\r\n\r\n", std::nullopt, ""},
      {"lone plus", "HTTP/1.1 + OK\r\n\r\n", std::nullopt, ""},
      {"no status", "HTTP/1.1\r\n\r\n", std::nullopt, ""},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}", std::nullopt, ""},
      {"too short", "\r\n\r", std::nullopt, ""},
      {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", std::nullopt, ""},
      {"split at any white space", "HTTP/1.1\xe2\x80\x83" "204\r\n\r\n", 204, ""},
      {"one chunk", head + "5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"two chunks and a trailer", head + "2\r\nhe\r\n3\r\nllo\r\n0\r\nX-T: 1\r\n\r\n", 200, "hello"},
      {"chunk extension", head + "5;name=v\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"size padded and upper-case", head + " A \r\n0123456789\r\n0\r\n\r\n", 200, "0123456789"},
      {"size with plus", head + "+5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"mixed-case header", "HTTP/1.1 200 OK\r\nTRANSFER-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200, "x"},
      {"no blank after the colon is raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200,
       "1\r\nx\r\n0\r\n\r\n"},
      {"cut before the size-0 chunk", head + "5\r\nhello\r\n", std::nullopt, ""},
      {"cut inside a chunk", head + "5\r\nhel", std::nullopt, ""},
      {"chunk without its CR LF", head + "5\r\nhello", std::nullopt, ""},
      {"chunk followed by one byte only", head + "5\r\nhello\r", std::nullopt, ""},
      {"one-byte chunk at the very end", head + "1\r\nx", std::nullopt, ""},
      {"chunk whose closing pair is cut off before the last chunk", head + "5\r\nhello0\r\n", std::nullopt, ""},
      {"size line without CR LF", head + "5", std::nullopt, ""},
      {"empty size", head + "\r\nhello\r\n0\r\n\r\n", std::nullopt, ""},
      {"size not hex", head + "5g\r\nhello\r\n0\r\n\r\n", std::nullopt, ""},
      {"size beyond the bytes", head + "ffffffffffffffffffffffff\r\nhello\r\n0\r\n\r\n", std::nullopt, ""},
      {"size one past the bytes", head + "6\r\nhello\r\n0\r\n\r\n", std::nullopt, ""},
      {"size line not UTF-8", head + "5\xff\r\nhello\r\n0\r\n\r\n", std::nullopt, ""},
      {"empty chunked body", head, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = parse_http_answer(bytes(c.raw));
    // A mismatch ends the test here, so below a readable answer is known to come with an expected
    // status to dereference.
    ASSERT_EQ(answer.has_value(), c.status.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status);
    EXPECT_EQ(service_text(answer->body), c.body);
  }
}

TEST(ParseHttpAnswer, ManyTinyChunksNeverOutgrowTheInput) {
  std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Six input bytes for one byte of body: 6000 bytes of chunks must come out as 1000.
  for (int i = 0; i < 1000; ++i) raw += "1\r\na\r\n";
  raw += "0\r\n\r\n";
  const auto answer = parse_http_answer(bytes(raw));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, corvane::Bytes(1000, 'a'));
}

// Each chunk must be followed by its closing pair inside the answer: an
// answer cut there is unreadable, whatever lies beyond the bytes given.
TEST(ParseHttpAnswer, AChunkIsNeverReadPastTheAnswerGiven) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& cut : {head + "5\r\nhello", head + "5\r\nhello\r"}) {
    // Adds what the cut took away, so the bytes behind the view would complete a valid answer. The
    // chunk text "5\r\nhello" is 8 bytes: the first cut skips 0 bytes of the ending, the second,
    // which already holds the CR, skips 1.
    const std::string beyond = cut + std::string("\r\n0\r\n\r\n").substr(cut.size() - head.size() - 8);
    // The temporary from bytes lives until the end of this statement, long enough for the parse
    // but not for a view kept after it.
    const auto answer = parse_http_answer(corvane::ByteView(bytes(beyond)).first(cut.size()));
    EXPECT_FALSE(answer) << cut.size() - head.size() << " bytes of chunked body";
  }
}

struct OutcomeCase {
  const char* name;
  std::string raw;
  // Must match the order of the alternatives in ServiceOutcome, as the test compares it with
  // index().
  int which;  // 0 answered, 1 refused, 2 failed
  std::string detail;  // answered: the value's dump; refused: the text; failed: the error text
};

// An error status or an ok that is the boolean false makes a refusal, while ok missing or 0 does
// not. The refusal's text is the error field if that is a string, else the status, so 403 with
// {"error":7} gives "status 403". With status 200 a body that is not JSON still counts as
// answered, with the value null, so a caller must check the value's form.
TEST(ReadServiceAnswer, StatusAndOkDecideBetweenAnswerAndRefusal) {
  const std::vector<OutcomeCase> cases = {
      {"ok true with empty tickets", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"tickets\":[]}", 0,
       R"({"ok":true,"tickets":[]})"},
      {"ok missing", "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", 0, R"({"a":1})"},
      {"ok not a boolean", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":0}", 0, R"({"ok":0})"},
      {"empty body is null", "HTTP/1.1 200 OK\r\n\r\n", 0, "null"},
      {"body not JSON is null", "HTTP/1.1 200 OK\r\n\r\n<html>", 0, "null"},
      {"ok false with error", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":false,\"error\":\"bad auth\"}", 1, "bad auth"},
      {"ok false without error", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":false}", 1, "status 200"},
      {"500 with empty body", "HTTP/1.1 500 Internal\r\n\r\n", 1, "status 500"},
      {"403 with a numeric error", "HTTP/1.1 403 No\r\n\r\n{\"error\":7}", 1, "status 403"},
      {"404 with a text error", "HTTP/1.1 404 No\r\n\r\n{\"error\":\"no such call\"}", 1, "no such call"},
      {"no blank line", "HTTP/1.1 200 OK\r\n{}", 2, "unreadable answer from the meeting service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceOutcome outcome = read_service_answer(bytes(c.raw));
    ASSERT_EQ(outcome.index(), static_cast<std::size_t>(c.which));
    if (const auto* a = std::get_if<ServiceAnswered>(&outcome)) {
      EXPECT_EQ(a->value.dump(), c.detail);
    }
    if (const auto* r = std::get_if<ServiceRefused>(&outcome)) {
      EXPECT_EQ(r->text, c.detail);
    }
    if (const auto* f = std::get_if<ServiceFailed>(&outcome)) {
      EXPECT_EQ(f->error.text(), c.detail);
    }
  }
  auto refused = answered_or_error(read_service_answer(bytes("HTTP/1.1 403 No\r\n\r\n")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Other);
  EXPECT_EQ(refused.error().text(), "the meeting service refused: status 403");
}

// Filler of the right lengths in hex, 64 bytes of signature and 32 of public key; nothing here
// verifies it, and the fixed timestamp makes the JSON predictable.
GroupAuth fixed_auth() { return GroupAuth{"tok", std::string(128, 'a'), std::string(64, 'b'), 7}; }

TEST(MeetingServiceRequest, OnePostOnTheMeetingPortWithSortedKeysAndNoRetry) {
  OneHttpTransport transport;
  transport.answer = bytes("HTTP/1.1 200 OK\r\n\r\n{\"tickets\":[]}");
  const SfuTicketRequest body{fixed_auth(), {0, 3}};
  auto value = run(call_meeting_service(transport, std::string(kSfuTicketPath), body));
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(value->dump(), R"({"tickets":[]})");

  // Keys are in alphabetical order at both levels, auth before idx and group_token before
  // signature. Content-Length is taken from this string, so one differing byte fails the
  // comparison below.
  const std::string json = R"({"auth":{"group_token":"tok","signature":")" + std::string(128, 'a') +
                           R"(","signer_pubkey":")" + std::string(64, 'b') + R"(","timestamp_ms":7},"idx":[0,3]})";
  ASSERT_EQ(transport.calls.size(), 1u);
  const auto& [domain, port, request, retries] = transport.calls[0];
  EXPECT_EQ(domain, CircuitDomain::signaling());
  EXPECT_EQ(port, 9162);
  EXPECT_EQ(retries, 0u);
  EXPECT_EQ(request, "POST /api/group/sfu-ticket HTTP/1.1\r\nHost: abc.onion\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
}

TEST(MeetingServiceRequest, TransportFailureAndSignalBodies) {
  OneHttpTransport transport;
  // The transport fails before there are any bytes to read, so the error tells of reaching the
  // service, not of its answer.
  transport.answer = std::unexpected(TransportError::not_connected());
  auto failed = run(call_meeting_service(transport, std::string(kSignalSendPath),
                                         SignalSendRequest{fixed_auth(), HangupEnvelope{}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the meeting service could not be reached: not connected to Tor");

  const std::string auth = R"({"group_token":"tok","signature":")" + std::string(128, 'a') + R"(","signer_pubkey":")" +
                           std::string(64, 'b') + R"(","timestamp_ms":7})";
  auto hangup = write_signal_send(SignalSendRequest{fixed_auth(), HangupEnvelope{}});
  ASSERT_TRUE(hangup);
  EXPECT_EQ(service_text(hangup->view()), R"({"auth":)" + auth + R"(,"envelope":{"type":"hangup"}})");
  // The ciphertext is passed on as given, without another layer of base64, and the type word is
  // added by the writer.
  auto guest = write_signal_send(SignalSendRequest{fixed_auth(), GuestEnvelope{"c2VhbGVk", 4}});
  ASSERT_TRUE(guest);
  EXPECT_EQ(service_text(guest->view()),
            R"({"auth":)" + auth + R"(,"envelope":{"ciphertext":"c2VhbGVk","to_idx":4,"type":"envelope"}})");

  // An ack of 0 is written out, not dropped as a default; wait_ms is not set here and still
  // appears.
  auto poll = corvane::json::write(SignalPollRequest{0, fixed_auth()});
  ASSERT_TRUE(poll);
  EXPECT_EQ(service_text(poll->view()), R"({"ack":0,"auth":)" + auth + R"(,"wait_ms":20000})");
}

TEST(GroupAuth, SignsLabelTokenAndAGrowingTimestamp) {
  corvane::ManualClock clock(1'700'000'000'000);
  // Declared after clock, so the override ends before that clock is destroyed.
  corvane::ScopedClockOverride use(clock);
  RequestClock requests;
  const corvane::Bytes seed(32, 0x42);
  const auto pub = corvane::ed25519_public_of(seed);
  ASSERT_TRUE(pub);

  auto first = sign_group_request(requests, seed, *pub, kSfuTicketLabel, "tok");
  // The same RequestClock serves both calls; that shared state is what lets the second timestamp
  // step past the first while the manual clock stands still.
  auto second = sign_group_request(requests, seed, *pub, kSfuTicketLabel, "tok");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->timestamp_ms, 1'700'000'000'000u);
  EXPECT_EQ(second->timestamp_ms, first->timestamp_ms + 1);  // same millisecond, still apart
  EXPECT_EQ(first->signer_pubkey, corvane::to_hex_lower(*pub));
  EXPECT_EQ(first->group_token, "tok");

  // A verifier has to rebuild the signed text from the label, token and timestamp, joined by bars,
  // so the timestamp sent must be the very one signed.
  const std::string signed_text = group_auth_text(kSfuTicketLabel, "tok", first->timestamp_ms);
  EXPECT_EQ(signed_text, "corvane-group-sfu-ticket-v1|tok|1700000000000");
  const auto signature = corvane::from_hex(first->signature);
  ASSERT_TRUE(signature);
  EXPECT_EQ(first->signature.size(), 128u);
  EXPECT_TRUE(corvane::ed25519_verify(bytes(signed_text), *signature, *pub));

  // An Ed25519 seed is 32 bytes, so 5 cannot give a key; the failure must come back as an error,
  // and only its opening is compared.
  auto bad = sign_group_request(requests, corvane::Bytes(5, 1), *pub, kSfuTicketLabel, "tok");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("could not derive the identity: "));
}

// What the creation answer must hold, and the admission it may grant for
// the one asked.
TEST(CreationAnswer, IsReadAgainstTheAdmissionAsked) {
  // 32 bytes give 43 base64url characters without padding, so substr(1) further down leaves 42.
  const std::string token = corvane::encode_base64url(corvane::Bytes(32, 3));
  const std::string ticket = "4102444800." + std::string(64, 'b');
  // The extra braces round the ticket make sfu_tickets a list holding one object; with one pair
  // fewer nlohmann would build the bare object.
  const nlohmann::json good = {{"group_token", token}, {"g", 2},       {"sfu", "ticket"},
                               {"fv2", true},          {"sfu_tickets", {{{"idx", 0}, {"ticket", ticket}}}}};
  // Replaces whole top-level fields in a copy of good, so a row differs from a valid answer just
  // in the field it names.
  auto with = [&](nlohmann::json change) {
    nlohmann::json out = good;
    for (auto& [k, v] : change.items()) out[k] = v;
    return out;
  };
  using A = SfuAdmission;
  struct Case {
    const char* what;
    nlohmann::json answer;
    A asked;
    std::string refusal;  // empty: read
    A granted;
    bool own_ticket;
  };
  const std::string unreadable = "unreadable answer from the meeting service";
  // The service may grant less than was asked, open where tickets were wanted, but not more:
  // tickets that were not asked for are an error. own_ticket is set when tickets are granted and
  // the list has one for idx 0, so under open the ticket in good is passed over. In refused rows
  // the last two columns are not looked at.
  const Case cases[] = {
      {"tickets as asked, the host's among them", good, A::Ticket, "", A::Ticket, true},
      {"tickets as asked, none for the host", with({{"sfu_tickets", nlohmann::json::array()}}), A::Ticket, "",
       A::Ticket, false},
      {"open as asked, a ticket ignored", with({{"sfu", "open"}}), A::Open, "", A::Open, false},
      {"open granted where tickets were asked", with({{"sfu", "open"}}), A::Ticket, "", A::Open, false},
      {"tickets not asked for", good, A::Open, "the meeting service turned on admission tickets that were not asked for",
       A::Open, false},
      {"another form of call", with({{"g", 1}}), A::Ticket, unreadable, A::Open, false},
      {"a token one character short", with({{"group_token", token.substr(1)}}), A::Ticket, unreadable, A::Open, false},
      {"an admission word in capitals", with({{"sfu", "Ticket"}}), A::Ticket, unreadable, A::Open, false},
      {"not an object", nlohmann::json::array(), A::Ticket, unreadable, A::Open, false},
  };
  for (const Case& c : cases) {
    auto read = meetings::read_creation_answer(c.answer, c.asked);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().text(), c.refusal) << c.what;
      continue;
    }
    ASSERT_TRUE(read) << c.what << ": " << read.error().text();
    EXPECT_EQ(read->token, token) << c.what;
    EXPECT_EQ(read->granted, c.granted) << c.what;
    EXPECT_EQ(read->own_ticket.has_value(), c.own_ticket) << c.what;
    EXPECT_TRUE(read->fv2) << c.what;
  }
}

TEST(GenerateV2, CreationTextDigestsTheVerifiersInSlotOrder) {
  std::vector<corvane::Digest32> verifiers(8);
  // Slot i is filled with i + 1, so no two verifiers are alike and a swapped order would change
  // the digest.
  for (std::size_t i = 0; i < 8; ++i) verifiers[i].fill(static_cast<std::uint8_t>(i + 1));
  corvane::Bytes joined;
  for (const auto& v : verifiers) joined.insert(joined.end(), v.begin(), v.end());
  const std::string digest = corvane::encode_base64url(corvane::sha256_digest(joined));
  EXPECT_EQ(digest.size(), 43u);
  // The flag becomes 1 or 0 and the admission a lower-case word; the digest covers the 8 * 32 =
  // 256 joined bytes.
  EXPECT_EQ(generate_v2_text(123, true, SfuAdmission::Ticket, verifiers),
            "corvane-group-link-generate-v2|123|9|1|ticket|" + digest);
  EXPECT_EQ(generate_v2_text(5, false, SfuAdmission::Open, verifiers),
            "corvane-group-link-generate-v2|5|9|0|open|" + digest);
}

}  // namespace
}  // namespace qen::engine
