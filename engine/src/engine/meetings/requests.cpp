/*
 * Asks the meeting service for things over the signalling circuits and turns each answer into an
 * outcome. A typed body is written to text and sent as one HTTP request; a ticket call signs the
 * group request first and accepts the answer when each asked slot has a ticket. For a meeting
 * hosted here the ticket of slot 0 is also written into the registry, which is asked again by
 * token because the network wait lies between the first look and the write.
 */
#include "qen/engine/engine/meetings/requests.hpp"

#include <algorithm>

#include "qen/engine/meetings/registry.hpp"
#include "qen/engine/transport/ports.hpp"

namespace qen::engine {

asio::awaitable<ServiceOutcome> meeting_service_text_request(Transport& transport, std::string path,
                                                             corvane::SecretBytes body) {
  const std::string host = transport.server_host();
  corvane::Bytes request = build_meeting_request(path, host, body.view());
  // The meeting service's circuits are the signalling pool's; one attempt.
  auto raw = co_await transport.send_http_request(CircuitDomain::signaling(), kMeetingPort, std::move(request), 0);
  // Reached when no answer came back at all; an answer that did arrive, whatever it says, is
  // judged by read_service_answer.
  if (!raw) co_return ServiceFailed{EngineError::other("the meeting service could not be reached: " + raw.error().text())};
  co_return read_service_answer(*raw);
}

asio::awaitable<ServiceOutcome> meeting_service_request(Transport& transport, std::string path,
                                                        const SignalSendRequest& body) {
  auto text = write_signal_send(body);
  if (!text) co_return ServiceFailed{std::move(text.error())};
  co_return co_await meeting_service_text_request(transport, std::move(path), std::move(*text));
}

asio::awaitable<std::expected<std::vector<TicketEntry>, EngineError>> request_sfu_ticket(
    Transport& transport, RequestClock& clock, const corvane::Identity& identity, std::string token,
    std::vector<std::uint8_t> slots) {
  auto auth = sign_group_request(clock, identity.signing_private.view(), identity.signing_public.view(),
                                 kSfuTicketLabel, token);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  SfuTicketRequest body{std::move(*auth), std::vector<std::uint32_t>(slots.begin(), slots.end())};
  auto answer = co_await call_meeting_service(transport, std::string(kSfuTicketPath), body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<TicketEntry> list;
  // An answer that is no object or has no "tickets" leaves the list empty, so the slot check below
  // turns it into an error as soon as one slot was asked for.
  if (answer->is_object())
    if (auto tickets = answer->find("tickets"); tickets != answer->end()) list = read_ticket_list(*tickets);
  // One missing slot fails the whole call: asked for slots 0 and 2 and answered with slot 0 alone,
  // the caller gets an error and no partial list.
  for (std::uint8_t slot : slots) {
    if (std::none_of(list.begin(), list.end(), [&](const TicketEntry& e) { return e.slot == slot; }))
      co_return std::unexpected(EngineError::other(std::string(kNoAdmissionTicket)));
  }
  co_return list;
}

asio::awaitable<std::expected<std::string, EngineError>> meeting_sfu_ticket(MeetingRegistry& registry,
                                                                            Transport& transport, RequestClock& clock,
                                                                            const corvane::Identity& identity,
                                                                            std::string token) {
  const auto meeting = registry.hosted_meeting_copy(token);
  if (!meeting) co_return std::unexpected(EngineError::not_found("meeting"));
  // The empty string is a success that means no ticket is needed, and no request is made for it.
  if (!meeting->admission || meeting->admission->admission_open == SfuAdmission::Open) co_return std::string();
  auto list = co_await request_sfu_ticket(transport, clock, identity, token, std::vector<std::uint8_t>(1, 0));
  if (!list) co_return std::unexpected(std::move(list.error()));
  auto own = std::find_if(list->begin(), list->end(), [](const TicketEntry& e) { return e.slot == 0; });
  if (own == list->end()) co_return std::unexpected(EngineError::other(std::string(kNoAdmissionTicket)));
  // The meeting may have ended during the request, in which case the callback gets null and the
  // ticket is returned without being kept.
  registry.with_hosted(token, [&](HostedMeeting* hosted) {
    if (hosted != nullptr && hosted->admission) hosted->admission->own_ticket = own->ticket;
  });
  co_return own->ticket;
}

}  // namespace qen::engine
