// The gate: SOCKS5 towards the Tor client, SOCKS5 or a plain connect towards
// the bridge, and the health table in between.
//
// Every connection lives on a strand of its own, and everything that touches
// its sockets (the handshake, its deadline timer, the watch on the client, the
// two relay pumps and the close signal) runs there, so cutting a step short is
// a plain cancel of the socket that step waits on.
#include "corvane/network/pt_gate.hpp"
#include "network/pt_arguments.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "corvane/async.hpp"
#include "corvane/backoff.hpp"
#include "corvane/crypto.hpp"
#include "corvane/fatal.hpp"
#include "corvane/log.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/random.hpp"
#include "corvane/wire.hpp"
#include "network/bridge_text.hpp"
#include "network/lossy_text.hpp"
#include "network/network_log.hpp"
#include "network/listener_address.hpp"

namespace corvane::network {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHealthEntries = 32;
constexpr std::size_t kRelayBuffer = 8192;
constexpr auto kDialLimit = 30s;
constexpr auto kAcceptRetry = 100ms;
// The user name and password of RFC 1929 carry 255 bytes each.
constexpr std::size_t kMaxForwardedArguments = 510;

constexpr std::array<std::uint8_t, 10> kReplyCommandRefused = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kReplyFailure = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kReplyConnectFailed = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kReplySucceeded = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

}  // namespace

std::string escape_argument(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ';' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

ParsedArguments parse_transport_arguments(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string key, value;
  bool in_value = false;
  const auto finish = [&] {
    if (!key.empty()) pairs.emplace_back(std::move(key), std::move(value));
    key.clear();
    value.clear();
    in_value = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) break;
      c = text[++i];
      (in_value ? value : key) += c;
    } else if (c == ';') {
      finish();
    } else if (c == '=' && !in_value) {
      in_value = true;
    } else {
      (in_value ? value : key) += c;
    }
  }
  finish();

  ParsedArguments parsed;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto& [k, v] = pairs[i];
    if (k == kSecretArgument) {
      parsed.secret = std::move(v);
    } else if (k == kTransportArgument) {
      parsed.transport = std::move(v);
    } else {
      // A repeated key counts once, with its last value, where it last stood.
      const bool later = std::any_of(pairs.begin() + static_cast<std::ptrdiff_t>(i) + 1, pairs.end(),
                                     [&](const auto& p) { return p.first == k; });
      if (!later) parsed.forwarded.emplace_back(std::move(k), std::move(v));
    }
  }
  return parsed;
}

namespace {

bool secret_matches(std::string_view offered) {
  const std::string& secret = gate_secret();
  if (offered.size() != secret.size()) return false;
  return bytes_equal_ct(ByteView(reinterpret_cast<const std::uint8_t*>(offered.data()), offered.size()),
                        ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
}

bool tracked_transport(std::string_view t) { return t != "meek" && t != "meek_lite" && t != "snowflake"; }

}  // namespace

// ---------------------------------------------------------------------------
// State

struct Connection;

struct TransportGate::State {
  mutable std::mutex transports_mutex;
  TransportTable transports;

  mutable std::mutex health_mutex;
  std::map<std::uint64_t, BridgeHealth> health;
  std::uint32_t next_number = 1;
  std::optional<SteadyClock::time_point> last_release;
  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key{};

