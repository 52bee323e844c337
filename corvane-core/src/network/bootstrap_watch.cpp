/*
 * Watches a Tor client connect, then proves that it can build a circuit. Both entry points work
 * alike: helper coroutines do the slow work and leave results in a mutex-guarded shared struct,
 * while the calling coroutine loops, takes what has arrived, checks stop and time limits, and
 * sleeps until a notification or its next check. wait_for_network judges the bootstrap by its
 * progress and does not count time without a network. check_sign_of_life then has a helper request
 * one-hop circuits over the control connection until one is built. A Tasks object cancels the
 * helpers when the caller's coroutine ends.
 */
#include "corvane/network/bootstrap_watch.hpp"

#include "corvane/async/notify.hpp"
#include "corvane/async/runtime.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/log.hpp"
#include "corvane/network/route_plan.hpp"
#include "corvane/random.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 500ms;
constexpr auto kStopPoll = 250ms;
constexpr auto kRetryPause = 1s;
constexpr auto kRaisedNoProgress = std::chrono::seconds(90);
constexpr double kProgressStep = 0.001;
// A fraction gain of at least this much since the first known value earns the longer no-progress
// limit.
constexpr double kLongProgress = 0.14;
constexpr std::uint64_t kGateProgressBytes = 65536;
// How the limit message names the client before what blocks it.
constexpr std::string_view kClientName = "tor";

// Rounds to the nearest whole percent, so 0.146 gives 15; an unknown fraction counts as 0 and
// values outside 0 to 1 are clamped.
std::uint32_t percent_of(std::optional<double> fraction) {
  if (!fraction) return 0;
  return static_cast<std::uint32_t>(std::lround(std::clamp(*fraction, 0.0, 1.0) * 100.0));
}

// What the helper tasks of one watch hand to it.
struct WatchShared {
  std::mutex mutex;
  std::optional<std::expected<void, TorClientError>> done;
  std::deque<BootstrapEvent> events;
  Notify wake;
};

asio::awaitable<void> run_bootstrap(BootstrapTask task, std::shared_ptr<WatchShared> shared) {
  auto result = co_await std::move(task);
  {
    // The result is stored before the notification, so the woken loop finds it.
    std::lock_guard lock(shared->mutex);
    shared->done = std::move(result);
  }
  shared->wake.notify_one();
}

asio::awaitable<void> pump_events(Broadcast<BootstrapEvent>::Receiver receiver, std::shared_ptr<WatchShared> shared) {
  for (;;) {
    auto event = co_await receiver.recv();
    if (!event) {
      // Events lost to a slow reader are skipped, since a later event carries its own fraction.
      if (event.error().kind == RecvError::Kind::lagged) continue;
      co_return;  // the stream ended; only the task and the tick remain
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->events.push_back(std::move(*event));
    }
    shared->wake.notify_one();
  }
}

// Helper tasks end with the call that started them, however it ends.
struct Tasks {
  std::vector<TaskHandle> handles;
  ~Tasks() {
    for (const TaskHandle& h : handles) h.cancel();
  }
};

}  // namespace

