// Shared pieces of the mailbox end-to-end tests: a `Transport` that carries
// each request on its own linked stream through a loopback Tor client (the
// transport of the product is not needed to see the mailbox work), the server
// double with its mailbox, and two identities with a mailbox context each.
//
// The fixture's contexts record their resend waits instead of sleeping them.
#pragma once

#include "loopback/loopback_tor.hpp"
#include "server/mailbox.hpp"
#include "server/server_double.hpp"

#include "qen/engine/mailbox/answer.hpp"
#include "qen/engine/mailbox/attempts.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "qen/engine/transport/answer_meta.hpp"
#include "qen/engine/transport/server_version.hpp"
#include "qen/engine/transport/transport.hpp"

#include "corvane/async.hpp"
#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "corvane/network/link_stream.hpp"

#include "qen/proto/prekey.hpp"
#include "qen/proto/retire.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qen::testing {

using namespace std::chrono_literals;

inline corvane::ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string as_text(corvane::ByteView b) { return std::string(b.begin(), b.end()); }

// The JSON of a request as the double received it (the JSON part of a binary frame).
inline nlohmann::json request_json(const corvane::Bytes& request) {
  corvane::ByteView json = request;
  if (!request.empty() && request[0] == 0xB1) {
    const std::size_t n = (std::size_t{request[1]} << 24) | (std::size_t{request[2]} << 16) |
                          (std::size_t{request[3]} << 8) | request[4];
    json = corvane::ByteView(request).subspan(5, n);
  }
  return nlohmann::json::parse(json.begin(), json.end());
}

// The requests whose builders live with the prekey publisher and the
// identity's retirement, written here from their documented form: compact
// JSON, keys sorted by name.
inline std::expected<corvane::Bytes, engine::MailboxError> prekey_put_request(const corvane::Identity& identity,
                                                                             std::uint64_t timestamp_ms,
                                                                             corvane::ByteView bundle) {
  auto sig = proto::sign_prekey_upload(identity, timestamp_ms, bundle);
  if (!sig) return std::unexpected(engine::MailboxError::local("prekey upload not signed"));
  nlohmann::json j;
  j["bundle"] = corvane::encode_base64(bundle);
  j["ka"] = true;
  j["recipient_pubkey"] = corvane::to_hex_lower(identity.signing_public.view());
  j["timestamp_ms"] = timestamp_ms;
  j["timestamp_sig"] = corvane::to_hex_lower(*sig);
  j["type"] = "PREKEY_PUT";
  const std::string text = j.dump();
  return corvane::Bytes(text.begin(), text.end());
}

inline corvane::Bytes prekey_get_request(corvane::ByteView key) {
  nlohmann::json j;
  j["bin"] = false;
  j["ka"] = true;
  j["recipient_hash"] = recipient_hash_of(key);
  j["type"] = "PREKEY_GET";
  const std::string text = j.dump();
  return corvane::Bytes(text.begin(), text.end());
}

inline corvane::Bytes retire_request(corvane::ByteView statement, corvane::ByteView signature) {
  nlohmann::json j;
  j["ka"] = true;
  j["signature"] = corvane::to_hex_lower(signature);
  j["statement"] = corvane::encode_base64(statement);
  j["type"] = "RETIRE";
  const std::string text = j.dump();
  return corvane::Bytes(text.begin(), text.end());
}

// The stream work of the loopback transport lives in mailbox_streams.cpp: the
// stream header and the transport header both name the mailbox port, so no
// file may include the two. Errors come back as the network error's text.
using StreamAnswers = std::expected<std::vector<corvane::Bytes>, std::string>;
asio::awaitable<StreamAnswers> exchange_on_new_stream(std::shared_ptr<corvane::network::TorClient> client,
                                                      std::string host, std::uint16_t port,
                                                      std::vector<corvane::Bytes> requests,
                                                      std::chrono::milliseconds first_byte_deadline);
asio::awaitable<std::expected<corvane::Bytes, std::string>> request_on_fresh_stream(
    std::shared_ptr<corvane::network::TorClient> client, std::string host, std::uint16_t port, corvane::Bytes request);
