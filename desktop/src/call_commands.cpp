/*
 * Registers the routes for one-to-one calls, each passing its arguments to the engine's call
 * functions and turning the outcome into an answer. Starting, offering, answering and restarting
 * need a writable profile; ending a call and reporting it connected need only an open engine. The
 * last two routes answer at once, without a coroutine.
 */
#include "qen/desktop/call_commands.hpp"

#include "corvane/log.hpp"
#include "qen/engine/engine/calls/calls.hpp"
#include "qen/engine/engine/engine.hpp"
#include "route_answers.hpp"

namespace qen::desktop {
namespace {

namespace calls = engine::calls;
using namespace route_answers;

}  // namespace

void add_call_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app) {
  const Guard writable = require_writable_engine;
  const Guard opened = opened_engine;

  // start_call is handed the shared pointer itself, where the other calls here get a reference to
  // the engine.
  routes["start_call"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto started = co_await calls::start_call(e, a.text("contactId"), a.flag("video"));
    if (!started) co_return std::unexpected(started.error().text());
    co_return Answer::json(started->dump());
  });
  routes["send_call_offer"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await calls::send_call_offer(*e, a.text("callId"), a.text("sdp")));
  });
  routes["answer_call"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await calls::answer_call(*e, a.text("callId"), a.text("sdp")));
  });
  // The opened guard does not refuse a retired archive by itself, though the command table marks
  // end_call as writable.
  routes["end_call"] = with_engine(app, opened, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    // notify is passed on as an optional, so leaving it out stays distinct from false.
    co_return null_of(co_await calls::end_call(*e, a.text("callId"), a.flag("decline"), a.optional_flag("notify")));
  });
  routes["call_connected"] = with_engine(app, opened, [](EnginePtr e, Args) -> asio::awaitable<Result> {
    co_return null_of(co_await calls::call_connected(*e));
  });
  routes["send_call_restart"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await calls::send_call_restart(*e, a.text("callId"), a.text("kind"), a.text("sdp"),
                                                        a.text("restartId")));
  });
  // Holds app by reference and looks the engine up on each call, so app must outlive the routes.
  routes["calls_available"] = AtOnceBody([&app](const Args&) -> Result {
    auto engine = opened_engine(app);
    // Without an engine the web view shows its start-up error, not a call refusal.
    const bool available = !engine || !*engine || calls::calls_available(**engine);
    return Answer::json(available ? "true" : "false");
  });
  // Only writes a log line, so it takes no engine and works after a failed start-up too.
  routes["call_timing"] = AtOnceBody([](const Args& a) -> Result {
    corvane::log::get("qen_teams_lib::commands").info("call timing: {}", calls::call_timing_line(a.value("marks")));
    return Answer::null();
  });
}

}  // namespace qen::desktop