  std::mutex connections_mutex;
  std::vector<std::weak_ptr<Connection>> connections;
};

struct DialTicket {
  SteadyClock::time_point dial_start;
  std::uint64_t key = 0;
  std::uint32_t number = 0;
  bool one_try = false;
  bool resolved = false;
};

// Where a cut-short step was cut.
enum class Cut { none, deadline, client_left };

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<TransportGate> g, tcp::socket s)
      : gate(std::move(g)), client(std::move(s)), bridge(client.get_executor()), timer(client.get_executor()),
        relay_ended() {}

  // On the strand.
  void close_sockets() {
    std::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
    client.close(ignored);
    bridge.shutdown(tcp::socket::shutdown_both, ignored);
    bridge.close(ignored);
    timer.cancel();
  }

  // Cuts the step that waits on `target` at `deadline`, and, with
  // `watch_client`, as soon as the client hangs up or speaks.
  void arm(tcp::socket& target, SteadyClock::time_point deadline, bool watch_client) {
    const std::uint64_t generation = ++watch_generation;
    cut = Cut::none;
    std::weak_ptr<Connection> self = weak_from_this();
    timer.expires_at(deadline);
    timer.async_wait([self, generation, &target](std::error_code ec) {
      auto c = self.lock();
      if (ec || !c || c->watch_generation != generation || c->cut != Cut::none) return;
      c->cut = Cut::deadline;
      std::error_code ignored;
      target.cancel(ignored);
    });
    if (watch_client) wait_for_client(generation, target);
  }

  // A readiness report can be stale (the handshake's own reads may already
  // have taken the bytes it was about), so the client counts as gone only when
  // a peek finds bytes or its end.
  void wait_for_client(std::uint64_t generation, tcp::socket& target) {
    std::weak_ptr<Connection> self = weak_from_this();
    client.async_wait(tcp::socket::wait_read, [self, generation, &target](std::error_code ec) {
      auto c = self.lock();
      if (ec || !c || c->watch_generation != generation || c->cut != Cut::none) return;
      std::uint8_t byte = 0;
      const ssize_t n = ::recv(c->client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        c->wait_for_client(generation, target);
        return;
      }
      c->cut = Cut::client_left;
      std::error_code ignored;
      target.cancel(ignored);
    });
  }
  // Ends the watch; a cut that already happened stays readable in `cut`.
  void disarm() {
    ++watch_generation;
    timer.cancel();
  }
  void stop_client_watch() {
    std::error_code ignored;
    client.cancel(ignored);
  }

  std::shared_ptr<TransportGate> gate;
  tcp::socket client;
  tcp::socket bridge;
  SteadyTimer timer;
  std::uint64_t watch_generation = 0;
  Cut cut = Cut::none;
  bool closed = false;  // the close signal arrived
  Notify relay_ended;
  bool relaying = false;
  std::optional<DialTicket> ticket;
};

struct GateAccess {
  static TransportGate::State& state(TransportGate& g) { return *g.state_; }
  static asio::ip::tcp::acceptor& listener(TransportGate& g) { return g.listener_; }
  static void count_closed(TransportGate& g) { g.closed_.fetch_add(1); }
  static void count_dial(TransportGate& g) { g.dials_.fetch_add(1); }
  static void count_paused(TransportGate& g) { g.paused_.fetch_add(1); }
  static void count_pause(TransportGate& g) { g.pauses_.fetch_add(1); }
  static bool closing(TransportGate& g) { return !g.open_.load(); }
  static void mark_closed(TransportGate& g) { g.open_.store(false); }

  static void note_bridge_data(TransportGate& g, std::size_t n) {
    g.bridge_bytes_.fetch_add(n);
    const auto since = SteadyClock::now() - g.created_;
    std::uint64_t ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    g.last_bridge_data_.store(std::min<std::uint64_t>(ms, UINT64_MAX - 1));
  }

