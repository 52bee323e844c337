// Where attachments are uploaded and fetched: the `FileHost` the engine
// shares, and the pinning service that is this build's host, with the one
// HTTPS client its uploads and downloads share. Transfers go to the service
// directly, not through Tor, so the host sees this PC's address.
//
// Concurrency: a host is shared by every task; its members may be called from
// any thread and any number of transfers may run at once. Each transfer runs
// its blocking client call on the blocking pool; the HTTPS client's shared
// connection, name and TLS session caches are guarded by their own locks. A
// transfer whose task stops waiting (cancelled) is abandoned: its request
// ends within about a second, and a download leaves what it wrote.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/attachments/file_error.hpp"

namespace qen::engine {

class FileHost {
 public:
  virtual ~FileHost() = default;

  // The content id under which the service keeps `bytes`. The host owns the
  // bytes until its last request with them has ended, which may be after a
  // cancelled caller stopped waiting.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::string, FileError>> start_pin_upload(
      std::string token, corvane::Bytes bytes) = 0;
  // Streams the file of `cid` into `destination` (created or replaced), at
  // most `max_bytes`; the bytes written. The caller owns the file afterwards,
  // also after a failure.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::uint64_t, FileError>> start_gateway_download(
      std::string cid, std::uint64_t max_bytes, std::filesystem::path destination) = 0;
  // Whether attachment transfers hide the user's network address.
  virtual bool hides_address() const { return false; }
};

// The HTTPS client: the client library's defaults (every request carries
// Accept "*/*", no user agent), with connections, names and TLS sessions
// shared between the requests made over it.
class HttpClient {
 public:
  // The program stops with "HTTP client" when the client cannot be built.
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The library's share handle, for the requests made over this client.
  void* share() const noexcept { return share_; }

  // What the share handle's lock callbacks take.
  struct Locks;

 private:
  std::unique_ptr<Locks> locks_;
  void* share_ = nullptr;
};

inline constexpr std::string_view kUploadBoundary = "----qenteams7d3f9a1c";
inline constexpr std::chrono::milliseconds kUploadUnauthorizedWait{1500};
inline constexpr std::uint32_t kUploadUnauthorizedRetries = 3;

struct PinningSettings {
  std::string api_base;
  std::string gateway_base;
  // A PEM file of the authorities the service's certificate is checked
  // against; empty: the system's roots.
  std::string ca_bundle;
  // The wait before an upload is sent again after a 401; a steady-clock
  // timer when not set. Tests put a recorder here.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> retry_wait;
};

class PinningService final : public FileHost {
 public:
  // The API base loses every trailing "/"; the gateway base is kept as given.
  PinningService(PinningSettings settings, std::shared_ptr<HttpClient> client);
  PinningService(std::string_view api_base, std::string_view gateway_base, std::shared_ptr<HttpClient> client)
      : PinningService(PinningSettings{std::string(api_base), std::string(gateway_base), {}, {}}, std::move(client)) {}

  const std::string& api_base() const noexcept { return settings_.api_base; }
  const std::string& gateway_base() const noexcept { return settings_.gateway_base; }
  const std::shared_ptr<HttpClient>& client() const noexcept { return client_; }

  asio::awaitable<std::expected<std::string, FileError>> start_pin_upload(std::string token,
                                                                          corvane::Bytes bytes) override;
  asio::awaitable<std::expected<std::uint64_t, FileError>> start_gateway_download(
      std::string cid, std::uint64_t max_bytes, std::filesystem::path destination) override;

 private:
  PinningSettings settings_;
  std::shared_ptr<HttpClient> client_;
};

// The multipart body of one upload, handed to the client piece by piece: the
// framing is written around the file where it lies, so a 100 MB file is not
// held a second time inside a body. It does not own the file; one reader per
// request, rewound for a resend.
class UploadBodyReader {
 public:
  explicit UploadBodyReader(corvane::ByteView file) noexcept : file_(file) {}

  // The whole body's length, declared before it is sent.
  [[nodiscard]] std::uint64_t size() const noexcept;
  // Fills `out` with the body's next bytes; how many, 0 once it has all been read.
  [[nodiscard]] std::size_t read(std::span<std::uint8_t> out) noexcept;
  // Continues from `offset` of the body; false beyond its end.
  [[nodiscard]] bool seek(std::uint64_t offset) noexcept;

 private:
  corvane::ByteView file_;
  std::uint64_t offset_ = 0;
};
// The content id of a successful upload's answer: its `IpfsHash`.
[[nodiscard]] std::expected<std::string, FileError> read_pin_answer(const std::string& body);
// "Forbidden" for 403 and the like; empty for a code without a standard phrase.
[[nodiscard]] std::string_view http_reason_phrase(long status) noexcept;

// The pinning service at the release settings' addresses, over a new client.
[[nodiscard]] std::shared_ptr<PinningService> open_pinning_service();

// AES-256-GCM without associated data: the ciphertext followed by the tag, in
// one buffer made with room for both; none only when the cipher refuses.
[[nodiscard]] std::optional<corvane::Bytes> seal_aes_gcm(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         corvane::ByteView plaintext);

}  // namespace qen::engine
