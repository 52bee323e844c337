// The file the web view hands over: its description in the "x-qen-file"
// header (percent-encoded JSON) and its bytes. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"

namespace qen::engine {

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

}  // namespace qen::engine
