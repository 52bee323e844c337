// The server's answers to PREKEY_GET and PREKEY_PUT, through the real request
// paths over a transport that plays them back. The first byte picks the
// request; the rest is a list of answers, each a 2-byte big-endian length and
// its bytes (the last takes what is left); once they run out the transport
// fails. Checked: a GET goes out once and reads as an independent reading of
// its answer says; a PUT is stored only on an ok answer that says so, goes out
// at most the bounded number of times, never with a timestamp the server may
// have taken already; and the server-state note keeps the last boot marker
// and version, raising the restart flag exactly when a known marker changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/base64.hpp"
#include "proto_inputs.hpp"
#include "qen/engine/mailbox/answer.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "qen/engine/transport/transport.hpp"
#include "replay_stream.hpp"

using namespace qen::engine;
using corvane::ByteView;
using corvane::Bytes;
using fuzzing::check;

namespace {

class ScriptTransport final : public Transport {
 public:
  std::deque<Bytes> answers;
  std::vector<Bytes> requests;

  asio::awaitable<TransportResult> send_request(CircuitDomain, std::uint16_t, Bytes, std::uint32_t) override {
    co_return std::unexpected(TransportError::failed("not here"));
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain, std::uint16_t, Bytes, std::uint32_t) override {
    co_return std::unexpected(TransportError::failed("not here"));
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t, Bytes request,
                                                    MailboxExchangeOptions) override {
    requests.push_back(std::move(request));
    if (answers.empty()) co_return std::unexpected(TransportError::failed("no more answers"));
    Bytes answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
  asio::awaitable<std::expected<std::vector<Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t, std::vector<Bytes>, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::failed("not here"));
  }
  std::uint32_t server_version(std::uint16_t) const override { return 2; }
  std::string server_host() const override { return "server"; }
  bool has_client() const override { return true; }
};

std::deque<Bytes> answers_of(ByteView rest) {
  std::deque<Bytes> out;
  while (!rest.empty()) {
    std::size_t n = rest.size();
    if (rest.size() >= 2) {
      n = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
      rest = rest.subspan(2);
    } else {
      rest = rest.subspan(0);
    }
    out.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  }
  return out;
}

// What the server-state note must have left after these answers.
struct ExpectedState {
  std::optional<std::string> boot;
  std::uint32_t version = 0;
  bool restarted = false;

  void note(const MailboxAnswer& a) {
    if (a.boot && !a.boot->empty()) {
      if (boot && *boot != *a.boot) restarted = true;
      boot = *a.boot;
    }
    version = a.v;
  }
};

std::uint64_t timestamp_of(const Bytes& request) {
  auto json = nlohmann::json::parse(request.begin(), request.end(), nullptr, false);
  check(json.is_object() && json.contains("timestamp_ms") && json["timestamp_ms"].is_number_unsigned());
  return json["timestamp_ms"].get<std::uint64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool put = (data[0] & 1) != 0;
  const std::deque<Bytes> answers = answers_of(ByteView(data + 1, size - 1));

  auto transport = std::make_shared<ScriptTransport>();
  transport->answers = answers;
  MailboxContext ctx;
  ctx.transport = transport;
  ctx.retry_wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  ExpectedState expected;

  if (!put) {
    // Two lookups, so that a boot marker can change between them.
    for (int round = 0; round < 2; ++round) {
      const std::size_t before = transport->requests.size();
      const bool had_answer = !transport->answers.empty();
      const Bytes answer = had_answer ? transport->answers.front() : Bytes{};
      auto outcome = fuzzing::run_to_end(fetch_prekey_bundle(ctx, fuzzing::block_of(0), CircuitDomain::mailbox()));
      check(transport->requests.size() == before + 1);
      using K = BundleFetchOutcome::Kind;
      auto parsed = parse_mailbox_answer(answer);
      if (!had_answer || !parsed) {
        check(outcome.kind == K::Unsent && !outcome.text.empty());
        continue;
      }
      expected.note(*parsed);
      if (outcome.kind == K::Bundle) {
        check(parsed->is_ok() && parsed->bundle);
        auto bytes = corvane::decode_base64(*parsed->bundle);
        check(bytes && *bytes == outcome.bundle);
      } else {
        check(outcome.bundle.empty());
        if (parsed->is_ok()) check(outcome.kind == K::Unsent);
      }
    }
  } else {
    static const Bytes bundle(300, 0x5a);
    auto outcome = fuzzing::run_to_end(put_prekey_bundle(ctx, fuzzing::identity(0), bundle));
    const std::size_t used = answers.size() - transport->answers.size();
    MailboxAnswer last;
    bool readable = true;
    for (std::size_t i = 0; i < used; ++i) {
      auto parsed = parse_mailbox_answer(answers[i]);
      if (!parsed) {
        readable = false;
        check(i + 1 == used);  // an unreadable answer ends the request
        break;
      }
      expected.note(*parsed);
      last = std::move(*parsed);
    }
    // No copy carries a timestamp the server may have taken before: only the
    // one it refused for clock skew may come again (and every timestamp once
    // the clock is corrected to the very end of its range).
    std::set<std::uint64_t> taken;
    bool corrected = false;
    for (std::size_t i = 0; i < transport->requests.size(); ++i) {
      const std::uint64_t stamp = timestamp_of(transport->requests[i]);
      check(!taken.contains(stamp) || stamp == std::numeric_limits<std::int64_t>::max());
      bool refused_for_skew = false;
      if (i < used) {
        auto parsed = parse_mailbox_answer(answers[i]);
        refused_for_skew = parsed && parsed->error == "clock_skew" && parsed->server_time.value_or(0) != 0 && !corrected;
        corrected = corrected || refused_for_skew;
      }
      if (!refused_for_skew) taken.insert(stamp);
    }
    // At most one send, one after a clock correction and two new signatures
    // take answers; once they run out, the send and its three resends fail.
    check(used <= 4);
    check(transport->requests.size() == used || transport->requests.size() == used + 4);
    using K = PrekeyPutOutcome::Kind;
    if (outcome.kind == K::Stored) {
      check(readable && used > 0 && last.is_ok() && last.stored);
      check(outcome.prekey_id == last.prekey_id);
    } else {
      check(!outcome.prekey_id);
    }
    if (!readable || used == 0 || used < transport->requests.size()) {
      check(outcome.kind == K::Refused || outcome.kind == K::Unsent);
    }
  }

  check(*ctx.boot_marker.lock() == expected.boot);
  check(ctx.last_version.load() == expected.version);
  check(ctx.server_restarted.load() == expected.restarted);
  return 0;
}
