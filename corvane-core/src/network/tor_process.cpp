#include "corvane/network/tor_process.hpp"
#include "network/listener_address.hpp"

#include "corvane/async/runtime.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "corvane/network/address.hpp"
#include "corvane/network/byte_stream.hpp"
#include "corvane/random.hpp"
#include "corvane/text.hpp"
#include "platform/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLogTail = 24;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kLockRetry = std::chrono::seconds(1);
constexpr auto kExitGrace = std::chrono::milliseconds(2000);

TorClientError client_error(std::string text, std::string cause = {},
                            TorClientError::Kind kind = TorClientError::Kind::Other) {
  TorClientError e{std::move(text), {}, kind};
  if (!cause.empty()) e.causes.push_back(std::move(cause));
  return e;
}

TorClientError from_control(std::string text, const ControlError& e) { return client_error(std::move(text), e.text); }

// The last lines the program wrote, for telling why it ended.
struct LogTail {
  std::mutex mutex;
  std::deque<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    if (lines.size() > kLogTail) lines.pop_front();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return {lines.begin(), lines.end()};
  }
};

// The status that the event task keeps current, shared with it so that the
// task does not keep the process alive.
struct StatusHub {
  std::mutex mutex;
  BootstrapEvent status;
  Broadcast<BootstrapEvent> events{64};
};

asio::awaitable<void> follow_events(Broadcast<ControlEvent>::Receiver receiver, std::shared_ptr<StatusHub> hub) {
  for (;;) {
    auto event = co_await receiver.recv();
    if (!event) {
      if (event.error().kind == RecvError::Kind::lagged) continue;
      co_return;
    }
    if (event->lines.empty() || !event->lines[0].starts_with("STATUS_CLIENT ")) continue;
    auto status = parse_bootstrap_status(event->lines[0]);
    if (!status) continue;
    {
      std::lock_guard lock(hub->mutex);
      hub->status = *status;
    }
    hub->events.send(*status);
  }
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  if (text.starts_with("PORT=")) text.remove_prefix(5);
  while (!text.empty() && (text.front() == '"' || text.front() == ' ')) text.remove_prefix(1);
  std::size_t end = text.find_first_of("\" \r\n");
  if (end != std::string_view::npos) text = text.substr(0, end);
  auto endpoint = parse_address_port(text);
  if (!endpoint || endpoint->port() == 0) return std::nullopt;
  return endpoint;
}

namespace {

bool mentions(const std::vector<std::string>& lines, std::string_view what) {
  for (const std::string& l : lines)
    if (l.find(what) != std::string::npos) return true;
  return false;
}

// The program's own reason for ending, from its last error lines.
std::string ending_reason(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::size_t at = it->find("[err] ");
    if (at != std::string::npos) return it->substr(at + 6);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::size_t at = it->find("[warn] ");
    if (at != std::string::npos) return it->substr(at + 7);
  }
  return "no reason given";
}

bool held_by_another(const std::vector<std::string>& lines) {
  return mentions(lines, "same data directory") || mentions(lines, "another Tor process");
}

TorClientError ended_at_start(const std::vector<std::string>& lines) {
  TorClientError::Kind kind = TorClientError::Kind::Other;
  if (!held_by_another(lines) &&
      (mentions(lines, "data directory") || mentions(lines, "DataDirectory") || mentions(lines, "state file")))
    kind = TorClientError::Kind::StateAccess;
  return client_error("the tor program ended at its start", ending_reason(lines), kind);
}

bool ensure_private_folder(const fs::path& folder, std::error_code& ec) {
  fs::create_directories(folder, ec);
  if (ec) return false;
  // The program refuses folders that others may read.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec;
}

std::vector<std::string> program_args(const TorClientConfig& config, const fs::path& port_file,
                                      const fs::path& cookie_file) {
  // Each option and each value is an argument of its own; nothing here comes
  // from outside the program.
  std::vector<std::string> args{"-f", "/dev/null", "--defaults-torrc", "/dev/null", "--ignore-missing-torrc"};
  for (const auto& [name, value] : config.start_options) {
    args.push_back(name);
    args.push_back(value);
  }
  std::vector<std::string> own{
          "DataDirectory", config.state_folder.string(),
          "CacheDirectory", config.cache_folder.string(),
          "DisableNetwork", "1",
          "ClientOnly", "1",
          "SocksPort", "auto ExtendedErrors IsolateSOCKSAuth",
          "ControlPort", "auto",
          "ControlPortWriteToFile", port_file.string(),
          "CookieAuthentication", "1",
          "CookieAuthFile", cookie_file.string(),
          "__OwningControllerProcess", std::to_string(::getpid()),
          "Log", "notice stdout"};
  args.insert(args.end(), own.begin(), own.end());
  return args;
}

}  // namespace