asio::awaitable<WatchOutcome> wait_for_network(BootstrapTask bootstrap, Broadcast<BootstrapEvent>::Receiver events,
                                               std::optional<double> initial_fraction,
                                               SteadyClock::duration no_progress_limit,
                                               SteadyClock::duration total_limit, WatchOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The helpers hold this state too, so one that is still ending after its cancel does not touch
  // freed memory.
  auto shared = std::make_shared<WatchShared>();
  Tasks tasks;
  tasks.handles.push_back(spawn(ex, run_bootstrap(std::move(bootstrap), shared)));
  tasks.handles.push_back(spawn(ex, pump_events(std::move(events), shared)));
  std::function<bool()> has_net = options.has_network ? options.has_network : [] { return has_network(); };

  auto start = SteadyClock::now();
  auto last_progress = start;
  std::optional<double> first = initial_fraction;
  std::optional<double> last = initial_fraction;
  std::uint64_t bytes_seen = options.gate_bytes ? options.gate_bytes() : 0;
  std::optional<SteadyClock::time_point> wait_start;
  std::optional<std::string> blockage;
  std::optional<std::string> saved_text;
  auto next_tick = start + kTick;

  for (;;) {
    std::optional<std::expected<void, TorClientError>> done;
    std::deque<BootstrapEvent> arrived;
    {
      // Both are taken under one lock, which is released before any co_await. The swap leaves an
      // empty queue for the pump.
      std::lock_guard lock(shared->mutex);
      done = std::move(shared->done);
      arrived.swap(shared->events);
    }
    // A finished bootstrap is looked at first, so it wins over a stop request or a limit reached
    // in the same round.
    if (done) co_return WatchDone{std::move(*done)};

    for (const BootstrapEvent& e : arrived) {
      if (!first) first = e.fraction;
      // Small steps add up because last moves only when a step counts: from 0.100, a value of
      // 0.1006 is ignored, but a following 0.1012 is more than 0.001 above 0.100 and counts.
      if (!last || e.fraction > *last + kProgressStep) {
        last = e.fraction;
        last_progress = SteadyClock::now();
      }
      // Publishes the highest counted fraction, not the event's own, so an event with a lower
      // fraction does not make the shown percentage fall.
      if (options.publish) set_status_percent(percent_of(last));
      blockage = e.blockage;
    }

    auto now = SteadyClock::now();
    // Events can wake the loop early; this keeps the stop check, the network check and the limits
    // to one run per tick.
    if (now >= next_tick) {
      next_tick = now + kTick;
      if (options.stop && options.stop()) co_return WatchStopped{};
      if (options.gate_bytes) {
        std::uint64_t bytes = options.gate_bytes();
        // bytes_seen moves only when a full step is reached, so slow traffic adds up: from 0, a
        // reading of 40000 is not yet progress, but 70000 is.
        if (bytes >= bytes_seen + kGateProgressBytes) {
          bytes_seen = bytes;
          if (!wait_start) last_progress = now;
        }
      }
      bool network = has_net();
      if (network && wait_start) {
        // Moves the start forward by the time spent without a network. Lost at 20 s and back at 50
        // s, the start becomes 30 s and only 20 s count towards the total; the no-progress period
        // begins afresh.
        start += now - *wait_start;
        last_progress = now;
        wait_start.reset();
        network_log().info("tor: the device has a network again — the step goes on");
        if (options.publish && saved_text) {
          ConnectionStatus status = connection_status();
          status.text = std::move(*saved_text);
          set_connection_status(std::move(status));
        }
        saved_text.reset();
      } else if (!network && !wait_start) {
        wait_start = now;
        network_log().info("tor: the device has no network — the step waits for one");
        if (options.publish) {
          ConnectionStatus status = connection_status();
          // Kept so that the status shows its former text again once the network is back.
          saved_text = status.text;
          status.text = std::string(kWaitingForNetworkText);
          set_connection_status(std::move(status));
        }
      }
      // Neither limit can end the watch while the device has no network.
      if (!wait_start) {
        auto effective = no_progress_limit;
        // With a first fraction of 0.05 and a last of 0.20 the gain is 0.15, so a limit of 30 s
        // becomes 90 s; a longer limit stays as it is. Where gate bytes are counted, the given
        // limit holds, since traffic itself already counts as progress there.
        if (first && last && *last - *first >= kLongProgress && !options.gate_bytes && effective < kRaisedNoProgress)
          effective = kRaisedNoProgress;
        std::optional<std::string> limit_text;
        // The total limit is tested first, so its text is used when both limits are reached
        // together.
        if (now - start >= total_limit)
          limit_text = fmt::format("not done within {} s", whole_seconds(total_limit));
        else if (now - last_progress >= effective)
          limit_text = fmt::format("no progress for {} s", whole_seconds(no_progress_limit));
        if (limit_text) {
          std::string message = fmt::format("{} at {} %", *limit_text, percent_of(last));
          if (blockage) message += fmt::format(" ({}: {})", kClientName, *blockage);
          co_return WatchLimitReached{std::move(message)};
        }
      }
    }
    asio::awaitable<void> woken = shared->wake.notified();
    // Bounding the wait by the next tick lets the stop check and the limits run even when no event
    // comes.
    co_await with_deadline(std::move(woken), next_tick);
  }
}

