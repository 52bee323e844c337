// A group of whole engines over the server double in process: each profile
// has its own store and identity and holds every other one as an accepted
// contact with a live session, on this build's capability bits and able to
// take group calls. The double's mailbox carries their messages and its
// meeting service answers their HTTP requests on the meeting port, straight
// from the transport, without a network in between.
//
// The test or benchmark runs every outbound pass and poll itself, and reads
// what an engine published through an `EventLog`. `form_team` makes some of
// them a team through the real team commands.
//
// Needs the server double's library (`qen_server_double`).
//
// Concurrency: call from the test's thread, never from a task. An
// `EventLog` may be read while the engine publishes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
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
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/event_log.hpp"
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
    const std::string text(request.begin(), request.end());
    const std::string answer = meetings_->answer(text);
    if (on_meeting_answer) on_meeting_answer(text);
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

  // Called with each request to the meeting service once it is answered, on
  // the engine's thread; set it before the engines run.
  std::function<void(std::string_view request)> on_meeting_answer;

 private:
  std::shared_ptr<qen::testing::MailboxDouble> mailbox_;
  std::shared_ptr<qen::testing::MeetingDouble> meetings_;
  std::atomic<bool> reachable_{true};
};

// Wall time that moves only when the test moves it; the steady clock and its
// timers keep running, so the engines' own pauses still pass.
class StillWall final : public corvane::ClockSource {
 public:
  std::uint64_t now_ms() noexcept override { return wall_.load(); }
  std::uint64_t steady_ms() noexcept override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(corvane::SteadyClock::now().time_since_epoch()).count());
  }
  void advance_ms(std::uint64_t ms) { wall_ += ms; }

 private:
  std::atomic<std::uint64_t> wall_{corvane::now_ms()};
};

class EngineGroup {
 public:
  // The engines are made in a member function rather than the constructor:
  // g++ 12 puts the frames of the coroutines started there into the
  // constructor's own section group, which the linker drops from all but one
  // test file while the others still point into it.
  explicit EngineGroup(std::size_t size, std::uint64_t now_ms = corvane::now_ms()) { open_all(size, now_ms); }

  // The name every other profile holds profile `i` under.
  static std::string name_of(std::size_t i) {
    static constexpr std::array<std::string_view, 10> names = {"Alice", "Bob",   "Carol", "Dave",  "Erin",
                                                               "Frank", "Grace", "Heidi", "Ivan", "Judy"};
    return i < names.size() ? std::string(names[i]) : "peer " + std::to_string(i);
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

  // `who` asks `host` for the key of an announced meeting and takes it: the
  // "meeting_joined" it published. The error names the step that did not
  // happen.
  std::expected<nlohmann::json, std::string> join_through(std::size_t who, std::size_t host, const std::string& token) {
    EventLog log(engine(who));
    EventLog at_host(engine(host));
    if (auto asked = run(meetings::join_meeting(shared(who), token)); !asked)
      return std::unexpected("join: " + asked.error().text());
    deliver(who, {host});
    if (!at_host.wait_call("meeting_participant", [](const nlohmann::json& p) { return p["joined"] == true; }))
      return std::unexpected("the host handed out no key");
    deliver(host, {who});
    auto taken = log.wait_call("meeting_joined");
    if (!taken) return std::unexpected("no key was taken");
    return std::move(*taken);
  }

  struct FormedTeam {
    std::string id;
    std::string channel;  // the one channel a new team has
  };
  // `owner` makes a team named `name` and invites `members` and `invited`;
  // `members` accept and are admitted, one after another, and everyone
  // invited ends up with the owner's last roster. Those in `invited` never
  // answer: they hold the team without being members of it. The error says
  // which step failed.
  std::expected<FormedTeam, std::string> form_team(std::size_t owner, std::vector<std::size_t> members,
                                                   std::string name, std::vector<std::size_t> invited = {}) {
    auto made = run(create_team(engine(owner), std::move(name)));
    if (!made) return std::unexpected("create: " + made.error().text());
    FormedTeam team{made->id, made->channels.empty() ? std::string() : made->channels.front().id};
    std::vector<std::size_t> everyone = members;
    everyone.insert(everyone.end(), invited.begin(), invited.end());
    for (std::size_t i : everyone)
      if (auto asked = run(invite_to_team(engine(owner), team.id, contacts[owner][i].contact_id)); !asked)
        return std::unexpected("invite: " + asked.error().text());
    const auto to_all = [&] {
      pass(owner);
      for (std::size_t i : everyone) poll(i);
    };
    to_all();
    for (std::size_t i : members) {
      if (auto answered = run(respond_to_invitation(engine(i), team.id, true)); !answered)
        return std::unexpected("accept: " + answered.error().text());
      deliver(i, {owner});
      to_all();
    }
    for (std::size_t i : members) {
      const bool active = people[i]->read([&](Store& s) {
        const Team* t = find_team(s.state(), team.id);
        return t != nullptr && t->state == TeamState::Active;
      });
      if (!active) return std::unexpected("profile " + std::to_string(i) + " is not an active member");
    }
    return team;
  }

  corvane::Runtime rt{4, 2};
  std::shared_ptr<qen::testing::MailboxDouble> mailbox = qen::testing::MailboxDouble::create();
  std::shared_ptr<qen::testing::MeetingDouble> meetings = qen::testing::MeetingDouble::create();
  std::shared_ptr<InProcessDoubleTransport> transport;
  std::vector<std::unique_ptr<EngineProfile>> people;
  // contacts[i][j]: profile j as profile i holds it.
  std::vector<std::vector<IntroducedContact>> contacts;

 private:
  void open_all(std::size_t size, std::uint64_t now_ms) {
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
          c->name = name_of(j);
        }
        return 0;
      });
    }
  }
};

}  // namespace qen::engine::testing
