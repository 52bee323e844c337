/*
 * Looks for program updates, downloads them into the update folder and publishes the progress as
 * one UpdateState. A background loop and a manual request both go through check_for_update, which
 * asks the server, verifies the answer on a blocking thread and then acts on the verdict; its lock
 * lets one check run at a time. The state has its own mutex, and each change of it is pushed to
 * the event sink as JSON. An update that is already staged keeps the state ready through later
 * checks that fail or find nothing.
 */
#include "qen/engine/engine/updater/updater.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <limits>
#include <variant>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/json/writer.hpp"
#include "corvane/log.hpp"
#include "corvane/random.hpp"
#include "corvane/release_settings.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/message.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::updater {

namespace {

// In seconds: the first check comes 10 to 40 minutes after the start. The delay is drawn at
// random, so programs started together do not all ask at once.
constexpr std::uint64_t kFirstCheckMin = 600;
constexpr std::uint64_t kFirstCheckMax = 2'400;
constexpr std::uint64_t kLaterCheckMin = 64'800;   // 18 hours
constexpr std::uint64_t kLaterCheckMax = 108'000;  // 30 hours
constexpr std::size_t kIssueTimeDigits = 10;

std::string_view state_word(UpdateState::Kind k) {
  using K = UpdateState::Kind;
  switch (k) {
    case K::Off: return "off";
    case K::Idle: return "idle";
    case K::Checking: return "checking";
    case K::UpToDate: return "up_to_date";
    case K::Downloading: return "downloading";
    case K::Ready: return "ready";
    case K::Failed: return "failed";
    case K::Declined: return "declined";
  }
  // Reached only by a value outside the enumeration, since every case above returns.
  return "off";
}

asio::awaitable<void> steady_sleep(std::chrono::seconds s) {
  // The timer lives in the coroutine's frame, so it stays valid until the wait is over.
  corvane::SteadyTimer timer(co_await asio::this_coro::executor, s);
  co_await timer.async_wait(asio::use_awaitable);
}

// The failure step of a check: logged, then idle or failed, unless a staged
// update keeps the state ready.
void report_failure(Updater& updater, const UpdateFailure& failure, bool manual, bool keep_ready) {
  updater_log().info("updater: {}", failure.text());
  if (keep_ready) return;
  // Only a check the user asked for shows its failure; a background one goes back to idle and
  // leaves just the log line.
  updater.set_update_state(manual ? UpdateState::failed(update_failure_text(failure)) : UpdateState::idle());
}

asio::awaitable<std::expected<ManifestVerdict, UpdateFailure>> check_manifest(Updater& updater,
                                                                             corvane::Bytes answer) {
  // The job owns the answer but only refers to the updater, which therefore has to outlive it. An
  // exception that comes out of the blocking call is turned into an ordinary failure below, so it
  // cannot end the updater's loop.
  auto job = [&updater, answer = std::move(answer)]() -> std::expected<ManifestVerdict, UpdateFailure> {
    auto verdict = verify_update_manifest(answer, updater.keys(), updater.context(), updater.verifier_timing());
    if (!verdict) return std::unexpected(UpdateFailure::refused(verdict.error()));
    return std::move(*verdict);
  };
  try {
    co_return co_await corvane::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(UpdateFailure::other("check stopped"));
  }
}

void log_verdict(const Updater& updater, const ManifestVerdict& verdict) {
  if (std::holds_alternative<NonePublished>(verdict)) {
    updater_log().info("update: none published");
  } else if (std::holds_alternative<UpToDate>(verdict)) {
    updater_log().info("update: up to date ({})", updater.context().running_name);
  } else {
    const auto& plan = std::get<UpdatePlan>(verdict);
    updater_log().info("update: {} available ({} KB)", plan.version_name, plan.total_size / 1024);
  }
}

// A verified plan: staged already, or downloaded now.
asio::awaitable<void> take_plan(Updater& updater, const UpdatePlan& plan, bool manual) {
  // Folder and server are dereferenced without a test here, because check_for_update returns early
  // when either is absent.
  const auto& folder = *updater.update_folder();
  const std::uint32_t running = updater.context().running_code;
  // The same or a newer staged version makes the download needless: with 12 staged, a plan for 12
  // or 11 ends here, while a plan for 13 goes on.
  if (auto staged = read_pending_update(folder, running); staged && staged->version_code >= plan.version_code) {
    updater.set_update_state(UpdateState::ready(staged->version_name));
    co_return;
  }
  // The plan is held by reference; it belongs to the verdict in check_for_update, which waits for
  // this coroutine and so keeps it alive.
  DownloadProgress progress = [&updater, &plan](std::uint64_t done, std::uint64_t total) {
    updater.set_update_state(UpdateState::downloading(plan.version_name, done, total));
  };
  auto downloaded = co_await download_update(folder, plan, *updater.server(), std::move(progress));
  if (downloaded) {
    updater.set_update_state(UpdateState::ready(plan.version_name));
    co_return;
  }
  // An older staged update may still be there after a failed download. The folder is read again
  // and the state set anew, since the progress reports may have replaced ready by downloading.
  if (auto staged = read_pending_update(folder, running)) {
    updater.set_update_state(UpdateState::ready(staged->version_name));
    co_return;
  }
  report_failure(updater, downloaded.error(), manual, /*keep_ready=*/false);
}

}  // namespace

