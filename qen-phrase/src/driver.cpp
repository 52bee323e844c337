/*
 * Drives one pairing through the relay as a state machine that does no network work and reads no
 * clock. The caller asks phrase_driver_poll what to do, sends the request or waits, and hands the
 * raw answer to handle_relay_answer, which moves the state on. The path is PostM1, GetM1, PostM2,
 * GetM2, Done; M2 exists once the peer's M1 has been read. Done and Failed are final, and
 * take_phrase_outcome then gives the result out once. Calls change the driver without locking, so
 * they must not overlap.
 */
#include "qen/phrase/driver.hpp"

#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/random.hpp"
#include "qen/phrase/http.hpp"

namespace qen::phrase {
namespace {

using corvane::ByteView;
using corvane::Bytes;

constexpr std::size_t kPartyIdBytes = 16;
constexpr std::uint64_t kPeerAnswerWindowMs = 60'000;
// Each long poll waits at most this long, so the run task sees the clock and
// its cancel flag at least this often.
constexpr std::uint64_t kMaxLongPollMs = 20'000;
// After a 204 the next GET waits this long after the last poll began.
constexpr std::uint64_t kEmptyPollSpacingMs = 1'000;
constexpr std::uint32_t kMaxBadAnswers = 6;
constexpr std::uint64_t kBadAnswerBaseMs = 500;
constexpr std::uint32_t kBadAnswerDoublings = 5;  // 1 s up to 16 s
constexpr std::uint32_t kMaxBusyAnswers = 5;
constexpr std::uint64_t kBusyStepMs = 2'000;  // 2, 4, 6, 8, 10 s
constexpr std::uint32_t kMaxReposts = 2;

constexpr std::string_view kPathPrefix = "/api/phrase/";

struct RelayPost {
  std::string party;
  std::uint32_t n = 0;
  Bytes msg;
};
constexpr auto json_record(std::type_identity<RelayPost>) {
  using namespace corvane::json;
  // The quoted names are the ones in the JSON body; renaming a member doesn't alter the request,
  // but changing a string does.
  return record(field("party", &RelayPost::party, required), field("n", &RelayPost::n, required),
                field("msg", &RelayPost::msg, required));
}

void fail(PhraseDriver& d, PhraseFailure failure) {
  d.state = DriverState::Failed;
  d.failure = static_cast<std::uint8_t>(failure);
}

DriverStep request(std::string text, std::uint64_t long_poll_ms) {
  return DriverStep{DriverStep::Kind::Request, long_poll_ms, std::move(text), 0};
}

DriverStep failed_step(const PhraseDriver& d) {
  // A Failed state without a recorded reason is reported as Protocol, so the caller doesn't see a
  // failure step carrying the "no failure" code.
  const std::uint8_t code = d.failure == kNoFailure ? static_cast<std::uint8_t>(PhraseFailure::Protocol) : d.failure;
  return DriverStep{DriverStep::Kind::Failed, 0, {}, code};
}

// A GET for message n while its deadline has not passed; else the failure.
DriverStep get_until(PhraseDriver& d, unsigned n, std::uint64_t deadline, PhraseFailure too_late, std::uint64_t now) {
  if (now >= deadline) {
    fail(d, too_late);
    return failed_step(d);
  }
  // The wait is cut to the time left: 50 s before the deadline it is 20 s, 7 s before it is 7 s.
  // The relay's query and the returned step carry the same figure.
  const std::uint64_t wait = std::min(deadline - now, kMaxLongPollMs);
  return request(build_relay_get(d, n, wait), wait);
}

// Measured from the start of the poll, so a relay that answers at once isn't flooded while a long
// poll costs no extra delay. A poll begun at 10,000 and answered at 10,300 is repeated at 11,000;
// one answered at 30,000 is repeated immediately. The max keeps a later retry time that is already
// set.
void after_empty_poll(PhraseDriver& d) { d.retry_at = std::max(d.retry_at, d.last_poll + kEmptyPollSpacingMs); }

void on_peer_m1(PhraseDriver& d, const RelayAnswer& answer, std::uint64_t now) {
  switch (answer.status) {
    case 200: {
      auto message = parse_relay_answer(answer.body);
      if (!message) return fail(d, PhraseFailure::Protocol);
      auto m2 = answer_phrase_commit(d.exchange, *message);
      if (!m2) return fail(d, failure_of(m2.error()));
      // M2 is stored before the state changes, because PostM2 without it ends in failure. The
      // peer's time to answer starts here, when its M1 was read, so posting M2 uses up part of it.
      d.m2 = std::move(*m2);
      d.deadline2 = now + kPeerAnswerWindowMs;
      d.state = DriverState::PostM2;
      return;
    }
    case 204: return after_empty_poll(d);
    case 404:
      // The relay lost our M1 (it expired or restarted): post it again, a bounded number of times.
      if (d.reposts >= kMaxReposts) return fail(d, PhraseFailure::NobodyCame);
      ++d.reposts;
      d.state = DriverState::PostM1;
      return;
    default: return fail(d, PhraseFailure::Protocol);
  }
}

void on_peer_m2(PhraseDriver& d, const RelayAnswer& answer) {
  switch (answer.status) {
    case 200: {
      auto message = parse_relay_answer(answer.body);
      if (!message) return fail(d, PhraseFailure::Protocol);
      auto outcome = finish_phrase_exchange(d.exchange, *message);
      if (!outcome) return fail(d, failure_of(outcome.error()));
      d.outcome = std::move(*outcome);
      d.state = DriverState::Done;
      return;
    }
    case 204: return after_empty_poll(d);
    // There is no repost at this stage: a 404 here ends the pairing.
    case 404: return fail(d, PhraseFailure::PeerGone);
    default: return fail(d, PhraseFailure::Protocol);
  }
}

}  // namespace

// The party id is random for each exchange and independent of the keys. The first deadline counts
// from now_ms, so that must come from the same clock as the times passed to the later calls.
std::expected<PhraseDriver, ExchangeError> start_phrase_exchange(std::string host, const PhraseKeys& keys,
                                                                 PhraseCard own_card, std::uint64_t window_ms,
                                                                 std::uint64_t now_ms) {
  std::array<std::uint8_t, kPartyIdBytes> party{};
  if (!corvane::os_random().fill(party)) return std::unexpected(ExchangeError::Kind::RandomFailed);
  auto exchange = begin_phrase_exchange(keys, std::move(own_card));
  if (!exchange) return std::unexpected(exchange.error());
  PhraseDriver d;
  d.host = std::move(host);
  d.slot_hex = corvane::to_hex_lower(keys.slot_id.view());
  d.party_hex = corvane::to_hex_lower(party);
  d.exchange = std::move(*exchange);
  d.deadline1 = now_ms + window_ms;
  return d;
}

std::string build_relay_post(const PhraseDriver& d, unsigned n, ByteView message) {
  const RelayPost post{d.party_hex, n, Bytes(message.begin(), message.end())};
  // Cannot fail: hex text, a small number and bytes all have a JSON form.
  const corvane::SecretBytes body = corvane::json::write(post).value();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  return build_relay_request("POST", d.host, std::string(kPathPrefix) + d.slot_hex, text);
}

std::string build_relay_get(const PhraseDriver& d, unsigned n, std::uint64_t wait_ms) {
  // For message 1 with a full wait the path ends in "/1?wait=20000", after the slot and party ids
  // in hex.
  const std::string path = std::string(kPathPrefix) + d.slot_hex + "/" + d.party_hex + "/" + std::to_string(n) +
                           "?wait=" + std::to_string(wait_ms);
  return build_relay_request("GET", d.host, path, std::nullopt);
}

DriverStep phrase_driver_poll(PhraseDriver& d, std::uint64_t now) {
  if (d.state == DriverState::Done) return DriverStep{DriverStep::Kind::Done, 0, {}, 0};
  if (d.state == DriverState::Failed) return failed_step(d);
  // This back-off covers posts and gets alike. It comes after the final states, so a finished or
  // cancelled driver reports at once instead of waiting out a retry time.
  if (now < d.retry_at) return DriverStep{DriverStep::Kind::Wait, d.retry_at - now, {}, 0};
  d.last_poll = now;
  switch (d.state) {
    // Polling doesn't advance the state, so until an answer is accepted the next poll builds the
    // same post again.
    case DriverState::PostM1: return request(build_relay_post(d, 1, d.exchange.own_m1), 0);
    case DriverState::GetM1: return get_until(d, 1, d.deadline1, PhraseFailure::NobodyCame, now);
    case DriverState::PostM2:
      if (!d.m2) break;
      return request(build_relay_post(d, 2, *d.m2), 0);
    case DriverState::GetM2: return get_until(d, 2, d.deadline2, PhraseFailure::PeerGone, now);
    case DriverState::Done:
    case DriverState::Failed: break;
  }
  // Only a driver put together by hand gets here: a post of M2 without one.
  d.state = DriverState::Failed;
  return failed_step(d);
}

void handle_relay_answer(PhraseDriver& d, std::optional<ByteView> raw, std::uint64_t now) {
  // An answer may still arrive for a request that was under way at cancellation; it must not
  // revive the driver.
  if (d.state == DriverState::Done || d.state == DriverState::Failed) return;
  const std::optional<RelayAnswer> answer = raw ? read_relay_answer(*raw) : std::nullopt;
  // No answer at all and an unreadable one count alike. The state stays put, so the request is
  // repeated after 1, 2, 4, 8, 16 and 16 s, and the seventh failure in a row gives Network.
  if (!answer) {
    ++d.bad_answers;
    if (d.bad_answers > kMaxBadAnswers) return fail(d, PhraseFailure::Network);
    d.retry_at = now + (kBadAnswerBaseMs << std::min(d.bad_answers, kBadAnswerDoublings));
    return;
  }
  // Any readable answer clears this count, even a busy one. The busy count is cleared further
  // down, by a readable answer that isn't busy, so network errors between busy answers leave it
  // standing.
  d.bad_answers = 0;
  if (answer->status == 429 || answer->status == 503) {
    ++d.busy_answers;
    if (d.busy_answers > kMaxBusyAnswers) return fail(d, PhraseFailure::Busy);
    // The delay grows in equal steps: 2 s after the first busy answer, 10 s after the fifth; the
    // sixth gives up.
    d.retry_at = now + d.busy_answers * kBusyStepMs;
    return;
  }
  d.busy_answers = 0;

  switch (d.state) {
    case DriverState::PostM1:
      if (answer->status == 200) {
        d.state = DriverState::GetM1;
      } else if (answer->status == 404) {
        // While posting M1, a 404 means the service isn't offered there. In GetM1 the same status
        // means a stored message was lost, and leads to a repost.
        fail(d, PhraseFailure::NotAvailable);
      } else if (answer->status == 409 && relay_slot_full(answer->body)) {
        fail(d, PhraseFailure::SlotUsed);
      } else {
        fail(d, PhraseFailure::Protocol);
      }
      return;
    case DriverState::GetM1: return on_peer_m1(d, *answer, now);
    case DriverState::PostM2:
      if (answer->status == 200) {
        d.state = DriverState::GetM2;
      } else {
        fail(d, answer->status == 404 ? PhraseFailure::PeerGone : PhraseFailure::Protocol);
      }
      return;
    case DriverState::GetM2: return on_peer_m2(d, *answer);
    case DriverState::Done:
    case DriverState::Failed: return;
  }
}

void cancel_phrase_driver(PhraseDriver& d) noexcept {
  // A finished driver keeps its result or its first failure, so a late cancel can't discard a
  // completed pairing.
  if (d.state != DriverState::Done && d.state != DriverState::Failed) fail(d, PhraseFailure::Cancelled);
}

std::optional<PhraseOutcome> take_phrase_outcome(PhraseDriver& d) {
  if (d.state != DriverState::Done || !d.outcome) return std::nullopt;
  std::optional<PhraseOutcome> out = std::move(d.outcome);
  // A moved-from optional still counts as holding a value, so without this reset a second call
  // would return an emptied outcome instead of none.
  d.outcome.reset();
  return out;
}

}  // namespace qen::phrase
