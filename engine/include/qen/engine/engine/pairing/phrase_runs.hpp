// Pairing by phrase on the engine's side: the process-wide registry of phrase
// runs (at most four, the oldest evicted and cancelled), the run task that
// carries the relay driver's requests over the engine's transport and
// publishes each stage as a phrase event, the warm-up keys that let a run use
// the circuit a warm-up already built, and the commands the web view calls.
//
// Concurrency: the two maps ("phrase runs", "phrase warm-ups") are each behind
// a plain mutex held only for map operations, never across a wait. The
// commands and the tasks run on the task scheduler; the Argon2id derivation
// runs on the blocking pool. A run is never aborted from outside: its cancel
// flag is read once per step.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/phrase/driver.hpp"

namespace qen::engine {

struct Engine;

using IsolationKey = std::array<std::uint8_t, 32>;

struct PhraseRunOutcome {
  std::string contact_code;
  std::string peer_name;
};

struct PhraseRun {
  std::optional<PhraseRunOutcome> outcome;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t started_ms = 0;
};

using PhraseRuns = std::map<std::string, PhraseRun>;

class PhraseRunsGuard {
 public:
  explicit PhraseRunsGuard(std::mutex& m, PhraseRuns& runs) : lock_(m), runs_(runs) {}
  PhraseRuns& operator*() noexcept { return runs_; }
  PhraseRuns* operator->() noexcept { return &runs_; }

 private:
  std::unique_lock<std::mutex> lock_;
  PhraseRuns& runs_;
};

inline constexpr std::size_t kMaxPhraseRuns = 4;
inline constexpr std::uint64_t kMaxPhraseSleepMs = 30'000;

[[nodiscard]] PhraseRunsGuard lock_phrase_runs();
[[nodiscard]] std::optional<PhraseRun> take_phrase_run(PhraseRuns& runs, std::string_view run_id);
// Evicts (and cancels) the oldest runs until a new one fits, then inserts it.
void register_phrase_run(PhraseRuns& runs, std::string run_id, PhraseRun run);

[[nodiscard]] EngineEvent phrase_stage_event(std::string_view run_id, std::string_view stage);
// "joining", "waiting", "exchanging", "done", "failed".
[[nodiscard]] std::string_view phrase_stage_of(const phrase::PhraseDriver& driver) noexcept;

// How a run waits between relay requests. The default sleeps on the steady
// clock; a test puts a stepped clock in while the scope lives.
using PhraseSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
class ScopedPhraseSleep {
 public:
  explicit ScopedPhraseSleep(PhraseSleep sleep);
  ~ScopedPhraseSleep();
  ScopedPhraseSleep(const ScopedPhraseSleep&) = delete;
  ScopedPhraseSleep& operator=(const ScopedPhraseSleep&) = delete;

 private:
  PhraseSleep previous_;
};

asio::awaitable<void> run_phrase(std::shared_ptr<Engine> engine, std::string run_id, phrase::PhraseDriver driver,
                                 std::shared_ptr<std::atomic<bool>> cancel, IsolationKey key);

// ---- warm-ups
// SHA-256 over the hex text of 16 fresh random bytes.
[[nodiscard]] IsolationKey fresh_isolation_key();
// The key stored for this engine, taken out of the map; a fresh one when none was.
[[nodiscard]] IsolationKey take_phrase_warmup(const Engine& engine);
// Whether a warmed key waits for this engine's next run.
[[nodiscard]] bool phrase_warmup_stored(const Engine& engine);
asio::awaitable<void> warm_phrase_relay(std::shared_ptr<Engine> engine, IsolationKey key);

// ---- the commands' bodies (the desktop applies the guards first)
[[nodiscard]] std::expected<std::string, EngineError> phrase_new();
// {ok, display, error, position}.
[[nodiscard]] nlohmann::ordered_json phrase_check(std::string_view text);
// The run id.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> phrase_start(std::shared_ptr<Engine> engine,
                                                                                    std::string phrase, bool maker);
void phrase_cancel(std::string_view run_id);
[[nodiscard]] asio::awaitable<std::expected<ContactView, EngineError>> phrase_confirm(std::shared_ptr<Engine> engine,
                                                                                     std::string run_id,
                                                                                     std::string name);
void phrase_warm(std::shared_ptr<Engine> engine);

}  // namespace qen::engine