  static std::uint64_t bridge_key(TransportGate& g, std::string_view transport, std::span<const std::uint8_t> target,
                                  std::string_view arguments) {
    Bytes input;
    const auto put = [&](const std::uint8_t* p, std::size_t n) {
      for (int s = 24; s >= 0; s -= 8) input.push_back(static_cast<std::uint8_t>(n >> s));
      input.insert(input.end(), p, p + n);
    };
    put(reinterpret_cast<const std::uint8_t*>(transport.data()), transport.size());
    put(target.data(), target.size());
    put(reinterpret_cast<const std::uint8_t*>(arguments.data()), arguments.size());
    std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), input.data(), input.size(), g.state_->key.data());
    std::uint64_t v = 0;
    for (auto b : out) v = (v << 8) | b;
    return v;
  }

  // With the health mutex held.
  static BridgeHealth& entry_for(TransportGate::State& s, std::uint64_t key, SteadyClock::time_point now) {
    if (auto it = s.health.find(key); it != s.health.end()) return it->second;
    if (s.health.size() >= kHealthEntries) {
      auto victim = std::min_element(s.health.begin(), s.health.end(), [](const auto& a, const auto& b) {
        const bool a_quiet = a.second.failures == 0 && !a.second.one_try;
        const bool b_quiet = b.second.failures == 0 && !b.second.one_try;
        if (a_quiet != b_quiet) return a_quiet;
        return a.second.last_dial < b.second.last_dial;
      });
      s.health.erase(victim);
    }
    BridgeHealth fresh;
    fresh.number = s.next_number++;
    fresh.last_dial = now;
    return s.health.emplace(key, fresh).first->second;
  }

  // Answers the seconds left when the bridge is paused; otherwise fills `ticket`.
  static std::optional<std::uint64_t> begin_dial(TransportGate& g, std::uint64_t key, DialTicket& ticket) {
    auto& s = *g.state_;
    std::lock_guard lock(s.health_mutex);
    const auto now = SteadyClock::now();
    BridgeHealth& e = entry_for(s, key, now);
    e.last_dial = now;
    ticket = DialTicket{now, key, e.number, false, false};
    if (e.pause_end) {
      if (*e.pause_end > now) return whole_seconds(*e.pause_end - now);
      if (e.one_try) return 0;
      e.one_try = true;
      ticket.one_try = true;
    }
    return std::nullopt;
  }

  static void record_failure(TransportGate& g, DialTicket& t, std::string_view reason) {
    if (t.resolved) return;
    t.resolved = true;
    auto& s = *g.state_;
    auto& log = tor_client_log();
    std::lock_guard lock(s.health_mutex);
    const auto now = SteadyClock::now();
    BridgeHealth& e = entry_for(s, t.key, now);
    if (t.one_try) e.one_try = false;
    if (e.last_failure && t.dial_start < *e.last_failure) {
      log.debug("tor: gate: bridge #{}: a dial begun before its last failure failed too ({}; not counted again)",
                e.number, reason);
      return;
    }
    if (e.failures != UINT32_MAX) ++e.failures;
    e.last_failure = now;
    if (e.failures == 1) {
      log.debug("tor: gate: bridge #{} did not answer ({}; {} times in a row)", e.number, reason, e.failures);
      return;
    }

    const GatePolicy& p = g.policy_;
    const auto age = now - g.created_;
    const std::uint64_t last = g.last_bridge_data_.load();
    const auto since_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(age).count()));
    std::chrono::milliseconds cap = p.cap_while_flowing;
    std::chrono::milliseconds silence{};
    const bool flowing = last != UINT64_MAX && since_ms - std::min(last, since_ms) <=
                                                   static_cast<std::uint64_t>(p.first_silence.count());
    if (!flowing) {
      silence = std::chrono::milliseconds(last == UINT64_MAX ? since_ms : since_ms - std::min(last, since_ms));
      cap = silence < p.second_silence ? p.cap_after_first_silence : p.cap_after_second_silence;
    }

    const std::uint64_t base = static_cast<std::uint64_t>(p.base_pause.count());
    const unsigned shift = std::min<std::uint32_t>(e.failures - 2, 20);
    const std::uint64_t pause_ms = doubled_ms(base, shift, static_cast<std::uint64_t>(cap.count()));

    std::array<std::uint8_t, 4> r{};
    double factor = 0.75;
    if (thread_random().fill(r)) {
      const std::uint32_t u = load_u32_be(r);
      factor = static_cast<double>(u) / 4294967296.0 * 0.5 + 0.5;
    }
    const auto jittered = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(pause_ms) * factor));
    e.pause_end = now + jittered;
    g.pauses_.fetch_add(1);

    std::string suffix;
    if (cap != p.cap_while_flowing) {
      suffix = fmt::format(" (at most {} s: no data came through this gate for {} s)", whole_seconds(cap),
                           whole_seconds(silence));
    }
    log.info("tor: gate: bridge #{} did not answer ({}; {} times in a row) — no new connection to it for {} s{}",
             e.number, reason, e.failures, whole_seconds(jittered), suffix);
  }

  static void record_success(TransportGate& g, DialTicket& t) {
    if (t.resolved) return;
    t.resolved = true;
    auto& s = *g.state_;
    auto& log = tor_client_log();
    const auto now = SteadyClock::now();
    log.debug("tor: gate: bridge #{} works: its connection is up {} s after the dial", t.number,
              whole_seconds(now - t.dial_start));
    std::lock_guard lock(s.health_mutex);
    BridgeHealth& e = entry_for(s, t.key, now);
    const bool was_paused = e.pause_end.has_value();
    e.failures = 0;
    e.last_failure.reset();
    e.pause_end.reset();
    e.one_try = false;
    if (was_paused) log.info("tor: gate: bridge #{} answers again", e.number);
  }

  static void release_ticket(TransportGate& g, DialTicket& t) {
    if (t.resolved || !t.one_try) return;
    auto& s = *g.state_;
    std::lock_guard lock(s.health_mutex);
    if (auto it = s.health.find(t.key); it != s.health.end()) it->second.one_try = false;
  }
};

// ---------------------------------------------------------------------------
// TransportGate

TransportGate::TransportGate(tcp::acceptor listener, TransportTable transports, GatePolicy policy)
    : listener_(std::move(listener)), policy_(policy), created_(SteadyClock::now()), state_(std::make_unique<State>()) {
  std::error_code ec;
  address_ = listener_.local_endpoint(ec);
  state_->transports = std::move(transports);
}

TransportGate::~TransportGate() = default;

GateCounters TransportGate::counters() const noexcept {
  return {closed_.load(), dials_.load(), bridge_bytes_.load(), paused_.load(), pauses_.load()};
}

std::optional<std::uint64_t> TransportGate::last_bridge_data_ms() const noexcept {
  const std::uint64_t v = last_bridge_data_.load();
  if (v == UINT64_MAX) return std::nullopt;
  return v;
}

