// Fetching a received file that was uploaded: the user's consent (the file
// host sees this PC's address), the daily budget per sender and in total,
// at most two transfers at once, the encrypted bytes streamed into a ".part"
// file under a size limit, decrypted and kept as the message's sealed file.
//
// Concurrency: `download_attachment` is a task on the scheduler. It takes the
// store lock for its checks, the budget, the folder and the final update,
// never across the transfer or the decryption; the "downloads lock" only to
// add or remove an id. Reading and decrypting run on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/secret.hpp"
#include "qen/engine/attachments/file_error.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/records/presence.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::uint64_t kDownloadWindowMs = 86'400'000;
inline constexpr std::uint64_t kMinDownloadCharge = 1'048'576;
inline constexpr std::uint64_t kSenderDailyBytes = 262'144'000;
inline constexpr std::uint64_t kTotalDailyBytes = 1'073'741'824;
inline constexpr std::string_view kPartFileSuffix = ".part";
inline constexpr std::string_view kDirectFetchRefusal =
    "Fetching a file does not go through Tor: this PC connects to the file host directly, and the host sees its IP "
    "address. Confirm to fetch it.";
inline constexpr std::string_view kAlreadyFetchingRefusal = "This file is being fetched already.";

// Charges `size` (at least 1 MiB) to `sender` at `now`, opening a new window
// when the last is over; the refusal sentence when a limit would be passed.
// The budget changes on a refusal too (a window may have been opened).
[[nodiscard]] std::expected<void, std::string> charge_download(DownloadBudget& budget, const std::string& sender,
                                                               std::uint64_t size, std::uint64_t now_ms);

// The plaintext of a fetched file: AES-256-GCM, the tag last.
[[nodiscard]] std::expected<corvane::SecretBytes, FileError> open_fetched_file(corvane::ByteView sealed,
                                                                              corvane::ByteView key,
                                                                              corvane::ByteView nonce);

class Store;

// Saves whether the message's file is kept here; a file that is not can be
// fetched only while the row holds its file host reference. Nothing changes
// for a message without such a file. Under the caller's store lock.
[[nodiscard]] std::expected<void, StoreError> save_attachment_fetched(Store& store, const std::string& message_id,
                                                                     bool fetched);

// `direct_ok` is the user's consent to fetch without Tor.
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> download_attachment(Engine& engine,
                                                                                          std::string message_id,
                                                                                          bool direct_ok);

// Removes the ".part" files a run that ended mid-transfer left in the
// profile's "files" folder; the number removed. For start-up, before any
// download can run.
std::size_t sweep_partial_downloads(const std::filesystem::path& profile);

}  // namespace qen::engine