std::optional<BootstrapEvent> parse_bootstrap_status(std::string_view line) {
  if (line.starts_with("STATUS_CLIENT ")) line.remove_prefix(14);
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view severity = line.substr(0, space);
  std::string_view rest = line.substr(space + 1);
  if (!rest.starts_with("BOOTSTRAP ")) return std::nullopt;
  auto progress = control_keyword(rest, "PROGRESS");
  if (!progress || progress->empty() || progress->size() > 3 ||
      progress->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int percent = std::stoi(*progress);
  if (percent > 100) return std::nullopt;
  BootstrapEvent out;
  out.fraction = percent / 100.0;
  if (severity == "WARN" || severity == "ERR") out.blockage = control_keyword(rest, "WARNING");
  return out;
}

class TorProcess {
 public:
  TorProcess(qen::platform::Child child, std::shared_ptr<LogTail> tail, std::thread drain)
      : child_(std::move(child)), tail_(std::move(tail)), drain_(std::move(drain)) {}

  ~TorProcess() {
    events_task_.cancel();
    if (control_) control_->close();
    auto ended = child_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kExitGrace));
    if (!ended || !*ended) {
      network_log().warn("tor: the tor program did not end in time — killing it");
      (void)child_.kill();
    }
    if (drain_.joinable()) drain_.join();
  }

  qen::platform::Child child_;
  std::shared_ptr<LogTail> tail_;
  std::thread drain_;
  std::shared_ptr<TorControl> control_;
  // The program opens its SOCKS listener only while its network is on.
  mutable std::mutex socks_mutex_;
  std::optional<asio::ip::tcp::endpoint> socks_;

  std::optional<asio::ip::tcp::endpoint> socks() const {
    std::lock_guard lock(socks_mutex_);
    return socks_;
  }
  asio::awaitable<void> refresh_socks() {
    auto value = co_await control_->get_info("net/listeners/socks");
    std::optional<asio::ip::tcp::endpoint> endpoint;
    if (value) endpoint = parse_endpoint(*value);
    std::lock_guard lock(socks_mutex_);
    socks_ = endpoint;
  }
  std::shared_ptr<StatusHub> hub_ = std::make_shared<StatusHub>();
  TaskHandle events_task_;
  asio::any_io_executor executor_;
};

namespace {

Socks5Credentials fresh_credentials(TorClientId id) {
  std::array<std::uint8_t, 16> raw{};
  std::string user;
  if (os_random().fill(raw)) {
    user = to_hex_lower(raw);
  } else {
    // Still unique within the process, which is all isolation needs.
    user = "client-" + std::to_string(id);
  }
  return {std::move(user), "isolation"};
}

struct Started {
  qen::platform::Child child;
  std::shared_ptr<LogTail> tail;
  std::thread drain;
  asio::ip::tcp::endpoint control;
};

// One start of the program, up to the moment its control port is known.
asio::awaitable<std::expected<Started, TorClientError>> start_program(const TorClientConfig& config,
                                                                       const fs::path& port_file,
                                                                       const fs::path& cookie_file,
                                                                       Clock::time_point deadline) {
  for (;;) {
    std::error_code ignored;
    fs::remove(port_file, ignored);
    qen::platform::SpawnOptions options;
    options.program = config.tor_program;
    options.args = program_args(config, port_file, cookie_file);
    options.env = {"HOME=" + config.state_folder.string()};
    options.stdin_mode = qen::platform::StdioMode::Null;
    options.stdout_mode = qen::platform::StdioMode::Pipe;
    options.stderr_mode = qen::platform::StdioMode::Null;
    auto child = qen::platform::Child::spawn(options);
    if (!child) co_return std::unexpected(client_error("the tor program could not be started", child.error().text()));

    // Someone must keep reading, or the program stalls on a full pipe.
    auto tail = std::make_shared<LogTail>();
    int fd = child->stdout_pipe().release();
    // Owns the program until it is handed on: a cancelled build must not
    // leave it running or its reader unjoined.
    struct Running {
      std::optional<qen::platform::Child> child;
      std::thread drain;
      ~Running() {
        if (child) (void)child->kill();
        if (drain.joinable()) drain.join();
      }
    } running;
    running.child.emplace(std::move(*child));
    running.drain = std::thread([fd, tail] {
      std::string pending;
      std::array<char, 4096> buf{};
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          network_log().debug("tor program: {}", line);
          tail->add(std::move(line));
        }
        if (pending.size() > 64 * 1024) pending.clear();
      }
      ::close(fd);
    });