namespace {

struct ProgressText {
  std::mutex mutex;
  std::string text;
  void set(std::string t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
  }
  // Returns a copy, because the probe may replace the text as soon as the lock is released.
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Collects six bits per character and writes a byte whenever eight are there. 27 characters give
// 162 bits, thus 20 bytes or 40 hex digits, with two bits left over. A character outside the
// alphabet, padding included, or any other length gives an empty string.
std::string hex_of_identity(std::string_view base64_id) {
  // Relay identities in a status entry are unpadded base64 of 20 bytes.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : base64_id) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return {};
    // Old bits are never cleared; they drop off the top of the 32-bit value, and only the byte
    // just completed is read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += fmt::format("{:02X}", (acc >> bits) & 0xFF);
    }
  }
  return out.size() == 40 ? out : std::string{};
}

// The relay (as "$FINGERPRINT") that the probe builds its circuit to.
asio::awaitable<std::expected<std::string, std::string>> probe_target(TorControl& control, bool direct) {
  if (direct) {
    auto all = co_await control.get_info("ns/all");
    if (!all) co_return std::unexpected("no usable directory: " + all.error().text);
    std::string chosen;
    std::uint64_t usable = 0;
    std::string current;
    std::size_t pos = 0;
    auto consider = [&](std::string_view s_line) {
      if (current.empty()) return;
      if (s_line.find(" Running") == std::string_view::npos || s_line.find(" Valid") == std::string_view::npos) return;
      ++usable;
      // Gives an even choice in one pass without a list. With three usable relays, the first is
      // kept with chance 1/2 and then 2/3, which makes 1/3.
      if (uniform_draw(0, usable - 1) == 0) chosen = current;  // each of the i seen so far with chance 1/i
    };
    while (pos <= all->size()) {
      std::size_t nl = all->find('\n', pos);
      if (nl == std::string::npos) nl = all->size();
      std::string_view line(all->data() + pos, nl - pos);
      pos = nl + 1;
      if (line.starts_with("r ")) {
        std::size_t a = line.find(' ', 2);
        std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        // The identity is the second field after "r". If no space follows it, b is npos and substr
        // runs to the end of the line.
        current = a == std::string_view::npos ? std::string{} : hex_of_identity(line.substr(a + 1, b - a - 1));
      } else if (line.starts_with("s ") || line == "s") {
        consider(line);
        // A flags line counts only for the "r" line before it, so a relay is not counted twice.
        current.clear();
      }
    }
    if (chosen.empty()) co_return std::unexpected(std::string("an empty directory"));
    co_return "$" + chosen;
  }
  auto guards = co_await control.get_info("entry-guards");
  if (!guards) co_return std::unexpected("no usable directory: " + guards.error().text);
  std::string any;
  std::size_t pos = 0;
  while (pos < guards->size()) {
    std::size_t nl = guards->find('\n', pos);
    if (nl == std::string::npos) nl = guards->size();
    std::string_view line(guards->data() + pos, nl - pos);
    pos = nl + 1;
    // A fingerprint is "$" and 40 hex digits, hence 41 characters.
    if (!line.starts_with("$") || line.size() < 41) continue;
    std::string fp(line.substr(0, 41));
    if (line.find(" up") != std::string_view::npos) co_return fp;
    // Remembers the first guard, used when no line is marked up.
    if (any.empty()) any = fp;
  }
  if (any.empty()) co_return std::unexpected(std::string("an empty directory"));
  co_return any;
}

