/*
 * Follows a meeting key from the host to a guest, with OneHttpTransport standing in for the
 * network. A registry and a rotation plan supply the guests and the new key, the send functions
 * build an HTTP request, and the recorded request is then opened with nothing but what the guest's
 * side would hold. The rotation path reads the registry again when it sends, so changes made after
 * the plan was drawn up decide who is served. A joining guest is sent its key directly, without a
 * registry.
 */
#include "qen/engine/engine/meetings/guest_send.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/aes_gcm.hpp"
#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "meeting_fixture.hpp"
#include "qen/engine/meetings/rotation.hpp"

namespace qen::engine {
namespace {

using testing::OneHttpTransport;
using testing::run;
using testing::signer;
using testing::sample_meeting;
using testing::text;

// 43 characters of the base64url alphabet, the token form the signed key message requires.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";


// What a guest page does with an envelope: open it under the key derived from
// its link and check the signature with the link's group key.
nlohmann::json open_as_guest(const std::string& request, const HostedMeeting& meeting, std::uint8_t slot) {
  // The JSON body starts after the blank line that ends the HTTP headers, four bytes past where
  // the search finds it.
  const auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["envelope"]["type"], "envelope");
  EXPECT_EQ(body["envelope"]["to_idx"], slot);
  const auto sealed = *corvane::decode_base64(body["envelope"]["ciphertext"].get<std::string>());
  const auto key = guest_signaling_key(meeting.token, meeting.slot(slot)->guest_key.view());
  corvane::AesGcmNonce nonce{};
  std::copy_n(sealed.begin(), 12, nonce.begin());
  // The sealed bytes are a 12-byte nonce, the ciphertext and a 16-byte tag, so the plaintext is 28
  // bytes shorter. Opening starts at offset 12 and covers the tag as well.
  corvane::Bytes plain(sealed.size() - 28);
  EXPECT_TRUE(corvane::AesGcm256::create(key->view())->open(nonce, {}, corvane::ByteView(sealed).subspan(12), plain));
  auto message = nlohmann::json::parse(text(plain));
  const auto emk = *corvane::decode_base64(message["emk"].get<std::string>());
  // The signed bytes are rebuilt from the fields the guest received, so a wrong slot, kind, epoch,
  // video flag or key in the message makes the signature check fail.
  const auto signed_part = guest_key_signed_message(
      meeting.token, slot, message["kind"] == "emk" ? GuestKeyKind::Emk : GuestKeyKind::EmkRotate,
      message["epoch"].get<std::uint16_t>(), message["video"].get<bool>(), std::span<const std::uint8_t, 32>(emk.data(), 32));
  EXPECT_TRUE(corvane::ed25519_verify(*signed_part, *corvane::from_hex(message["sig2"].get<std::string>()),
                                      meeting.admission->group_public));
  return message;
}

// Each send is handed its own vector of slots, so one plan can be sent several times.
std::vector<MemberSlot> guest_copies(const std::vector<MemberSlot>& slots) {
  std::vector<MemberSlot> out;
  for (const auto& s : slots) out.push_back(s.clone());
  return out;
}

TEST(RotatedGuestKeys, OnlyGuestsStillPresentGetTheRotationsKey) {
  MeetingRegistry registry;
  HostedMeeting m = sample_meeting(kToken, true);
  for (std::uint8_t n : {2, 3, 5}) {
    m.slot(n)->occupant = SlotOccupant::guest();
    m.slot(n)->present = true;
  }
  registry.insert_hosted(std::move(m));
  // All three guests are in the plan at this point; the two changes below come after it.
  auto plan = advance_meeting_epoch(registry, kToken, std::nullopt, std::nullopt, 1'000);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->guests.size(), 3u);
  registry.mark_guest_gone(kToken, 3);  // left before the hand-over
  // Slot 5 stays present but is now waiting, and the rotation send passes it over. With slot 3
  // gone, only slot 2 is left to serve.
  registry.with_hosted(kToken, [](HostedMeeting* h) { h->slot(5)->waiting = true; });

  OneHttpTransport transport;
  const std::string failed = "HTTP/1.1 500 Oops\r\n\r\n";
  // The scripted 500 is used up by the first request; later requests fall through to the 200 in
  // answer.
  transport.answers = {corvane::Bytes(failed.begin(), failed.end())};
  transport.answer = corvane::Bytes{'H', 'T', 'T', 'P', ' ', '2', '0', '0', '\r', '\n', '\r', '\n'};
  RequestClock clock;
  corvane::log::ScopedCapture log;

  // The first send is refused; the task logs it and still ends.
  run(send_rotated_guest_keys(registry, transport, clock, signer(), kToken, 0, guest_copies(plan->guests), plan->active,
                              plan->meeting.clone()));
  // One call shows two things: a single guest was served, and the refused send was not tried
  // again.
  ASSERT_EQ(transport.calls.size(), 1u);
  EXPECT_TRUE(log.contains("a guest could not be sent the new key: the meeting service refused: status 500"));

  run(send_rotated_guest_keys(registry, transport, clock, signer(), kToken, 0, guest_copies(plan->guests), plan->active,
                              plan->meeting.clone()));
  ASSERT_EQ(transport.calls.size(), 2u);
  // The second recorded call, since the refused one is kept at index 0.
  const auto& [domain, port, request, retries] = transport.calls[1];
  EXPECT_TRUE(request.starts_with("POST /api/group/signal-send HTTP/1.1\r\n"));
  const auto message = open_as_guest(request, plan->meeting, 2);
  EXPECT_EQ(message["kind"], "emk_rotate");
  EXPECT_EQ(message["epoch"], 1);
  // The guest must end up with the very key the plan's meeting holds, not the one from before the
  // rotation.
  EXPECT_EQ(message["emk"], corvane::encode_base64(plan->meeting.emk.view()));
  EXPECT_EQ(message["active"], plan->active);

  // A meeting that ended meanwhile gets nothing.
  (void)registry.remove_hosted(kToken);
  run(send_rotated_guest_keys(registry, transport, clock, signer(), kToken, 0, guest_copies(plan->guests), plan->active,
                              plan->meeting.clone()));
  // The count stays at 2, so the missing meeting is noticed before a request goes out.
  EXPECT_EQ(transport.calls.size(), 2u);
}

TEST(GuestKeySend, JoiningGuestGetsTheCurrentKey) {
  HostedMeeting m = sample_meeting(kToken, true);
  m.epoch = 7;
  OneHttpTransport transport;
  transport.answer = corvane::Bytes{'H', 'T', 'T', 'P', ' ', '2', '0', '0', '\r', '\n', '\r', '\n'};
  RequestClock clock;
  // No active list is passed here, and the message must then leave the member out altogether
  // instead of sending null.
  auto sent = run(send_guest_key(transport, clock, signer(), m, *m.slot(4), GuestKeyKind::Emk, m.emk, m.epoch,
                                 std::nullopt));
  ASSERT_TRUE(sent) << sent.error().text();
  // Element 2 of a recorded call is the request text.
  const auto message = open_as_guest(std::get<2>(transport.calls.at(0)), m, 4);
  EXPECT_EQ(message["kind"], "emk");
  EXPECT_EQ(message["epoch"], 7);
  EXPECT_FALSE(message.contains("active"));
}

}  // namespace
}  // namespace qen::engine