    bool retry = false;
    while (!retry) {
      std::ifstream in(port_file);
      std::string text;
      if (in && std::getline(in, text)) {
        if (auto endpoint = parse_endpoint(text)) {
          Started out{std::move(*running.child), tail, std::move(running.drain), *endpoint};
          running.child.reset();
          co_return out;
        }
      }
      auto ended = running.child->try_wait();
      if (ended && *ended) {
        running.drain.join();
        std::vector<std::string> lines = tail->snapshot();
        if (held_by_another(lines) && Clock::now() + kLockRetry < deadline) {
          // A client of this state folder is still ending.
          retry = true;
          continue;
        }
        co_return std::unexpected(ended_at_start(lines));
      }
      if (Clock::now() >= deadline)
        co_return std::unexpected(client_error("the tor program did not open its control port in time"));
      co_await sleep_for(kPoll);
    }
    co_await sleep_for(kLockRetry);
  }
}

// Connects and authenticates; the program then ends with our connection.
asio::awaitable<std::expected<void, TorClientError>> open_control(TorProcess& process,
                                                                  asio::ip::tcp::endpoint endpoint,
                                                                  const fs::path& cookie_file) {
  auto control = co_await TorControl::connect(process.executor_, endpoint);
  if (!control)
    co_return std::unexpected(from_control("the tor program's control port cannot be reached", control.error()));
  process.control_ = *control;
  if (auto r = co_await process.control_->authenticate_cookie(cookie_file); !r)
    co_return std::unexpected(from_control("the tor program's control port refused us", r.error()));
  if (auto r = co_await process.control_->take_ownership(); !r)
    co_return std::unexpected(from_control("the tor program", r.error()));
  co_return std::expected<void, TorClientError>{};
}

}  // namespace

TorProcessClient::TorProcessClient(std::shared_ptr<TorProcess> process)
    : process_(std::move(process)), credentials_(fresh_credentials(id())) {}

TorProcessClient::~TorProcessClient() = default;

std::shared_ptr<TorClient> TorProcessClient::isolated_clone() { return std::make_shared<TorProcessClient>(process_); }

const std::shared_ptr<TorControl>& TorProcessClient::control() const noexcept { return process_->control_; }

std::optional<asio::ip::tcp::endpoint> TorProcessClient::socks_endpoint() const { return process_->socks(); }

int TorProcessClient::program_pid() const noexcept { return process_->child_.pid(); }

BootstrapEvent TorProcessClient::bootstrap_status() const {
  std::lock_guard lock(process_->hub_->mutex);
  return process_->hub_->status;
}

