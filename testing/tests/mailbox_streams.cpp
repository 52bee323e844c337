// The stream work of the mailbox tests' loopback transport (mailbox_support.hpp).
#include "qen/engine/transport/server_stream.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace qen::testing {

using StreamAnswers = std::expected<std::vector<corvane::Bytes>, std::string>;

// Sends the whole batch over one newly opened stream and returns the answers together, or the
// first failure as text. The arguments are taken by value because they must live in the coroutine
// while it is suspended.
asio::awaitable<StreamAnswers> exchange_on_new_stream(std::shared_ptr<corvane::network::TorClient> client,
                                                      std::string host, std::uint16_t port,
                                                      std::vector<corvane::Bytes> requests,
                                                      std::chrono::milliseconds first_byte_deadline) {
  auto stream = co_await engine::open_server_stream(std::move(client), std::move(host), port);
  if (!stream) co_return std::unexpected(stream.error().detail());
  auto outcome = co_await engine::stream_request(first_byte_deadline, *stream, std::move(requests));
  // A failed exchange wraps its network error one level deeper than a failed open does, hence the
  // second `.error`.
  if (!outcome) co_return std::unexpected(outcome.error().error.detail());
  // Dereferencing gives a named object, so without the move the answers would be copied.
  co_return std::move(*outcome);
}

// Carries one request and takes no deadline from the caller, unlike the batch form above.
asio::awaitable<std::expected<corvane::Bytes, std::string>> request_on_fresh_stream(
    std::shared_ptr<corvane::network::TorClient> client, std::string host, std::uint16_t port, corvane::Bytes request) {
  auto answer = co_await engine::fresh_stream_request(std::move(client), std::move(host), port, std::move(request));
  if (!answer) co_return std::unexpected(answer.error().detail());
  co_return std::move(*answer);
}

// The bytes go through http_over_stream instead of the mailbox exchange; failures become text in
// the same way.
asio::awaitable<std::expected<corvane::Bytes, std::string>> http_on_stream(
    std::shared_ptr<corvane::network::TorClient> client, std::string host, std::uint16_t port, corvane::Bytes request) {
  auto answer = co_await engine::http_over_stream(std::move(client), std::move(host), port, std::move(request));
  if (!answer) co_return std::unexpected(answer.error().detail());
  co_return std::move(*answer);
}

}  // namespace qen::testing
