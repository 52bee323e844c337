// The relay pass an engine gets from the server double opens a real TURN
// server: coturn on 127.0.0.1, sharing the double's secret, grants an
// allocation to the pass's user name and credential, and refuses a wrong
// credential and a pass whose time ran out. The allocation is asked for with
// a small STUN client here, the long-term credential way the web view's
// WebRTC asks for it.
#include "mailbox_support.hpp"

#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/temp_folder.hpp"

#include "qen/engine/engine/calls/calls.hpp"

#include "corvane/clock.hpp"
#include "corvane/random.hpp"
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace qen::testing {
namespace {

using engine::testing::EngineProfile;

// The test fixture starts coturn first, waits until it answers a STUN binding request, and only
// then starts the server double with coturn's port in its relay URL. The engine fetches a pass
// from the double, and the test presents that pass to coturn through UdpClient. Requests are built
// by stun_request and answers parsed by read_stun, so both share the attribute numbers below. The
// realm is shared too: coturn is started with it and long_term_key hashes it.
constexpr std::string_view kTurnProgram = "/usr/bin/turnserver";
constexpr std::string_view kRealm = "qen.test";

// In a STUN message type the method and the class share one number: Allocate is 0x0003, its
// success answer adds 0x0100 and its error answer adds 0x0110.
constexpr std::uint16_t kBinding = 0x0001;
constexpr std::uint16_t kAllocate = 0x0003;
constexpr std::uint16_t kAllocateSuccess = 0x0103;
constexpr std::uint16_t kAllocateError = 0x0113;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kRealmAttr = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
constexpr std::uint16_t kRequestedTransport = 0x0019;
constexpr std::uint32_t kMagic = 0x2112A442;

using Attributes = std::vector<std::pair<std::uint16_t, std::string>>;

// Attributes are keyed by type, so if a type occurs twice the later value wins. An error_code() of
// 0 means that the answer carried no usable error attribute.
struct StunAnswer {
  std::uint16_t type = 0;
  std::map<std::uint16_t, std::string> attributes;
  int error_code() const {
    auto it = attributes.find(kErrorCode);
    if (it == attributes.end() || it->second.size() < 4) return 0;
    // The hundreds digit sits in the low three bits of the third byte and the rest in the fourth:
    // bytes 4 and 1 give 4 * 100 + 1 = 401.
    return (it->second[2] & 0x07) * 100 + static_cast<std::uint8_t>(it->second[3]);
  }
};

// STUN numbers go out high byte first, whatever the host's order: 0x0103 becomes 01 03.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// One request; with `key` it ends in MESSAGE-INTEGRITY over everything before it.
std::string stun_request(std::uint16_t type, const Attributes& attributes, std::optional<std::string> key = {}) {
  std::string body;
  for (const auto& [t, value] : attributes) {
    put16(body, t);
    // The length written is that of the value alone; the padding added below counts towards the
    // message length but not here.
    put16(body, static_cast<std::uint16_t>(value.size()));
    body += value;
    // Each attribute is filled up to a multiple of four bytes. A 5-byte value gets 3 zeros; the
    // outer remainder turns the 4 that an 8-byte value would get into 0.
    body.append((4 - value.size() % 4) % 4, '\0');
  }
  std::string message;
  put16(message, type);
  // The 24 bytes are the integrity attribute still to come: 4 of header and 20 of HMAC-SHA1. They
  // must be counted now because the HMAC covers this header, and the server computes it over the
  // same length.
  put16(message, static_cast<std::uint16_t>(body.size() + (key ? 24 : 0)));
  for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((kMagic >> shift) & 0xff);
  std::array<std::uint8_t, 12> id{};
  EXPECT_TRUE(corvane::thread_random().fill(id));
  message.append(id.begin(), id.end());
  message += body;
  if (key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac.data(), &length);
    put16(message, kIntegrity);
    put16(message, 20);
    message.append(reinterpret_cast<const char*>(mac.data()), 20);
  }
  return message;
}

std::optional<StunAnswer> read_stun(std::string_view bytes) {
  if (bytes.size() < 20) return std::nullopt;
  StunAnswer answer;
  // The casts to an unsigned byte keep a byte of 0x80 or more from being sign-extended and
  // spoiling the combined number.
  answer.type = static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[0]) << 8) | static_cast<std::uint8_t>(bytes[1]));
  std::size_t at = 20;
  while (at + 4 <= bytes.size()) {
    const auto t = static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) | static_cast<std::uint8_t>(bytes[at + 1]));
    const std::size_t n = (static_cast<std::uint8_t>(bytes[at + 2]) << 8) | static_cast<std::uint8_t>(bytes[at + 3]);
    // An attribute that claims more bytes than are left ends the parsing; those read before it are
    // kept.
    if (at + 4 + n > bytes.size()) break;
    answer.attributes[t] = std::string(bytes.substr(at + 4, n));
    // Steps over header, value and padding: a 5-byte value moves on by 4 + 5 + 3 = 12.
    at += 4 + n + (4 - n % 4) % 4;
  }
  return answer;
}

