/*
 * Seals a meeting key for one guest slot and posts it through the meeting service. send_guest_key
 * builds the message, seals it under a key made from the meeting token and the slot's guest key,
 * signs the request and sends it. send_rotated_guest_keys does this after a rotation for a list of
 * guests: it may sleep first, then reads the meeting again and sends to those who should still get
 * the key, one after another.
 */
#include "qen/engine/engine/meetings/guest_send.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/meetings/requests.hpp"
#include "qen/engine/meetings/service.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

// A step that fails returns its error at once, so nothing goes out unless building, sealing and
// signing all worked. The slot number travels beside the sealed text, not only inside it.
asio::awaitable<std::expected<void, EngineError>> send_guest_key(
    Transport& transport, RequestClock& clock, const corvane::Identity& identity, const HostedMeeting& meeting,
    const MemberSlot& slot, GuestKeyKind kind, const corvane::SecretArray<32>& key, std::uint16_t epoch,
    std::optional<std::vector<std::uint8_t>> active) {
  auto message = build_guest_key_message(meeting, slot.slot, kind, key, epoch, active);
  if (!message) co_return std::unexpected(std::move(message.error()));
  auto signaling = guest_signaling_key(meeting.token, slot.guest_key.view());
  if (!signaling) co_return std::unexpected(std::move(signaling.error()));
  auto sealed = encrypt_for_guest(*signaling, message->view());
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto auth = sign_group_request(clock, identity.signing_private.view(), identity.signing_public.view(),
                                 kSignalSendLabel, meeting.token);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  const SignalSendRequest body{std::move(*auth), GuestEnvelope{std::move(*sealed), slot.slot}};
  auto answer = co_await call_meeting_service(transport, std::string(kSignalSendPath), body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, EngineError>{};
}

// The arguments that describe the rotation come by value because the coroutine may sleep past its
// caller. The registry, transport and clock are references and must outlive it.
asio::awaitable<void> send_rotated_guest_keys(MeetingRegistry& registry, Transport& transport, RequestClock& clock,
                                              corvane::Identity identity, std::string token, std::uint64_t delay_ms,
                                              std::vector<MemberSlot> guests, std::vector<std::uint8_t> active,
                                              HostedMeeting rotated) {
  if (delay_ms > 0) {
    corvane::SteadyTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Read after the wait, so a guest who left meanwhile is seen as gone. Only the slots come from
  // this copy; the key and epoch sent are those of the rotated meeting.
  const auto fresh = registry.hosted_meeting_copy(token);
  if (!fresh) co_return;
  for (const auto& handed : guests) {
    const MemberSlot* now = fresh->slot(handed.slot);
    if (now == nullptr || now->occupant.kind != SlotOccupant::Kind::Guest || !now->present || now->waiting) continue;
    auto sent = co_await send_guest_key(transport, clock, identity, rotated, *now, GuestKeyKind::EmkRotate,
                                        rotated.emk, rotated.epoch, active);
    // One guest's failure is logged and the loop goes on, so it does not cost the others their
    // key.
    if (!sent) meetings_log().warn("a guest could not be sent the new key: {}", sent.error().text());
  }
  corvane::wipe_key_set(identity);
}

}  // namespace qen::engine