asio::awaitable<std::expected<corvane::Bytes, std::string>> http_on_stream(
    std::shared_ptr<corvane::network::TorClient> client, std::string host, std::uint16_t port, corvane::Bytes request);

class LoopbackTransport final : public engine::Transport {
 public:
  LoopbackTransport(std::shared_ptr<corvane::network::TorClient> client, std::string host)
      : client_(std::move(client)), host_(std::move(host)) {}

  void disconnect() { connected_ = false; }

  asio::awaitable<engine::TransportResult> send_request(engine::CircuitDomain, std::uint16_t port,
                                                        corvane::Bytes request, std::uint32_t) override {
    if (!connected_) co_return std::unexpected(engine::TransportError::not_connected());
    auto answer = co_await request_on_fresh_stream(client_, host_, port, std::move(request));
    if (!answer) co_return std::unexpected(engine::TransportError::failed(answer.error()));
    co_return std::move(*answer);
  }

  asio::awaitable<engine::TransportResult> send_http_request(engine::CircuitDomain, std::uint16_t port,
                                                             corvane::Bytes request, std::uint32_t) override {
    if (!connected_) co_return std::unexpected(engine::TransportError::not_connected());
    auto answer = co_await http_on_stream(client_, host_, port, std::move(request));
    if (!answer) co_return std::unexpected(engine::TransportError::failed(answer.error()));
    co_return std::move(*answer);
  }

  asio::awaitable<engine::TransportResult> exchange_mailbox(engine::CircuitDomain domain, std::uint16_t port,
                                                            corvane::Bytes request,
                                                            engine::MailboxExchangeOptions options) override {
    std::vector<corvane::Bytes> requests;
    requests.push_back(std::move(request));
    const auto deadline = options.first_byte_deadline.value_or(30'000ms);
    auto answers = co_await exchange_mailbox_batch(domain, port, std::move(requests), deadline);
    if (!answers) co_return std::unexpected(std::move(answers.error()));
    co_return std::move(answers->front());
  }

  asio::awaitable<std::expected<std::vector<corvane::Bytes>, engine::TransportError>> exchange_mailbox_batch(
      engine::CircuitDomain, std::uint16_t port, std::vector<corvane::Bytes> requests,
      std::chrono::milliseconds first_byte_deadline) override {
    if (!connected_) co_return std::unexpected(engine::TransportError::not_connected());
    auto answers = co_await exchange_on_new_stream(client_, host_, port, std::move(requests), first_byte_deadline);
    if (!answers) co_return std::unexpected(engine::TransportError::failed(answers.error()));
    // As the product's transport does: every mailbox answer tells the version.
    for (const auto& answer : *answers) versions_.record(host_, port, engine::read_answer_meta(answer).v.value_or(1));
    co_return std::move(*answers);
  }

  std::uint32_t server_version(std::uint16_t port) const override { return versions_.version_for(host_, port); }
  std::string server_host() const override { return host_; }
  bool has_client() const override { return connected_; }

 private:
  std::shared_ptr<corvane::network::TorClient> client_;
  std::string host_;
  std::atomic<bool> connected_{true};
  engine::ServerVersionMap versions_;
};

// One identity on its own loopback client and mailbox context.
struct Party {
  corvane::Identity identity;
  std::shared_ptr<LoopbackTransport> transport;
  std::shared_ptr<engine::MailboxContext> ctx = std::make_shared<engine::MailboxContext>();
  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;

  corvane::ByteView key() const { return identity.signing_public.view(); }
  corvane::Bytes key_bytes() const { return corvane::Bytes(key().begin(), key().end()); }
};

// An identity from a fixed master seed, as a recovery phrase would give it.
inline corvane::Identity fixed_identity(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i * 7);
  return corvane::derive_identity_keys(seed);
}

// A sealed envelope as far as the mailbox cares: format 3 and opaque.
inline corvane::Bytes envelope_of(std::string_view body) {
  corvane::Bytes e(body.size() + 2);
  e[0] = 0xE2;
  e[1] = 0x03;
  std::copy(body.begin(), body.end(), e.begin() + 2);
  return e;
}