Broadcast<BootstrapEvent>::Receiver TorProcessClient::bootstrap_events() { return process_->hub_->events.subscribe(); }

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, TorClientError>> TorProcessClient::open_stream(
    std::string host, std::uint16_t port) {
  std::string name = host;
  if (!ascii_lowered(name).ends_with(".onion")) name += ".onion";

  std::optional<asio::ip::tcp::endpoint> socks = process_->socks();
  if (!socks) co_return std::unexpected(client_error("the Tor client is not on the network"));
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect(*socks, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(client_error("the tor program's SOCKS port cannot be reached", ec.message()));
  auto connected = co_await socks5_connect(socket, name, port, credentials_);
  if (!connected)
    co_return std::unexpected(client_error("could not open a stream to the onion service", connected.error().text));
  co_return std::make_unique<TcpByteStream>(std::move(socket));
}

asio::awaitable<std::expected<void, TorClientError>> TorProcessClient::set_network_disabled(bool disabled) {
  std::vector<ConfSetting> settings{{"DisableNetwork", disabled ? "1" : "0"}};
  auto r = co_await process_->control_->set_conf(std::move(settings));
  if (!r) co_return std::unexpected(from_control("the network could not be switched", r.error()));
  co_await process_->refresh_socks();
  co_return std::expected<void, TorClientError>{};
}

asio::awaitable<std::expected<void, TorClientError>> TorProcessClient::set_dormant(bool dormant) {
  auto r = co_await process_->control_->signal(dormant ? "DORMANT" : "ACTIVE");
  if (!r) co_return std::unexpected(from_control("the dormant mode could not be changed", r.error()));
  co_return std::expected<void, TorClientError>{};
}

asio::awaitable<std::expected<void, TorClientError>> TorProcessClient::bootstrap() {
  auto receiver = bootstrap_events();
  if (auto on = co_await set_network_disabled(false); !on) co_return std::unexpected(on.error());
  if (bootstrap_status().fraction >= 1.0) co_return std::expected<void, TorClientError>{};
  for (;;) {
    auto event = co_await receiver.recv();
    if (!event) {
      if (event.error().kind == RecvError::Kind::lagged) {
        if (bootstrap_status().fraction >= 1.0) co_return std::expected<void, TorClientError>{};
        continue;
      }
      co_return std::unexpected(client_error("the tor program ended during its bootstrap"));
    }
    if (event->fraction >= 1.0) co_return std::expected<void, TorClientError>{};
  }
}

asio::awaitable<std::expected<std::shared_ptr<TorProcessClient>, TorClientError>> build_tor_client(
    TorClientConfig config) {
  std::error_code ec;
  if (!ensure_private_folder(config.state_folder, ec))
    co_return std::unexpected(
        client_error("the Tor state folder cannot be used", ec.message(), TorClientError::Kind::StateAccess));
  if (!ensure_private_folder(config.cache_folder, ec))
    co_return std::unexpected(client_error("the Tor cache folder cannot be used", ec.message()));
  const fs::path port_file = config.cache_folder / "control-port";
  const fs::path cookie_file = config.cache_folder / "control-cookie";
  const Clock::time_point deadline = Clock::now() + config.local_resource_timeout;

  std::shared_ptr<TorProcess> process;
  for (;;) {
    auto started = co_await start_program(config, port_file, cookie_file, deadline);
    if (!started) co_return std::unexpected(started.error());
    process = std::make_shared<TorProcess>(std::move(started->child), started->tail, std::move(started->drain));
    process->executor_ = co_await asio::this_coro::executor;
    auto ready = co_await open_control(*process, started->control, cookie_file);
    if (ready) break;
    // The program opens its control port before it takes the state folder's
    // lock, so a folder still held by an ending client shows up only here.
    std::optional<qen::platform::ExitStatus> ended;
    for (int i = 0; i < 10 && !ended; ++i) {
      auto status = process->child_.try_wait();
      if (status && *status) ended = *status;
      else co_await sleep_for(kPoll);
    }
    if (!ended) co_return std::unexpected(ready.error());
    if (process->drain_.joinable()) process->drain_.join();
    std::vector<std::string> lines = process->tail_->snapshot();
    process.reset();
    if (held_by_another(lines) && Clock::now() + kLockRetry < deadline) {
      co_await sleep_for(kLockRetry);
      continue;
    }
    co_return std::unexpected(ended_at_start(lines));
  }
  TorControl& c = *process->control_;

  process->events_task_ = spawn(process->executor_, follow_events(c.subscribe_events(), process->hub_));
  std::vector<std::string> events{"STATUS_CLIENT", "CIRC"};
  if (auto r = co_await c.set_events(std::move(events)); !r)
    co_return std::unexpected(from_control("the tor program", r.error()));

  if (auto phase = co_await c.get_info("status/bootstrap-phase")) {
    if (auto status = parse_bootstrap_status(*phase)) {
      std::lock_guard lock(process->hub_->mutex);
      process->hub_->status = *status;
    }
  }

  std::vector<ConfSetting> settings;
  settings.push_back({"SocksTimeout", std::to_string(config.connect_timeout.count())});
  if (config.upstream_socks5)
    settings.push_back({"Socks5Proxy", config.upstream_socks5->address().to_string() + ":" +
                                           std::to_string(config.upstream_socks5->port())});
  if (!config.bridge_lines.empty()) {
    settings.push_back({"UseBridges", "1"});
    for (const std::string& line : config.bridge_lines) settings.push_back({"Bridge", line});
  }
  if (config.gate_transports)
    settings.push_back(
        {"ClientTransportPlugin", *config.gate_transports + " socks5 127.0.0.1:" + std::to_string(config.gate_port)});
  for (const auto& [key, value] : config.extra_settings) settings.push_back({key, value});
  if (auto r = co_await c.set_conf(std::move(settings)); !r)
    co_return std::unexpected(from_control("the Tor client configuration was refused", r.error()));

  co_return std::make_shared<TorProcessClient>(std::move(process));
}

}  // namespace corvane::network
