/*
 * Fills the route table with the team and channel commands. A route's body first takes the engine
 * through a guard, then reads its arguments, awaits the engine and turns the outcome into JSON
 * with the helpers of route_answers; a refusal travels back as text. Changes an owner makes are
 * expressed as operations and handed to apply_team_change, mostly by way of team_change. Two
 * routes test something themselves before they build their operation.
 */
#include "qen/desktop/team_commands.hpp"

#include <algorithm>

#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "route_answers.hpp"

namespace qen::desktop {
namespace {

using namespace route_answers;

// view_answer is named with its template argument because answer_of takes a callable, and a bare
// template name could not be deduced.
Result team_answer(const std::expected<engine::TeamView, engine::EngineError>& got) {
  return answer_of(got, view_answer<engine::TeamView>);
}

// An owner's change: one operation built from the arguments, then applied.
template <class MakeOp>
TaskBody team_change(const AppState& app, MakeOp make_op) {
  // make_op is copied into the task body, since the body runs long after this function has
  // returned. The team id is not part of the operation and is read separately:
  // {"teamId":"t1","name":"Crew"} sent to rename_team gives one RenameTeam{"Crew"}, applied to t1.
  return with_engine(app, require_writable_engine, [make_op](EnginePtr e, Args a) -> asio::awaitable<Result> {
    std::vector<engine::Op> ops;
    ops.push_back(make_op(a));
    co_return team_answer(co_await engine::apply_team_change(*e, a.text("teamId"), std::move(ops)));
  });
}

// Whether the member `key` would step down as the team's last owner: the
// team's list must always name one, and the person is better told what to do
// first than that the list would be invalid.
asio::awaitable<bool> last_owner_stepping_down(engine::Engine& e, std::string_view team_id, std::string_view key) {
  // The coroutine holds only views of team_id and key, so a caller has to await it in the same
  // expression that produces the texts.
  for (const engine::TeamView& team : co_await engine::list_teams(e)) {
    if (team.id != team_id) continue;
    const auto owners = std::count_if(team.members.begin(), team.members.end(),
                                      [](const engine::TeamMemberView& m) { return m.role == engine::Role::Owner; });
    const bool is_owner = std::any_of(team.members.begin(), team.members.end(), [&](const engine::TeamMemberView& m) {
      return m.key == key && m.role == engine::Role::Owner;
    });
    // Both parts are needed. With Ana as the only owner, key Ana gives true and key Bo gives
    // false; with Ana and Bo both owners, either key gives false.
    co_return owners == 1 && is_owner;
  }
  // An unknown team is no reason to refuse here; the caller goes on to apply_team_change, whose
  // answer then counts.
  co_return false;
}

}  // namespace

// The bodies keep a reference to `app`, so it must outlive the table. They are also coroutine
// lambdas that read their captures from the stored closure, so an entry must stay in place while a
// call to it runs.
void add_team_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app) {
  // The two routes that only read, "teams" and "channel_messages", go through `opened`; the ones
  // that change something need `writable`.
  const Guard writable = require_writable_engine;
  const Guard opened = opened_engine;
  namespace op = engine::team_op;

  routes["teams"] = with_engine(app, opened, [](EnginePtr e, Args) -> asio::awaitable<Result> {
    // list_teams gives a plain list, so an engine error can come only from the guard; no teams at
    // all answers [].
    co_return list_answer(co_await engine::list_teams(*e));
  });
  routes["create_team"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return team_answer(co_await engine::create_team(*e, a.text("name")));
  });
  routes["invite_to_team"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return team_answer(co_await engine::invite_to_team(*e, a.text("teamId"), a.text("contactId")));
  });
  routes["respond_to_invitation"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return team_answer(co_await engine::respond_to_invitation(*e, a.text("teamId"), a.flag("accept")));
  });
  routes["leave_team"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return team_answer(co_await engine::leave_team(*e, a.text("teamId")));
  });
  routes["remove_member"] = team_change(app, [](const Args& a) -> engine::Op { return op::Remove{a.text("key")}; });
  routes["set_member_role"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    const bool owner = a.flag("owner");
    // The list of teams is fetched only when the owner role is taken away; making someone an owner
    // skips the check.
    if (!owner && co_await last_owner_stepping_down(*e, a.text("teamId"), a.text("key")))
      co_return std::unexpected(std::string(engine::team_refusal::kOnlyOwner));
    std::vector<engine::Op> ops;
    // Taking the flag away always leads to Member, whatever role the person had before.
    ops.push_back(op::SetRole{a.text("key"), owner ? engine::Role::Owner : engine::Role::Member});
    co_return team_answer(co_await engine::apply_team_change(*e, a.text("teamId"), std::move(ops)));
  });
  routes["rename_team"] = team_change(app, [](const Args& a) -> engine::Op { return op::RenameTeam{a.text("name")}; });
  routes["rename_channel"] = team_change(
      app, [](const Args& a) -> engine::Op { return op::RenameChannel{a.text("channelId"), a.text("name")}; });
  routes["archive_channel"] = team_change(
      app, [](const Args& a) -> engine::Op { return op::ArchiveChannel{a.text("channelId"), a.flag("archived")}; });
  // The name is only tested here; the operation carries it as typed, and the
  // channel id is drawn only once the test passed.
  routes["add_channel"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    // A copy of its own, because the name is read by the test and then moved into the operation.
    std::string name = a.text("name");
    if (engine::clean_display_text(name).empty()) {
      co_return std::unexpected(std::string(engine::team_refusal::kNoChannelName));
    }
    std::vector<engine::Op> ops;
    ops.push_back(engine::add_channel_op(std::move(name)));
    co_return team_answer(co_await engine::apply_team_change(*e, a.text("teamId"), std::move(ops)));
  });
  routes["send_channel_text"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto got = co_await engine::send_channel_text(*e, a.text("teamId"), a.text("channelId"), a.text("text"),
                                                  a.optional_text("thread"));
    // Answers with the message that was sent, not with the team as the changes above do.
    co_return answer_of(got, message_answer);
  });
  routes["channel_messages"] = with_engine(app, opened, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    // Without a limit the page asks for kDefaultPage, 200 messages; an empty "before" is dropped
    // by page_cursor and counts as no cursor.
    auto page = co_await engine::channel_messages(*e, a.text("teamId"), a.text("channelId"), page_cursor(a),
                                                  static_cast<std::uint32_t>(a.optional_whole("limit").value_or(kDefaultPage)));
    co_return messages_answer(page);
  });
  routes["mark_channel_read"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    // Success carries nothing to show, so the answer is null; an error still comes back as its
    // text.
    co_return null_of(co_await engine::mark_channel_read(*e, a.text("teamId"), a.text("channelId"), false));
  });
  routes["set_status"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return null_of(co_await engine::set_status(*e, a.text("status")));
  });
}

}  // namespace qen::desktop
