// Where attachments are uploaded and fetched: the `FileHost` the engine
// shares, and the pinning service that is this build's host, with the one
// HTTPS client its uploads and downloads share.
//
// Concurrency: a host is shared by every task; its members may be called from
// any thread. The HTTPS client's shared connection, name and TLS session
// caches are guarded by their own locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qen::engine {

class FileHost {
 public:
  virtual ~FileHost() = default;
  // Whether attachment transfers hide the user's network address.
  virtual bool hides_address() const { return false; }
};

// The HTTPS client: the client library's defaults (every request carries
// Accept "*/*"), with connections, names and TLS sessions shared between the
// requests made over it.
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

class PinningService final : public FileHost {
 public:
  // The API base loses every trailing "/"; the gateway base is kept as given.
  PinningService(std::string_view api_base, std::string_view gateway_base, std::shared_ptr<HttpClient> client);

  const std::string& api_base() const noexcept { return api_base_; }
  const std::string& gateway_base() const noexcept { return gateway_base_; }
  const std::shared_ptr<HttpClient>& client() const noexcept { return client_; }

 private:
  std::string api_base_;
  std::string gateway_base_;
  std::shared_ptr<HttpClient> client_;
};

// The pinning service at the release settings' addresses, over a new client.
[[nodiscard]] std::shared_ptr<PinningService> open_pinning_service();

}  // namespace qen::engine
