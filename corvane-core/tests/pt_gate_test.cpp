// The gate against a plain blocking client (standing in for the Tor client)
// and an in-process SOCKS5 server (standing in for the bridge program).
#include "corvane/network/pt_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "async_test_support.hpp"
#include "corvane/log.hpp"
#include "corvane/random.hpp"
#include "network_fixtures.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins handshake messages so that a test can send greeting, authentication and request in one
// write, without waiting for the answers in between.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SOCKS5 replies of ten bytes: version, reply code, a reserved zero, address type 1 (IPv4), four
// address bytes and two port bytes. Only the code differs: 0 success, 5 connection refused, 1
// general failure, 4 host unreachable. Tests that expect a relay therefore read exactly 10 bytes
// before they send data.
const Bytes kSucceeded = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kConnectFailed = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kPausedReply = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kProgramRefused = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};

int loopback_socket(sockaddr_in& a, std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd;
}

// A blocking TCP client on 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    sockaddr_in a;
    fd_ = loopback_socket(a, port);
    // A gate that stays silent makes recv fail after 5 s, so a broken test ends with a short
    // result instead of hanging.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The gate may have closed already. MSG_NOSIGNAL keeps such a write from killing the test
  // process with SIGPIPE, and the result is ignored because tests judge a refusal by what they
  // read.
  void send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Loops because TCP may deliver the bytes in pieces. On a close or a timeout it returns what
  // came so far, so a failed comparison shows how far the gate got.
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Everything until the gate closes the connection.
  Bytes read_to_end() {
    Bytes out;
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// What the Tor client sends: its greeting, then user/password carrying `args`.
Bytes greeting() { return {5, 2, 0, 2}; }
// The user/password message is version 1, a length byte and the name, then a length byte and the
// password. Arguments fill the name first and spill into the password after 255 bytes: 300 bytes
// become 255 and 45. Each length is one byte, so `args` may hold at most 510.
Bytes auth(std::string_view args) {
  Bytes out{1};
  const std::size_t ulen = std::min<std::size_t>(args.size(), 255);
  out.push_back(static_cast<std::uint8_t>(ulen));
  out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(ulen));
  if (args.size() <= 255) {
    // Arguments that fit in the name still need a password of at least one byte, so a single NUL
    // is sent.
    out.push_back(1);
    out.push_back(0);
  } else {
    out.push_back(static_cast<std::uint8_t>(args.size() - ulen));
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(ulen), args.end());
  }
  return out;
}
// The port goes out high byte first: 443 becomes 1, 187. `last` is the final byte of 127.0.0.x,
// which lets tests name different bridges without leaving the loopback network.
Bytes connect_v4(std::uint8_t last, std::uint16_t port) {
  return {5, 1, 0, 1, 127, 0, 0, last, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}
// Puts `extra` before the gate's own keys. A `qent` inside `extra` is therefore followed by the
// one added here, which the test of repeated transports relies on.
std::string args_for(std::string_view transport, std::string_view extra = "") {
  std::string a(extra);
  if (!a.empty()) a += ";";
  return a + "qengate=" + gate_secret() + ";qent=" + std::string(transport);
}

// A port on 127.0.0.1 that refuses connections: bound but not listening, and
// held so that no other program takes it meanwhile.
class DeadPort {
 public:
  DeadPort() {
    sockaddr_in a;
    fd_ = loopback_socket(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket was bound to port 0, so the number the kernel picked has to be read back with
    // getsockname.
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The bridge program's SOCKS5 side: records the method request, the arguments
// and the CONNECT request, answers with `reply`, then echoes (or closes at once
// with `close_after_reply`).
class FakeProgram {
 public:
  FakeProgram() {
    sockaddr_in a;
    listener_ = loopback_socket(a);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listener is ready and the members have been constructed. Connections
    // made before the thread reaches accept wait in the listen backlog.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeProgram() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, which ends the loop. After this join
    // nothing adds to `open_` or `workers_`, so both lists are complete when they are walked
    // below.
    thread_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    // Wakes workers blocked in recv. Without it, joining them would last as long as the other side
    // keeps its connections open.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    // Closed only after the workers have ended: a descriptor number freed earlier could be given
    // to a new socket while a worker still uses it.
    for (int fd : open_) ::close(fd);
  }
  asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

  // Holds for connections whose request is completely read after this call. A relay that is
  // already running keeps going.
  void set_reply(Bytes reply, bool close_after = false) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    close_after_reply_ = close_after;
  }

  // One complete handshake as the program saw it. `user` and `password` stay empty when no
  // authentication was chosen, and `request` holds the raw bytes, including the length byte of a
  // name.
  struct Seen {
    Bytes method_request;
    std::string user, password;
    Bytes request;
  };
  // Returns a copy, because workers may append while the test looks at the result.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The descriptor and its worker are added under one lock. Each connection has its own
      // thread, so an open echo does not keep later dials waiting.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // False if the connection ends or fails before `n` bytes came. With `n` of 0 it returns true
  // without calling recv, so an empty name or password is not mistaken for a closed connection.
  static bool read_exact(int fd, void* p, std::size_t n) {
    auto* at = static_cast<std::uint8_t*>(p);
    while (n) {
      const ssize_t r = ::recv(fd, at, n, 0);
      if (r <= 0) return false;
      at += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void send_all(int fd, const Bytes& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // Plays one connection in protocol order: method, optional authentication, request, reply, echo.
  // A short read returns early and records nothing, so `seen()` holds only complete requests. The
  // descriptor stays open for the destructor, which closes it.
  void serve(int fd) {
    Seen s;
    std::uint8_t h[4];
    // Three bytes are version, method count and one method, so this expects the gate to offer
    // exactly one. That method is then accepted, whatever it is.
    if (!read_exact(fd, h, 3)) return;
    s.method_request.assign(h, h + 3);
    send_all(fd, {5, h[2]});
    if (h[2] == 2) {
      if (!read_exact(fd, h, 2)) return;
      s.user.resize(h[1]);
      if (!read_exact(fd, s.user.data(), s.user.size()) || !read_exact(fd, h, 1)) return;
      s.password.resize(h[0]);
      if (!read_exact(fd, s.password.data(), s.password.size())) return;
      send_all(fd, {1, 0});
    }
    if (!read_exact(fd, h, 4)) return;
    s.request.assign(h, h + 4);
    // Bytes left after the four-byte header: an IPv4 address and port take 4 + 2 = 6, an IPv6
    // address and port 16 + 2 = 18. For a name, the length byte is read first; "example.org" has
    // 11 characters, so 13 remain.
    std::size_t rest = h[3] == 1 ? 6 : 18;
    if (h[3] == 3) {
      if (!read_exact(fd, h, 1)) return;
      s.request.push_back(h[0]);
      rest = h[0] + 2u;
    }
    s.request.resize(s.request.size() + rest);
    // Reads into the tail that the resize just added, behind the header and any length byte.
    if (!read_exact(fd, s.request.data() + s.request.size() - rest, rest)) return;
    Bytes reply;
    bool close_after = false;
    {
      // Recorded before the reply is sent, so a client that holds the program's reply finds its
      // request in `seen()`. The reply is copied here so that the lock is not held while sending.
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
      reply = reply_;
      close_after = close_after_reply_;
    }
    send_all(fd, reply);
    // Shutdown tells the other side that the connection has ended, while the descriptor stays
    // reserved until the destructor closes it.
    if (close_after) return ::shutdown(fd, SHUT_RDWR), void();
    std::uint8_t buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  Bytes reply_ = kSucceeded;
  bool close_after_reply_ = false;
};

// Fixed random words: all zero gives a jitter of 0.5, all ones almost 1.0.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::uint8_t b) : b_(b) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    std::fill(out.begin(), out.end(), b_);
    return {};
  }

 private:
  std::uint8_t b_;
};

// Each test gets its own fake program, runtime and gate, but the log filter belongs to the whole
// process. A test may set up random or clock overrides first and then calls open() to start the
// gate.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    (void)gate_secret();  // made before any test replaces the random source
    // The refusal and health texts are checked through the captured log, so this module must log
    // down to debug level.
    log::set_filter(log::Filter::parse("corvane_core::network::tor_client=debug"));
  }
  ~GateTest() override {
    if (HasFailure()) {
      for (const auto& line : capture.lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Null if the test never opened a gate or opening failed. The gate is closed and its listener
    // cancelled before the runtime that runs them shuts down.
    if (gate) close_gate(*gate);
    listener.cancel();
    rt.shutdown();
    log::set_filter(log::Filter::parse(log::Filter::kDefault));
  }

  // Both offered transports lead to the same fake program; "webtunnel" is left out so that tests
  // can ask for one that is missing. A failed ASSERT leaves only this function, not the test that
  // called it.
  void open(GatePolicy policy = {}) {
    TransportTable table{{"obfs4", program.endpoint()}, {"meek_lite", program.endpoint()}};
    auto opened = open_gate(rt.executor(), table, policy);
    ASSERT_TRUE(opened) << opened.error();
    gate = *opened;
    listener = spawn(rt.executor(), run_gate_listener(gate));
  }
  std::uint16_t port() const { return gate->address().port(); }

  // A client whose handshake got through to the authentication answer.
  std::unique_ptr<Client> authed(std::string_view args) {
    auto c = std::make_unique<Client>(port());
    c->send(cat({greeting(), auth(args)}));
    EXPECT_EQ(c->read(4), (Bytes{5, 2, 1, 0}));
    return c;
  }
  // Meant for dials that the gate ends, because it reads until the connection closes. On a relay
  // that stays open it would return only after the client's 5 s timeout.
  Bytes dial(std::string_view args, const Bytes& request) {
    auto c = authed(args);
    c->send(request);
    return c->read_to_end();
  }
  // The client can see its answer before the log line is written, so the text is awaited for up to
  // 3 s.
  bool logged(std::string_view text) {
    return eventually([&] { return capture.contains(text); }, 3000ms);
  }

  // Members are destroyed in reverse order, so the log capture, the dead port and the fake program
  // outlive the runtime and the gate that use them.
  log::ScopedCapture capture;
  DeadPort dead_port;
  FakeProgram program;
  Runtime rt{4, 1};
  std::shared_ptr<TransportGate> gate;
  TaskHandle listener;
};

// ---------------------------------------------------------------------------
// Handshake refusals: what the client receives, byte for byte, and the log text.

TEST_F(GateTest, HandshakeRefusalsAreExactRepliesAndTexts) {
  open();
  // Keeps the length and changes only the last character, always to a different one, so a
  // comparison that stopped early would be noticed.
  std::string wrong = gate_secret();
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  const Bytes ok_auth = {5, 2, 1, 0};
  struct Case {
    const char* name;
    Bytes send;
    Bytes reply;
    std::string text;
  };
  // {5, 0xFF} means no offered method is acceptable. In {5, 2, 1, 1} the method was accepted and
  // the authentication refused. A wrong secret, a missing one and a missing transport get the same
  // bytes, so only the log tells them apart. After a good authentication, BIND gets code 7
  // (command not supported), while the last three cases are closed without a reply.
  const std::vector<Case> cases = {
      {"socks4", {4, 1, 0, 80}, {}, "not SOCKS5"},
      {"no user/password", {5, 1, 0}, {5, 0xFF}, "no user/password offered (no secret)"},
      {"secret off in its last character", cat({greeting(), auth("qengate=" + wrong + ";qent=obfs4")}), {5, 2, 1, 1},
       "wrong or missing secret"},
      {"secret of another length", cat({greeting(), auth("qengate=" + gate_secret() + "0;qent=obfs4")}), {5, 2, 1, 1},
       "wrong or missing secret"},
      {"no secret", cat({greeting(), auth("qent=obfs4")}), {5, 2, 1, 1}, "wrong or missing secret"},
      {"no transport", cat({greeting(), auth("qengate=" + gate_secret())}), {5, 2, 1, 1}, "no transport named"},
      {"bind", cat({greeting(), auth(args_for("obfs4")), {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}}),
       cat({ok_auth, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}}), "only CONNECT"},
      {"address type 5", cat({greeting(), auth(args_for("obfs4")), {5, 1, 0, 5, 1, 2}}), ok_auth,
       "unknown address type"},
      {"qendirect to a name", cat({greeting(), auth(args_for("qendirect")), {5, 1, 0, 3, 4}, bytes_of("host"), {0, 80}}),
       ok_auth, "qendirect needs an address, not a name"},
      {"transport not offered", cat({greeting(), auth(args_for("webtunnel")), connect_v4(1, 443)}), ok_auth,
       "no transport webtunnel behind this gate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same text, so a line left over from the case before would satisfy
    // the check.
    capture.clear();
    Client client(port());
    client.send(c.send);
    EXPECT_EQ(client.read_to_end(), c.reply);
    EXPECT_TRUE(logged("tor: gate: " + c.text));
  }
  // None of these counts against a bridge.
  for (const auto& h : gate->health()) EXPECT_EQ(h.failures, 0u);
  EXPECT_EQ(gate->counters().dials, 2u);  // the name for qendirect, the missing transport
}

TEST_F(GateTest, SlowHandshakeIsCutOff) {
  GatePolicy policy;
  // Far below the client's own 5 s timeout. The log line then proves that the gate ended the
  // connection and not the client's patience.
  policy.handshake_limit = 300ms;
  open(policy);
  Client client(port());
  client.send({5, 1});  // and never the method byte
  EXPECT_EQ(client.read_to_end(), Bytes{});
  EXPECT_TRUE(logged("tor: gate: handshake took too long"));
}

// ---------------------------------------------------------------------------
// Arguments and requests on their way to the bridge program

TEST_F(GateTest, ArgumentsReachTheProgramEscapedAndSplit) {
  open();
  // With "url=" in front this makes 304 bytes to forward: 255 go into the user name and 49 into
  // the password.
  const std::string long_value(300, 'c');
  struct Case {
    const char* name;
    std::string client_args;
    std::string forwarded;
  };
  // Pairs split at an unescaped ";" and keys at the first unescaped "=". In `e=f=g` the second "="
  // belongs to the value and is forwarded escaped. `flag` becomes `flag=`, while `=x` and the
  // empty piece vanish because they have no key. A repeated key takes the place of its last
  // occurrence, hence "m=2;k=3". The gate's own `qengate` and `qent` are not passed on.
  const std::vector<Case> cases = {
      {"plain", "cert=abc;iat-mode=0", "cert=abc;iat-mode=0"},
      {"escapes stay part of key and value", R"(a\;b=c\=d;e=f=g;h\\i=j)", R"(a\;b=c\=d;e=f\=g;h\\i=j)"},
      {"a pair without = and empty keys", "flag;=x;;k=v", "flag=;k=v"},
      {"a repeated key counts once, last", "k=1;m=2;k=3", "m=2;k=3"},
      {"two transports: the last counts", "qent=meek_lite;cert=z", "cert=z"},
      {"longer than a user name", "url=" + long_value, "url=" + long_value},
  };
  // CONNECT with address type 3, a name: length 11, "example.org", then port 443 as 1, 187.
  const Bytes request = {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 1, 187};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program keeps its records across the cases, so each case waits for one more than there
    // were before. The ASSERT below also keeps back() from running on an empty list.
    const std::size_t before = program.seen().size();
    auto client = authed(args_for("obfs4", c.client_args));
    client->send(request);
    EXPECT_EQ(client->read(10), kSucceeded);
    ASSERT_TRUE(eventually([&] { return program.seen().size() > before; }));
    const auto seen = program.seen().back();
    // With arguments to carry, the gate offers the program user/password and nothing else.
    EXPECT_EQ(seen.method_request, (Bytes{5, 1, 2}));
    if (c.forwarded.size() <= 255) {
      EXPECT_EQ(seen.user, c.forwarded);
      EXPECT_EQ(seen.password, std::string(1, '\0'));
    } else {
      EXPECT_EQ(seen.user.size(), 255u);
      EXPECT_EQ(seen.user + seen.password, c.forwarded);
    }
    EXPECT_EQ(seen.request, request);  // unchanged, name and all
  }
}

// Once the gate's own keys are removed nothing is left to forward, so the gate offers the program
// only method 0, no authentication.
TEST_F(GateTest, NoArgumentsMeansNoAuthenticationWithTheProgram) {
  open();
  auto client = authed(args_for("meek_lite"));
  client->send(connect_v4(9, 443));
  EXPECT_EQ(client->read(10), kSucceeded);
  ASSERT_TRUE(eventually([&] { return !program.seen().empty(); }));
  EXPECT_EQ(program.seen()[0].method_request, (Bytes{5, 1, 0}));
}

TEST_F(GateTest, RelayCopiesBothWaysAndCountsBridgeBytes) {
  open();
  auto client = authed(args_for("obfs4", "cert=x"));
  client->send(connect_v4(1, 443));
  EXPECT_EQ(client->read(10), kSucceeded);
  // The program's success reply does not count as data from the bridge; only relayed bytes do.
  EXPECT_FALSE(gate->last_bridge_data_ms());
  const Bytes payload = bytes_of("hello through the gate");
  client->send(payload);
  EXPECT_EQ(client->read(payload.size()), payload);
  // Only bytes coming from the bridge count: the 22 bytes of the text, not 44 for both ways. The
  // count may lag behind the client's read, so it is awaited.
  EXPECT_TRUE(eventually([&] { return gate->bridge_bytes() == payload.size(); }));
  EXPECT_TRUE(gate->last_bridge_data_ms());
  EXPECT_EQ(gate->counters().dials, 1u);
}

// Each new bridge gets the next number, which the log texts name. The third dial succeeds and
// still takes #3. The last has the same address as #1 and differs only in its `cert`, yet it is
// counted as a separate bridge, #4.
TEST_F(GateTest, DialOutcomes) {
  open();
  program.set_reply(kProgramRefused);
  EXPECT_EQ(dial(args_for("obfs4", "cert=x"), connect_v4(1, 443)), kProgramRefused);
  EXPECT_TRUE(logged("tor: gate: bridge #1 did not answer (the transport program could not reach the bridge; 1 times "
                     "in a row)"));

  // With qendirect the gate connects to the requested address itself, so the reply and the
  // system's error text come from its own connect.
  EXPECT_EQ(dial(args_for("qendirect"), connect_v4(1, dead_port.port())), kConnectFailed);
  EXPECT_TRUE(logged("tor: gate: bridge #2 did not answer (connect: Connection refused; 1 times in a row)"));

  auto direct = authed(args_for("qendirect"));
  // The fake program stays silent until it is greeted, so this success can only be the gate's own
  // answer.
  direct->send(connect_v4(1, program.endpoint().port()));
  EXPECT_EQ(direct->read(10), kSucceeded);

  // A success reply is not enough: the client receives it, but the early close still counts as a
  // failure of the bridge.
  program.set_reply(kSucceeded, true);
  EXPECT_EQ(dial(args_for("obfs4", "cert=y"), connect_v4(1, 443)), kSucceeded);
  EXPECT_TRUE(logged("tor: gate: bridge #4 did not answer (it answered, but the connection closed after 0 s, before "
                     "the client's channel was up; 1 times in a row)"));
}

// Two failures in a row already pause an obfs4 bridge. Three through meek_lite leave no health
// entry and no pause, and each one is dialled.
TEST_F(GateTest, UntrackedTransportsKeepNoHealth) {
  open();
  program.set_reply(kProgramRefused);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dial(args_for("meek_lite"), connect_v4(1, 443)), kProgramRefused);
  EXPECT_TRUE(gate->health().empty());
  EXPECT_EQ(gate->counters().dials, 3u);
  EXPECT_EQ(gate->counters().pauses, 0u);
}

// ---------------------------------------------------------------------------
// The health table

TEST_F(GateTest, FailingBridgeIsPausedAndRefusedWithoutTraffic) {
  // Must be declared before the override that refers to it. The jitter just under 1 makes the
  // first pause slightly less than 30 s, which is logged in whole seconds as 29.
  FixedRandom high(0xFF);
  ScopedRandomOverride fixed(high);
  open();
  const Bytes dead = connect_v4(1, dead_port.port());
  // The first failure alone starts no pause; the second one does.
  EXPECT_EQ(dial(args_for("qendirect"), dead), kConnectFailed);
  EXPECT_EQ(dial(args_for("qendirect"), dead), kConnectFailed);
  // No data ever came: the cap is 120 s; the second failure pauses for the
  // base of 30 s times a jitter just under 1.
  EXPECT_TRUE(logged("tor: gate: bridge #1 did not answer (connect: Connection refused; 2 times in a row) — no new "
                     "connection to it for 29 s (at most 120 s: no data came through this gate for 0 s)"));
  EXPECT_EQ(gate->counters().pauses, 1u);

  // The client still passes authentication and then gets code 1. The attempt counts as paused and
  // not as a dial, so `dials` stays at 2.
  EXPECT_EQ(dial(args_for("qendirect"), dead), kPausedReply);
  EXPECT_TRUE(logged("tor: gate: bridge #1 is paused (29 s left) — refused here, nothing sent"));
  EXPECT_EQ(gate->counters().paused, 1u);
  EXPECT_EQ(gate->counters().dials, 2u);

  EXPECT_EQ(release_paused_bridges(*gate), 1u);
  EXPECT_EQ(release_paused_bridges(*gate), 0u);  // not again within 300 s
  // The release allows one real attempt. It is the third failure in a row, so the base doubles to
  // 60 s, and the jitter brings that to 59.
  EXPECT_EQ(dial(args_for("qendirect"), dead), kConnectFailed);
  EXPECT_TRUE(logged("tor: gate: bridge #1: connecting (its pause is over: one try)"));
  EXPECT_TRUE(logged("(connect: Connection refused; 3 times in a row) — no new connection to it for 59 s"));
}

TEST_F(GateTest, PauseGrowsToItsCap) {
  FixedRandom low(0);
  ScopedRandomOverride fixed(low);
  ScopedSteadyStepping stepping;
  open();
  const Bytes dead = connect_v4(1, dead_port.port());
  // Before jitter: 30, 60, 120 s, then the cap of 120 s without data; the
  // jitter of 0.5 halves each.
  const std::vector<std::string> pauses = {"", "15 s", "30 s", "60 s", "60 s", "60 s"};
  // Entry i belongs to failure i + 1. The first is empty because one failure does not pause.
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    capture.clear();
    EXPECT_EQ(dial(args_for("qendirect"), dead), kConnectFailed);
    if (!pauses[i].empty()) {
      EXPECT_TRUE(logged("no new connection to it for " + pauses[i]));
    }
    // Longer than the longest pause here, 60 s, so the next dial is a real attempt and not a
    // refusal.
    stepping.advance(61s);
  }
  // 366 s without data now: the cap stays 120 s until 900 s have passed.
  stepping.advance(600s);
  capture.clear();
  EXPECT_EQ(dial(args_for("qendirect"), dead), kConnectFailed);
  EXPECT_TRUE(logged("no new connection to it for 300 s (at most 600 s: no data came through this gate for 966 s)"));
}

TEST_F(GateTest, OneTryIsSingleAndItsSuccessEndsThePause) {
  FixedRandom low(0);
  ScopedRandomOverride fixed(low);
  GatePolicy policy;
  // A connection that stays up this long counts as working. It is short so that the test can wait
  // for it in real time.
  policy.works_after = 400ms;
  open(policy);
  program.set_reply(kProgramRefused);
  EXPECT_EQ(dial(args_for("obfs4", "cert=x"), connect_v4(1, 443)), kProgramRefused);
  EXPECT_EQ(dial(args_for("obfs4", "cert=x"), connect_v4(1, 443)), kProgramRefused);
  EXPECT_TRUE(logged("no new connection to it for 15 s"));
  program.set_reply(kSucceeded);
  EXPECT_EQ(release_paused_bridges(*gate), 1u);

  // Takes the single try and has to stay open, because its success is only decided once 400 ms
  // have passed.
  auto first = authed(args_for("obfs4", "cert=x"));
  first->send(connect_v4(1, 443));
  EXPECT_EQ(first->read(10), kSucceeded);
  EXPECT_TRUE(logged("tor: gate: bridge #1: connecting (its pause is over: one try)"));

  // Must reach the gate while the first connection is still being judged. The pause has no time
  // left, but the one try is taken, so this dial is refused.
  EXPECT_EQ(dial(args_for("obfs4", "cert=x"), connect_v4(1, 443)), kPausedReply);
  EXPECT_TRUE(logged("tor: gate: bridge #1 is paused (0 s left)"));

  EXPECT_TRUE(logged("tor: gate: bridge #1 works: its connection is up 0 s after the dial"));
  EXPECT_TRUE(logged("tor: gate: bridge #1 answers again"));
  // Success clears the failure count, the end of the pause and the mark for the one try together;
  // the entry itself stays.
  const auto h = gate->health();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].failures, 0u);
  EXPECT_FALSE(h[0].pause_end);
  EXPECT_FALSE(h[0].one_try);
}

