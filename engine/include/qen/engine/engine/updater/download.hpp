// Fetching a planned update into the update folder: piece by piece with three
// tries each, every piece against its digest, the whole file against the
// signed digest, then the rename to the installer's name and the `Ready`
// record. A partial file keeps the pieces that matched, so the next attempt
// resumes after them.
//
// The update service is reached through `UpdateServer`, which only tells
// whether an answer came and its bytes. `download_update` runs as a task; its
// file work is blocking calls inside it (the check lock keeps one writer of
// the folder at a time).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "corvane/secret.hpp"
#include "qen/engine/transport/transport.hpp"
#include "qen/engine/updater/error.hpp"
#include "qen/engine/updater/plan.hpp"

namespace qen::engine::updater {

// One request to the update service: the answer's bytes, or nothing when none
// came (the transport's error is dropped). Safe from any thread.
class UpdateServer {
 public:
  virtual ~UpdateServer() = default;
  [[nodiscard]] virtual asio::awaitable<std::optional<corvane::Bytes>> send_update_request(corvane::Bytes body) = 0;
};

// Through the engine's transport: the update port, the update circuits, one retry.
class TransportUpdateServer final : public UpdateServer {
 public:
  explicit TransportUpdateServer(Transport& transport) : transport_(transport) {}
  asio::awaitable<std::optional<corvane::Bytes>> send_update_request(corvane::Bytes body) override;

 private:
  Transport& transport_;
};

// Pieces done, piece count.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The bytes an unprivileged writer may still put on the file system of an
// open folder, or nothing when the system does not tell.
using FreeSpaceReader = std::function<std::optional<std::uint64_t>(int folder)>;
[[nodiscard]] std::optional<std::uint64_t> free_space_of(int folder);

// A download whose missing bytes and record do not fit the free space is not
// started: it would only fill the disk and stay there.
[[nodiscard]] asio::awaitable<std::expected<void, UpdateFailure>> download_update(
    std::filesystem::path folder, const UpdatePlan& plan, UpdateServer& server, DownloadProgress progress,
    FreeSpaceReader free_space = free_space_of);

}  // namespace qen::engine::updater
