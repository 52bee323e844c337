// The meeting service's requests over the network: one attempt with a body,
// the signal-send, and the request for admission tickets. What they send and
// read is the meeting core's (meetings/service.hpp, meetings/tickets.hpp).
//
// Nothing here is retried: one request is one attempt, and the callers decide
// what a failure means to them.
//
// Concurrency: every request runs on the task scheduler and holds no lock
// while it runs; `meeting_sfu_ticket` takes the registry's lock only to copy
// the meeting and to keep the ticket.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/identity.hpp"
#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/meetings/service.hpp"
#include "qen/engine/meetings/tickets.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

// One attempt with a body already written as JSON text.
[[nodiscard]] asio::awaitable<ServiceOutcome> meeting_service_text_request(Transport& transport, std::string path,
                                                                           corvane::SecretBytes body);

// One request with a body record; a body that cannot be written is an
// internal fault reported as "json".
template <class Body>
[[nodiscard]] asio::awaitable<ServiceOutcome> meeting_service_request(Transport& transport, std::string path,
                                                                      const Body& body) {
  auto text = corvane::json::write(body);
  if (!text) co_return ServiceFailed{EngineError::other("json")};
  co_return co_await meeting_service_text_request(transport, std::move(path), std::move(*text));
}

template <class Body>
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, EngineError>> call_meeting_service(Transport& transport,
                                                                                                std::string path,
                                                                                                const Body& body) {
  co_return answered_or_error(co_await meeting_service_request(transport, std::move(path), body));
}

[[nodiscard]] asio::awaitable<ServiceOutcome> meeting_service_request(Transport& transport, std::string path,
                                                                      const SignalSendRequest& body);

// Tickets for `slots` from the meeting service, signed by this identity. Every
// slot asked for needs an entry, else kNoAdmissionTicket; the whole list is
// given, entries for other slots too.
[[nodiscard]] asio::awaitable<std::expected<std::vector<TicketEntry>, EngineError>> request_sfu_ticket(
    Transport& transport, RequestClock& clock, const corvane::Identity& identity, std::string token,
    std::vector<std::uint8_t> slots);

class MeetingRegistry;

// The host's fresh ticket for its own slot 0, kept as the meeting's own
// ticket while the meeting is still hosted; the empty text for a meeting
// with open admission or none (no request then). NotFound "meeting" for a
// token this device does not host. A failed renewal keeps the old ticket.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> meeting_sfu_ticket(
    MeetingRegistry& registry, Transport& transport, RequestClock& clock, const corvane::Identity& identity,
    std::string token);

}  // namespace qen::engine
