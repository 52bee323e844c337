/*
 * Joins the web view's group call and meeting commands to the engine's meeting functions. Each
 * route reads its arguments, makes one engine call and turns the result, or the error's text, into
 * an answer. The guards decide who may call: leaving needs only an open engine, the other routes a
 * writable one. After a start or an invitation, calls are named by the token that the page sends
 * back.
 */
#include "qen/desktop/meeting_commands.hpp"

#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "route_answers.hpp"

namespace qen::desktop {
namespace {

namespace meetings = engine::meetings;
using namespace route_answers;

// The engine's JSON is passed on unchanged, so its keys are the page's contract and a change to
// them there reaches the page directly.
Result joined_answer(const std::expected<nlohmann::json, engine::EngineError>& got) {
  if (!got) return std::unexpected(got.error().text());
  return Answer::json(got->dump());
}

// Wrong types are dropped rather than refused: a list of "a", 3 and "b" gives "a" and "b", and
// anything but a list gives no entries. The engine therefore has to cope with an empty list.
std::vector<std::string> texts_of(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& item : list)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

void add_meeting_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app) {
  const Guard writable = require_writable_engine;
  // Leaving needs no writable profile: a meeting is never left running.
  const Guard opened = opened_engine;

  routes["start_group_call"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return joined_answer(co_await meetings::start_group_call(e, texts_of(a.value("contactIds")), a.flag("video")));
  });
  routes["start_meeting"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return joined_answer(
        co_await meetings::start_meeting(e, a.text("teamId"), a.text("channelId"), a.flag("video")));
  });
  routes["decline_group_call"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await meetings::decline_group_call(*e, a.text("token")));
  });
  routes["join_meeting"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await meetings::join_meeting(e, a.text("token")));
  });
  routes["leave_meeting"] = with_engine(app, opened, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await meetings::leave_meeting(e, a.text("token")));
  });
  // The ticket goes out as plain text and not as an object, unlike the guest invitation below.
  routes["meeting_sfu_ticket"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto ticket = co_await meetings::meeting_sfu_ticket(*e, a.text("token"));
    if (!ticket) co_return std::unexpected(ticket.error().text());
    co_return text_answer(*ticket);
  });
  // This route and the next read the same guest access; this one answers with its whole view, the
  // next with the address alone. The lookup is a plain call, so neither of them suspends.
  routes["meeting_guest_invite"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto access = meetings::meeting_guest_access(*e, a.text("token"));
    if (!access) co_return std::unexpected(access.error().text());
    co_return view_answer(*access);
  });
  routes["meeting_guest_link"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto access = meetings::meeting_guest_access(*e, a.text("token"));
    if (!access) co_return std::unexpected(access.error().text());
    co_return text_answer(access->url);
  });
}

}  // namespace qen::desktop
