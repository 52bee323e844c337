#include "chat/chat_profile.hpp"

#include <thread>

#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/identity_setup.hpp"
#include "qen/engine/engine/contacts/own_code.hpp"
#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/engine/engine/engine_sessions.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/mailbox/poll.hpp"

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
  auto sessions = std::make_shared<engine::EngineSessions>();
  neighbours.sessions = sessions;
  neighbours.contact_view = [](const engine::State& state, const engine::StoredContact& contact) {
    return engine::contact_view_json(engine::build_contact_view(state, contact));
  };
  engine_ = engine::open_engine(std::move(*store), std::move(transport), true, runtime_.executor(),
                                std::move(neighbours));
  tasks_.push_back(corvane::spawn(runtime_.executor(),
                                  collect(engine_->events.subscribe(), [this](engine::EngineEvent e) { note(std::move(e)); })));
  tasks_.push_back(
      corvane::spawn(runtime_.executor(), engine::run_engine_loop(engine_, engine::engine_loop_parts(sessions))));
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

std::string ChatProfile::contact_of(const std::string& conversation_id) {
  std::string contact_id;
  runtime_.block_on([](engine::Engine& e, const std::string& id, std::string& out) -> asio::awaitable<void> {
    auto store = co_await e.store.lock();
    if (const auto* conv = engine::find_conversation(store->state(), id)) out = conv->contact_id;
  }(*engine_, conversation_id, contact_id));
  return contact_id;
}

std::expected<engine::TeamView, engine::EngineError> ChatProfile::create_team(const std::string& name) {
  return runtime_.block_on(engine::create_team(*engine_, name));
}

std::expected<engine::TeamView, engine::EngineError> ChatProfile::invite_to_team(const std::string& team_id,
                                                                                const std::string& contact_id) {
  return runtime_.block_on(engine::invite_to_team(*engine_, team_id, contact_id));
}

std::expected<engine::TeamView, engine::EngineError> ChatProfile::respond_to_invitation(const std::string& team_id,
                                                                                       bool accept) {
  return runtime_.block_on(engine::respond_to_invitation(*engine_, team_id, accept));
}

std::expected<engine::MessageView, engine::EngineError> ChatProfile::post(const std::string& team_id,
                                                                          const std::string& channel_id,
                                                                          const std::string& text) {
  return runtime_.block_on(engine::send_channel_text(*engine_, team_id, channel_id, text, std::nullopt));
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

bool ChatProfile::wait_for_team(const std::string& team_id, std::string_view state, std::chrono::seconds limit) {
  return wait_until(limit, [&] {
    for (const auto& seen : seen_)
      if (auto* t = std::get_if<engine::TeamEvent>(&seen.event);
          t && t->team.value("id", "") == team_id && t->team.value("state", "") == state)
        return true;
    return false;
  });
}

bool ChatProfile::wait_prekey_stored(std::chrono::seconds limit) {
  // The store says it; no event does, so look again after each event and at
  // least every tenth of a second.
  const auto until = ChatClock::now() + limit;
  for (;;) {
    const bool stored = runtime_.block_on([](engine::Engine& e) -> asio::awaitable<bool> {
      auto store = co_await e.store.lock();
      co_return store->state().v4.published;
    }(*engine_));
    if (stored) return true;
    if (ChatClock::now() >= until) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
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

std::expected<TeamRoad, std::string> form_team_and_post(ChatProfile& owner, ChatProfile& member,
                                                        std::chrono::seconds limit) {
  TeamRoad road;
  road.started = ChatClock::now();
  auto failed = [](std::string what) { return std::unexpected(std::move(what)); };
  if (!member.wait_prekey_stored(limit)) return failed(member.name() + "'s first prekey was not stored");
  auto code = member.contact_code();
  if (!code) return failed("contact code: " + code.error().text());
  auto added = owner.add_contact(*code);
  if (!added) return failed("add contact: " + added.error().text());
  auto made = owner.create_team("Crew");
  if (!made) return failed("create team: " + made.error().text());
  if (made->channels.size() != 1) return failed("a new team has one channel");
  const std::string team = made->id;
  const std::string channel = made->channels[0].id;
  auto invited = owner.invite_to_team(team, owner.contact_of(added->conversation_id));
  if (!invited) return failed("invite: " + invited.error().text());
  if (!member.wait_for_team(team, "invited", limit)) return failed("the invitation did not reach " + member.name());
  auto answered = member.respond_to_invitation(team, true);
  if (!answered) return failed("accept: " + answered.error().text());
  if (!member.wait_for_team(team, "active", limit)) return failed(owner.name() + "'s engine did not admit the member");
  road.joined = ChatClock::now();
  auto from_owner = owner.post(team, channel, "welcome");
  if (!from_owner) return failed("owner's post: " + from_owner.error().text());
  if (!member.wait_for_incoming("welcome", limit)) return failed("the owner's post did not arrive");
  auto from_member = member.post(team, channel, "thanks");
  if (!from_member) return failed("member's post: " + from_member.error().text());
  if (!owner.wait_for_incoming("thanks", limit)) return failed("the member's post did not arrive");
  road.posted = ChatClock::now();
  return road;
}

std::vector<engine::PhraseEvent> ChatProfile::wait_for_phrase_end(const std::string& run_id,
                                                                  std::chrono::seconds limit) {
  std::vector<engine::PhraseEvent> out;
  wait_until(limit, [&] {
    out.clear();
    for (const auto& seen : seen_)
      if (auto* p = std::get_if<engine::PhraseEvent>(&seen.event); p && p->run_id == run_id) out.push_back(*p);
    return !out.empty() && (out.back().stage == "done" || out.back().stage == "failed");
  });
  return out;
}

}  // namespace qen::testing