TEST_F(GateTest, ThirtyThirdBridgeDropsTheOldestQuietOne) {
  open();
  EXPECT_EQ(dial(args_for("qendirect"), connect_v4(1, dead_port.port())), kConnectFailed);  // #1 fails, so it stays
  // The changing port makes each of these a separate bridge. Nothing is contacted, because the
  // transport is refused before any connection is made.
  for (std::uint16_t i = 2; i <= 33; ++i) {
    // Not offered behind this gate: tracked, but never counted against.
    EXPECT_EQ(dial(args_for("webtunnel"), connect_v4(2, i)), Bytes{});
  }
  const auto h = gate->health();
  // Thirty-three bridges were seen and 32 are kept. When #33 arrived, #1 was older but had a
  // failure, so #2 had to go.
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.front().number, 1u);
  EXPECT_EQ(h[1].number, 3u);  // #2 was the oldest without failures
  EXPECT_EQ(h.back().number, 33u);
}

// ---------------------------------------------------------------------------
// Closing and the transport table

TEST_F(GateTest, CloseEndsRunningConnectionsAndRefusesNewOnes) {
  open();
  auto relaying = authed(args_for("obfs4", "cert=x"));
  relaying->send(connect_v4(1, 443));
  EXPECT_EQ(relaying->read(10), kSucceeded);
  relaying->send({'x'});
  EXPECT_EQ(relaying->read(1), Bytes{'x'});  // in its relay now, past the dial
  Client waiting(port());  // still in its greeting
  // One byte of an unfinished greeting, so closing must also end a connection that has not
  // authenticated yet.
  waiting.send({5});
  ASSERT_TRUE(eventually([&] { return gate->counters().dials == 1; }));

  close_gate(*gate);
  EXPECT_FALSE(gate->is_open());
  EXPECT_EQ(relaying->read_to_end(), Bytes{});
  EXPECT_EQ(waiting.read_to_end(), Bytes{});
  // The client's constructor expects its connect to succeed, so the port still accepts after the
  // close; the gate then drops the connection without a byte.
  Client late(port());
  late.send(greeting());
  EXPECT_EQ(late.read_to_end(), Bytes{});
  // The waiting one and the late one; a relay ended by the close is not counted.
  EXPECT_TRUE(eventually([&] { return gate->counters().closed == 2; })) << gate->counters().closed;
  ASSERT_EQ(gate->health().size(), 1u);
  EXPECT_EQ(gate->health()[0].failures, 0u);  // the relay cut by the close is not held against its bridge
}