// Public throughout, so that the lambdas of a case table can reach it.
class MailboxLoopTest : public ::testing::Test {
 public:
  void SetUp() override { start({}); }

  // A mailbox and double of their own for the test; both parties lead to it.
  // `services` adds the test's other services of the double.
  void start(MailboxOptions options, const std::function<void(ServerDoubleOptions&)>& services = {}) {
    if (server) server->stop();
    auto target = corvane::network::parse_link_pins(kDoubleOnion, double_link_pins());
    ASSERT_TRUE(target) << target.error();
    mailbox = MailboxDouble::create(std::move(options));
    ServerDoubleOptions double_options;
    double_options.link_keys = double_link_keys();
    mailbox->serve_in(double_options);
    if (services) services(double_options);
    server = ServerDouble::start(rt.executor(), std::move(double_options));
    ASSERT_TRUE(server);
    server->route_into(*net);
    join(alice, 0xA1);
    join(bob, 0xB2);
  }

  void join(Party& p, std::uint8_t seed) {
    p.identity = fixed_identity(seed);
    p.transport = std::make_shared<LoopbackTransport>(LoopbackTorClient::create(rt.executor(), net),
                                                      std::string(kDoubleOnion) + ".onion");
    p.ctx = std::make_shared<engine::MailboxContext>();
    p.ctx->transport = p.transport;
    p.ctx->executor = rt.executor();
    p.ctx->server_configured = true;
    p.ctx->retry_wait = [&p](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(p.waits_mutex);
      p.waits.push_back(d);
      co_return;
    };
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // One FETCH under the attempt rule, carrying `pending` as the client's
  // attempt builder chooses; the ids it carried come back in `carried`.
  std::expected<engine::MailboxAnswer, engine::MailboxError> fetch(Party& p, std::vector<std::string>& pending,
                                                                   std::optional<std::uint64_t> wait_ms,
                                                                   engine::CarriedAcks& carried) {
    engine::RequestBuilder build = [&p, &pending, &carried, wait_ms](std::uint64_t ts) {
      return engine::build_fetch_attempt(*p.ctx, p.identity, ts, wait_ms, pending, carried);
    };
    const auto limit = std::chrono::milliseconds(wait_ms.value_or(0) + 8'000);
    return run(engine::run_signed_request(*p.ctx, "FETCH", std::move(build), limit, engine::CircuitDomain::mailbox()));
  }

  std::expected<engine::MailboxAnswer, engine::MailboxError> fetch(Party& p,
                                                                   std::optional<std::uint64_t> wait_ms = std::nullopt) {
    std::vector<std::string> none;
    engine::CarriedAcks carried;
    return fetch(p, none, wait_ms, carried);
  }

  // A signed request of the given type sent once under the attempt rule.
  std::expected<engine::MailboxAnswer, engine::MailboxError> signed_request(Party& p, std::string type,
                                                                            engine::RequestBuilder build) {
    return run(engine::run_signed_request(*p.ctx, type, std::move(build), 12'000ms, engine::CircuitDomain::mailbox()));
  }

  // One unsigned request sent as it is, the answer parsed.
  std::expected<engine::MailboxAnswer, engine::MailboxError> send_once(Party& p, corvane::Bytes request,
                                                                       engine::CircuitDomain domain) {
    auto sent = run(engine::send_mailbox_request(*p.ctx, std::move(request), 12'000ms, domain, false));
    if (!sent) return std::unexpected(engine::MailboxError::transport(sent.error()));
    auto answer = engine::parse_mailbox_answer(*sent);
    if (answer) engine::note_server_state(*p.ctx, *answer);
    return answer;
  }

  std::vector<nlohmann::json> mailbox_requests_of(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server->requests(kDoubleMailboxPort)) {
      auto j = request_json(r);
      if (j.value("type", "") == type) out.push_back(std::move(j));
    }
    return out;
  }

  corvane::Runtime rt{4, 2};
  std::shared_ptr<LoopbackNetwork> net = std::make_shared<LoopbackNetwork>();
  std::shared_ptr<MailboxDouble> mailbox;
  std::unique_ptr<ServerDouble> server;
  Party alice;
  Party bob;
};

}  // namespace qen::testing
