// The web-view frontend compiled into the program: one Brotli stream per
// file, keyed by the path the page asks for, and the answer the asset
// protocol gives for a request (body, MIME type, and the content security
// policy on the page).
//
// Concurrency: the table is immutable; every function may be called from any
// thread at once. Each lookup decompresses into a fresh buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qen::assets {

struct AssetEntry {
  std::string_view key;  // begins with "/"
  std::span<const std::uint8_t> packed;
};

// The table generated from the built frontend.
[[nodiscard]] std::span<const AssetEntry> builtin_entries() noexcept;

enum class AssetErrorKind { not_found, corrupt };

struct AssetError {
  AssetErrorKind kind;
  std::string path;
  [[nodiscard]] std::string text() const;
};

struct ServedAsset {
  std::string key;  // the table key that answered
  std::vector<std::uint8_t> body;
  std::string mime;
  std::optional<std::string> content_security_policy;  // set for pages only
};

// The policy for the page; `media_host` is the meeting media server's host
// (nothing is added for it when empty). The development form also allows
// the local live-reload sockets.
[[nodiscard]] std::string content_security_policy(std::string_view media_host, bool development = false);

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries = builtin_entries()) : entries_(entries) {}

  // The decompressed file under `key`, or nothing when absent.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, AssetError> lookup(std::string_view key) const;

  // The answer to a request for `path` (as it appears in the URL): the
  // file itself, or the fallbacks ending in the page.
  [[nodiscard]] std::expected<ServedAsset, AssetError> serve(std::string_view path, std::string_view media_host) const;

  [[nodiscard]] std::vector<std::string_view> keys() const;

 private:
  [[nodiscard]] const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
};

// The MIME type of a served file, from its first bytes where they say it
// and otherwise from the name's extension.
[[nodiscard]] std::string mime_type(std::string_view key, std::span<const std::uint8_t> body);

// The page with the policy written into its head as a meta element, for a
// web view whose scheme handler cannot set response headers. A page without
// a head element is returned unchanged.
[[nodiscard]] std::vector<std::uint8_t> with_policy_element(std::span<const std::uint8_t> page, std::string_view policy);

// One trailing "/" dropped and %XX sequences decoded; malformed escapes are
// kept as they are.
[[nodiscard]] std::string normalise_request_path(std::string_view path);

}  // namespace qen::assets
