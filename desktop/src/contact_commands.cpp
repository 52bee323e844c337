/*
 * Binds the contact, conversation, message and identity commands to engine calls. Most routes go
 * through with_engine, which pairs a guard with a body: opened_engine where reading is enough,
 * require_writable_engine where the command changes something. The body then awaits one engine
 * call and turns its outcome into an answer, with errors passed through answer_of or null_of.
 * create_identity runs its guard by hand because it has a recovery phrase to wipe on refusal.
 */
#include "qen/desktop/contact_commands.hpp"

#include "route_answers.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/contact_standing.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/contacts/conversations.hpp"
#include "qen/engine/engine/contacts/identity_setup.hpp"
#include "qen/engine/engine/contacts/own_code.hpp"
#include "qen/engine/engine/contacts/status_view.hpp"
#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/engine/engine/conversation_rows.hpp"
#include "qen/engine/engine/engine.hpp"

namespace qen::desktop {
namespace {

using namespace route_answers;

// The words as a JSON array, built in one buffer of its final size so that no
// grown-out copy of them is left behind unwiped. Words hold ASCII letters
// only, so they need no escaping.
Answer words_answer(const corvane::RecoveryWords& words) {
  // Two bytes for the brackets, then three per word for its quotes and a comma. Words of 4, 5 and
  // 3 letters reserve 2 + 7 + 8 + 6 = 23 bytes and use 22, as the first word has no comma. The
  // estimate must never fall short, or the string would reallocate and leave a copy behind.
  std::size_t size = 2;
  for (std::size_t i = 0; i < words.size(); ++i) size += words[i].size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += words[i];
    out += '"';
  }
  out += ']';
  // Moved, not copied, so the words are not duplicated on their way into the answer.
  return Answer::secret_json(std::move(out));
}

}  // namespace

