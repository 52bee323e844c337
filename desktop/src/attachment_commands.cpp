#include "qen/desktop/attachment_commands.hpp"

#include "qen/desktop/event_bridge.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/media/download.hpp"
#include "qen/engine/media/saving.hpp"
#include "qen/engine/media/send.hpp"

namespace qen::desktop {
namespace {

using EnginePtr = std::shared_ptr<engine::Engine>;
using SendBody = asio::awaitable<std::expected<engine::MessageView, engine::EngineError>> (*)(engine::Engine&,
                                                                                              engine::FileRequest);

Result message_answer(const std::expected<engine::MessageView, engine::EngineError>& got) {
  if (!got) return std::unexpected(got.error().text());
  auto text = write_message_view(*got);
  if (!text) return std::unexpected(text.error());
  return Answer::json(std::move(*text));
}

// The header and body are read before the profile is asked for: an
// unreadable request is answered as such on any profile.
TaskBody send_route(const AppState& app, SendBody send) {
  return [&app, send](Args args) -> asio::awaitable<Result> {
    if (!args.raw) co_return std::unexpected(std::string(engine::kUnreadableFileText));
    auto request = engine::parse_file_meta_header(args.raw->headers, args.raw->bytes);
    if (!request) co_return std::unexpected(request.error());
    auto e = require_writable_engine(app);
    if (!e) co_return std::unexpected(e.error());
    co_return message_answer(co_await send(**e, std::move(*request)));
  };
}

}  // namespace

void add_attachment_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app) {
  routes["send_attachment"] = send_route(app, engine::send_attachment);
  routes["send_channel_attachment"] = send_route(app, engine::send_channel_attachment);
  routes["download_attachment"] = TaskBody([&app](Args a) -> asio::awaitable<Result> {
    auto e = require_writable_engine(app);
    if (!e) co_return std::unexpected(e.error());
    const bool direct_ok = a.optional_flag("directOk").value_or(false);
    co_return message_answer(co_await engine::download_attachment(**e, a.text("messageId"), direct_ok));
  });
  routes["attachment_image"] = TaskBody([&app](Args a) -> asio::awaitable<Result> {
    auto e = opened_engine(app);
    if (!e) co_return std::unexpected(e.error());
    auto image = co_await engine::attachment_image(**e, a.text("messageId"));
    if (!image) co_return std::unexpected(image.error().text());
    co_return Answer{std::move(*image)};
  });
  routes["save_attachment"] = TaskBody([&app](Args a) -> asio::awaitable<Result> {
    auto e = opened_engine(app);
    if (!e) co_return std::unexpected(e.error());
    auto saved = co_await engine::save_attachment(**e, a.text("messageId"));
    if (!saved) co_return std::unexpected(saved.error().text());
    co_return Answer::json(nlohmann::json(*saved).dump());
  });
}

}  // namespace qen::desktop