TEST_F(GateTest, NewTransportTableServesLaterConnections) {
  open();
  // Replaces the whole table instead of adding to it, so obfs4 is gone afterwards.
  set_gate_transports(*gate, {{"webtunnel", program.endpoint()}});
  EXPECT_FALSE(gate->transport("obfs4"));
  auto client = authed(args_for("webtunnel", "url=u"));
  client->send(connect_v4(1, 443));
  EXPECT_EQ(client->read(10), kSucceeded);
}

// ---------------------------------------------------------------------------
// The Tor client's settings

const asio::ip::tcp::endpoint kGate(asio::ip::address_v4::loopback(), 40123);

TEST(BridgeClientConfig, LinesCarryTheSecretAndTheTransport) {
  const BridgeSettings settings{true, {fixtures::obfs4_line(), fixtures::plain_line(), fixtures::meek_line()}};
  auto config = configure_bridge_client("/s", "/c", kGate, 30s, settings);
  ASSERT_TRUE(config) << config.error();
  const std::string secret = " qengate=" + gate_secret();
  EXPECT_EQ(config->bridges[0], fixtures::obfs4_line() + secret + " qent=obfs4");
  // A plain line names no transport. The `qendirect` in front makes Tor hand it to the gate too,
  // which then connects to the bridge itself.
  EXPECT_EQ(config->bridges[1], "qendirect " + fixtures::plain_line() + secret + " qent=qendirect");
  EXPECT_EQ(config->bridges[2], fixtures::meek_line() + secret + " qent=meek_lite");
  // One entry for each transport in use, in alphabetical order and not in the order of the lines.
  // All point at the gate, never at a bridge program.
  const std::vector<BridgeClientConfig::Transport> transports = {{"meek_lite", kGate}, {"obfs4", kGate}, {"qendirect", kGate}};
  EXPECT_EQ(config->transports, transports);
  EXPECT_TRUE(config->use_bridges);
  EXPECT_EQ(config->connect_timeout, 30s);
  EXPECT_EQ(gate_secret().size(), 32u);
  EXPECT_EQ(gate_secret().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BridgeClientConfig, PrimaryGuardsFollowTheLineCountWithinTwoToEight) {
  // Pairs of line count and expected guards: 1 is raised to 2, 5 stays as it is, and 20 is cut to
  // 8.
  for (auto [lines, guards] : std::vector<std::pair<int, std::uint32_t>>{{1, 2}, {5, 5}, {20, 8}}) {
    BridgeSettings settings{true, {}};
    for (int i = 0; i < lines; ++i) settings.lines.push_back(fixtures::distinct_obfs4_line(i + 1));
    auto config = configure_bridge_client("/s", "/c", kGate, 30s, settings);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->primary_guards, guards) << lines;
  }
}

