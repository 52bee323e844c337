// The upload-grant service behind the server double, on its framed port
// 9157: a signed REQUEST_UPLOAD_TOKEN is checked (signature over the
// timestamp, a timestamp near the server's clock and not used before by the
// key) and answered with a token for the pinning service, within a daily
// number of grants per key. Answers follow what the client reads: `ok`,
// `jwt`, `gateway`, `error` ("bad_signature", "clock_skew" with
// `server_time`, "replay", "rate_limit" with `retry_after_ms`).
//
// Written from what the client expects of the server; it links no part of
// the engine. Test code only.
//
// Concurrency: every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/secret.hpp"

namespace qen::testing {

struct ServerDoubleOptions;

inline constexpr std::uint16_t kDoubleUploadGrantPort = 9157;

struct UploadGrantOptions {
  // Where granted tokens are sent, so the pinning double accepts them.
  std::function<void(const std::string& token)> on_grant;
  // Named in every grant; empty: the answer has no `gateway`.
  std::string gateway;
  // Grants per key before "rate_limit".
  std::uint32_t daily_grants = 20;
  // A timestamp further than this from the server's clock is "clock_skew".
  std::uint64_t allowed_skew_ms = 300'000;
};

struct UploadGrantFaults {
  // The server's clock runs this far ahead of the machine's (negative: behind).
  std::atomic<std::int64_t> clock_ahead_ms{0};
  // The next this many requests get no answer: the stream closes.
  std::atomic<int> unanswered{0};
};

class UploadGrants : public std::enable_shared_from_this<UploadGrants> {
 public:
  static std::shared_ptr<UploadGrants> create(UploadGrantOptions options) {
    return std::shared_ptr<UploadGrants>(new UploadGrants(std::move(options)));
  }

  // Makes the double answer the grant port from this service; other ports
  // keep the answers the options had.
  void serve_in(ServerDoubleOptions& options);

  // The answer to one request; none when it goes unanswered.
  std::optional<corvane::Bytes> answer(corvane::ByteView request);

  UploadGrantFaults& faults() noexcept { return faults_; }
  // Answers the next requests with these bodies, in order, before any check.
  void script(std::vector<nlohmann::json> answers);

  // Every request as received, parsed (unparsable ones as null).
  std::vector<nlohmann::json> requests() const;
  std::uint32_t grants() const;

 private:
  explicit UploadGrants(UploadGrantOptions options) : options_(std::move(options)) {}
  nlohmann::json judge(const nlohmann::json& request);

  UploadGrantOptions options_;
  UploadGrantFaults faults_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> scripted_;
  std::vector<nlohmann::json> requests_;
  std::map<std::string, std::set<std::uint64_t>> used_timestamps_;  // by key hex
  std::map<std::string, std::uint32_t> granted_;         // by key hex
  std::uint32_t grants_ = 0;
};

}  // namespace qen::testing
