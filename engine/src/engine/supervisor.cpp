/*
 * Keeps a Tor client running for the mailbox. A loop makes one connection attempt at a time,
 * publishes the connection state, pauses for longer after repeated failures, and after a success
 * watches for mailbox trouble or a changed setting before it starts over. The settings generation
 * read at the top of a round ties the steps together: the attempt, the install check and the watch
 * compare against that same number. While an attempt runs, a separate task copies progress text to
 * the events; it is stopped before the loop writes the outcome.
 */
#include "qen/engine/engine/supervisor.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane/async/runtime.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/mailbox/circuits.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace net = corvane::network;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSettingChangedLine = "the connection setting changed — starting Tor again";

// Copies the connect machine's progress text to the connection detail until
// stopped. Stopping takes the same lock as a report, so no report lands after
// the attempt's outcome.
class ProgressReporter {
 public:
  // The coroutine holds its own reference to the shared state, so the mutex and the flag outlive
  // the reporter if the task is still unwinding after the cancel.
  ProgressReporter(const asio::any_io_executor& executor, EngineEvents& events,
                   std::function<net::ConnectionStatus()> status)
      : shared_(std::make_shared<Shared>()) {
    task_ = corvane::spawn(executor, run(shared_, events, std::move(status)));
  }
  ~ProgressReporter() { stop(); }

  // Runs from attempt() and again from the destructor, which also covers an attempt that ends by
  // an exception. The flag is for a report already past its timer wait, which the cancel alone
  // might not stop.
  void stop() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopped = true;
    }
    task_.cancel();
  }

 private:
  struct Shared {
    std::mutex mutex;
    bool stopped = false;
  };

  static asio::awaitable<void> run(std::shared_ptr<Shared> shared, EngineEvents& events,
                                   std::function<net::ConnectionStatus()> status) {
    std::string last;
    corvane::SteadyTimer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kProgressEvery);
      co_await timer.async_wait(asio::use_awaitable);
      net::ConnectionStatus now = status();
      if (now.state != net::StatusState::Connecting || now.text == last) continue;
      std::lock_guard lock(shared->mutex);
      // The status was read before the lock was taken, so the attempt may have ended in between;
      // the flag has to be tested again right before publishing.
      if (shared->stopped) co_return;
      last = now.text;
      events.set_connection_state(ConnectionState::Connecting, last);
    }
  }

  std::shared_ptr<Shared> shared_;
  corvane::TaskHandle task_;
};

// SettingChanged starts the next round at once, while Failed goes through the backoff pause first.
enum class AttemptOutcome : std::uint8_t { Connected, SettingChanged, Failed };

struct AttemptResult {
  AttemptOutcome outcome = AttemptOutcome::Failed;
  std::string error;
};

asio::awaitable<void> pause_for(std::chrono::seconds wait) {
  corvane::SteadyTimer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<AttemptResult> attempt(SupervisorParts& parts, std::uint64_t generation_at_start) {
  const auto started = corvane::SteadyClock::now();
  // Worked out anew for each attempt from the stored settings, so a changed setting also changes
  // how long the next attempt may take.
  const auto budget = attempt_budget(net::load_connect_settings_or_default(parts.transport.tor_folder()));

  ProgressReporter reporter(co_await asio::this_coro::executor, parts.events, parts.tor_status);
  // Two layers come back: the outer one is empty when the deadline passed, the inner one holds
  // either the client or the machine's error.
  auto connected = co_await corvane::with_deadline(parts.connect(), started + budget);

  AttemptResult result;
  if (!connected) {
    result.error = fmt::format("Tor did not start within {} s", budget.count());
  } else if (!*connected) {
    // A machine that stopped because the settings moved is a restart, not a failure to wait after.
    const bool moved = parts.settings_generation() != generation_at_start;
    result.outcome = moved ? AttemptOutcome::SettingChanged : AttemptOutcome::Failed;
    result.error = connected->error().text();
  } else {
    // The predicate lets the transport turn down a client built for settings that have since
    // moved. A refusal counts as SettingChanged, not as a failure.
    const bool installed = parts.transport.install_client(
        std::move(**connected), [&] { return parts.settings_generation() == generation_at_start; });
    result.outcome = installed ? AttemptOutcome::Connected : AttemptOutcome::SettingChanged;
  }
  reporter.stop();

  if (result.outcome == AttemptOutcome::Connected) {
    const std::chrono::duration<double> took = corvane::SteadyClock::now() - started;
    engine_log().info("Tor connected in {:.1f} s", took.count());
  }
  co_return result;
}

// Answers whether the settings changed (else the mailbox reported trouble).
asio::awaitable<bool> watch(SupervisorParts& parts, std::uint64_t generation_at_start) {
  for (;;) {
    if (parts.settings_generation() != generation_at_start) co_return true;
    // The timeout is what makes a settings change noticeable here: without trouble the loop wakes
    // once per interval and compares the generation again.
    auto woken = co_await corvane::with_timeout(parts.mailbox_trouble.notified(), kSettingsCheckEvery);
    // Compared once more after trouble, so that a change which came together with it is answered
    // as a change.
    if (woken) co_return parts.settings_generation() != generation_at_start;
  }
}

}  // namespace

