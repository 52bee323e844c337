/*
 * Keeps the call records and three sets of timed notes: replay nonces, recently ended calls and
 * request rings. All of it lives in the CallsState passed in, and nothing here takes a lock, so
 * callers must keep concurrent access apart. Notes expire by sweeping as new ones are added.
 */
#include "qen/engine/calls/registry.hpp"

#include <utility>

#include "corvane/clock.hpp"

namespace qen::engine::calls {

namespace {

void sweep(std::map<std::string, std::uint64_t, std::less<>>& notes, std::uint64_t now_ms, std::uint64_t keep_ms) {
  // An entry exactly keep_ms old is removed, which agrees with the strict comparison in
  // is_recent_call.
  std::erase_if(notes, [&](const auto& entry) { return age_ms(now_ms, entry.second) >= keep_ms; });
}

// Notes the key at now; true when it was there before.
bool note(std::map<std::string, std::uint64_t, std::less<>>& notes, const std::string& key, std::uint64_t now_ms) {
  // A repeated key gets the new time, so each repeat extends its stay.
  auto [it, inserted] = notes.insert_or_assign(key, now_ms);
  (void)it;
  return !inserted;
}

}  // namespace

// Hands back the record it displaced, so the caller can still wind that call down; nullopt means
// the id was new.
std::optional<CallRecord> insert_call(CallsState& s, std::string call_id, CallRecord record) {
  auto it = s.calls.find(call_id);
  if (it == s.calls.end()) {
    s.calls.emplace(std::move(call_id), std::move(record));
    return std::nullopt;
  }
  CallRecord replaced = std::exchange(it->second, std::move(record));
  return replaced;
}

std::optional<CallRecord> remove_call(CallsState& s, std::string_view call_id) {
  auto it = s.calls.find(call_id);
  if (it == s.calls.end()) return std::nullopt;
  CallRecord out = std::move(it->second);
  s.calls.erase(it);
  return out;
}

// The pointer leads into s.calls and must not be used once that entry is erased; clone_call_record
// makes a copy that lasts.
const CallRecord* find_call(const CallsState& s, std::string_view call_id) {
  auto it = s.calls.find(call_id);
  return it == s.calls.end() ? nullptr : &it->second;
}

const CallRecord* find_own_call(const CallsState& s, std::string_view call_id, std::string_view contact_id) {
  const CallRecord* r = find_call(s, call_id);
  return r && r->is_caller && r->contact_id == contact_id ? r : nullptr;
}

std::optional<CallRecord> clone_call_record(const CallRecord* record) {
  if (!record) return std::nullopt;
  return *record;
}

void sweep_replay_nonces(CallsState& s, std::uint64_t now_ms) { sweep(s.replay_nonces, now_ms, kReplayNonceKeepMs); }

bool note_replay_nonce(CallsState& s, const std::string& nonce, std::uint64_t now_ms) {
  // Sweeping first makes an expired nonce count as new. The result is true for a replay.
  sweep_replay_nonces(s, now_ms);
  return note(s.replay_nonces, nonce, now_ms);
}

void remember_recent_call(CallsState& s, const std::string& call_id, std::uint64_t now_ms) {
  sweep(s.recent_calls, now_ms, kRecentCallKeepMs);
  (void)note(s.recent_calls, call_id, now_ms);
}

bool is_recent_call(const CallsState& s, std::string_view call_id, std::uint64_t now_ms) {
  auto it = s.recent_calls.find(call_id);
  // The state is const and cannot be swept here, so the age is tested as well as the presence.
  return it != s.recent_calls.end() && age_ms(now_ms, it->second) < kRecentCallKeepMs;
}

void sweep_request_rings(CallsState& s, std::uint64_t now_ms) { sweep(s.request_rings, now_ms, kRequestRingKeepMs); }

RingNote note_request_ring(CallsState& s, const std::string& contact_id, std::uint64_t now_ms) {
  sweep_request_rings(s, now_ms);
  // The limit is tested after expired notes are gone and before the insert, so the map cannot grow
  // past it through this function.
  if (s.request_rings.size() >= kRequestRingsLimit) return RingNote::Full;
  return note(s.request_rings, contact_id, now_ms) ? RingNote::Seen : RingNote::New;
}

bool end_unanswered_call(CallsState& s, const std::string& call_id, std::uint64_t now_ms) {
  const CallRecord* r = find_call(s, call_id);
  // An unknown or answered call changes nothing. Otherwise the record goes and its id is noted, so
  // is_recent_call still recognises it for a while.
  if (!r || r->answered) return false;
  (void)remove_call(s, call_id);
  remember_recent_call(s, call_id, now_ms);
  return true;
}

}  // namespace qen::engine::calls
