// What the route files share: the answers they write from the engine's
// views and results, and the guarded task body. Private to the desktop
// library's sources.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/json/record.hpp"
#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"
#include "qen/desktop/event_bridge.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/message_view.hpp"

namespace qen::desktop::route_answers {

// The page of a conversation or channel when the page asks for no size.
inline constexpr std::uint64_t kDefaultPage = 200;

using EnginePtr = std::shared_ptr<engine::Engine>;
using Guard = std::expected<EnginePtr, std::string> (*)(const AppState&);

template <class View>
Result view_answer(const View& view) {
  auto text = corvane::json::write(view);
  if (!text) return std::unexpected(std::string("the answer could not be written"));
  auto bytes = text->view();
  return Answer::json(std::string(bytes.begin(), bytes.end()));
}

template <class View>
Result list_answer(const std::vector<View>& views) {
  std::string out = "[";
  for (const View& v : views) {
    auto one = view_answer(v);
    if (!one) return one;
    if (out.size() > 1) out += ',';
    out += std::get<std::string>(one->value);
  }
  return Answer::json(out + "]");
}

template <class T, class F>
Result answer_of(const std::expected<T, engine::EngineError>& got, F write) {
  if (!got) return std::unexpected(got.error().text());
  return write(*got);
}

inline Result text_answer(const std::string& text) { return Answer::json(nlohmann::json(text).dump()); }

inline Result message_answer(const engine::MessageView& view) {
  auto text = write_message_view(view);
  if (!text) return std::unexpected(text.error());
  return Answer::json(std::move(*text));
}

inline Result messages_answer(const std::vector<engine::MessageView>& page) {
  std::string out = "[";
  for (const auto& m : page) {
    auto one = write_message_view(m);
    if (!one) return std::unexpected(one.error());
    if (out.size() > 1) out += ',';
    out += *one;
  }
  return Answer::json(out + "]");
}

// An empty cursor names no message: the page ends at the newest.
inline std::optional<std::string> page_cursor(const Args& args) {
  auto before = args.optional_text("before");
  if (before && before->empty()) before.reset();
  return before;
}

inline Result null_of(const std::expected<void, engine::EngineError>& got) {
  if (!got) return std::unexpected(got.error().text());
  return Answer::null();
}

// A task body that first takes the engine through `guard`.
template <class Work>
TaskBody with_engine(const AppState& app, Guard guard, Work work) {
  return [&app, guard, work](Args args) -> asio::awaitable<Result> {
    auto engine = guard(app);
    if (!engine) co_return std::unexpected(engine.error());
    co_return co_await work(*engine, std::move(args));
  };
}

}  // namespace qen::desktop::route_answers
