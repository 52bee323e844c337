// The outside file host as tests meet it: an HTTPS service on 127.0.0.1 with
// an API (the multipart upload under a bearer token) and a gateway (files by
// content id), behind a certificate authority that the test makes for the
// run. Fault switches answer 401s, other statuses, oversize and cut bodies,
// bodies without a declared length, files that are gone, and answers that
// stall until the client gives up.
//
// Written from what the client expects of the service; it links nothing of
// the engine. Test code only.
//
// Concurrency: every member is safe from any thread. Each connection is
// served on a thread of its own; destroying the double closes the listener
// and every connection and joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/secret.hpp"

namespace qen::testing {

// A certificate authority made for one run and the server certificate it
// issued for 127.0.0.1, all as PEM. `ca_file` holds the authority's
// certificate, the file a client is told to trust.
struct TestAuthority {
  std::filesystem::path ca_file;
  std::string server_certificate;
  std::string server_key;
};

// Fresh P-256 keys every time; the authority's certificate is written to
// `folder`/ca.pem.
[[nodiscard]] TestAuthority make_test_authority(const std::filesystem::path& folder);

struct PinningFaults {
  // The next this many uploads are answered 401, whatever their token.
  std::atomic<int> unauthorized{0};
  // Non-zero: uploads are answered with this status and a small body.
  std::atomic<int> upload_status{0};
  // Downloads go out without a Content-Length, the body ended by closing.
  std::atomic<bool> no_length{false};
  // Downloads carry this many bytes beyond the file (declared, when a length is).
  std::atomic<std::uint64_t> oversize_by{0};
  // Non-negative: a download declares the whole length and sends only this
  // many bytes before it closes.
  std::atomic<std::int64_t> cut_after{-1};
  // Non-negative: a download declares the whole length, sends this many bytes
  // and then nothing more until the client hangs up.
  std::atomic<std::int64_t> stall_after{-1};
  // Uploads are read whole and never answered until the client hangs up.
  std::atomic<bool> stall_uploads{false};
};

struct PinnedUpload {
  std::string head;    // the request line and headers as received
  corvane::Bytes body;  // the multipart body as received
};

class PinningDouble {
 public:
  struct State;

  // Listens at an ephemeral port of 127.0.0.1 with a new authority whose
  // certificate goes into `folder`. Fails (none) only when it cannot listen.
  static std::unique_ptr<PinningDouble> start(const std::filesystem::path& folder);
  ~PinningDouble();
  PinningDouble(const PinningDouble&) = delete;
  PinningDouble& operator=(const PinningDouble&) = delete;

  // "https://127.0.0.1:<port>"; the gateway base adds "/ipfs/".
  std::string api_base() const;
  std::string gateway_base() const;
  const std::filesystem::path& ca_bundle() const;

  // A token the upload accepts from now on.
  void accept_token(const std::string& token);
  PinningFaults& faults();

  // Keeps `bytes` as a pinned file; its content id.
  std::string pin(corvane::ByteView bytes);
  std::optional<corvane::Bytes> pinned(const std::string& cid) const;
  // The file is removed, as the service does after its retention time.
  void expire(const std::string& cid);

  std::vector<PinnedUpload> uploads() const;
  // Upload requests received, refused ones included.
  std::size_t upload_requests() const;
  std::size_t download_requests() const;
  // Connections a client holds open now.
  std::size_t open_connections() const;
  // Requests held by a stall fault now.
  std::size_t stalled() const;

 private:
  explicit PinningDouble(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qen::testing