std::optional<tcp::endpoint> TransportGate::transport(std::string_view name) const {
  std::lock_guard lock(state_->transports_mutex);
  auto it = state_->transports.find(std::string(name));
  if (it == state_->transports.end()) return std::nullopt;
  return it->second;
}

std::vector<BridgeHealth> TransportGate::health() const {
  std::lock_guard lock(state_->health_mutex);
  std::vector<BridgeHealth> out;
  for (const auto& [key, e] : state_->health) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return out;
}

const std::string& gate_secret() {
  static const std::string secret = [] {
    std::array<std::uint8_t, 16> bytes{};
    if (!os_random().fill(bytes)) fatal("random bytes for the gate secret");
    return to_hex_lower(bytes);
  }();
  return secret;
}

std::expected<std::shared_ptr<TransportGate>, std::string> open_gate(const asio::any_io_executor& executor,
                                                                     TransportTable transports, GatePolicy policy) {
  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key{};
  if (auto r = os_random().fill(key); !r) return std::unexpected("random bytes for the bridge key: " + r.error());
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  auto gate = std::make_shared<TransportGate>(std::move(acceptor), std::move(transports), policy);
  GateAccess::state(*gate).key = key;
  return gate;
}

void set_gate_transports(TransportGate& gate, TransportTable transports) {
  auto& s = GateAccess::state(gate);
  std::lock_guard lock(s.transports_mutex);
  s.transports = std::move(transports);
}

std::size_t release_paused_bridges(TransportGate& gate) {
  auto& s = GateAccess::state(gate);
  std::lock_guard lock(s.health_mutex);
  const auto now = SteadyClock::now();
  if (s.last_release && now - *s.last_release < gate.policy().release_interval) return 0;
  s.last_release = now;
  std::size_t released = 0;
  for (auto& [key, e] : s.health) {
    if (e.pause_end && *e.pause_end > now) {
      e.pause_end = now;
      ++released;
    }
  }
  return released;
}

void close_gate(TransportGate& gate) {
  std::vector<std::weak_ptr<Connection>> connections;
  {
    auto& s = GateAccess::state(gate);
    std::lock_guard lock(s.connections_mutex);
    if (!gate.is_open()) return;
    GateAccess::mark_closed(gate);  // before any connection hears it, so each one sees the gate closed
    connections.swap(s.connections);
  }
  for (auto& weak : connections) {
    if (auto c = weak.lock()) {
      asio::dispatch(c->client.get_executor(), [c] {
        c->closed = true;
        c->close_sockets();
        c->relay_ended.notify_one();
      });
    }
  }
}

std::size_t gate_connection_count(TransportGate& gate) {
  auto& s = GateAccess::state(gate);
  std::lock_guard lock(s.connections_mutex);
  return static_cast<std::size_t>(
      std::count_if(s.connections.begin(), s.connections.end(), [](const auto& w) { return !w.expired(); }));
}

// ---------------------------------------------------------------------------
// One connection