void add_contact_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app) {
  // The guard chosen for a route decides whether it still works when the engine is open but not
  // writable. A new route that changes stored data belongs under writable.
  const Guard writable = require_writable_engine;
  const Guard opened = opened_engine;

  routes["contacts"] = with_engine(app, opened, [](EnginePtr e, Args) -> asio::awaitable<Result> {
    co_return list_answer(co_await engine::list_contacts(*e));
  });
  routes["conversations"] = with_engine(app, opened, [](EnginePtr e, Args) -> asio::awaitable<Result> {
    co_return list_answer(co_await engine::list_conversation_rows(*e));
  });
  // One route serves both directions: the flag "blocked" carries the wanted state, so false lifts
  // the block.
  routes["block_contact"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return answer_of(co_await engine::block_contact(*e, a.text("contactId"), a.flag("blocked")),
                        view_answer<engine::ContactView>);
  });
  routes["set_verified"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto got = co_await engine::set_contact_verified(*e, a.text("contactId"), a.flag("verified"), false);
    co_return answer_of(got, view_answer<engine::ContactView>);
  });
  routes["rename_contact"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await engine::rename_contact(*e, a.text("contactId"), a.text("name")));
  });
  routes["set_profile_name"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await engine::set_profile_name(*e, a.text("name")));
  });
  // Both commands share one body and differ only in the flag. It is worked out here and captured
  // by value, since the loop variable is gone by the time a command runs. The string_view makes ==
  // compare the characters; on two plain pointers it would compare addresses.
  for (const char* name : {"add_contact", "add_contact_replacing"}) {
    const bool replacing = std::string_view(name) == "add_contact_replacing";
    routes[name] = with_engine(app, writable, [replacing](EnginePtr e, Args a) -> asio::awaitable<Result> {
      auto got = co_await engine::add_contact_from_code(*e, a.text("link"), a.text("name"), replacing);
      co_return answer_of(got, view_answer<engine::ContactView>);
    });
  }
  routes["send_text"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto got = co_await engine::send_text(*e, a.text("conversationId"), a.text("text"));
    co_return answer_of(got, message_answer);
  });
  // Works on a whole conversation, while retry_message below names a single message.
  routes["send_again"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await engine::send_again(*e, a.text("conversationId")));
  });
  routes["retry_message"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await engine::retry_message(*e, a.text("messageId")));
  });
  // A retired archive may still list a conversation: reading it is what the archive is for.
  routes["open_conversation"] = with_engine(app, opened, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto got = co_await engine::open_conversation(*e, a.text("contactId"));
    // The id is dumped through the JSON library so that it comes out quoted and escaped: the id c7
    // is answered as "c7" with its quotes.
    co_return answer_of(got, [](const std::string& id) { return Result(Answer::json(nlohmann::json(id).dump())); });
  });
  routes["status"] = with_engine(app, opened, [](EnginePtr e, Args) -> asio::awaitable<Result> {
    auto view = engine::status_view_json(co_await engine::snapshot_engine_status(*e));
    // dump throws when a text in the view is not valid UTF-8. The caller then gets a fixed
    // sentence in place of the exception's own words.
    try {
      co_return Answer::json(view.dump());
    } catch (const std::exception&) {
      co_return std::unexpected(std::string("the answer could not be written"));
    }
  });
  // The engine itself is not used, but the guard still refuses the command until one is opened.
  // Nothing is stored here; the words come back to the engine through create_identity.
  routes["new_recovery_phrase"] = with_engine(app, opened, [](EnginePtr, Args) -> asio::awaitable<Result> {
    auto words = engine::new_recovery_phrase();
    if (!words) co_return std::unexpected(words.error().text());
    co_return words_answer(*words);
  });
  // The words are taken out of the arguments before the guard, so a refusal
  // wipes them as well; the engine wipes the text it is handed.
  routes["create_identity"] = TaskBody([&app](Args a) -> asio::awaitable<Result> {
    std::string phrase = a.take_text("phrase");
    // with_engine hands its body an engine already obtained, which would leave no place to wipe
    // the phrase when the guard refuses. That is why this route is a plain TaskBody.
    auto e = require_writable_engine(app);
    if (!e) {
      wipe_text(phrase);
      co_return std::unexpected(e.error());
    }
    // Moving the phrase leaves no second copy in this frame. Without the "restored" argument the
    // identity counts as a new one, not as one brought back from its words.
    auto got = co_await engine::create_identity(**e, std::move(phrase), a.text("name"),
                                                a.optional_flag("restored").value_or(false));
    co_return answer_of(got, text_answer);
  });
  // Hands over the engine pointer itself, where most routes pass the engine by reference;
  // chat_typing does the same.
  routes["contact_link"] = with_engine(app, opened, [](EnginePtr e, Args) -> asio::awaitable<Result> {
    co_return answer_of(co_await engine::make_own_contact_code(e), text_answer);
  });
  routes["safety_number"] = with_engine(app, opened, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return answer_of(co_await engine::safety_number(*e, a.text("contactId")), text_answer);
  });
  routes["words_note_seen"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await engine::words_note_seen(*e, a.text("contactId")));
  });
  routes["accept_contact"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return answer_of(co_await engine::accept_contact_core(*e, a.text("contactId")),
                        view_answer<engine::ContactView>);
  });
  // Reading a page needs only an opened engine. Without a "limit" argument the page size is
  // kDefaultPage, and page_cursor takes the starting point from the same arguments.
  routes["messages"] = with_engine(app, opened, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto page = co_await engine::conversation_page(*e, a.text("conversationId"), page_cursor(a),
                                                   a.optional_whole("limit").value_or(kDefaultPage));
    co_return messages_answer(page);
  });
  // The answer is null once the call finishes; no outcome of it is reported to the interface.
  routes["chat_typing"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_await engine::chat_typing(e, a.text("conversationId"));
    co_return Answer::null();
  });
}

}  // namespace qen::desktop
