// The meeting service behind the server double, on the meeting port (9162):
// generate-v2 with its signature check, admission tickets, the host's signal
// poll and signal send, every `auth` checked (known token, the creator's key,
// a valid signature, a timestamp above the last one taken), and hooks with
// which a test plays guests (presence) and reads what the host sent them.
//
// Polls are answered at once with what is queued (`waited_ms` 0); the double
// does not hold them.
//
// Written from what the client expects of the server, not from the client's
// code; it links no part of the engine. Test code only.
//
// Concurrency: every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen::testing {

struct ServerDoubleOptions;

inline constexpr std::uint16_t kDoubleMeetingPort = 9162;

struct MeetingFaults {
  // generate-v2 answers 404, as a server without version-2 calls.
  std::atomic<bool> no_v2{false};
  // Ticket admission is granted even when open admission was asked.
  std::atomic<bool> force_tickets{false};
  // sfu-ticket answers an empty list.
  std::atomic<bool> no_tickets{false};
  // generate-v2 grants ticket admission without the host's ticket in its answer.
  std::atomic<bool> no_host_ticket{false};
  // signal-poll answers every queued signal whatever `ack` says, as a
  // service that lost its place.
  std::atomic<bool> ignore_ack{false};
  // signal-poll answers 503.
  std::atomic<bool> polls_fail{false};
};

// One envelope the host sent to a guest slot.
struct GuestDelivery {
  std::uint32_t to_idx = 0;
  std::string ciphertext;
};

class MeetingDouble : public std::enable_shared_from_this<MeetingDouble> {
 public:
  static std::shared_ptr<MeetingDouble> create() { return std::shared_ptr<MeetingDouble>(new MeetingDouble()); }

  // Makes the double answer the meeting port from this service; other ports
  // keep the answers the options had.
  void serve_in(ServerDoubleOptions& options);

  // The HTTP response to one request as received (head and body).
  std::string answer(std::string_view request);

  MeetingFaults& faults() noexcept { return faults_; }

  // The tokens of the calls created so far, oldest first.
  std::vector<std::string> tokens() const;
  // A guest of `idx` shows up or leaves: "member_joined", "member_rejoined", "member_left".
  void guest_presence(const std::string& token, std::uint32_t idx, const std::string& event);
  // The next signal of the call is numbered `seq`, the ones after it follow.
  void number_next_signal(const std::string& token, std::uint64_t seq);
  // The signal polls of the call answered so far, failed ones too.
  std::size_t polls(const std::string& token) const;
  // The service ends the call's session; the next poll says so.
  void end_session(const std::string& token);
  bool session_ended(const std::string& token) const;
  std::vector<GuestDelivery> deliveries(const std::string& token) const;
  // The 32-byte claim verifiers the creator sent, slot 1 first.
  std::vector<std::string> claim_verifiers(const std::string& token) const;

 private:
  MeetingDouble() = default;

  struct Signal {
    std::uint64_t seq = 0;
    std::uint32_t idx = 0;
    std::string event;
  };
  struct Call {
    std::string creator;  // signing key, hex
    bool ticket_admission = false;
    std::vector<std::string> verifiers;
    std::uint64_t last_timestamp = 0;
    std::vector<Signal> signals;
    std::uint64_t next_seq = 1;
    std::size_t polls = 0;
    bool ended = false;
    std::vector<GuestDelivery> deliveries;
  };

  std::string generate(const std::string& body);
  std::string with_call(const std::string& path, const std::string& body);
  std::string ticket_for(const std::string& token, std::uint32_t idx) const;

  mutable std::mutex mutex_;
  std::map<std::string, Call> calls_;
  std::vector<std::string> order_;
  std::uint64_t tokens_made_ = 0;
  MeetingFaults faults_;
};

}  // namespace qen::testing
