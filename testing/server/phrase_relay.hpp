// The pairing relay behind the server double, on the phrase-relay port
// (9163): each slot holds the messages 1 and 2 of at most two parties; a
// POST stores one, a GET long-polls for the other party's message of the same
// number. Answers: 200, 204 when nothing came within the wait, 404 for an
// unknown slot or a message of the asker's that is not there, 409 {"error":
// "full"} for a third party, 400 for a request it cannot read; and the fault
// switches a test flips to see the client's failures.
//
// The longest hold is a setting (`max_wait_ms`), so tests need not sit out the
// 20 s a client may ask for.
//
// Written from what the client expects of the server, not from the client's
// code; it links no part of the engine. Test code only.
//
// Concurrency: every member is safe from any thread; holds wait on the
// double's executor without holding the lock.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qen::testing {

struct ServerDoubleOptions;

inline constexpr std::uint16_t kDoublePhraseRelayPort = 9163;

struct PhraseRelayOptions {
  // A GET's wait is cut to this.
  std::uint64_t max_wait_ms = 20'000;
};

// Switched on and off by the test; each request reads them as it arrives.
struct PhraseRelayFaults {
  // Every answer is bytes that are no HTTP answer at all.
  std::atomic<bool> garbage{false};
  // The next this many answers are `busy_status` (429 or 503), whatever was asked.
  std::atomic<std::uint32_t> busy_next{0};
  std::atomic<std::uint16_t> busy_status{429};
  // Every POST of a message 1 answers 404, as a server without the relay.
  std::atomic<bool> no_relay{false};
  // Once both parties have taken the other's message 1, the slot is gone:
  // everything asked of it after that answers 404.
  std::atomic<bool> gone_after_m1{false};
  // A GET is answered with the asker's own message instead of the other's.
  std::atomic<bool> echo{false};
  // A fetched message 2 comes with its last byte flipped.
  std::atomic<bool> corrupt_m2{false};
  // Every slot already belongs to two other parties when its first POST comes.
  std::atomic<bool> third_party{false};
  // Each answer waits this long before it goes out (steady clock).
  std::atomic<std::int64_t> delay_ms{0};
};

class PhraseRelay : public std::enable_shared_from_this<PhraseRelay> {
 public:
  static std::shared_ptr<PhraseRelay> create(PhraseRelayOptions options = {}) {
    return std::shared_ptr<PhraseRelay>(new PhraseRelay(options));
  }

  // Makes the double answer the phrase-relay port from this relay; other
  // HTTP ports keep the answers the options had. Its answers are awaited, so
  // they take precedence over plain ones set later: serve the other HTTP
  // services in first.
  void serve_in(ServerDoubleOptions& options);

  // The HTTP response to one request as received (head and body).
  asio::awaitable<std::string> answer(std::string request);

  PhraseRelayFaults& faults() noexcept { return faults_; }

  // Parties that have posted to the slot (lower-case hex), first poster first.
  std::vector<std::string> parties(const std::string& slot_hex) const;
  // POSTs stored so far, over all slots.
  std::size_t posts_stored() const;
  // Answers given with each status so far.
  std::size_t answered(int status) const;

 private:
  explicit PhraseRelay(PhraseRelayOptions options) : options_(options) {}

  struct Slot {
    std::vector<std::string> parties;
    std::map<std::pair<std::string, unsigned>, std::string> messages;  // (party, n) -> base64
    std::set<std::string> took_m1;
  };

  std::string post(const std::string& slot_hex, const std::string& body);
  asio::awaitable<std::string> get(std::string slot_hex, std::string party, unsigned n, std::uint64_t wait_ms);
  std::string counted(int status, const std::string& body);

  const PhraseRelayOptions options_;
  PhraseRelayFaults faults_;
  mutable std::mutex mutex_;
  std::map<std::string, Slot> slots_;
  std::set<std::string> gone_;
  std::size_t posts_ = 0;
  std::map<int, std::size_t> answered_;
};

}  // namespace qen::testing
