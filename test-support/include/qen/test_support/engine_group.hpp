// A group of whole engines over the server double in process: each profile
// has its own store and identity and holds every other one as an accepted
// contact with a live session, on this build's capability bits and able to
// take group calls. The double's mailbox carries their messages and its
// meeting service answers their HTTP requests on the meeting port, straight
// from the transport, without a network in between.
//
// The test or benchmark runs every outbound pass and poll itself, and reads
// what an engine published through an `EventLog`.
//
// Needs the server double's library (`qen_server_double`).
//
// Concurrency: call from the test's thread, never from a task. An
// `EventLog` may be read while the engine publishes.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "qen/engine/engine/engine_event.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "server/mailbox.hpp"
#include "server/meetings.hpp"

namespace qen::engine::testing {

// Mailbox requests to the mailbox double, HTTP on the meeting port to the
// meeting double.
class InProcessDoubleTransport final : public Transport {
 public:
  InProcessDoubleTransport(std::shared_ptr<qen::testing::MailboxDouble> mailbox,
                           std::shared_ptr<qen::testing::MeetingDouble> meetings)
      : mailbox_(std::move(mailbox)), meetings_(std::move(meetings)) {}

  asio::awaitable<TransportResult> send_request(CircuitDomain, std::uint16_t port, corvane::Bytes request,
                                                std::uint32_t) override {
    co_return co_await mailbox_->answer(port, std::move(request));
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain, std::uint16_t port, corvane::Bytes request,
                                                     std::uint32_t) override {
    if (port != qen::testing::kDoubleMeetingPort || !reachable_) co_return std::unexpected(TransportError::failed("no route"));
    const std::string answer = meetings_->answer(std::string(request.begin(), request.end()));
    co_return corvane::Bytes(answer.begin(), answer.end());
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t port, corvane::Bytes request,
                                                    MailboxExchangeOptions) override {
    co_return co_await mailbox_->answer(port, std::move(request));
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t port, std::vector<corvane::Bytes> requests, std::chrono::milliseconds) override {
    std::vector<corvane::Bytes> answers;
    for (auto& r : requests) answers.push_back(co_await mailbox_->answer(port, std::move(r)));
    co_return answers;
  }
  std::uint32_t server_version(std::uint16_t) const override { return 2; }
  std::string server_host() const override { return "double.onion"; }
  bool has_client() const override { return true; }

  // While false, the meeting service cannot be reached.
  void set_meeting_service_reachable(bool on) { reachable_ = on; }

 private:
  std::shared_ptr<qen::testing::MailboxDouble> mailbox_;
  std::shared_ptr<qen::testing::MeetingDouble> meetings_;
  std::atomic<bool> reachable_{true};
};

// What one engine published since the log was made, gathered as it comes.
class EventLog {
 public:
  explicit EventLog(Engine& e) : receiver_(e.events.subscribe()) {}

  // The first call payload of `kind` (after `skip` of them) that `match`
  // takes, waiting for it up to `limit`: signals are handled by tasks of
  // their own after a poll.
  std::optional<nlohmann::json> wait_call(std::string_view kind,
                                          const std::function<bool(const nlohmann::json&)>& match = {},
                                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& payload : calls_of(kind))
        if (!match || match(payload)) return payload;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<nlohmann::json> calls_of(std::string_view kind) {
    drain();
    std::vector<nlohmann::json> out;
    for (const auto& e : seen_)
      if (auto* c = std::get_if<CallEvent>(&e); c && c->payload.value("kind", "") == kind) out.push_back(c->payload);
    return out;
  }
  std::vector<std::string> notices() {
    drain();
    std::vector<std::string> out;
    for (const auto& e : seen_)
      if (auto* n = std::get_if<NoticeEvent>(&e)) out.push_back(n->text);
    return out;
  }

 private:
  void drain() {
    for (;;) {
      auto next = receiver_.try_recv();
      if (next) seen_.push_back(std::move(*next));
      else if (next.error().kind != corvane::RecvError::Kind::lagged) return;
    }
  }
  corvane::Broadcast<EngineEvent>::Receiver receiver_;
  std::vector<EngineEvent> seen_;
};

// Waits until `done` holds, up to `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EngineGroup {
 public:
  explicit EngineGroup(std::size_t size, std::uint64_t now_ms = corvane::now_ms()) {
    mailbox->faults().no_hold = true;
    transport = std::make_shared<InProcessDoubleTransport>(mailbox, meetings);
    for (std::size_t i = 0; i < size; ++i) {
      auto p = std::make_unique<EngineProfile>(static_cast<std::uint8_t>(0x1a + 0x11 * i), now_ms);
      p->sessions = std::make_shared<SessionsWithTeams>();
      p->open(transport, rt);
      people.push_back(std::move(p));
    }
    contacts.resize(size, std::vector<IntroducedContact>(size));
    for (std::size_t i = 0; i < size; ++i)
      for (std::size_t j = 0; j < size; ++j)
        if (i != j) contacts[i][j] = people[i]->add_contact(people[j]->keys, i < j, now_ms);
    for (std::size_t i = 0; i < size; ++i) {
      people[i]->change([&](StoreBatch& batch) {
        for (std::size_t j = 0; j < size; ++j) {
          if (i == j) continue;
          StoredContact* c = find_contact_for_change(batch.state, contacts[i][j].contact_id);
          c->caps = kAnnouncedCaps;
          c->group_calls = true;
        }
        return 0;
      });
    }
  }

  Engine& engine(std::size_t i) { return *people[i]->engine; }
  std::shared_ptr<Engine> shared(std::size_t i) { return people[i]->engine; }
  // The signing key of profile `i` as meeting code names it.
  std::string key_of(std::size_t i) const { return corvane::to_hex_lower(people[i]->me().signing_public.view()); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  void pass(std::size_t i) { (void)run(run_outbound_pass(engine(i), corvane::now_ms())); }
  void poll(std::size_t i) { (void)run(mailbox_poll_pass(engine(i).mailbox)); }
  // One outbound pass of `from`, then a poll of each of `to`.
  void deliver(std::size_t from, std::initializer_list<std::size_t> to) {
    pass(from);
    for (std::size_t i : to) poll(i);
  }

  corvane::Runtime rt{4, 2};
  std::shared_ptr<qen::testing::MailboxDouble> mailbox = qen::testing::MailboxDouble::create();
  std::shared_ptr<qen::testing::MeetingDouble> meetings = qen::testing::MeetingDouble::create();
  std::shared_ptr<InProcessDoubleTransport> transport;
  std::vector<std::unique_ptr<EngineProfile>> people;
  // contacts[i][j]: profile j as profile i holds it.
  std::vector<std::vector<IntroducedContact>> contacts;
};

}  // namespace qen::engine::testing