// The version goes out for downloading, ready and declined, the byte counts for downloading alone,
// and the message for failed and declined. A download at 5 of 20 bytes reads
// {"state":"downloading","version":"…","done":5,"total":20}.
std::string update_state_json(const UpdateState& state) {
  using K = UpdateState::Kind;
  corvane::SecretBytes out;
  corvane::json::Writer w(out);
  w.begin_object();
  w.key("state");
  w.text(state_word(state.kind));
  if (state.kind == K::Downloading || state.kind == K::Ready || state.kind == K::Declined) {
    w.key("version");
    w.text(state.version);
  }
  if (state.kind == K::Downloading) {
    w.key("done");
    w.unsigned_integer(state.done);
    w.key("total");
    w.unsigned_integer(state.total);
  }
  if (state.kind == K::Failed || state.kind == K::Declined) {
    w.key("message");
    w.text(state.message);
  }
  w.end_object();
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Takes exactly ten decimal digits. Everything else, such as empty text, nine digits or a sign,
// gives the largest 64-bit value instead of an error. Ten digits cannot overflow the sum.
std::uint64_t parse_issue_time(std::string_view text) {
  if (text.size() != kIssueTimeDigits) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

UpdaterSetup UpdaterSetup::from_release(std::string package_version, std::shared_ptr<UpdateServer> server,
                                        UpdateEventSink push) {
  // The sleep and draw hooks are not set here, nor is the verifier timing; without the hooks
  // Updater uses the steady timer and the random draw.
  UpdaterSetup s;
  s.package_version = std::move(package_version);
  s.key_text = std::string(corvane::release::kUpdateKeys);
  s.verifier_digest_hex = std::string(corvane::release::kUpdateVerifierDigest);
  s.issue_time_text = std::string(corvane::release::kBuildIssueTime);
  s.program_folder = platform::own_program_folder();
  s.update_folder = update_folder_of(platform::process_env);
  s.server = std::move(server);
  s.push = std::move(push);
  return s;
}

Updater::Updater(UpdaterSetup setup)
    : update_folder_(std::move(setup.update_folder)),
      server_(std::move(setup.server)),
      push_(std::move(setup.push)),
      verifier_timing_(std::move(setup.verifier_timing)),
      sleep_(std::move(setup.sleep)),
      draw_(std::move(setup.draw)) {
  // A version that does not parse leaves running_known_ false, and that alone keeps the updater
  // off.
  if (auto code = parse_version_code(setup.package_version)) {
    running_known_ = true;
    context_.running_name = setup.package_version;
    context_.running_code = *code;
  }
  if (setup.program_folder) {
    keys_ = update_keys_from(setup.key_text, setup.verifier_digest_hex, *setup.program_folder);
  }
  context_.platform = std::string(kUpdatePlatform);
  context_.build_issued = parse_issue_time(setup.issue_time_text);
  // Keys, a known running version, an update folder and a server are all required. The first state
  // is stored directly, so nothing is pushed for it.
  on_ = keys_ && running_known_ && update_folder_ && server_;
  state_ = on_ ? UpdateState::idle() : UpdateState::off();
}

UpdateState Updater::get_update_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// An equal state is dropped, so repeated reports push nothing. The push happens after the mutex is
// released; a sink that calls get_update_state would otherwise deadlock.
void Updater::set_update_state(UpdateState state) {
  {
    std::lock_guard lock(state_mutex_);
    if (state == state_) return;
    state_ = state;
  }
  if (push_) push_(kUpdateEvent, update_state_json(state));
}

asio::awaitable<void> Updater::sleep(std::chrono::seconds s) const {
  if (sleep_) {
    co_await sleep_(s);
  } else {
    co_await steady_sleep(s);
  }
}

std::uint64_t Updater::draw(std::uint64_t low, std::uint64_t high) const {
  return draw_ ? draw_(low, high) : corvane::uniform_draw(low, high);
}

// The folder is prepared before it is read, and a staged update is published before the loop
// starts, so that the first check already finds the state ready. An updater that is off is still
// returned, but gets no loop.
std::shared_ptr<Updater> start_updater(UpdaterSetup setup, const asio::any_io_executor& executor) {
  auto updater = std::make_shared<Updater>(std::move(setup));
  if (!updater->is_on()) {
    updater_log().info("updater: off in this build");
    return updater;
  }
  const auto& folder = *updater->update_folder();
  prepare_update_folder(folder, updater->context().running_code);
  if (auto staged = read_pending_update(folder, updater->context().running_code)) {
    updater->set_update_state(UpdateState::ready(staged->version_name));
  }
  corvane::spawn(executor, updater_loop(updater));
  return updater;
}

asio::awaitable<void> check_for_update(Updater& updater, bool manual) {
  // A check that finds another one running returns at once instead of waiting. The guard lasts
  // until the coroutine ends, so it covers the download too.
  auto guard = updater.check_lock().try_lock();
  if (!guard) co_return;
  if (!updater.server() || !updater.update_folder() || !updater.has_running_version()) co_return;
  // Read before the state changes, since every later step needs to know whether an update was
  // ready when the check began.
  const bool was_ready = updater.get_update_state().kind == UpdateState::Kind::Ready;
  if (!was_ready) updater.set_update_state(UpdateState::checking());

  auto answer = co_await updater.server()->send_update_request(version_check_request(updater.context().platform));
  if (!answer) {
    report_failure(updater, UpdateFailure::no_answer(), manual, was_ready);
    co_return;
  }
  auto verdict = co_await check_manifest(updater, std::move(*answer));
  if (!verdict) {
    report_failure(updater, verdict.error(), manual, was_ready);
    co_return;
  }
  log_verdict(updater, *verdict);
  // A plan is followed even when an update was ready, because it may be newer than the staged one.
  if (const auto* plan = std::get_if<UpdatePlan>(&*verdict)) {
    co_await take_plan(updater, *plan, manual);
  } else if (!was_ready) {
    updater.set_update_state(UpdateState::up_to_date());
  }
}

// Takes the shared pointer by value: the coroutine's frame keeps the updater alive for as long as
// the loop runs.
asio::awaitable<void> updater_loop(std::shared_ptr<Updater> updater) {
  co_await updater->sleep(std::chrono::seconds(updater->draw(kFirstCheckMin, kFirstCheckMax)));
  for (;;) {
    co_await check_for_update(*updater, /*manual=*/false);
    co_await updater->sleep(std::chrono::seconds(updater->draw(kLaterCheckMin, kLaterCheckMax)));
  }
}

// If a background check holds the lock, the answer is the state of that moment, for example
// checking or downloading, not a finished result.
asio::awaitable<std::string> update_check_now(Updater& updater) {
  if (!updater.is_on()) co_return update_state_json(UpdateState::off());
  co_await check_for_update(updater, /*manual=*/true);
  co_return update_state_json(updater.get_update_state());
}

}  // namespace qen::engine::updater