namespace {

struct StepResult {
  std::error_code ec;
  std::size_t n = 0;
};

asio::awaitable<StepResult> read_exact(tcp::socket& s, std::uint8_t* p, std::size_t n) {
  StepResult r;
  r.n = co_await asio::async_read(s, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

asio::awaitable<StepResult> write_all(tcp::socket& s, const std::uint8_t* p, std::size_t n) {
  StepResult r;
  r.n = co_await asio::async_write(s, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

template <std::size_t N>
asio::awaitable<StepResult> write_reply(tcp::socket& s, const std::array<std::uint8_t, N>& bytes) {
  co_return co_await write_all(s, bytes.data(), bytes.size());
}

// How a dial step ended when it did not work.
struct DialFailure {
  std::string text;
  bool recorded = false;
  bool closed = false;  // the close signal ended it
};

std::string client_left_text(SteadyClock::time_point dial_start) {
  return fmt::format("the client stopped waiting after {} s, before the bridge answered",
                     whole_seconds(SteadyClock::now() - dial_start));
}

asio::awaitable<void> relay_pump(std::shared_ptr<Connection> c, bool from_bridge) {
  std::vector<std::uint8_t> buffer(kRelayBuffer);
  tcp::socket& from = from_bridge ? c->bridge : c->client;
  tcp::socket& to = from_bridge ? c->client : c->bridge;
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (from_bridge) GateAccess::note_bridge_data(*c->gate, n);
    StepResult w = co_await write_all(to, buffer.data(), n);
    if (w.ec) break;
  }
  c->relay_ended.notify_one();
}

// The handshake with the Tor client, steps of greeting, arguments and request.
struct Request {
  std::string transport;
  std::string forwarded;
  std::vector<std::uint8_t> bytes;  // VER through the port, as sent
  std::uint8_t atyp = 0;
};

// Answers the request, or the error text; an empty text means "ended quietly".
asio::awaitable<std::expected<Request, std::string>> client_handshake(Connection& c, SteadyClock::time_point start) {
  TransportGate& gate = *c.gate;
  c.arm(c.client, start + gate.policy().handshake_limit, false);
  std::uint8_t head[4];
  const auto failed = [&](const StepResult& r) -> std::optional<std::string> {
    if (c.closed) {
      GateAccess::count_closed(gate);
      return std::string("closed");
    }
    if (c.cut == Cut::deadline) return std::string("handshake took too long");
    if (r.ec) return r.ec.message();
    return std::nullopt;
  };
#define QEN_STEP(expr)                                        \
  do {                                                        \
    StepResult step_result_ = co_await (expr);                \
    if (auto e = failed(step_result_)) co_return std::unexpected(std::move(*e)); \
  } while (false)

  QEN_STEP(read_exact(c.client, head, 2));
  if (head[0] != 5) co_return std::unexpected(std::string("not SOCKS5"));
  std::vector<std::uint8_t> methods(head[1]);
  if (!methods.empty()) QEN_STEP(read_exact(c.client, methods.data(), methods.size()));
  if (std::find(methods.begin(), methods.end(), 2) == methods.end()) {
    static constexpr std::array<std::uint8_t, 2> kNoMethod = {5, 0xFF};
    QEN_STEP(write_reply(c.client, kNoMethod));
    co_return std::unexpected(std::string("no user/password offered (no secret)"));
  }
  static constexpr std::array<std::uint8_t, 2> kUserPass = {5, 2};
  QEN_STEP(write_reply(c.client, kUserPass));

  QEN_STEP(read_exact(c.client, head, 2));  // version (any) and ULEN
  std::string user(head[1], '\0');
  if (!user.empty()) QEN_STEP(read_exact(c.client, reinterpret_cast<std::uint8_t*>(user.data()), user.size()));
  QEN_STEP(read_exact(c.client, head, 1));
  std::string password(head[0], '\0');
  if (!password.empty()) {
    QEN_STEP(read_exact(c.client, reinterpret_cast<std::uint8_t*>(password.data()), password.size()));
  }
  // A client whose arguments fit the user name sends a lone NUL as the password.
  const std::string joined = password == std::string_view("\0", 1) ? user : user + password;
  ParsedArguments args = parse_transport_arguments(utf8_lossy(joined));
  static constexpr std::array<std::uint8_t, 2> kAuthRefused = {1, 1};
  if (!args.secret || !secret_matches(*args.secret)) {
    QEN_STEP(write_reply(c.client, kAuthRefused));
    co_return std::unexpected(std::string("wrong or missing secret"));
  }
  if (!args.transport) {
    QEN_STEP(write_reply(c.client, kAuthRefused));
    co_return std::unexpected(std::string("no transport named"));
  }
  static constexpr std::array<std::uint8_t, 2> kAuthOk = {1, 0};
  QEN_STEP(write_reply(c.client, kAuthOk));

  Request req;
  req.transport = std::move(*args.transport);
  for (std::size_t i = 0; i < args.forwarded.size(); ++i) {
    if (i) req.forwarded += ';';
    req.forwarded += escape_argument(args.forwarded[i].first) + "=" + escape_argument(args.forwarded[i].second);
  }

  QEN_STEP(read_exact(c.client, head, 4));
  if (head[0] != 5 || head[1] != 1) {
    QEN_STEP(write_reply(c.client, kReplyCommandRefused));
    co_return std::unexpected(std::string("only CONNECT"));
  }
  req.bytes.assign(head, head + 4);
  req.atyp = head[3];
  std::size_t address_len = 0;
  if (req.atyp == 1) {
    address_len = 4;
  } else if (req.atyp == 4) {
    address_len = 16;
  } else if (req.atyp == 3) {
    QEN_STEP(read_exact(c.client, head, 1));
    req.bytes.push_back(head[0]);
    address_len = head[0];
  } else {
    co_return std::unexpected(std::string("unknown address type"));
  }
  const std::size_t at = req.bytes.size();
  req.bytes.resize(at + address_len + 2);
  QEN_STEP(read_exact(c.client, req.bytes.data() + at, address_len + 2));
#undef QEN_STEP
  c.disarm();
  co_return req;
}

asio::awaitable<std::expected<void, DialFailure>> dial_direct(Connection& c, const Request& req,
                                                              SteadyClock::time_point dial_start) {
  tcp::endpoint target;
  const std::uint8_t* a = req.bytes.data() + 4;
  const std::size_t port_at = req.bytes.size() - 2;
  const auto port = static_cast<std::uint16_t>((req.bytes[port_at] << 8) | req.bytes[port_at + 1]);
  if (req.atyp == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a, a + 4, b.begin());
    target = tcp::endpoint(asio::ip::address_v4(b), port);
  } else if (req.atyp == 4) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a, a + 16, b.begin());
    target = tcp::endpoint(asio::ip::address_v6(b), port);
  } else {
    co_return std::unexpected(DialFailure{"qendirect needs an address, not a name"});
  }
  c.arm(c.bridge, dial_start + kDialLimit, true);
  std::error_code ec;
  co_await c.bridge.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  c.disarm();
  c.stop_client_watch();
  if (c.closed) co_return std::unexpected(DialFailure{"closed while connecting", false, true});
  if (c.cut == Cut::client_left) {
    const bool counts = SteadyClock::now() - dial_start >= c.gate->policy().client_patience;
    co_return std::unexpected(DialFailure{client_left_text(dial_start), counts});
  }
  if (c.cut == Cut::deadline || ec) {
    std::string text = c.cut == Cut::deadline ? "connect timed out" : "connect: " + ec.message();
    StepResult w = co_await write_reply(c.client, kReplyConnectFailed);
    (void)w;
    co_return std::unexpected(DialFailure{std::move(text), true});
  }
  StepResult w = co_await write_reply(c.client, kReplySucceeded);
  if (c.closed) co_return std::unexpected(DialFailure{"closed while connecting", false, true});
  if (w.ec) co_return std::unexpected(DialFailure{w.ec.message()});
  co_return std::expected<void, DialFailure>{};
}

// SOCKS5 with the bridge program, under the watch that dial_program armed;
// answers the program's CONNECT reply.
asio::awaitable<std::expected<std::vector<std::uint8_t>, DialFailure>> program_handshake(
    Connection& c, const Request& req, SteadyClock::time_point dial_start) {
  bool waiting_for_reply = false;
  const auto failed = [&](const StepResult& r) -> std::optional<DialFailure> {
    if (c.closed) return DialFailure{"closed while connecting", false, true};
    if (c.cut == Cut::client_left) {
      const bool counts = SteadyClock::now() - dial_start >= c.gate->policy().client_patience;
      return DialFailure{client_left_text(dial_start), counts};
    }
    if (c.cut == Cut::deadline) return DialFailure{"transport program handshake took too long", true};
    if (r.ec) return DialFailure{r.ec.message(), waiting_for_reply};
    return std::nullopt;
  };
#define QEN_STEP(expr)                                                             \
  do {                                                                             \
    StepResult step_result_ = co_await (expr);                                     \
    if (auto f = failed(step_result_)) co_return std::unexpected(std::move(*f));   \
  } while (false)

  const std::string& args = req.forwarded;
  if (args.size() > kMaxForwardedArguments) co_return std::unexpected(DialFailure{"transport arguments too long"});
  std::uint8_t two[2];
  const std::array<std::uint8_t, 3> greeting = {5, 1, static_cast<std::uint8_t>(args.empty() ? 0 : 2)};
  QEN_STEP(write_all(c.bridge, greeting.data(), greeting.size()));
  QEN_STEP(read_exact(c.bridge, two, 2));
  if (two[0] != 5 || two[1] != greeting[2]) {
    co_return std::unexpected(DialFailure{"the transport program chose no usable method"});
  }
  if (!args.empty()) {
    const std::size_t ulen = std::min<std::size_t>(args.size(), 255);
    std::vector<std::uint8_t> auth;
    auth.push_back(1);
    auth.push_back(static_cast<std::uint8_t>(ulen));
    auth.insert(auth.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(ulen));
    if (args.size() <= 255) {
      auth.push_back(1);
      auth.push_back(0);
    } else {
      auth.push_back(static_cast<std::uint8_t>(args.size() - ulen));
      auth.insert(auth.end(), args.begin() + static_cast<std::ptrdiff_t>(ulen), args.end());
    }
    QEN_STEP(write_all(c.bridge, auth.data(), auth.size()));
    QEN_STEP(read_exact(c.bridge, two, 2));
    if (two[1] != 0) co_return std::unexpected(DialFailure{"the transport program refused the arguments"});
  }
  QEN_STEP(write_all(c.bridge, req.bytes.data(), req.bytes.size()));
  waiting_for_reply = true;
  std::vector<std::uint8_t> reply(4);
  QEN_STEP(read_exact(c.bridge, reply.data(), 4));
  std::size_t rest = 0;
  if (reply[3] == 1) {
    rest = 6;
  } else if (reply[3] == 4) {
    rest = 18;
  } else if (reply[3] == 3) {
    reply.resize(5);
    QEN_STEP(read_exact(c.bridge, reply.data() + 4, 1));
    rest = static_cast<std::size_t>(reply[4]) + 2;
  } else {
    co_return std::unexpected(DialFailure{"bad reply from the transport program", true});
  }
  const std::size_t at = reply.size();
  reply.resize(at + rest);
  QEN_STEP(read_exact(c.bridge, reply.data() + at, rest));
#undef QEN_STEP
  co_return reply;
}

asio::awaitable<std::expected<void, DialFailure>> dial_program(Connection& c, const Request& req,
                                                               SteadyClock::time_point dial_start) {
  const auto program = c.gate->transport(req.transport);
  if (!program) co_return std::unexpected(DialFailure{"no transport " + req.transport + " behind this gate"});

  c.arm(c.bridge, SteadyClock::now() + kDialLimit, false);
  std::error_code ec;
  co_await c.bridge.async_connect(*program, asio::redirect_error(asio::use_awaitable, ec));
  c.disarm();
  if (c.closed) co_return std::unexpected(DialFailure{"closed while connecting", false, true});
  if (c.cut == Cut::deadline) co_return std::unexpected(DialFailure{"transport program did not answer"});
  if (ec) co_return std::unexpected(DialFailure{"transport program: " + ec.message()});

  c.arm(c.bridge, SteadyClock::now() + c.gate->policy().handshake_limit, true);
  auto spoken = co_await program_handshake(c, req, dial_start);
  c.disarm();
  c.stop_client_watch();
  if (!spoken) co_return std::unexpected(std::move(spoken.error()));
  const std::vector<std::uint8_t>& reply = *spoken;

  StepResult w = co_await write_all(c.client, reply.data(), reply.size());
  if (c.closed) co_return std::unexpected(DialFailure{"closed while connecting", false, true});
  if (w.ec) co_return std::unexpected(DialFailure{w.ec.message()});
  if (reply.size() < 2 || reply[1] != 0) {
    co_return std::unexpected(DialFailure{"the transport program could not reach the bridge", true});
  }
  co_return std::expected<void, DialFailure>{};
}

asio::awaitable<void> relay(std::shared_ptr<Connection> c) {
  TransportGate& gate = *c->gate;
  auto ex = c->client.get_executor();
  c->relaying = true;
  if (c->ticket && !c->ticket->resolved) {
    std::weak_ptr<Connection> weak = c;
    c->timer.expires_at(c->ticket->dial_start + gate.policy().works_after);
    c->timer.async_wait([weak](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->relaying || self->closed || !self->ticket) return;
      GateAccess::record_success(*self->gate, *self->ticket);
    });
  }
  asio::co_spawn(ex, relay_pump(c, true), asio::detached);
  asio::co_spawn(ex, relay_pump(c, false), asio::detached);
  co_await c->relay_ended.notified();
  c->relaying = false;
  c->close_sockets();
  if (!c->closed && c->ticket && !c->ticket->resolved) {
    const auto reason =
        fmt::format("it answered, but the connection closed after {} s, before the client's channel was up",
                    whole_seconds(SteadyClock::now() - c->ticket->dial_start));
    GateAccess::record_failure(gate, *c->ticket, reason);
  }
}

