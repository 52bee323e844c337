// Opening a received or sent file: its bytes from the message record or the
// message's sealed file, shown as a picture or saved into the user's
// Downloads/"Qen Desktop" folder under a safe name that never overwrites
// anything there. Neither needs a writable profile.
//
// Concurrency: tasks on the scheduler. The store lock is held only while the
// bytes are found and opened; saving, the name search and the mark run with
// no lock held.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "corvane/secret.hpp"
#include "platform/folders.hpp"
#include "qen/engine/common/error.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kFromRequestRefusal =
    "This is from someone who is not in your contacts yet. Accept the request first to open their pictures and files.";
inline constexpr std::string_view kNotFetchedText = "the file has not been fetched yet";
inline constexpr std::string_view kCannotShowText = "this attachment cannot be shown";

struct AttachmentBytes {
  std::string mime;
  std::string name;
  corvane::SecretBytes bytes;
};

[[nodiscard]] asio::awaitable<std::expected<AttachmentBytes, EngineError>> message_attachment(Engine& engine,
                                                                                              std::string message_id);
// A picture of a shown type, 1 byte to 2 MiB.
[[nodiscard]] asio::awaitable<std::expected<corvane::Bytes, EngineError>> attachment_image(Engine& engine,
                                                                                          std::string message_id);

// The user's profile folder (the temp folder without one), then "Downloads",
// then "Qen Desktop".
[[nodiscard]] std::filesystem::path saved_files_folder(const platform::EnvLookup& env);

// Writes `bytes` into `folder` as a new file named after `name` cleaned, or
// its " (n)" form when that is taken; the path written.
[[nodiscard]] std::expected<std::filesystem::path, EngineError> save_new_file(const std::filesystem::path& folder,
                                                                             std::string_view name,
                                                                             corvane::ByteView bytes);

// The full path of the saved file.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> save_attachment(
    Engine& engine, std::string message_id, const platform::EnvLookup& env = platform::process_env);
// The same into a folder the caller chose instead of `saved_files_folder`.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> save_attachment_in(
    Engine& engine, std::string message_id, std::filesystem::path folder);

// Gives the file the internet zone mark; a failure is only logged.
void mark_from_internet(const std::filesystem::path& path);

}  // namespace qen::engine
