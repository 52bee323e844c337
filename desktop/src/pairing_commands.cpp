/*
 * Joins the web view's commands for pairing by phrase to the engine's phrase functions, each in
 * one call. Making, checking and cancelling need only an open engine, while starting, confirming
 * and warming need a writable one.
 */
#include "qen/desktop/pairing_commands.hpp"

#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/pairing/phrase_runs.hpp"
#include "route_answers.hpp"

namespace qen::desktop {

using namespace route_answers;

void add_pairing_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app) {
  const Guard writable = require_writable_engine;
  const Guard opened = opened_engine;

  // The engine is not used by the body, but the guard still refuses the command until one is open.
  routes["phrase_new"] = with_engine(app, opened, [](EnginePtr, Args) -> asio::awaitable<Result> {
    co_return answer_of(engine::phrase_new(), text_answer);
  });
  // The outcome of the check, good or bad, is the JSON itself; this body returns no error of its
  // own.
  routes["phrase_check"] = with_engine(app, opened, [](EnginePtr, Args a) -> asio::awaitable<Result> {
    co_return Answer::json(engine::phrase_check(a.text("text")).dump());
  });
  routes["phrase_start"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return answer_of(co_await engine::phrase_start(e, a.text("phrase"), a.flag("maker")), text_answer);
  });
  // The answer is null whatever the run id was, so the page cannot tell from it whether a run was
  // stopped.
  routes["phrase_cancel"] = with_engine(app, opened, [](EnginePtr, Args a) -> asio::awaitable<Result> {
    engine::phrase_cancel(a.text("runId"));
    co_return Answer::null();
  });
  routes["phrase_confirm"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return answer_of(co_await engine::phrase_confirm(e, a.text("runId"), a.text("name")),
                        view_answer<engine::ContactView>);
  });
  // The call is not awaited and its outcome is not reported: null means only that it was made.
  routes["phrase_warm"] = with_engine(app, writable, [](EnginePtr e, Args) -> asio::awaitable<Result> {
    engine::phrase_warm(e);
    co_return Answer::null();
  });
}

}  // namespace qen::desktop
