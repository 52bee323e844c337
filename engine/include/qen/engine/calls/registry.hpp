// The in-memory registry of one-to-one calls that ring or run, with the three
// short-lived notes beside it: anti-replay nonces seen, calls that ended, and
// the last offer of each pending contact (so a stranger's calls make at most
// one missed call an hour). Nothing here is stored; a restart forgets it all.
//
// The two timers of a call that wait on these notes, the ringing timeout and
// the relay pass's deadline, are the call flows' (engine/calls/waits.hpp).
//
// Concurrency: `CallsState` is reached only through its lock (`CallsLock`, the
// "calls lock"), held for map operations alone, never across a wait. The
// functions on `CallsState` expect that lock held.
#pragma once


#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/async/timeout.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/mailbox/guarded.hpp"

namespace qen::engine::calls {

// Offers and restarts older than the replay window are refused before their
// nonce matters, so their nonces need not be kept much longer than it.
inline constexpr std::uint64_t kReplayNonceKeepMs = 240'000;
inline constexpr std::uint64_t kRecentCallKeepMs = 600'000;
inline constexpr std::uint64_t kRequestRingKeepMs = 3'600'000;
// A flood of pending contacts cannot grow the ring notes without bound.
inline constexpr std::size_t kRequestRingsLimit = 1024;
inline constexpr std::chrono::seconds kRingTimeout{60};
inline constexpr std::chrono::seconds kRelayPassDeadline{20};

struct CallRecord {
  std::string contact_id;
  corvane::Bytes mlkem_ciphertext;  // the offer's encapsulation; empty for an incoming call
  std::uint32_t bound = 0;
  std::uint32_t bind_epoch = 0;
  std::uint64_t created_ms = 0;
  bool is_caller = false;
  bool video = false;
  bool answered = false;
  std::uint8_t frame_format = 1;
  bool operator==(const CallRecord&) const = default;
};

struct CallsState {
  std::map<std::string, CallRecord, std::less<>> calls;
  std::map<std::string, std::uint64_t, std::less<>> replay_nonces;
  std::map<std::string, std::uint64_t, std::less<>> recent_calls;
  std::map<std::string, std::uint64_t, std::less<>> request_rings;
};

using CallsLock = Guarded<CallsState>;

// A stored time in the future counts as age 0.
constexpr std::uint64_t age_ms(std::uint64_t now_ms, std::uint64_t then_ms) noexcept {
  return now_ms > then_ms ? now_ms - then_ms : 0;
}

// Gives back the record it replaced, if any.
std::optional<CallRecord> insert_call(CallsState& s, std::string call_id, CallRecord record);
std::optional<CallRecord> remove_call(CallsState& s, std::string_view call_id);
// Only a call this side started with that contact: the frames only a callee
// sends (ANSWER) are matched against it.
const CallRecord* find_own_call(const CallsState& s, std::string_view call_id, std::string_view contact_id);
const CallRecord* find_call(const CallsState& s, std::string_view call_id);
std::optional<CallRecord> clone_call_record(const CallRecord* record);

void sweep_replay_nonces(CallsState& s, std::uint64_t now_ms);
// Sweeps, then notes the nonce at now; true when it was already there (a replay).
[[nodiscard]] bool note_replay_nonce(CallsState& s, const std::string& nonce, std::uint64_t now_ms);

void remember_recent_call(CallsState& s, const std::string& call_id, std::uint64_t now_ms);
// An ended call is recent for ten minutes, whether or not a sweep ran since.
bool is_recent_call(const CallsState& s, std::string_view call_id, std::uint64_t now_ms);

void sweep_request_rings(CallsState& s, std::uint64_t now_ms);
enum class RingNote : std::uint8_t {
  Full,  // the notes are full: nothing noted
  Seen,  // an offer of this contact was seen within the hour; its time renewed
  New,   // the first in an hour: this one may make a missed call
};
RingNote note_request_ring(CallsState& s, const std::string& contact_id, std::uint64_t now_ms);

// The ringing timeout's decision at its end: an unanswered ringing call is
// taken out and noted as ended; true when that happened.
[[nodiscard]] bool end_unanswered_call(CallsState& s, const std::string& call_id, std::uint64_t now_ms);

using EventSink = std::function<void(EngineEvent)>;

}  // namespace qen::engine::calls
