/*
 * Drives phrase exchanges over the relay and keeps the process-wide registries behind them:
 * running exchanges, warmed circuit keys and a replaceable sleep, each with its own mutex.
 * run_phrase polls the driver, carries out the wait or request it asks for, feeds answers back and
 * publishes stage events until the driver is done or has failed. phrase_warm may come first,
 * sending a request under a stored isolation key; take_phrase_warmup later hands that key to a run
 * so it uses the same circuit domain.
 */
#include "qen/engine/engine/pairing/phrase_runs.hpp"

#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "corvane/random.hpp"
#include "corvane/release_settings.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/phrase/link.hpp"

#include <exception>
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

using phrase::DriverState;
using phrase::DriverStep;

// Function-local statics are built on first use, which avoids initialization-order trouble between
// source files. The map below must be touched only under this mutex, which lock_phrase_runs takes
// care of.
std::mutex& runs_mutex() {
  static std::mutex m;
  return m;
}
PhraseRuns& runs_map() {
  static PhraseRuns runs;
  return runs;
}

std::mutex& warmups_mutex() {
  static std::mutex m;
  return m;
}
// The engine's address serves purely as a lookup key; an entry does not keep the engine alive.
std::map<const Engine*, IsolationKey>& warmups_map() {
  static std::map<const Engine*, IsolationKey> keys;
  return keys;
}

std::mutex& sleep_mutex() {
  static std::mutex m;
  return m;
}
PhraseSleep& current_sleep() {
  static PhraseSleep sleep;
  return sleep;
}

asio::awaitable<void> phrase_sleep(std::chrono::milliseconds ms) {
  PhraseSleep sleep;
  {
    // The function is copied out and the lock released before any co_await; holding a std::mutex
    // across a suspension could block other runs or unlock it on a different thread.
    std::lock_guard lock(sleep_mutex());
    sleep = current_sleep();
  }
  if (sleep) {
    co_await sleep(ms);
  } else {
    co_await corvane::sleep_for(ms);
  }
}

}  // namespace

PhraseRunsGuard lock_phrase_runs() { return PhraseRunsGuard(runs_mutex(), runs_map()); }

std::optional<PhraseRun> take_phrase_run(PhraseRuns& runs, std::string_view run_id) {
  auto it = runs.find(std::string(run_id));
  if (it == runs.end()) return std::nullopt;
  PhraseRun run = std::move(it->second);
  runs.erase(it);
  return run;
}

// The caller must hold the registry lock. Room is made before inserting, so the map never exceeds
// kMaxPhraseRuns here; that limit must be above zero, since an empty map has no oldest entry to
// evict.
void register_phrase_run(PhraseRuns& runs, std::string run_id, PhraseRun run) {
  while (runs.size() >= kMaxPhraseRuns) {
    auto oldest = runs.begin();
    for (auto it = runs.begin(); it != runs.end(); ++it) {
      // With start times 300, 100 and 200 the entry at 100 is dropped. The strict comparison keeps
      // the first one met when times are equal.
      if (it->second.started_ms < oldest->second.started_ms) oldest = it;
    }
    // The evicted run's coroutine is still going and learns of its removal only through this flag.
    if (oldest->second.cancel) oldest->second.cancel->exchange(true);
    runs.erase(oldest);
  }
  runs.insert_or_assign(std::move(run_id), std::move(run));
}

EngineEvent phrase_stage_event(std::string_view run_id, std::string_view stage) {
  PhraseEvent e;
  e.run_id = std::string(run_id);
  e.stage = std::string(stage);
  return e;
}

// PostM1 covers two stages: the first post shows as "joining", and once reposts is 1 or more it
// shows as "waiting", the same as GetM1.
std::string_view phrase_stage_of(const phrase::PhraseDriver& driver) noexcept {
  switch (driver.state) {
    case DriverState::PostM1:
      return driver.reposts > 0 ? "waiting" : "joining";
    case DriverState::GetM1:
      return "waiting";
    case DriverState::PostM2:
    case DriverState::GetM2:
      return "exchanging";
    case DriverState::Done:
      return "done";
    case DriverState::Failed:
      return "failed";
  }
  return "failed";
}

// Replaces the sleep for every run in the process until destruction. Nested scopes must end in
// reverse order, because each one restores the value it found.
ScopedPhraseSleep::ScopedPhraseSleep(PhraseSleep sleep) {
  std::lock_guard lock(sleep_mutex());
  previous_ = std::exchange(current_sleep(), std::move(sleep));
}

ScopedPhraseSleep::~ScopedPhraseSleep() {
  std::lock_guard lock(sleep_mutex());
  current_sleep() = std::move(previous_);
}

