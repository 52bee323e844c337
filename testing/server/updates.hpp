// The update service behind the server double, on the update port (9160):
// VERSION_CHECK answered with the manifest of the update published for the
// platform the request names, CHUNK_FETCH with the asked piece's raw bytes of
// that platform's update, and fault switches for what a broken or hostile
// service would send.
//
// The test publishes updates it signed itself (the double holds no keys), one
// per platform; the double cuts each installer into pieces and lists their
// digests.
//
// Written from what the client expects of the server, not from the client's
// code; it links no part of the engine. Test code only.
//
// Concurrency: every member is safe from any thread.
#pragma once

#include "corvane/secret.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qen::testing {

struct ServerDoubleOptions;

inline constexpr std::uint16_t kDoubleUpdatePort = 9160;

struct PublishedUpdate {
  std::string version_name;
  std::uint32_t version_code = 0;
  std::string platform;
  std::uint64_t issued = 0;
  corvane::Bytes installer;
  std::uint64_t piece_size = 0;
  std::string signature_hex;
  std::string signature_pq_hex;
};

// Switched on and off by the test; each request reads them as it arrives.
struct UpdateFaults {
  // VERSION_CHECK says no update is available.
  std::atomic<bool> none_published{false};
  // Every request is dropped unanswered.
  std::atomic<bool> no_answer{false};
  // Non-negative: this piece comes with one byte changed, every time.
  std::atomic<std::int64_t> bad_piece{-1};
  // The last piece comes one byte longer, and the manifest lists the digest of
  // that longer piece: a piece that matches its digest but not its length.
  std::atomic<bool> long_last_piece{false};
  // The manifest carries `size` twice.
  std::atomic<bool> repeated_member{false};
  // The manifest announces one byte more than 64 MiB.
  std::atomic<bool> oversize{false};
  // Non-negative: every request for this piece is dropped unanswered, as a
  // download cut off there.
  std::atomic<std::int64_t> dropped_piece{-1};
};

class UpdateDouble : public std::enable_shared_from_this<UpdateDouble> {
 public:
  static std::shared_ptr<UpdateDouble> create() { return std::shared_ptr<UpdateDouble>(new UpdateDouble()); }

  // Makes the double answer the update port from this service; other ports
  // keep the answers the options had.
  void serve_in(ServerDoubleOptions& options);

  // Replaces what is published for the update's platform.
  void publish(PublishedUpdate update);
  // The answer to one request on the update port.
  corvane::Bytes answer(corvane::ByteView request);

  UpdateFaults& faults() noexcept { return faults_; }
  // Pieces fetched so far, by index, in arrival order.
  std::vector<std::uint64_t> fetched() const;

 private:
  UpdateDouble() = default;
  const PublishedUpdate* published_for(const std::string& platform) const;
  corvane::Bytes piece(const PublishedUpdate& u, std::uint64_t index) const;
  std::string manifest(const PublishedUpdate& u) const;
  bool dropped(corvane::ByteView request);

  mutable std::mutex mutex_;
  std::map<std::string, PublishedUpdate> published_;
  std::vector<std::uint64_t> fetched_;
  UpdateFaults faults_;
};

}  // namespace qen::testing
