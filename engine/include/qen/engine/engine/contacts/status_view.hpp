// The state of the whole application in one view, which the web view asks
// for: the identity, the profile name, the connection and long polling, this
// user's presence, the uploads left today, and a few flags and notes. No
// event carries it.
//
// Concurrency: `snapshot_engine_status` waits for the store lock, then takes
// the "connection lock" and the "long poll lock" one after the other, each
// only while its value is copied. The snapshot is not atomic across them.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/record.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kRestoredNote =
    "Messages sent to you while you were away can take up to an hour to arrive";
inline constexpr std::uint32_t kDailyUploads = 20;

struct StatusView {
  bool has_identity = false;
  std::optional<std::string> display_id;
  std::string profile_name;
  ConnectionState connection = ConnectionState::Offline;
  std::optional<std::string> connection_detail;
  std::optional<bool> long_poll;  // none until the poll loop first sets it
  bool server_configured = false;
  std::string presence;
  std::uint32_t uploads_left = 0;
  bool files_hide_address = false;
  bool retired = false;
  std::string restored_note;
  bool v4_published = false;
  std::string_view server_link;  // "pinned" or "debug-plain"

  bool operator==(const StatusView&) const = default;
};

// File uploads still allowed today under the quota at `now_ms`.
[[nodiscard]] std::uint32_t uploads_left(const UploadQuota& quota, std::uint64_t now_ms);

[[nodiscard]] asio::awaitable<StatusView> snapshot_engine_status(Engine& engine);

// The view's JSON object, its 14 keys in their order; missing values are null.
[[nodiscard]] nlohmann::ordered_json status_view_json(const StatusView& view);

}  // namespace qen::engine
