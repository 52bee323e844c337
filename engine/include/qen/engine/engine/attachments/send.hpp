// Sending a file: the web view hands over its bytes as the raw body and its
// description in the "x-qen-file" header (read in file_request.hpp). The file is
// prepared (pictures scrubbed), then sent inside the message when the body
// is at most 512 KiB, else uploaded encrypted with the message carrying its
// descriptor and the sender keeping its own copy in a sealed file. Whether
// the message can go at all is asked before anything is uploaded.
//
// Concurrency: the commands are tasks that hold no lock of their own; the
// store lock is taken inside each step, and files are written on the
// blocking pool with no lock held.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "corvane/secret.hpp"
#include "qen/engine/attachments/file_request.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/message_view.hpp"

namespace qen::engine {

struct Engine;

// Writes the bytes as the message's sealed file, on the blocking pool. A
// fetched file's plaintext is handed over in the wiped buffer it was opened
// into; the sender's own file as the bytes it was sent from.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> keep_in_sealed_file(Engine& engine,
                                                                                   corvane::SecretBytes bytes,
                                                                                   std::string message_id);
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> keep_in_sealed_file(Engine& engine,
                                                                                   corvane::Bytes bytes,
                                                                                   std::string message_id);
[[nodiscard]] asio::awaitable<std::optional<MessageView>> load_message_view(Engine& engine, std::string message_id);

// The commands' bodies after their header was read and the profile found
// writable. The message of an uploaded file is saved as not yet fetched and
// marked as fetched once the sender's own copy is written, so a process
// ended in between leaves a file the sender can fetch back from the file
// host like a received one. Once the message is saved and queued it is
// answered, even when the copy could not be kept: that is logged, and the
// message shows the file as not yet fetched.
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_attachment(Engine& engine,
                                                                                      FileRequest request);
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_channel_attachment(Engine& engine,
                                                                                              FileRequest request);

}  // namespace qen::engine