// Answers the error that ended the connection, or nothing.
asio::awaitable<std::optional<std::string>> serve(std::shared_ptr<Connection> c) {
  TransportGate& gate = *c->gate;
  const auto start = SteadyClock::now();
  auto request = co_await client_handshake(*c, start);
  if (!request) co_return std::move(request.error());

  if (GateAccess::closing(gate) || c->closed) {
    GateAccess::count_closed(gate);
    co_return std::string("closed");
  }

  if (tracked_transport(request->transport)) {
    const auto target = std::span<const std::uint8_t>(request->bytes).subspan(3);
    const std::uint64_t key = GateAccess::bridge_key(gate, request->transport, target, request->forwarded);
    DialTicket ticket;
    if (auto left = GateAccess::begin_dial(gate, key, ticket)) {
      GateAccess::count_paused(gate);
      tor_client_log().debug("tor: gate: bridge #{} is paused ({} s left) — refused here, nothing sent", ticket.number,
                             *left);
      StepResult w = co_await write_reply(c->client, kReplyFailure);
      (void)w;
      co_return std::nullopt;
    }
    c->ticket = ticket;
    tor_client_log().debug("tor: gate: bridge #{}: connecting{}", ticket.number,
                           ticket.one_try ? " (its pause is over: one try)" : "");
  }

  GateAccess::count_dial(gate);
  const auto dial_start = c->ticket ? c->ticket->dial_start : SteadyClock::now();
  std::expected<void, DialFailure> dialled;
  if (request->transport == kDirectTransport) {
    dialled = co_await dial_direct(*c, *request, dial_start);
  } else {
    dialled = co_await dial_program(*c, *request, dial_start);
  }
  if (!dialled) {
    DialFailure& f = dialled.error();
    if (f.closed) GateAccess::count_closed(gate);
    if (f.recorded && c->ticket) GateAccess::record_failure(gate, *c->ticket, f.text);
    co_return std::move(f.text);
  }
  co_await relay(c);
  co_return std::nullopt;
}