// The estimate counts as at least 150 s and 30 s are added: 100 gives 180, 200 gives 230, and the
// result is never below 180.
std::chrono::seconds attempt_budget(std::chrono::seconds estimate) noexcept {
  return std::max(estimate, std::chrono::seconds(150)) + std::chrono::seconds(30);
}

std::chrono::seconds attempt_budget(const net::ConnectSettings& settings) {
  return attempt_budget(std::chrono::seconds(net::plan_time_budget(settings)));
}

// The folder and the environment stay in the closure and are not moved out of it, because the
// supervisor calls it once per attempt.
ConnectAttempt tor_connect_attempt(std::filesystem::path tor_folder, net::ConnectEnvironment env) {
  return [tor_folder = std::move(tor_folder), env = std::move(env)] {
    return net::tor_step_machine(kConnectTimeout, tor_folder, env);
  };
}

std::function<void()> mailbox_after_connect(std::shared_ptr<MailboxContext> mailbox) {
  return [mailbox = std::move(mailbox)] {
    mailbox->route_health.lock()->new_client();
    prepare_circuits_if_due(mailbox);
    // Spawned, not awaited, so the supervisor can go on to report Connected while the publisher is
    // still starting.
    corvane::spawn(mailbox->executor, start_publisher_after_connect(mailbox, corvane::steady_ms()));
  };
}

// Loops without a normal return, so it ends only by cancellation or an exception. The parts are
// taken by value: they live in this coroutine's frame, and attempt() and watch() can borrow them
// across their waits.
asio::awaitable<void> supervise_connection(SupervisorParts parts) {
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    // Read before the attempt loads the settings. A change that falls between the two then causes
    // one more restart instead of going unnoticed.
    const std::uint64_t generation_at_start = parts.settings_generation();
    parts.events.set_connection_state(ConnectionState::Connecting, std::nullopt);
    AttemptResult result = co_await attempt(parts, generation_at_start);

    if (result.outcome == AttemptOutcome::SettingChanged) {
      engine_log().info("{}", kSettingChangedLine);
      continue;
    }
    if (result.outcome == AttemptOutcome::Failed) {
      engine_log().warn("Tor did not start: {}", result.error);
      net::ConnectionStatus status = parts.tor_status();
      std::string detail =
          status.state == net::StatusState::Failed && !status.text.empty() ? status.text : result.error;
      parts.events.set_connection_state(ConnectionState::Offline, std::move(detail));
      if (parts.backoff_wait)
        co_await parts.backoff_wait(backoff);
      else
        co_await pause_for(backoff);
      // The pause above used the old value; the doubled one is for the next failure, up to the
      // cap.
      backoff = std::min(backoff * 2, std::chrono::seconds(kLongestBackoff));
      continue;
    }

    // Reset only after a success; a round ended by a changed setting keeps the backoff reached so
    // far.
    backoff = kFirstBackoff;
    // Counted up before the hook and the wakeups, so that what they set going finds the new
    // number.
    parts.client_generation.fetch_add(1);
    if (parts.after_connect) parts.after_connect();
    parts.events.set_connection_state(ConnectionState::Connected, std::nullopt);
    parts.outbound_wakeup.notify_one();
    parts.poll_wakeup.notify_one();

    if (co_await watch(parts, generation_at_start)) {
      engine_log().info("{}", kSettingChangedLine);
      // Done only for a changed setting. After mailbox trouble this loop leaves the old client
      // with the transport while the next attempt runs.
      parts.transport.set_aside_tor_client();
    } else {
      engine_log().warn("the mailbox has been unreachable for a while — replacing the Tor client");
    }
  }
}

}  // namespace qen::engine
