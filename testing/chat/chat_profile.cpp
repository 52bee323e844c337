#include "chat/chat_profile.hpp"

#include <thread>

#include "qen/engine/engine/contact_rules.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/identity_setup.hpp"
#include "qen/engine/engine/contacts/own_code.hpp"
#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/probes.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/test_support/contact_sessions.hpp"

namespace qen::testing {
namespace {

asio::awaitable<void> collect(corvane::Broadcast<engine::EngineEvent>::Receiver receiver,
                              std::function<void(engine::EngineEvent)> note) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (next) note(std::move(*next));
    else if (next.error().kind != corvane::RecvError::Kind::lagged) co_return;
  }
}

std::string joined(const corvane::RecoveryWords& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

const engine::MessageStatusEvent* status_event(const SeenEvent& seen) {
  return std::get_if<engine::MessageStatusEvent>(&seen.event);
}
const engine::MessageView* message_event(const SeenEvent& seen) {
  if (auto* m = std::get_if<engine::MessageEvent>(&seen.event)) return &m->message;
  return nullptr;
}

}  // namespace

ChatProfile::ChatProfile(std::string name, corvane::Runtime& runtime)
    : name_(std::move(name)), runtime_(runtime), folder_("qen-chat-" + name_) {}

ChatProfile::~ChatProfile() {
  for (auto& task : tasks_) task.cancel();
  for (auto& task : tasks_)
    for (int i = 0; i < 2000 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ChatProfile::open(std::shared_ptr<engine::Transport> transport) {
  auto store = engine::open_store(folder_.path(), protector_);
  if (!store) throw std::runtime_error("the store did not open: " + store.error().text());
  engine::EngineNeighbours neighbours;
  neighbours.sessions = std::make_shared<engine::testing::ContactSessions>();
  neighbours.contact_view = [](const engine::State& state, const engine::StoredContact& contact) {
    return engine::contact_view_json(engine::build_contact_view(state, contact));
  };
  engine_ = engine::open_engine(std::move(*store), std::move(transport), true, runtime_.executor(),
                                std::move(neighbours));
  tasks_.push_back(corvane::spawn(runtime_.executor(),
                                  collect(engine_->events.subscribe(), [this](engine::EngineEvent e) { note(std::move(e)); })));
  engine::LoopParts parts;
  parts.v4_step = [](std::shared_ptr<engine::Engine> e, const corvane::Identity& me) -> asio::awaitable<void> {
    co_await engine::run_v4_step(*e, me);
  };
  tasks_.push_back(corvane::spawn(runtime_.executor(), engine::run_engine_loop(engine_, std::move(parts))));
  tasks_.push_back(corvane::spawn(runtime_.executor(), engine::mailbox_poll_loop(engine_->mailbox)));
}

void ChatProfile::supervise(engine::TorTransport& transport, engine::ConnectAttempt connect) {
  engine::SupervisorParts parts{transport,
                                engine_->events,
                                engine_->outbound_wakeup(),
                                engine_->poll_wakeup(),
                                engine_->mailbox_trouble(),
                                engine_->client_generation(),
                                std::move(connect),
                                engine::mailbox_after_connect(engine_->mailbox)};
  tasks_.push_back(corvane::spawn(runtime_.executor(), engine::supervise_connection(std::move(parts))));
}

std::expected<std::string, engine::EngineError> ChatProfile::create_identity() {
  auto words = engine::new_recovery_phrase();
  if (!words) return std::unexpected(words.error());
  return runtime_.block_on(engine::create_identity(*engine_, joined(*words), name_, false));
}

std::expected<std::string, engine::EngineError> ChatProfile::contact_code() {
  return runtime_.block_on(engine::make_own_contact_code(engine_));
}

std::expected<engine::ContactView, engine::EngineError> ChatProfile::add_contact(const std::string& code) {
  return runtime_.block_on(engine::add_contact_from_code(*engine_, code, "", false));
}

std::expected<engine::MessageView, engine::EngineError> ChatProfile::send_text(const std::string& conversation_id,
                                                                               const std::string& text) {
  return runtime_.block_on(engine::send_text(*engine_, conversation_id, text));
}

void ChatProfile::note(engine::EngineEvent event) {
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(SeenEvent{std::move(event), ChatClock::now()});
  }
  changed_.notify_all();
}

template <class P>
bool ChatProfile::wait_until(std::chrono::seconds limit, P done) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(); });
}

std::optional<ChatClock::time_point> ChatProfile::wait_for_status(const std::string& message_id,
                                                                  engine::MessageStatus status,
                                                                  std::chrono::seconds limit) {
  std::optional<ChatClock::time_point> at;
  wait_until(limit, [&] {
    for (const auto& seen : seen_)
      if (auto* s = status_event(seen); s && s->message_id == message_id && s->status == status) {
        at = seen.at;
        return true;
      }
    return false;
  });
  return at;
}

std::optional<engine::MessageView> ChatProfile::wait_for_incoming(const std::string& text, std::chrono::seconds limit) {
  std::optional<engine::MessageView> found;
  wait_until(limit, [&] {
    for (const auto& seen : seen_)
      if (auto* m = message_event(seen); m && !m->outgoing && m->text == text) {
        found = *m;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<engine::MessageStatus> ChatProfile::statuses_of(const std::string& message_id) const {
  std::lock_guard lock(mutex_);
  std::vector<engine::MessageStatus> out;
  for (const auto& seen : seen_) {
    if (auto* m = message_event(seen); m && m->id == message_id) out.push_back(m->status);
    if (auto* s = status_event(seen); s && s->message_id == message_id) out.push_back(s->status);
  }
  return out;
}

bool ChatProfile::wait_connected(std::chrono::seconds limit) {
  return wait_until(limit, [&] {
    for (const auto& seen : seen_)
      if (auto* c = std::get_if<engine::ConnectionEvent>(&seen.event);
          c && c->state == engine::ConnectionState::Connected)
        return true;
    return false;
  });
}

}  // namespace qen::testing