asio::awaitable<void> serve_gate_connection(std::shared_ptr<Connection> c) {
  std::optional<std::string> error;
  try {
    error = co_await serve(c);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (c->ticket) GateAccess::release_ticket(*c->gate, *c->ticket);
  c->close_sockets();
  if (error) tor_client_log().debug("tor: gate: {}", *error);
}

}  // namespace

asio::awaitable<void> run_gate_listener(std::shared_ptr<TransportGate> gate) {
  auto& listener = GateAccess::listener(*gate);
  auto& s = GateAccess::state(*gate);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::error_code ec;
    auto strand = asio::make_strand(ex);
    tcp::socket socket = co_await listener.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      co_await sleep_for(kAcceptRetry);
      continue;
    }
    std::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !loopback_peer(peer)) {
      GateAccess::count_closed(*gate);
      continue;  // the socket closes here, unread
    }
    std::lock_guard lock(s.connections_mutex);
    if (!gate->is_open()) {
      GateAccess::count_closed(*gate);
      continue;
    }
    auto c = std::make_shared<Connection>(gate, std::move(socket));
    std::erase_if(s.connections, [](const auto& w) { return w.expired(); });
    s.connections.push_back(c);
    asio::co_spawn(strand, serve_gate_connection(c), asio::detached);
  }
}

