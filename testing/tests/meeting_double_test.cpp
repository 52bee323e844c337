// The double's meeting service against the engine's own request writer,
// signer and answer readers: what the client sends is what the service takes.
#include "server/meetings.hpp"

#include <gtest/gtest.h>

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "qen/engine/meetings/guests.hpp"
#include "qen/engine/meetings/service.hpp"
#include "qen/engine/meetings/tickets.hpp"

namespace qen::testing {
namespace {

using namespace qen::engine;

// A signing identity for the tests. The members initialise in the order they are declared, so the
// seed has to stand before the public key that is derived from it. The clock is kept per host and
// feeds each signing call, which is why one Host is reused through a test and not rebuilt for each
// request.
struct Host {
  corvane::Bytes seed = corvane::Bytes(32, 0x42);
  corvane::PublicKey32 pub = *corvane::ed25519_public_of(seed);
  RequestClock clock;

  // Signs with whatever seed and public key the host holds at the time of the call, so a test that
  // swaps one must swap the other as well.
  GroupAuth auth(std::string_view label, std::string_view token) {
    return *sign_group_request(clock, seed, pub, label, token);
  }
};

std::string text_of(const corvane::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Carries JSON the whole way without a socket: the engine's writer wraps it into request bytes,
// the double answers those bytes in process, and the engine's reader turns the answer into an
// outcome.
ServiceOutcome ask_text(MeetingDouble& service, std::string_view path, const std::string& json) {
  const corvane::Bytes request = build_meeting_request(path, "double.onion", corvane::ByteView(
      reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  const std::string answer = service.answer(std::string(request.begin(), request.end()));
  return read_service_answer(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
}

template <class Body>
ServiceOutcome ask(MeetingDouble& service, std::string_view path, const Body& body) {
  return ask_text(service, path, text_of(*corvane::json::write(body)));
}

// Signal sends have a writer of their own in the engine, so they go through that one and not
// through the generic JSON writer that ask uses.
ServiceOutcome ask_send(MeetingDouble& service, const SignalSendRequest& body) {
  return ask_text(service, kSignalSendPath, text_of(*write_signal_send(body)));
}

// Builds a signed creation request. The text that is signed is made from the raw verifiers while
// the body carries them as base64url, so the service must decode them to arrive at the same text.
GenerateV2Request creation(Host& host, bool tamper) {
  std::vector<corvane::Digest32> verifiers(8);
  GenerateV2Request r;
  for (std::size_t i = 0; i < 8; ++i) {
    // Gives each verifier a different fill, 0x10 for the first up to 0x17 for the eighth.
    verifiers[i].fill(static_cast<std::uint8_t>(0x10 + i));
    r.claim_verifiers.push_back(corvane::encode_base64url(verifiers[i]));
  }
  r.sfu = SfuAdmission::Ticket;
  r.video = true;
  r.signer_pubkey = corvane::to_hex_lower(host.pub);
  r.timestamp_ms = next_request_timestamp(host.clock);
  // Tampering signs the text for video off while the body still says on. The signature itself is
  // well formed and only fails against what the request claims.
  const std::string text = generate_v2_text(r.timestamp_ms, tamper ? false : r.video, r.sfu, verifiers);
  r.signature = corvane::to_hex_lower(*corvane::ed25519_sign(corvane::Bytes(text.begin(), text.end()),
                                                             corvane::SecretBytes(corvane::ByteView(host.seed))));
  return r;
}

// A refusal is recorded as a failure without stopping here. The null JSON returned then makes a
// caller's at() throw, which ends the test.
nlohmann::json answered(const ServiceOutcome& outcome) {
  if (const auto* r = std::get_if<ServiceRefused>(&outcome)) {
    ADD_FAILURE() << "refused: " << r->text;
  }
  const auto* a = std::get_if<ServiceAnswered>(&outcome);
  return a ? a->value : nlohmann::json();
}

// The placeholder for an answered request differs from the refusal texts expected below, so an
// unexpected success shows up as a plain mismatch.
std::string refused(const ServiceOutcome& outcome) {
  const auto* r = std::get_if<ServiceRefused>(&outcome);
  return r ? r->text : "(not refused)";
}

TEST(MeetingDouble, CreatesACallForASignedRequestOnly) {
  // Time stands still at this value, so the ticket expiry below can be checked exactly:
  // 1,700,000,000 seconds plus 3,600 gives 1,700,003,600.
  corvane::ManualClock wall(1'700'000'000'000);
  corvane::ScopedClockOverride use(wall);
  auto service = MeetingDouble::create();
  Host host;
  EXPECT_EQ(refused(ask(*service, kGenerateV2Path, creation(host, true))), "bad signature");

  const auto created = answered(ask(*service, kGenerateV2Path, creation(host, false)));
  const std::string token = created.at("group_token");
  EXPECT_TRUE(is_group_token(token));
  EXPECT_EQ(created.at("g"), 2);
  EXPECT_EQ(created.at("sfu"), "ticket");
  EXPECT_TRUE(check_onion_url_base(created.at("onion_url_base").get<std::string>()));
  const auto host_tickets = read_ticket_list(created.at("sfu_tickets"));
  ASSERT_EQ(host_tickets.size(), 1u);
  EXPECT_EQ(host_tickets[0].slot, 0);
  EXPECT_EQ(admission_ticket_expiry(host_tickets[0].ticket), 1'700'000'000u + 3'600u);
  EXPECT_EQ(service->claim_verifiers(token).size(), 8u);

  // The request sent next is signed correctly, as the one that just succeeded was, so the 404
  // comes from the switch.
  service->faults().no_v2 = true;
  const auto gone = ask(*service, kGenerateV2Path, creation(host, false));
  ASSERT_TRUE(std::holds_alternative<ServiceRefused>(gone));
  EXPECT_EQ(std::get<ServiceRefused>(gone).status, 404);
}

TEST(MeetingDouble, ChecksAuthAndRelaysSignalsBothWays) {
  auto service = MeetingDouble::create();
  Host host;
  const std::string token = answered(ask(*service, kGenerateV2Path, creation(host, false))).at("group_token");

  const auto tickets = answered(ask(*service, kSfuTicketPath, SfuTicketRequest{host.auth(kSfuTicketLabel, token), {0, 3}}));
  EXPECT_EQ(read_ticket_list(tickets.at("tickets")).size(), 2u);

  GroupAuth stale = host.auth(kSfuTicketLabel, token);
  stale.timestamp_ms -= 10;  // older than the one taken, and no longer what was signed
  EXPECT_EQ(refused(ask(*service, kSfuTicketPath, SfuTicketRequest{stale, {0}})), "bad signature");
  // Signed once and sent twice unchanged. The first send is there only to use the authorisation
  // up, so its answer is dropped.
  const GroupAuth once = host.auth(kSfuTicketLabel, token);
  (void)ask(*service, kSfuTicketPath, SfuTicketRequest{once, {0}});
  EXPECT_EQ(refused(ask(*service, kSfuTicketPath, SfuTicketRequest{once, {0}})), "replayed");
  Host other;
  other.seed = corvane::Bytes(32, 0x43);
  // The public key was derived from the default seed at construction and must be derived again.
  // The request is then correctly signed, but by a key that did not create the call.
  other.pub = *corvane::ed25519_public_of(other.seed);
  EXPECT_EQ(refused(ask(*service, kSfuTicketPath, SfuTicketRequest{other.auth(kSfuTicketLabel, token), {0}})),
            "not the host");
  EXPECT_EQ(refused(ask(*service, kSfuTicketPath, SfuTicketRequest{host.auth(kSignalPollLabel, token), {0}})),
            "bad signature");  // signed for another endpoint

  service->guest_presence(token, 2, "member_joined");
  service->guest_presence(token, 2, "member_left");
  // The leading 0 acknowledges nothing, so both messages come back, numbered from 1. The later
  // poll acknowledges 1, which drops the first message and leaves one, starting at 2.
  const auto polled = answered(ask(*service, kSignalPollPath, SignalPollRequest{0, host.auth(kSignalPollLabel, token)}));
  EXPECT_EQ(polled.at("first_seq"), 1);
  ASSERT_EQ(polled.at("messages").size(), 2u);
  EXPECT_EQ(polled.at("messages")[0].at("event"), "member_joined");
  EXPECT_EQ(polled.at("messages")[1].at("idx"), 2);
  EXPECT_EQ(polled.at("session_ended"), false);
  const auto after_ack = answered(ask(*service, kSignalPollPath, SignalPollRequest{1, host.auth(kSignalPollLabel, token)}));
  EXPECT_EQ(after_ack.at("first_seq"), 2);
  EXPECT_EQ(after_ack.at("messages").size(), 1u);

  (void)answered(ask_send(*service, SignalSendRequest{host.auth(kSignalSendLabel, token), GuestEnvelope{"c2VhbGVk", 2}}));
  ASSERT_EQ(service->deliveries(token).size(), 1u);
  EXPECT_EQ(service->deliveries(token)[0].to_idx, 2u);
  EXPECT_EQ(service->deliveries(token)[0].ciphertext, "c2VhbGVk");

  (void)answered(ask_send(*service, SignalSendRequest{host.auth(kSignalSendLabel, token), HangupEnvelope{}}));
  EXPECT_TRUE(service->session_ended(token));
  // A poll is still answered after the hangup; the end of the call is told by the flag and not by
  // a refusal.
  const auto ended = answered(ask(*service, kSignalPollPath, SignalPollRequest{2, host.auth(kSignalPollLabel, token)}));
  EXPECT_EQ(ended.at("session_ended"), true);
}

}  // namespace
}  // namespace qen::testing
