/*
 * Looks a command up by name and runs it either directly in the caller or as a spawned coroutine,
 * handing the outcome to the reply callback. The constructor checks each route against the command
 * table, so dispatch can pick the body's variant from the run mode alone. A false return means the
 * name is unknown and reply was not called.
 */
#include <fmt/format.h>

#include <utility>

#include "corvane/async/runtime.hpp"
#include "corvane/fatal.hpp"
#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {

Dispatcher::Dispatcher(asio::any_io_executor executor, std::map<std::string, Body, std::less<>> routes,
                       const AppState* app)
    : executor_(std::move(executor)), routes_(std::move(routes)), app_(app) {
  for (const auto& [name, body] : routes_) {
    const CommandSpec* spec = find_command(name);
    bool at_once = std::holds_alternative<AtOnceBody>(body);
    // Stops the program on a route with no table entry or the wrong kind of body. The reverse, an
    // entry with no route, is allowed and answered with not_found_text.
    if (spec == nullptr || at_once != (spec->run == RunMode::AtOnce)) {
      corvane::fatal(fmt::format("command {} is routed against its table entry", name));
    }
  }
}

bool Dispatcher::dispatch(std::string name, Payload payload, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  auto route = routes_.find(name);
  if (spec->run == RunMode::AtOnce) {
    auto args = read_arguments(*spec, payload);
    if (!args) {
      reply(std::unexpected(args.error()));
    } else if (route == routes_.end()) {
      reply(std::unexpected(not_found_text(name)));
    } else {
      reply(std::get<AtOnceBody>(route->second)(*args));
    }
    return true;
  }
  std::optional<TaskBody> body;
  // Copied into the task's frame: a handler that is a coroutine lambda reads its captures from
  // this object, which must live until the handler finishes.
  if (route != routes_.end()) body = std::get<TaskBody>(route->second);
  // Captures nothing and takes all it needs as parameters, because the lambda object is gone once
  // dispatch returns while the coroutine may still run.
  auto task = [](const CommandSpec* spec, std::string name, Payload payload, Reply reply,
                 std::optional<TaskBody> body, const AppState* app) -> asio::awaitable<void> {
    auto args = read_arguments(*spec, payload);
    // Done before the first early return, so a secret payload is wiped even when its arguments are
    // refused.
    if (spec->secret) {
      if (auto* json = std::get_if<nlohmann::json>(&payload)) wipe_texts(*json);
    }
    if (!args) {
      reply(std::unexpected(args.error()));
      co_return;
    }
    if (spec->writable && app != nullptr) {
      if (auto engine = require_writable_engine(*app); !engine) {
        reply(std::unexpected(engine.error()));
        co_return;
      }
    }
    if (!body) {
      reply(std::unexpected(not_found_text(name)));
      co_return;
    }
    Result result = co_await (*body)(std::move(*args));
    reply(std::move(result));
  };
  corvane::spawn(executor_, task(spec, std::move(name), std::move(payload), std::move(reply), std::move(body), app_));
  return true;
}

}  // namespace qen::desktop