asio::awaitable<void> run_phrase(std::shared_ptr<Engine> engine, std::string run_id, phrase::PhraseDriver driver,
                                 std::shared_ptr<std::atomic<bool>> cancel, IsolationKey key) {
  std::string last_stage;
  for (;;) {
    // Checked before each poll, so a cancelled driver reports its failure through the normal
    // Failed branch instead of needing an exit of its own.
    if (cancel->load()) phrase::cancel_phrase_driver(driver);
    DriverStep step = phrase::phrase_driver_poll(driver, corvane::now_ms());
    const std::string_view stage = phrase_stage_of(driver);
    // Publishes a stage only when it changes; last_stage starts empty, so the first one goes out.
    // Done and Failed are left to their branches, which send events with more detail.
    if (stage != last_stage && step.kind != DriverStep::Kind::Done && step.kind != DriverStep::Kind::Failed) {
      engine->events.publish(phrase_stage_event(run_id, stage));
      last_stage = std::string(stage);
    }
    switch (step.kind) {
      case DriverStep::Kind::Wait:
        // A long wait is cut into slices of at most kMaxPhraseSleepMs, after which the loop polls
        // again. This bounds how long a cancellation can go unnoticed during a sleep.
        co_await phrase_sleep(std::chrono::milliseconds(std::min(step.wait_ms, kMaxPhraseSleepMs)));
        break;
      case DriverStep::Kind::Request: {
        corvane::Bytes request(step.request.begin(), step.request.end());
        auto answer = co_await engine->transport->send_http_request(CircuitDomain::phrase(key), kPhraseRelayPort,
                                                                    std::move(request), 0);
        // The driver counts transport trouble like an unreadable answer and
        // decides about retries itself.
        if (answer && !answer->empty()) {
          phrase::handle_relay_answer(driver, corvane::ByteView(*answer), corvane::now_ms());
        } else {
          phrase::handle_relay_answer(driver, std::nullopt, corvane::now_ms());
        }
        break;
      }
      case DriverStep::Kind::Done: {
        auto outcome = phrase::take_phrase_outcome(driver);
        if (!outcome) {
          phrase_log().error("phrase: done has an outcome");
          std::terminate();
        }
        const std::string code =
            phrase::build_contact_link(outcome->peer, "https://" + std::string(corvane::release::kLinkHost));
        PhraseEvent done = std::get<PhraseEvent>(phrase_stage_event(run_id, "done"));
        for (auto word : outcome->words) done.words.emplace_back(word);
        done.peer_id = phrase::link_fingerprint(outcome->peer.key_block);
        done.peer_name = outcome->peer.name;
        {
          auto runs = lock_phrase_runs();
          // The outcome is stored before the done event is published, so a listener that confirms
          // at once finds it. A run cancelled or evicted meanwhile has no entry, and none is
          // created again.
          if (auto it = runs->find(run_id); it != runs->end()) {
            it->second.outcome = PhraseRunOutcome{code, outcome->peer.name};
          }
        }
        engine->events.publish(EngineEvent(std::move(done)));
        co_return;
      }
      case DriverStep::Kind::Failed: {
        {
          // After phrase_cancel or an eviction the entry is already gone, so finding nothing here
          // is normal. The inner block frees the lock before the event is published.
          auto runs = lock_phrase_runs();
          (void)take_phrase_run(*runs, run_id);
        }
        PhraseEvent failed = std::get<PhraseEvent>(phrase_stage_event(run_id, "failed"));
        failed.failure = std::string(phrase::phrase_failure_name(step.failure));
        engine->events.publish(EngineEvent(std::move(failed)));
        co_return;
      }
    }
  }
}

IsolationKey fresh_isolation_key() {
  std::array<std::uint8_t, 16> raw{};
  if (!corvane::os_random().fill(raw)) {
    // Without randomness the key still has to differ between runs; the time
    // and a counter keep two runs off one circuit.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t parts[2] = {corvane::steady_ms(), counter.fetch_add(1)};
    // Two 8-byte values fill the 16 raw bytes exactly; two calls within the same millisecond still
    // differ in the counter.
    std::memcpy(raw.data(), parts, raw.size());
  }
  const std::string hex = corvane::to_hex_lower(raw);
  const corvane::Digest32 digest = corvane::sha256_digest(corvane::as_byte_view(hex));
  IsolationKey key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  return key;
}

// Erasing the entry makes a warmed key single-use: after one warm-up the first run gets that key,
// and the next gets a fresh one and so a different circuit domain.
IsolationKey take_phrase_warmup(const Engine& engine) {
  std::lock_guard lock(warmups_mutex());
  auto& keys = warmups_map();
  if (auto it = keys.find(&engine); it != keys.end()) {
    IsolationKey key = it->second;
    keys.erase(it);
    return key;
  }
  return fresh_isolation_key();
}

bool phrase_warmup_stored(const Engine& engine) {
  std::lock_guard lock(warmups_mutex());
  return warmups_map().contains(&engine);
}

// Only the side effect matters: the request makes the transport work under this key ahead of the
// run. The answer is used for nothing but the log line, and a failure is not retried.
asio::awaitable<void> warm_phrase_relay(std::shared_ptr<Engine> engine, IsolationKey key) {
  const std::string host = engine->transport->server_host();
  const std::string path = "/api/phrase/" + std::string(64, '0') + "/" + std::string(32, '0') + "/1?wait=0";
  const std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                           "\r\nUser-Agent: Qen\r\nConnection: close\r\n\r\n";
  const std::uint64_t began = corvane::steady_ms();
  auto answer = co_await engine->transport->send_http_request(CircuitDomain::phrase(key), kPhraseRelayPort,
                                                              corvane::Bytes(text.begin(), text.end()), 0);
  if (phrase_log().enabled(corvane::log::Level::info)) {
    phrase_log().info("phrase: circuit {} in {} ms", answer ? "ready" : "not ready", corvane::steady_ms() - began);
  }
}

void phrase_warm(std::shared_ptr<Engine> engine) {
  IsolationKey key{};
  {
    std::lock_guard lock(warmups_mutex());
    // Repeated warm-ups before a run share one key, because try_emplace leaves an existing entry
    // alone. Lookup and fill happen under one lock, so no other caller can see the blank key.
    auto [it, fresh] = warmups_map().try_emplace(engine.get());
    if (fresh) it->second = fresh_isolation_key();
    key = it->second;
  }
  // Fetched before the spawn, because engine is moved from in the next statement.
  auto executor = engine->mailbox->executor;
  corvane::spawn(executor, warm_phrase_relay(std::move(engine), key));
}

}  // namespace qen::engine
