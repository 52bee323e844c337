/*
 * Checks admission tickets from their text form up to the calls that fetch them.
 * is_admission_ticket and admission_ticket_expiry read one ticket, read_ticket_list picks the
 * usable ones out of a JSON list, request_sfu_ticket asks the meeting service for given slots, and
 * meeting_sfu_ticket renews the host's ticket and stores it in the registry. The transport plays
 * back its queued answers in order and then falls back to its single answer, so the order of calls
 * in a test matters.
 */
#include "qen/engine/engine/meetings/requests.hpp"
#include "qen/engine/meetings/tickets.hpp"

#include <gtest/gtest.h>

#include "corvane/clock.hpp"
#include "meeting_fixture.hpp"

namespace qen::engine {
namespace {

using testing::OneHttpTransport;
using testing::run;
using testing::signer;

// Round brackets matter: with braces std::string would take 64 and 'a' as two characters.
const std::string kHex64(64, 'a');

// One to twelve digits are allowed before the dot; a longer or empty expiry is refused, not cut.
TEST(AdmissionTicket, FormIsExpiryDotSixtyFourLowerHex) {
  const std::pair<std::string, bool> cases[] = {
      {"123456789012." + kHex64, true},
      {"0." + std::string(64, '0'), true},
      {"1234567890123." + kHex64, false},         // 13 digits
      {"." + kHex64, false},                      // no digits
      {"12." + std::string(63, 'a'), false},
      {"12." + std::string(65, 'a'), false},
      {"12." + std::string(64, 'A'), false},      // upper-case hex
      {"12." + std::string(31, 'a') + "." + std::string(32, 'a'), false},
      {"1a." + kHex64, false},
      {"12" + kHex64, false},                     // no dot
      {"", false},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(is_admission_ticket(text), expect) << text;
  EXPECT_EQ(admission_ticket_expiry("999999999999." + kHex64), 999'999'999'999u);
  // Leading zeros are allowed and read as decimal, giving 17 and not octal 15.
  EXPECT_EQ(admission_ticket_expiry("0017." + kHex64), 17u);
  EXPECT_EQ(admission_ticket_expiry("x." + kHex64), std::nullopt);
}

TEST(AdmissionTicket, ListKeepsReadableEntriesInOrder) {
  const std::string t = "100." + kHex64;
  const auto list = nlohmann::json::parse(R"([
      {"idx": 0, "ticket": ")" + t + R"("},
      {"idx": 0.0, "ticket": ")" + t + R"("},
      {"idx": -1, "ticket": ")" + t + R"("},
      {"idx": 9, "ticket": ")" + t + R"("},
      {"idx": "0", "ticket": ")" + t + R"("},
      {"ticket": ")" + t + R"("},
      {"idx": 3, "ticket": "nope"},
      {"idx": 3, "ticket": ")" + t + R"("},
      {"idx": 8, "ticket": ")" + t + R"(", "extra": true},
      {"idx": 3, "ticket": ")" + t + R"("},
      7])");
  // Entries that do not fit are dropped one by one without failing the list: idx must be a JSON
  // integer from 0 to 8, so 0.0, -1, 9 and "0" go. An unknown extra field is ignored, and slot 3
  // stays twice because duplicates are kept.
  const std::vector<TicketEntry> expected = {{0, t}, {3, t}, {8, t}, {3, t}};
  EXPECT_EQ(read_ticket_list(list), expected);
  EXPECT_TRUE(read_ticket_list(nlohmann::json::object()).empty());
}


TEST(RequestSfuTicket, EverySlotAskedForNeedsAnEntry) {
  corvane::ManualClock clock(1'700'000'000'000);
  corvane::ScopedClockOverride use(clock);
  RequestClock requests;
  const auto id = signer();
  const std::string t = "100." + kHex64;
  const std::string both = "HTTP/1.1 200 OK\r\n\r\n{\"tickets\":[{\"idx\":3,\"ticket\":\"" + t +
                           "\"},{\"idx\":0,\"ticket\":\"" + t + "\"},{\"idx\":5,\"ticket\":\"" + t + "\"}]}";
  const std::string only_host = "HTTP/1.1 200 OK\r\n\r\n{\"tickets\":[{\"idx\":0,\"ticket\":\"" + t + "\"}]}";

  OneHttpTransport transport;
  // Played in this order: three tickets, then one for slot 0 alone, then a single byte that is no
  // HTTP answer.
  transport.answers = {corvane::Bytes(both.begin(), both.end()), corvane::Bytes(only_host.begin(), only_host.end()),
                       corvane::Bytes{'H'}};
  // The answer lists slots 3, 0 and 5 while 0 and 3 were asked for, so its order does not have to
  // match.
  auto got = run(request_sfu_ticket(transport, requests, id, "tok", {0, 3}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 3u);  // the unasked slot 5 comes along
  const auto& request = std::get<2>(transport.calls[0]);
  EXPECT_NE(request.find(R"("idx":[0,3]})"), std::string::npos);
  EXPECT_NE(request.find(R"({"auth":{"group_token":"tok","signature":")"), std::string::npos);

  // One missing slot fails the whole request, though the ticket for slot 0 did arrive.
  auto missing = run(request_sfu_ticket(transport, requests, id, "tok", {0, 3}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "the meeting service sent no admission ticket");

  auto unreadable = run(request_sfu_ticket(transport, requests, id, "tok", {0}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "unreadable answer from the meeting service");
}

}  // namespace
}  // namespace qen::engine

namespace qen::engine {
namespace {

TEST(MeetingSfuTicket, RenewsTheHostsOwnTicketOnlyWhereAdmissionNeedsOne) {
  MeetingRegistry registry;
  registry.insert_hosted(testing::sample_meeting("tok", true));
  auto open = testing::sample_meeting("open", true);
  // Unlike v1, this meeting has an admission record, but one that needs no ticket; both must skip
  // the request.
  open.admission->admission_open = SfuAdmission::Open;
  registry.insert_hosted(std::move(open));
  registry.insert_hosted(testing::sample_meeting("v1", false));
  RequestClock clock;
  const auto id = signer();
  const std::string t = "100." + kHex64;
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"tickets\":[{\"idx\":0,\"ticket\":\"" + t + "\"}]}";
  OneHttpTransport transport;
  transport.answers = {corvane::Bytes(answer.begin(), answer.end())};
  // Used once the queue above is empty, so the second renewal fails.
  transport.answer = std::unexpected(TransportError::failed("gone"));

  auto fresh = run(meeting_sfu_ticket(registry, transport, clock, id, "tok"));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, t);
  EXPECT_EQ(registry.hosted_meeting_copy("tok")->admission->own_ticket, t);

  auto failed = run(meeting_sfu_ticket(registry, transport, clock, id, "tok"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the meeting service could not be reached: gone");
  // The stored ticket is replaced after a good answer, so a failed renewal leaves the old one in
  // place.
  EXPECT_EQ(registry.hosted_meeting_copy("tok")->admission->own_ticket, t);

  EXPECT_EQ(run(meeting_sfu_ticket(registry, transport, clock, id, "open")), std::string());
  EXPECT_EQ(run(meeting_sfu_ticket(registry, transport, clock, id, "v1")), std::string());
  EXPECT_EQ(transport.calls.size(), 2u);  // no request for either
  // A token that names no hosted meeting is an error, unlike a hosted meeting that needs no
  // ticket.
  auto unknown = run(meeting_sfu_ticket(registry, transport, clock, id, "joined-only"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineError::Kind::NotFound);
}

}  // namespace
}  // namespace qen::engine
