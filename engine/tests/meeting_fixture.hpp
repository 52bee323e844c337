// Small hosted meetings for the meeting tests (eight free slots with fixed
// guest keys and links, a team scope, and an admission part on request), a
// transport that answers scripted HTTP, and a runner for one coroutine.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/meetings/registry.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine::testing {

inline std::string text(corvane::ByteView b) { return std::string(b.begin(), b.end()); }

// A distinct key text per number.
inline std::string host_key(int n) {
  std::string hex = corvane::to_hex_lower(corvane::sha256_digest(corvane::ByteView(
      reinterpret_cast<const std::uint8_t*>(&n), sizeof n)));
  return hex;
}

inline corvane::SecretArray<32> filled_key(std::uint8_t value) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(value);
  return corvane::SecretArray<32>(std::span<const std::uint8_t, 32>(bytes));
}

inline HostedMeeting sample_meeting(std::string token, bool with_admission) {
  HostedMeeting m;
  m.scope = TeamMeetingScope{"team", "chan"};
  m.token = std::move(token);
  m.title = "Standup";
  m.sfu_url = "wss://m/sfu/";
  m.video = true;
  for (std::uint8_t n = 1; n <= kMemberSlots; ++n) {
    MemberSlot s;
    s.guest_key = filled_key(n);
    s.guest_link = "https://g/group/" + m.token + "#slot=" + std::to_string(n);
    s.slot = n;
    m.members.push_back(std::move(s));
  }
  if (with_admission) {
    AdmissionPart a;
    a.group_secret = filled_key(0x51);
    const auto pub = corvane::ed25519_public_of(a.group_secret.view());
    if (pub) a.group_public = *pub;
    m.admission = std::move(a);
  }
  return m;
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

// Answers the one HTTP request a test scripts and keeps what it was given.
class OneHttpTransport final : public Transport {
 public:
  TransportResult answer;
  std::vector<TransportResult> answers;  // taken first, in order
  std::vector<std::tuple<CircuitDomain, std::uint16_t, std::string, std::uint32_t>> calls;

  asio::awaitable<TransportResult> send_request(CircuitDomain, std::uint16_t, corvane::Bytes, std::uint32_t) override {
    co_return std::unexpected(TransportError::failed("not this one"));
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain domain, std::uint16_t port, corvane::Bytes request,
                                                     std::uint32_t retries) override {
    calls.emplace_back(domain, port, text(request), retries);
    if (!answers.empty()) {
      TransportResult next = answers.front();
      answers.erase(answers.begin());
      co_return next;
    }
    co_return answer;
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                    MailboxExchangeOptions) override {
    co_return std::unexpected(TransportError::failed("not this one"));
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t, std::vector<corvane::Bytes>, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::failed("not this one"));
  }
  std::uint32_t server_version(std::uint16_t) const override { return 0; }
  std::string server_host() const override { return "abc.onion"; }
  bool has_client() const override { return true; }
};

// An identity with a fixed signing key and nothing else.
inline corvane::Identity signer() {
  corvane::Identity id;
  id.signing_private = corvane::SecretBytes(corvane::Bytes(32, 0x42));
  const auto pub = corvane::ed25519_public_of(id.signing_private.view());
  id.signing_public = corvane::SecretBytes(corvane::ByteView(*pub));
  return id;
}

}  // namespace qen::engine::testing
