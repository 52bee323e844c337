// The attempt rule of the signed mailbox requests (FETCH, ACK, PREKEY_PUT,
// relay passes) and the acknowledgement of handled messages.
//
// Each attempt signs a fresh timestamp from the shared request clock, so a
// resend is never mistaken by the server for a replay of the first copy. A
// clock-skew answer corrects the clock once per request; "replay rejected"
// (an earlier copy arrived first) is answered by signing anew, twice at most.
//
// Acknowledgements ride inside the next FETCH when the server speaks protocol
// 2 or later and that FETCH follows at once; otherwise they go as separate ACK
// requests of at most 100 ids each. An id whose ACK failed is not lost: the
// server delivers the message again.
//
// The pending-acks list belongs to the poll pass and is changed only by it;
// the carried ids are guarded by their own short-held lock.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/identity.hpp"
#include "qen/engine/mailbox/answer.hpp"
#include "qen/engine/mailbox/context.hpp"

namespace qen::engine {

inline constexpr std::size_t kMaxIdsPerRequest = 100;
inline constexpr std::chrono::milliseconds kAckAttemptLimit{12'000};

// Builds the signed request for one attempt's timestamp.
using RequestBuilder = std::function<std::expected<corvane::Bytes, MailboxError>(std::uint64_t timestamp_ms)>;

// Runs one signed request to its final answer. `type` names it in the logs.
// An answer carrying an error word is still an answer: the caller judges it.
[[nodiscard]] asio::awaitable<std::expected<MailboxAnswer, MailboxError>> run_signed_request(MailboxContext& ctx,
                                                                               std::string_view type,
                                                                               RequestBuilder build,
                                                                               std::chrono::milliseconds limit,
                                                                               CircuitDomain domain);

// Separate ACKs in chunks of 100; the sum of the answers' deleted counts.
[[nodiscard]] asio::awaitable<std::expected<std::uint64_t, MailboxError>> send_ack(MailboxContext& ctx,
                                                                     const corvane::Identity& identity,
                                                                     std::vector<std::string> ids);

// Sends all pending ids in a separate ACK. On failure they come back as
// pending when the server keeps undelivered acks (protocol 2 or later).
asio::awaitable<void> flush_pending_acks(MailboxContext& ctx, const corvane::Identity& identity,
                                         std::vector<std::string>& pending);

// The ids the FETCH in flight carries in `ack_ids`; replaced by every attempt.
struct CarriedAcks {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::string> take();
};

// One FETCH attempt: carries up to 100 pending ids and asks for a binary
// answer when the server speaks protocol 2 or later.
[[nodiscard]] std::expected<corvane::Bytes, MailboxError> build_fetch_attempt(MailboxContext& ctx,
                                                                const corvane::Identity& identity,
                                                                std::uint64_t timestamp_ms,
                                                                std::optional<std::uint64_t> wait_ms,
                                                                const std::vector<std::string>& pending,
                                                                CarriedAcks& carried);

// Before a FETCH: a server of protocol 1 takes no ack_ids, so pending ids go first.
asio::awaitable<void> flush_before_fetch(MailboxContext& ctx, const corvane::Identity& identity,
                                         std::vector<std::string>& pending);

// After a FETCH answer: ids the server took leave the pending list; a server
// that ignored them gets them in a separate ACK.
asio::awaitable<void> settle_carried_acks(MailboxContext& ctx, const corvane::Identity& identity,
                                          std::vector<std::string>& pending, const std::vector<std::string>& carried,
                                          const MailboxAnswer& answer);

// After the intake of one answer: the ids to acknowledge ride the next FETCH
// when it follows at once and there is room, else they go now with the rest.
// Gives the ACK's error when one was sent and failed.
[[nodiscard]] asio::awaitable<std::optional<MailboxError>> acknowledge_handled(MailboxContext& ctx,
                                                                 const corvane::Identity& identity,
                                                                 std::vector<std::string>& pending,
                                                                 const std::vector<std::string>& handled,
                                                                 bool next_pass_follows);

}  // namespace qen::engine
