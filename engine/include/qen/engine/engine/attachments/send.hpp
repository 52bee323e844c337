// Sending a file: the web view hands over its bytes as the raw body and its
// description in the "x-qen-file" header (percent-encoded JSON). The file is
// prepared (pictures scrubbed), then sent inside the message when the body
// is at most 512 KiB, else uploaded encrypted with the message carrying its
// descriptor and the sender keeping its own copy in a sealed file. Whether
// the message can go at all is asked before anything is uploaded.
//
// Concurrency: the commands are tasks that hold no lock of their own; the
// store lock is taken inside each step, and files are written on the
// blocking pool with no lock held. The header reader is pure; any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/message_view.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kFileMetaHeader = "x-qen-file";
inline constexpr std::string_view kUnreadableFileText = "the file could not be read";

struct FileMeta {
  std::string conversation_id;
  std::string team_id;
  std::string channel_id;
  std::optional<std::string> thread;
  std::string name;
  std::string mime;

  bool operator==(const FileMeta&) const = default;
};
constexpr auto json_record(std::type_identity<FileMeta>) {
  using namespace corvane::json;
  return record(field("conversationId", &FileMeta::conversation_id), field("teamId", &FileMeta::team_id),
                field("channelId", &FileMeta::channel_id), field("thread", &FileMeta::thread),
                field("name", &FileMeta::name, required), field("mime", &FileMeta::mime, required))
      .also_from_array();
}

// The body as the shell delivers it: raw bytes, or a JSON value (an array of
// numbers 0 to 255 is a file).
using FileBody = std::variant<corvane::Bytes, nlohmann::json>;
// Request headers by name as received; looked up without regard to case.
using RequestHeaders = std::map<std::string, std::string>;

struct FileRequest {
  FileMeta meta;
  corvane::Bytes bytes;
};

// The header's value percent-decoded: every byte printable ASCII or a tab, a
// "%" followed by two characters read as a number in base 16; none when unreadable.
[[nodiscard]] std::optional<std::string> percent_decode_header(std::string_view value);
// Every failure is `kUnreadableFileText`.
[[nodiscard]] std::expected<FileRequest, std::string> parse_file_meta_header(const RequestHeaders& headers,
                                                                           FileBody body);
// 1 (picture) for a media type that begins with "image/", else 2 (file).
[[nodiscard]] std::uint32_t attachment_kind(std::string_view mime) noexcept;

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
// writable. Once the message is saved and queued it is answered, even when
// the sender's own copy of an uploaded file could not be kept: that is
// logged, and the message then shows the file as not yet fetched, so the
// sender can fetch it back from the file host like a received one.
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_attachment(Engine& engine,
                                                                                      FileRequest request);
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_channel_attachment(Engine& engine,
                                                                                              FileRequest request);

}  // namespace qen::engine