// One bad line refuses the whole configuration, even beside a good one, and the message gives its
// position, counted from 1, and the total.
TEST(BridgeClientConfig, Refusals) {
  struct Case {
    std::optional<asio::ip::tcp::endpoint> gate;
    std::vector<std::string> lines;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {fixtures::obfs4_line()}, "a bridge client needs its gate"},
      {kGate, {fixtures::obfs4_line(), "obfs4 nowhere"},
       "bridge 2 of 2 cannot be used: its address is not an IP address with a port"},
      {kGate, {"obfs4 192.0.2.1:443 ABCD"}, "bridge 1 of 1 cannot be used: its fingerprint is not 40 hexadecimal digits"},
      {kGate, {"ob-fs4 192.0.2.1:1"},
       "bridge 1 of 1 cannot be used: transport name ob-fs4: it may hold only letters, digits and \"_\""},
      // The lines a user may save are the lines a client takes: a fingerprint
      // is required and written bare.
      {kGate, {"obfs4 192.0.2.1:443 cert=" + std::string(fixtures::kCert)},
       "bridge 1 of 1 cannot be used: it has no bridge fingerprint (40 hexadecimal digits after the address)"},
      {kGate, {"obfs4 192.0.2.1:443 $" + std::string(fixtures::kFingerprint)},
       "bridge 1 of 1 cannot be used: its fingerprint is not 40 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto config = configure_bridge_client("/s", "/c", c.gate, 30s, {true, c.lines});
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error(), c.error);
  }
  // Without bridges no gate is needed. The guard count stays unset, but the two folders are still
  // filled in.
  auto direct = configure_bridge_client("/s", "/c", std::nullopt, 30s, {false, {}});
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->use_bridges);
  EXPECT_TRUE(direct->bridges.empty());
  EXPECT_FALSE(direct->primary_guards);
  EXPECT_EQ(direct->state_folder, "/s");
  EXPECT_EQ(direct->cache_folder, "/c");
}

