/*
 * Registers the routes that send, download, show and save attachments. Both sending routes share
 * send_route, which takes the file from the raw body and its headers, not from named arguments.
 * The other three name a message by its id and go through with_engine, with a guard that decides
 * whether a retired archive may use them.
 */
#include "qen/desktop/attachment_commands.hpp"

#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/saving.hpp"
#include "qen/engine/engine/attachments/send.hpp"
#include "qen/engine/engine/engine.hpp"
#include "route_answers.hpp"

namespace qen::desktop {
namespace {

using namespace route_answers;
using SendBody = asio::awaitable<std::expected<engine::MessageView, engine::EngineError>> (*)(engine::Engine&,
                                                                                              engine::FileRequest);

// The header and body are read before the profile is asked for: an
// unreadable request is answered as such on any profile.
TaskBody send_route(const AppState& app, SendBody send) {
  // The coroutine reads app and send through this closure, so the closure must live until the
  // coroutine ends, and app as long as the route.
  return [&app, send](Args args) -> asio::awaitable<Result> {
    if (!args.raw) co_return std::unexpected(std::string(engine::kUnreadableFileText));
    auto request = engine::parse_file_meta_header(args.raw->headers, args.raw->bytes);
    if (!request) co_return std::unexpected(request.error());
    auto e = require_writable_engine(app);
    if (!e) co_return std::unexpected(e.error());
    co_return answer_of(co_await send(**e, std::move(*request)), message_answer);
  };
}

}  // namespace

void add_attachment_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app,
                           std::filesystem::path saved_files) {
  const Guard writable = require_writable_engine;
  const Guard opened = opened_engine;
  routes["send_attachment"] = send_route(app, engine::send_attachment);
  routes["send_channel_attachment"] = send_route(app, engine::send_channel_attachment);
  routes["download_attachment"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    // A missing directOk counts as false, so a direct download has to be asked for.
    const bool direct_ok = a.optional_flag("directOk").value_or(false);
    co_return answer_of(co_await engine::download_attachment(*e, a.text("messageId"), direct_ok), message_answer);
  });
  // Guarded by opened_engine alone, so images in a retired archive can still be viewed; saving
  // below works the same way.
  routes["attachment_image"] = with_engine(app, opened, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto image = co_await engine::attachment_image(*e, a.text("messageId"));
    if (!image) co_return std::unexpected(image.error().text());
    co_return Answer{std::move(*image)};
  });
  // saved_files is the closure's own copy, since the parameter is gone once the routes are added.
  routes["save_attachment"] = with_engine(app, opened, [saved_files](EnginePtr e, Args a) -> asio::awaitable<Result> {
    co_return answer_of(co_await engine::save_attachment_in(*e, a.text("messageId"), saved_files), text_answer);
  });
}

}  // namespace qen::desktop