// The long-term credential key: MD5 of "user:realm:password".
std::string long_term_key(std::string_view user, std::string_view password) {
  // The realm must equal the one sent in the request, which is copied from the server's challenge;
  // they agree because Coturn passes kRealm on its command line.
  const std::string text = std::string(user) + ":" + std::string(kRealm) + ":" + std::string(password);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
  // The key is the 16 raw digest bytes, not their hex form.
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpClient() { ::close(fd_); }

  // Sends once and waits once, without resending. A timeout, a socket error and a datagram too
  // short for a STUN header all come back as nullopt.
  std::optional<StunAnswer> ask(const std::string& request, std::chrono::milliseconds wait) {
    (void)::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::array<char, 2048> buffer{};
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    return read_stun(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }

  // The server's challenge first, then the request under the credential.
  std::optional<StunAnswer> allocate(const std::string& user, const std::string& password) {
    // The explicit length of 4 is needed, since the string would otherwise end at the first zero
    // byte. 0x11 is 17, the protocol number of UDP.
    const Attributes transport{{kRequestedTransport, std::string("\x11\0\0\0", 4)}};
    auto challenge = ask(stun_request(kAllocate, transport), 2s);
    // Only a 401 carries the realm and nonce needed to go on; any other outcome, silence included,
    // is handed to the caller as it is.
    if (!challenge || challenge->error_code() != 401) return challenge;
    Attributes signed_attributes{{kUsername, user},
                                 {kRealmAttr, challenge->attributes[kRealmAttr]},
                                 {kNonce, challenge->attributes[kNonce]},
                                 transport.front()};
    // A 401 returned from here is therefore the verdict on the credential, not the opening
    // challenge.
    return ask(stun_request(kAllocate, signed_attributes, long_term_key(user, password)), 2s);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// coturn listens on its port over UDP and TCP alike and, while the TCP port
// is taken, keeps retrying its bind and answers nothing, so the port must be
// free for both.
std::uint16_t free_turn_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(udp, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    // Binding to port 0 let the kernel choose; getsockname writes the chosen port into `a`, which
    // the TCP bind then tries.
    socklen_t n = sizeof(a);
    (void)::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &n);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool both = ::bind(tcp, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    ::close(tcp);
    ::close(udp);
    if (both) return ntohs(a.sin_port);
  }
  // Zero means that no attempt found a port free for both.
  return 0;
}

// coturn on 127.0.0.1 taking time-limited credentials made with `secret`;
// it is killed with the object.
class Coturn {
 public:
  explicit Coturn(const std::string& secret) : port_(free_turn_port()) {
    platform::SpawnOptions o;
    o.program = std::string(kTurnProgram);
    const std::string dir = folder_.path().string();
    o.args = {"-n",
              "--listening-ip=127.0.0.1",
              "--listening-port=" + std::to_string(port_),
              "--relay-ip=127.0.0.1",
              "--use-auth-secret",
              "--static-auth-secret=" + secret,
              "--realm=" + std::string(kRealm),
              "--no-tls",
              "--no-dtls",
              "--no-cli",
              "--relay-threads=1",
              "--allow-loopback-peers",
              "--userdb=" + dir + "/turndb",
              "--pidfile=" + dir + "/turnserver.pid",
              "--log-file=" + dir + "/turnserver.log",
              "--no-stdout-log"};
    o.stdin_mode = platform::StdioMode::Null;
    o.stdout_mode = platform::StdioMode::Null;
    o.stderr_mode = platform::StdioMode::Null;
    auto child = platform::Child::spawn(o);
    // A failed spawn leaves child_ empty, which started() reports. A successful one does not yet
    // mean that coturn listens, hence wait_ready.
    if (child) child_.emplace(std::move(*child));
  }

  bool started() const { return child_.has_value(); }
  std::uint16_t port() const { return port_; }

  // Answers a binding request: it listens.
  bool wait_ready(std::chrono::seconds limit) {
    UdpClient client(port_);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Each try waits up to 100 ms, so silence while coturn starts leads to another request until
      // the limit has passed.
      if (client.ask(stun_request(kBinding, {}), 100ms)) return true;
    }
    return false;
  }

 private:
  test_support::TempFolder folder_{"qen-coturn"};
  std::uint16_t port_;
  // Declared after folder_ so that it is destroyed first: the process goes before the folder that
  // holds its database, pid file and log.
  std::optional<platform::Child> child_;
};

class TurnRelayTest : public MailboxLoopTest {
 public:
  void SetUp() override {
    // The secret is the default of MailboxOptions, which the options given to start() below leave
    // unchanged, so passes made by the double verify at coturn.
    coturn = std::make_unique<Coturn>(MailboxOptions{}.turn_secret);
    ASSERT_TRUE(coturn->started()) << "coturn is installed by scripts/install-deps";
    ASSERT_TRUE(coturn->wait_ready(20s));
    MailboxOptions options;
    options.turn_urls = {"turn:127.0.0.1:" + std::to_string(coturn->port()) + "?transport=udp"};
    start(std::move(options));
  }

  std::unique_ptr<Coturn> coturn;
};

TEST_F(TurnRelayTest, PassFromTheDoubleOpensTheRelayOnlyWhileValid) {
  const std::uint64_t now = corvane::now_ms();
  EngineProfile profile(0x1a, now);
  profile.open(MailboxLoopTest::alice.transport, rt);
  auto got = run(engine::calls::get_relay_pass(*profile.engine));
  ASSERT_TRUE(got) << got.error().text();
  const nlohmann::json ice = engine::calls::get_cached_ice_servers(*profile.engine);
  ASSERT_EQ(ice["servers"].size(), 1u);
  const nlohmann::json& server = ice["servers"][0];
  EXPECT_EQ(server["urls"][0], "turn:127.0.0.1:" + std::to_string(coturn->port()) + "?transport=udp");
  const std::string user = server["username"];
  const std::string credential = server["credential"];

  UdpClient client(coturn->port());
  auto granted = client.allocate(user, credential);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->type, kAllocateSuccess) << "error " << granted->error_code();

  // A TURN allocation belongs to the client's address and port, so each attempt uses a socket of
  // its own and is not affected by the allocation already granted.
  UdpClient other(coturn->port());
  // Drops the first character and appends one, so the length stays the same while the user name
  // remains valid.
  auto wrong = other.allocate(user, credential.substr(1) + "A");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->type, kAllocateError);
  EXPECT_EQ(wrong->error_code(), 401);

  // The same secret's credential for a user name whose time ran out.
  const std::string expired = std::to_string(now / 1000 - 10) + user.substr(user.find(':'));
  UdpClient late(coturn->port());
  // The credential is computed for the expired name with the right secret, so it matches and only
  // the time in the name, ten seconds in the past, is left to refuse.
  auto refused = late.allocate(expired, turn_credential(MailboxOptions{}.turn_secret, expired));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, kAllocateError);
  EXPECT_EQ(refused->error_code(), 401);
}

}  // namespace
}  // namespace qen::testing