// The tor program itself reads the settings as they are written.
TEST(BridgeClientConfig, TorProgramAcceptsTheSettings) {
  if (::access("/usr/sbin/tor", X_OK) != 0) GTEST_SKIP() << "no tor program";
  fixtures::TempFolder folder;
  const BridgeSettings settings{
      true, {fixtures::obfs4_line(), fixtures::plain_line(), fixtures::meek_line(), fixtures::webtunnel_line()}};
  auto config = configure_bridge_client(folder.path() / "state", folder.path() / "cache", kGate, 30s, settings);
  ASSERT_TRUE(config) << config.error();
  const auto torrc = folder.path() / "torrc";
  {
    // The inner block closes the file, which writes out its buffer before tor reads it.
    std::ofstream out(torrc);
    for (const auto& [k, v] : config->tor_options()) out << k << " " << v << "\n";
  }
  // With --verify-config tor checks the settings and exits without connecting. Pointing the
  // defaults file at /dev/null keeps the machine's own settings out of the result.
  const std::string command = "/usr/sbin/tor --verify-config --defaults-torrc /dev/null -f '" + torrc.string() +
                              "' > '" + (folder.path() / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << std::ifstream(folder.path() / "out").rdbuf();
}

}  // namespace
}  // namespace corvane::network
