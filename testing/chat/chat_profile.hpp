// One person's program below the window, for end-to-end chats: a profile in
// a temporary folder with its own store, a real engine over the transport it
// is given (with the real session and team code), and the engine's long-lived
// tasks: the engine loop with its v4 step and team upkeep, the mailbox poll
// loop and, over the Tor transport, the connection supervisor. Everything a test does goes through
// the engine operations the web view's commands call. Test code only.
//
// Concurrency: the calls block the test's thread on the runtime; never call
// them from a task of that runtime. Events are collected by a task of their
// own and read under a mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/supervisor.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "qen/engine/transport/tor_transport.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::testing {

using ChatClock = std::chrono::steady_clock;

struct SeenEvent {
  engine::EngineEvent event;
  ChatClock::time_point at;
};

class ChatProfile {
 public:
  ChatProfile(std::string name, corvane::Runtime& runtime);
  ~ChatProfile();
  ChatProfile(const ChatProfile&) = delete;
  ChatProfile& operator=(const ChatProfile&) = delete;

  // The store in the profile folder and the engine over `transport`; the
  // engine loop and the poll loop start at once.
  void open(std::shared_ptr<engine::Transport> transport);
  // The connection supervisor over the engine's Tor transport, as the setup
  // step starts it when a server is built in.
  void supervise(engine::TorTransport& transport, engine::ConnectAttempt connect);

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& folder() const noexcept { return folder_.path(); }
  std::shared_ptr<engine::Engine> engine() const { return engine_; }

  // ---- the engine operations behind the web view's commands
  std::expected<std::string, engine::EngineError> create_identity();
  std::expected<std::string, engine::EngineError> contact_code();
  std::expected<engine::ContactView, engine::EngineError> add_contact(const std::string& code);
  std::expected<engine::MessageView, engine::EngineError> send_text(const std::string& conversation_id,
                                                                    const std::string& text);
  // The contact id of a conversation's contact; empty when there is none.
  std::string contact_of(const std::string& conversation_id);
  std::expected<engine::TeamView, engine::EngineError> create_team(const std::string& name);
  std::expected<engine::TeamView, engine::EngineError> invite_to_team(const std::string& team_id,
                                                                     const std::string& contact_id);
  std::expected<engine::TeamView, engine::EngineError> respond_to_invitation(const std::string& team_id, bool accept);
  std::expected<engine::MessageView, engine::EngineError> post(const std::string& team_id,
                                                               const std::string& channel_id, const std::string& text);

  // ---- what the engine published
  // When the message first reached `status`; none when it did not within `limit`.
  std::optional<ChatClock::time_point> wait_for_status(const std::string& message_id, engine::MessageStatus status,
                                                       std::chrono::seconds limit);
  // The view of a message that arrived with this text; none within `limit`.
  std::optional<engine::MessageView> wait_for_incoming(const std::string& text, std::chrono::seconds limit);
  // Every status the message went through, in order, starting with its own send.
  std::vector<engine::MessageStatus> statuses_of(const std::string& message_id) const;
  // A team event showed the team in `state` ("invited", "active", ...); false when none did within `limit`.
  bool wait_for_team(const std::string& team_id, std::string_view state, std::chrono::seconds limit);
  // This identity's first prekey bundle is stored on the server, so its
  // contact code shows the post-quantum bits; false when not within `limit`.
  bool wait_prekey_stored(std::chrono::seconds limit);
  // The connection became "connected"; false when it did not within `limit`.
  bool wait_connected(std::chrono::seconds limit);
  // The phrase events of a run so far, once one of them is "done" or
  // "failed"; what came within `limit` otherwise.
  std::vector<engine::PhraseEvent> wait_for_phrase_end(const std::string& run_id, std::chrono::seconds limit);

 private:
  template <class P>
  bool wait_until(std::chrono::seconds limit, P done);
  void note(engine::EngineEvent event);

  std::string name_;
  corvane::Runtime& runtime_;
  test_support::TempFolder folder_;
  test_support::PlainProtector protector_;
  std::shared_ptr<engine::Engine> engine_;
  std::vector<corvane::TaskHandle> tasks_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenEvent> seen_;
};

// The road of a team between two people, as they would take it: `member`
// waits until its code shows the post-quantum bits and hands it out, `owner`
// adds it, makes a team and invites the member, who accepts; the owner's
// engine admits the acceptance by itself, and a post in the team's channel
// goes each way. The text says which step did not happen within `limit`.
struct TeamRoad {
  ChatClock::time_point started, joined, posted;
};
std::expected<TeamRoad, std::string> form_team_and_post(ChatProfile& owner, ChatProfile& member,
                                                        std::chrono::seconds limit);

}  // namespace qen::testing