// ---------------------------------------------------------------------------
// Tor client settings

std::expected<BridgeClientConfig, std::string> configure_bridge_client(const std::filesystem::path& state_folder,
                                                                     const std::filesystem::path& cache_folder,
                                                                     std::optional<tcp::endpoint> gate,
                                                                     std::chrono::seconds connect_timeout,
                                                                     const BridgeSettings& bridges) {
  BridgeClientConfig config;
  if (bridges.use_bridges) {
    if (!gate) return std::unexpected(std::string("a bridge client needs its gate"));
    std::set<std::string> transports;
    const std::size_t n = bridges.lines.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string normalised = join_white_words(bridges.lines[i]);
      auto parts = parse_bridge_line(normalised);
      if (!parts) return std::unexpected(fmt::format("bridge {} of {} cannot be used: {}", i + 1, n, parts.error()));
      // A plain bridge goes through the gate too, under a transport name of
      // the gate's own.
      const std::string transport(parts->transport.value_or(kDirectTransport));
      std::string line = fmt::format("{} {} {}", transport, parts->address, parts->fingerprint);
      for (const std::string_view argument : parts->arguments) line += " " + std::string(argument);
      line += fmt::format(" {}={} {}={}", kSecretArgument, gate_secret(), kTransportArgument, transport);
      config.bridges.push_back(std::move(line));
      transports.insert(transport);
    }
    for (const auto& name : transports) config.transports.push_back({name, *gate});
    config.use_bridges = true;
    config.primary_guards = static_cast<std::uint32_t>(std::clamp<std::size_t>(n, 2, 8));
  }
  config.state_folder = state_folder;
  config.cache_folder = cache_folder;
  config.connect_timeout = connect_timeout;
  return config;
}

std::vector<std::pair<std::string, std::string>> BridgeClientConfig::tor_options() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("DataDirectory", state_folder.string());
  out.emplace_back("CacheDirectory", cache_folder.string());
  // How long a stream may wait for its connection before the client gives up on it.
  out.emplace_back("SocksTimeout", std::to_string(connect_timeout.count()));
  out.emplace_back("UseBridges", use_bridges ? "1" : "0");
  for (const auto& b : bridges) out.emplace_back("Bridge", b);
  for (const auto& t : transports) {
    out.emplace_back("ClientTransportPlugin",
                     fmt::format("{} socks5 {}:{}", t.name, t.proxy.address().to_string(), t.proxy.port()));
  }
  // The number of primary guards the client uses; bridges are its guards.
  if (primary_guards) out.emplace_back("NumEntryGuards", std::to_string(*primary_guards));
  return out;
}

}  // namespace corvane::network
