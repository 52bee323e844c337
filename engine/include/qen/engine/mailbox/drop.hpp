// DROP: putting one sealed envelope into a recipient's mailbox, with the
// small proof of work the server asks of unsigned requests; the drop keys that
// name recipients' and teams' circuit domains; TICKLE; and the proof-of-work
// routine that relay passes share.
//
// Every DROP travels on the recipient's own destination domain, so no two
// recipients' DROPs share a circuit. The proof of work runs on the blocking
// pool with its own copies of its inputs, spread over the pool's threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/mailbox/answer.hpp"
#include "qen/engine/mailbox/context.hpp"

namespace qen::engine {

inline constexpr std::uint32_t kDropDifficulty = 10;
inline constexpr std::uint32_t kMaxPowDifficulty = 48;
inline constexpr std::uint64_t kPowNonceLimit = 999'999'999;
inline constexpr std::string_view kDropPowLabel = "corvane-mailbox-drop-v1|";
inline constexpr std::string_view kOldFormatRefusal =
    "not sent: only format-3 envelopes leave this app (latest apps only)";

struct PowSolution {
  std::string recipient_hash;  // lowercase hex of SHA-256 over the recipient's signing key
  std::string pow_hash;        // lowercase hex of the winning digest
  std::uint64_t pow_nonce = 0;
  bool operator==(const PowSolution&) const = default;
};

struct DropReceipt {
  std::string id;
  // Reported only when the caller gave a wake label.
  bool wake_handled = false;
  CircuitDomain domain;
};

// SHA-256("drop:" + hex SHA-256(key)) for a recipient's signing key.
corvane::Digest32 drop_key(corvane::ByteView recipient_key);
// SHA-256("dropg:" + hex SHA-256("qen-drop-pool-v1|" + id)) for a team id.
corvane::Digest32 drop_pool_key(std::string_view team_id);
CircuitDomain drop_destination(corvane::ByteView recipient_key);

// Threads of a pool that may join a proof-of-work search beside the caller.
// With none the caller searches alone.
struct PowHelpers {
  asio::thread_pool* pool = nullptr;
  std::size_t count = 0;
  // Nonces are handed out in runs this long, in increasing order: long enough
  // that taking one costs nothing beside hashing it, short enough that a
  // helper still busy below the winner holds the caller back for well under a
  // millisecond. Tests shorten it to make searchers cross often.
  std::uint64_t run = 4096;
  // An easier proof (a DROP's) is over before a woken helper would start.
  std::uint32_t min_difficulty = 16;
};
// The blocking pool of the executor's context, all but one of its threads (the
// caller is the last, or stands in for it).
PowHelpers pow_helpers_of(const asio::any_io_executor& ex);

// The first nonce (0..999,999,999) whose digest over preimage + nonce (u64
// little-endian) has at least `difficulty` leading zero bits; "Proof of work
// computation failed" when none does or the difficulty is above 48. Helpers
// share the search; the answer is the same first nonce as the caller's alone.
// The caller waits for the helpers that took part, never for those that had
// not started.
[[nodiscard]] std::expected<std::pair<corvane::Digest32, std::uint64_t>, corvane::CryptoError> solve_proof_of_work(
    corvane::ByteView preimage, std::uint32_t difficulty, PowHelpers helpers = {});
std::uint32_t leading_zero_bits(const corvane::Digest32& digest) noexcept;

[[nodiscard]] std::expected<PowSolution, MailboxError> solve_drop_pow(corvane::ByteView recipient_key, corvane::ByteView envelope,
                                                                     PowHelpers helpers = {});
// The same on the blocking pool; a job that throws gives Local with its text.
[[nodiscard]] asio::awaitable<std::expected<PowSolution, MailboxError>> spawn_drop_pow(corvane::Bytes recipient_key,
                                                                         corvane::Bytes envelope);

// None when the envelope may leave (format 3); else what it is, for the log.
std::optional<std::string> describe_envelope_format(const MailboxContext& ctx, corvane::ByteView envelope);

// The DROP as JSON, or as the 0xB1 frame with the envelope after the JSON.
[[nodiscard]] std::expected<corvane::Bytes, MailboxError> build_drop_request(const PowSolution& solution,
                                                               corvane::ByteView envelope,
                                                               std::optional<std::string_view> wake, bool binary);

// Up to four sends on transport failures other than a missing Tor client.
[[nodiscard]] asio::awaitable<std::expected<MailboxAnswer, MailboxError>> drop_with_retries(
    MailboxContext& ctx, corvane::ByteView envelope, const PowSolution& solution, CircuitDomain domain,
    std::optional<std::string> wake, bool urgent, bool binary);

[[nodiscard]] asio::awaitable<std::expected<DropReceipt, MailboxError>> drop_send(MailboxContext& ctx, corvane::Bytes recipient_key,
                                                                    corvane::Bytes envelope,
                                                                    std::optional<std::string> wake, bool urgent);
// The same on a circuit domain the caller chose, such as a team's drop pool;
// the envelope still goes into the recipient's own mailbox.
[[nodiscard]] asio::awaitable<std::expected<DropReceipt, MailboxError>> drop_send_on(
    MailboxContext& ctx, CircuitDomain domain, corvane::Bytes recipient_key, corvane::Bytes envelope,
    std::optional<std::string> wake, bool urgent);

void note_wake_any(MailboxContext& ctx, bool wake_any);

// {"event":...,"recipient_hash":...,"type":"TICKLE"}
[[nodiscard]] std::expected<corvane::Bytes, MailboxError> write_tickle_request(std::string_view event,
                                                                 corvane::ByteView recipient_key);
asio::awaitable<void> tickle_task(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain, corvane::Bytes request);
// Starts a TICKLE on the context's executor and returns at once.
void send_tickle(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain, corvane::ByteView recipient_key,
                 std::string_view event);

// A fresh Ed25519 key pair from the operating system's source; "getrandom: {e}" when it fails.
[[nodiscard]] std::expected<std::pair<corvane::PublicKey32, corvane::SecretArray<32>>, std::string> new_ed25519_keypair();

}  // namespace qen::engine