// One-hop circuits until one is built. Never returns on circuit failures; the
// caller's limit ends it.
asio::awaitable<std::expected<void, std::string>> probe_work(std::shared_ptr<TorControl> control, bool direct,
                                                             std::shared_ptr<ProgressText> progress) {
  auto target = co_await probe_target(*control, direct);
  if (!target) co_return std::unexpected(target.error());
  for (;;) {
    // Subscribes before sending the command, so a circuit event that arrives right after the reply
    // is not missed.
    auto events = control->subscribe_events();
    auto extended = co_await control->command("EXTENDCIRCUIT 0 " + *target);
    std::string id;
    if (!extended) {
      progress->set("circuit: " + extended.error().text);
    } else if (!extended->ok() || extended->lines.empty() || !extended->lines[0].starts_with("EXTENDED ")) {
      progress->set("circuit: " + std::to_string(extended->status) + " " +
                    (extended->lines.empty() ? std::string{} : extended->lines[0]));
    } else {
      id = extended->lines[0].substr(9);
    }
    if (!id.empty()) {
      // The closing space keeps circuit 1 from matching events of circuit 12.
      std::string prefix = "CIRC " + id + " ";
      for (;;) {
        auto e = co_await events.recv();
        if (!e) {
          if (e.error().kind == RecvError::Kind::lagged) continue;
          progress->set("directory stream: the control connection is closed");
          break;
        }
        const std::string& line = e->lines.empty() ? std::string{} : e->lines[0];
        if (!line.starts_with(prefix)) continue;
        std::string_view state = std::string_view(line).substr(prefix.size());
        if (state.starts_with("BUILT")) {
          (void)co_await control->command("CLOSECIRCUIT " + id);
          // The circuit was only a test, so it is closed before success is reported.
          co_return std::expected<void, std::string>{};
        }
        if (state.starts_with("FAILED") || state.starts_with("CLOSED")) {
          std::string reason = control_keyword(line, "REASON").value_or("no reason given");
          progress->set("directory request: the circuit failed (" + reason + ")");
          (void)co_await control->command("CLOSECIRCUIT " + id);
          break;
        }
      }
    }
    // Keeps a circuit that fails at once from turning the loop into a stream of commands.
    co_await sleep_for(kRetryPause);
  }
}

struct ProbeShared {
  std::mutex mutex;
  std::optional<std::expected<void, std::string>> result;
  Notify wake;
};

asio::awaitable<void> run_probe(std::shared_ptr<TorControl> control, bool direct,
                                std::shared_ptr<ProgressText> progress, std::shared_ptr<ProbeShared> shared) {
  auto r = co_await probe_work(std::move(control), direct, std::move(progress));
  {
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(r);
  }
  shared->wake.notify_one();
}

}  // namespace

// Returns as soon as the probe has a result, the stop check says yes or the limit passes. On a
// timeout the failure carries the last text the probe left, which tells where it was stuck.
asio::awaitable<SignOfLife> check_sign_of_life(std::shared_ptr<TorControl> control, SteadyClock::duration limit,
                                               bool direct, StopCheck stop) {
  auto progress = std::make_shared<ProgressText>();
  progress->set("no circuit yet");
  auto shared = std::make_shared<ProbeShared>();
  Tasks tasks;
  tasks.handles.push_back(spawn(co_await asio::this_coro::executor, run_probe(control, direct, progress, shared)));

  const auto now = SteadyClock::now();
  // A limit past the clock's range waits for ever.
  const auto deadline = limit > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + limit;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      // Read before the deadline is tested, so a result that came in at the last moment still
      // counts.
      if (shared->result) {
        if (*shared->result) co_return SignPassed{};
        co_return SignFailed{shared->result->error()};
      }
    }
    auto t = SteadyClock::now();
    if (t >= deadline)
      co_return SignFailed{fmt::format("no answer within {} s ({})", whole_seconds(limit), progress->get())};
    if (stop && stop()) co_return SignStopped{};
    // Wakes at least every 250 ms to ask stop, but not later than the deadline.
    auto wake_at = std::min(deadline, t + kStopPoll);
    asio::awaitable<void> woken = shared->wake.notified();
    co_await with_deadline(std::move(woken), wake_at);
  }
}

}  // namespace corvane::network
