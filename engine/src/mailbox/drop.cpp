/*
 * Delivers an envelope to a recipient's mailbox with a DROP request, and can ask the push relay to
 * wake the recipient with a TICKLE. drop_send_on refuses older formats, checks for a client, has
 * the proof of work solved on the blocking pool and then sends with retries. The proof covers the
 * recipient and the envelope but not the request's encoding, so the same solution serves both the
 * binary frame and the JSON fallback. send_tickle runs apart from this, and its failures are only
 * logged.
 */
#include "qen/engine/mailbox/drop.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

#include "corvane/async/runtime.hpp"
#include "corvane/base64.hpp"
#include "corvane/json/record.hpp"
#include "corvane/log.hpp"
#include "corvane/random.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine {

namespace {

corvane::ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Requests name the recipient by this hash, so the key itself does not appear in them.
std::string key_hash_hex(corvane::ByteView key) { return corvane::to_hex_lower(corvane::sha256_digest(key)); }

constexpr std::chrono::milliseconds kDropFirstByteDeadline{12'000};
// Counts the sends after the first, so one call of drop_with_retries sends at most four times.
constexpr std::uint32_t kDropResends = 3;

// The JSON part of a DROP. In a binary frame ciphertext stays empty and is left out of the JSON,
// because the envelope follows as raw bytes.
struct DropRequest {
  std::string type = "DROP";
  std::string recipient_hash;
  std::optional<corvane::Bytes> ciphertext;
  std::uint64_t pow_nonce = 0;
  std::string pow_hash;
  std::uint32_t pow_difficulty = kDropDifficulty;
  std::optional<std::string> wake;
  bool ka = true;
};

struct TickleRequest {
  std::string event;
  std::string recipient_hash;
  std::string type = "TICKLE";
};

// Found by argument-dependent lookup from the codec, so they live beside their types.
constexpr auto json_record(std::type_identity<DropRequest>) {
  using namespace corvane::json;
  using R = DropRequest;
  // The quoted names are what goes over the wire; a member can be renamed freely, its string
  // cannot.
  return record(field("type", &R::type), field("recipient_hash", &R::recipient_hash),
                field("ciphertext", &R::ciphertext, omit_at_default), field("pow_nonce", &R::pow_nonce),
                field("pow_hash", &R::pow_hash), field("pow_difficulty", &R::pow_difficulty),
                field("wake", &R::wake, omit_at_default), field("ka", &R::ka));
}

constexpr auto json_record(std::type_identity<TickleRequest>) {
  using namespace corvane::json;
  using R = TickleRequest;
  return record(field("event", &R::event), field("recipient_hash", &R::recipient_hash), field("type", &R::type));
}

}  // namespace

// The outer hash covers the hex text, 64 lowercase characters, and not the 32 raw bytes. Upper
// case would give another key and so another circuit domain.
corvane::Digest32 drop_key(corvane::ByteView recipient_key) {
  const std::string hex = key_hash_hex(recipient_key);
  return corvane::sha256_parts({text_bytes("drop:"), text_bytes(hex)});
}

// Gives a whole team one key. Its labels differ from the one in drop_key, which keeps team keys
// and recipient keys apart.
corvane::Digest32 drop_pool_key(std::string_view team_id) {
  const std::string hex =
      corvane::to_hex_lower(corvane::sha256_parts({text_bytes("qen-drop-pool-v1|"), text_bytes(team_id)}));
  return corvane::sha256_parts({text_bytes("dropg:"), text_bytes(hex)});
}

CircuitDomain drop_destination(corvane::ByteView recipient_key) {
  return CircuitDomain::destination(drop_key(recipient_key));
}

// Counts from the first byte's highest bit: a digest starting 00 00 1F gives 8 + 8 + 3 = 19, and
// one of all zero bytes gives 256.
std::uint32_t leading_zero_bits(const corvane::Digest32& digest) noexcept {
  std::uint32_t bits = 0;
  for (std::uint8_t b : digest) {
    if (b != 0) return bits + static_cast<std::uint32_t>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

namespace {

// Stands for nothing found yet. As the largest value it lets the first find compare lower without
// a special case.
constexpr std::uint64_t kNoNonce = std::numeric_limits<std::uint64_t>::max();
// Nonces searched between looks at what the other threads found.
constexpr std::uint64_t kPowStep = 256;

// One search shared by the caller and its helpers. A helper posted to a busy
// pool may start after the caller has returned; it owns a share of this and
// finds nothing left to do.
struct PowSearch {
  // The suffix is the 8-byte nonce. A run length of 0 is raised to 1, because otherwise each run
  // would start at 0 and its end would wrap around.
  PowSearch(corvane::ByteView preimage, std::uint32_t bits, std::uint64_t run_length)
      : hasher(preimage, 8), difficulty(bits), run(std::max<std::uint64_t>(run_length, 1)) {}

  const corvane::Sha256Suffixed hasher;
  const std::uint32_t difficulty;
  const std::uint64_t run;
  // The index of the next run nobody has taken; times the run length it gives the first nonce.
  // With runs of 1000, index 2 covers 2000 to 2999.
  std::atomic<std::uint64_t> next_run{0};
  // Read without the mutex by the searchers but written under it, together with best_digest, so
  // the two stay a pair.
  std::atomic<std::uint64_t> best{kNoNonce};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t searching = 0;        // under mutex
  corvane::Digest32 best_digest{};  // under mutex

  // Keeps the lower nonce when two threads both find one. A find at 700 replaces 900, and a later
  // 800 is ignored.
  void found(std::uint64_t nonce, const corvane::Digest32& digest) {
    std::lock_guard lock(mutex);
    if (nonce < best.load(std::memory_order_relaxed)) {
      best.store(nonce, std::memory_order_release);
      best_digest = digest;
    }
  }

  // Takes runs until one starts at or past the best nonce found (or the
  // limit): every run below the best is then searched by whoever took it.
  void search() {
    {
      // Counted before a run is taken, so a searcher with an unfinished run is always visible to
      // the waiting caller.
      std::lock_guard lock(mutex);
      ++searching;
    }
    // Each searcher works on its own copy, since trying a nonce changes the suffix and the shared
    // hasher is const.
    corvane::Sha256Suffixed h = hasher;
    for (;;) {
      const std::uint64_t start = next_run.fetch_add(1, std::memory_order_relaxed) * run;
      // Runs are handed out in rising order, so once one starts at or past the best, all later
      // ones do too.
      if (start > kPowNonceLimit || start >= best.load(std::memory_order_acquire)) break;
      const std::uint64_t end = std::min(start + run - 1, kPowNonceLimit);
      for (std::uint64_t from = start; from <= end; from += kPowStep) {
        // Someone found one below: the rest of this run cannot win.
        if (from >= best.load(std::memory_order_relaxed)) break;
        // Both ends are inclusive: from 0 the first step covers 0 to 255 and the next starts at
        // 256. The last step is cut at the end of the run.
        const std::optional<std::uint64_t> won = h.find_zero_bits(from, std::min(from + kPowStep - 1, end), difficulty);
        if (won) {
          const std::span<std::uint8_t> nonce_bytes = h.suffix();
          // The nonce goes in with its lowest byte first, so 0x0102 becomes 02 01 and six zero
          // bytes. The digest below is taken over exactly this suffix.
          for (std::size_t i = 0; i < 8; ++i) nonce_bytes[i] = static_cast<std::uint8_t>(*won >> (8 * i));
          found(*won, h.digest());
          break;
        }
      }
    }
    std::lock_guard lock(mutex);
    // The last searcher to leave wakes the caller, which waits for the count to reach zero.
    if (--searching == 0) idle.notify_all();
  }
};

}  // namespace

// Leaves one pool thread out, because the caller searches too and spawn_drop_pow runs it on that
// pool. 8 threads give 7 helpers; 0 or 1 thread gives none.
PowHelpers pow_helpers_of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  const std::size_t threads = corvane::blocking_pool_threads(ctx);
  return PowHelpers{&corvane::blocking_pool_of(ctx), threads > 0 ? threads - 1 : 0};
}

// Answers the digest and the lowest nonce that reaches the difficulty. It fails when the
// difficulty is above kMaxPowDifficulty or when no nonce up to kPowNonceLimit fits.
std::expected<std::pair<corvane::Digest32, std::uint64_t>, corvane::CryptoError> solve_proof_of_work(
    corvane::ByteView preimage, std::uint32_t difficulty, PowHelpers helpers) {
  const corvane::CryptoError failed(corvane::CryptoError::Kind::ProofOfWork);
  if (difficulty > kMaxPowDifficulty) return std::unexpected(failed);
  // Every nonce shares the preimage's whole blocks: they are hashed once, and
  // each nonce costs the compression of the last block or two alone.
  auto search = std::make_shared<PowSearch>(preimage, difficulty, helpers.run);
  // Below min_difficulty the caller searches alone. Each posted job holds its own share of the
  // search, so it stays alive for a helper that starts late.
  if (helpers.pool != nullptr && difficulty >= helpers.min_difficulty) {
    for (std::size_t i = 0; i < helpers.count; ++i) asio::post(*helpers.pool, [search] { search->search(); });
  }
  search->search();
  std::unique_lock lock(search->mutex);
  // The caller's own search ends once all runs below the best are handed out, but a helper may
  // still be inside one of them and find a lower nonce. Reading the result before the count is
  // zero could miss it.
  search->idle.wait(lock, [&] { return search->searching == 0; });
  const std::uint64_t nonce = search->best.load(std::memory_order_acquire);
  if (nonce == kNoNonce) return std::unexpected(failed);
  return std::pair{search->best_digest, nonce};
}

// Hashes the label, the recipient's hash in hex, a bar and the envelope, in that order. A solution
// therefore fits this recipient and this envelope alone; a change to either needs a new search.
std::expected<PowSolution, MailboxError> solve_drop_pow(corvane::ByteView recipient_key, corvane::ByteView envelope,
                                                        PowHelpers helpers) {
  PowSolution solution;
  solution.recipient_hash = key_hash_hex(recipient_key);
  corvane::Bytes preimage;
  preimage.reserve(kDropPowLabel.size() + solution.recipient_hash.size() + 1 + envelope.size());
  preimage.insert(preimage.end(), kDropPowLabel.begin(), kDropPowLabel.end());
  preimage.insert(preimage.end(), solution.recipient_hash.begin(), solution.recipient_hash.end());
  preimage.push_back('|');
  preimage.insert(preimage.end(), envelope.begin(), envelope.end());
  auto solved = solve_proof_of_work(preimage, kDropDifficulty, helpers);
  if (!solved) return std::unexpected(MailboxError::local(solved.error().text()));
  solution.pow_hash = corvane::to_hex_lower(solved->first);
  solution.pow_nonce = solved->second;
  return solution;
}

// Takes both buffers by value and moves them into the job, which runs on a pool thread and must
// not depend on the caller's memory.
asio::awaitable<std::expected<PowSolution, MailboxError>> spawn_drop_pow(corvane::Bytes recipient_key,
                                                                         corvane::Bytes envelope) {
  const PowHelpers helpers = pow_helpers_of(co_await asio::this_coro::executor);
  auto job = [key = std::move(recipient_key), env = std::move(envelope), helpers] {
    return solve_drop_pow(key, env, helpers);
  };
  // An exception from the pool or the job becomes a local error, so callers have one kind of
  // failure to handle.
  try {
    co_return co_await corvane::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(MailboxError::local(e.what()));
  }
}

// No text means the envelope has the current format, marked by the bytes E2 03. Otherwise the text
// says what was found, and drop_send_on takes its presence as a refusal.
std::optional<std::string> describe_envelope_format(const MailboxContext& ctx, corvane::ByteView envelope) {
  if (envelope.size() >= 2 && envelope[0] == 0xE2 && envelope[1] == 0x03) return std::nullopt;
  if (envelope.size() >= 2 && envelope[0] == 0xE2 && envelope[1] == 0x02)
    return "format 2 (sealed; kind not readable)";
  std::optional<std::string> kind = ctx.clear_envelope_kind ? ctx.clear_envelope_kind(envelope) : std::nullopt;
  if (!kind) return "bytes of no known envelope format";
  // The kind comes from the envelope's sender: keep only plain characters so a log line cannot be forged.
  std::string kept;
  for (char c : *kind) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Other characters are skipped, not replaced: a kind of "chat", a line break and "x" is logged
    // as "chatx". What goes past 32 characters is cut.
    if (plain && kept.size() < 32) kept.push_back(c);
  }
  return "format 1 (clear), kind " + kept;
}

// A binary request is the magic byte, the JSON length in four bytes, the JSON and then the raw
// envelope. The JSON form holds the envelope in its ciphertext field instead.
std::expected<corvane::Bytes, MailboxError> build_drop_request(const PowSolution& solution,
                                                               corvane::ByteView envelope,
                                                               std::optional<std::string_view> wake, bool binary) {
  DropRequest request;
  request.recipient_hash = solution.recipient_hash;
  if (!binary) request.ciphertext = corvane::Bytes(envelope.begin(), envelope.end());
  request.pow_nonce = solution.pow_nonce;
  request.pow_hash = solution.pow_hash;
  if (wake) request.wake = std::string(*wake);
  corvane::SecretBytes json;
  json.reserve(128);
  if (auto written = corvane::json::write_into(request, json); !written)
    return std::unexpected(MailboxError::local(written.error().text()));
  if (!binary) return corvane::Bytes(json.begin(), json.end());
  corvane::Bytes frame;
  // The 5 is the magic byte plus the four length bytes.
  frame.reserve(json.size() + envelope.size() + 5);
  const auto n = static_cast<std::uint32_t>(json.size());
  frame.push_back(kBinaryFrameMagic);
  // Writes the length with the highest byte first: 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), json.begin(), json.end());
  frame.insert(frame.end(), envelope.begin(), envelope.end());
  return frame;
}

// Sends one prepared request until an answer comes, and leaves its meaning to the caller. A
// refusal by the server is also an answer and ends the loop.
asio::awaitable<std::expected<MailboxAnswer, MailboxError>> drop_with_retries(
    MailboxContext& ctx, corvane::ByteView envelope, const PowSolution& solution, CircuitDomain domain,
    std::optional<std::string> wake, bool urgent, bool binary) {
  std::optional<std::string_view> label;
  if (wake) label = *wake;
  auto request = build_drop_request(solution, envelope, label, binary);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::uint32_t resends = 0;
  for (;;) {
    // The send consumes its bytes, so each attempt gets a copy and the original stays for the
    // next.
    corvane::Bytes copy = *request;
    TransportResult sent = co_await send_mailbox_request(ctx, std::move(copy), kDropFirstByteDeadline, domain, urgent);
    if (!sent) {
      MailboxError error = MailboxError::transport(std::move(sent.error()));
      // Only transport errors marked as retryable are sent again. The first failure is logged as
      // attempt 1 of 4, and a fourth ends the call with its error.
      if (resends < kDropResends && error.retryable_transport()) {
        ++resends;
        mailbox_log().warn("DROP attempt {} of 4 failed ({}) — sending it again", resends, error.text());
        co_await wait_before_retry(ctx, mailbox_retry_delay(resends));
        continue;
      }
      co_return std::unexpected(std::move(error));
    }
    auto answer = parse_mailbox_answer(*sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    answer->binary = binary;
    note_server_state(ctx, *answer);
    note_wake_any(ctx, answer->wake_any);
    co_return std::move(*answer);
  }
}

asio::awaitable<std::expected<DropReceipt, MailboxError>> drop_send(MailboxContext& ctx, corvane::Bytes recipient_key,
                                                                    corvane::Bytes envelope,
                                                                    std::optional<std::string> wake, bool urgent) {
  // Worked out before recipient_key is moved in the call below.
  const CircuitDomain domain = drop_destination(recipient_key);
  co_return co_await drop_send_on(ctx, domain, std::move(recipient_key), std::move(envelope), std::move(wake), urgent);
}

// The caller chooses the circuit domain, and the receipt names it again. The envelope is sent at
// most in two encodings, each with its own set of retries.
asio::awaitable<std::expected<DropReceipt, MailboxError>> drop_send_on(MailboxContext& ctx, CircuitDomain domain,
                                                                       corvane::Bytes recipient_key,
                                                                       corvane::Bytes envelope,
                                                                       std::optional<std::string> wake, bool urgent) {
  if (auto refused = describe_envelope_format(ctx, envelope)) {
    mailbox_log().warn("an envelope in an older format was not sent (latest apps only): {}", *refused);
    co_return std::unexpected(MailboxError::rejected(std::string(kOldFormatRefusal)));
  }
  // Checked before the proof of work, so no search is spent on an envelope that cannot go out.
  if (!ctx.transport->has_client()) co_return std::unexpected(MailboxError::transport(TransportError::not_connected()));

  // The search consumes its arguments, while the envelope is still needed for the DROP, hence the
  // copies.
  corvane::Bytes pow_key = recipient_key;
  corvane::Bytes pow_envelope = envelope;
  auto solution = co_await spawn_drop_pow(std::move(pow_key), std::move(pow_envelope));
  if (!solution) co_return std::unexpected(std::move(solution.error()));

  const bool binary = ctx.transport->server_version(ctx.mailbox_port) >= 2;
  std::optional<std::string> first_wake = wake;
  auto answer = co_await drop_with_retries(ctx, envelope, *solution, domain, std::move(first_wake), urgent, binary);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  bool went_binary = binary;
  // The version used above was known before this answer. When the answer itself shows a server
  // below version 2 and the binary frame was refused, the envelope goes out again as JSON with the
  // same solution.
  if (binary && !answer->is_ok() && answer->v < 2) {
    mailbox_log().warn("binary DROP refused by a v1 server ({}) — sending it as JSON", answer->error.value_or("?"));
    std::optional<std::string> again_wake = wake;
    answer = co_await drop_with_retries(ctx, envelope, *solution, domain, std::move(again_wake), urgent, false);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    went_binary = false;
  }
  // Delivery needs both an ok answer and an id. An ok answer without an id ends in the error
  // below.
  if (answer->is_ok() && answer->id) {
    std::string line = "drop ok " + *answer->id;
    if (wake) line += answer->wake_handled ? " wake_handled=true" : " wake_handled=false";
    line += " [v" + std::to_string(answer->v) + (went_binary ? " bin" : "") + "]";
    mailbox_log().debug("{}", line);
    // The wake counts as handled only if one was asked for, whatever the answer says.
    co_return DropReceipt{*answer->id, wake.has_value() && answer->wake_handled, domain};
  }
  co_return std::unexpected(answer_error(*answer));
}

void note_wake_any(MailboxContext& ctx, bool wake_any) {
  if (!wake_any) return;
  // The exchange makes the line appear once. A later answer without wake_any returns above and
  // leaves the flag set.
  if (!ctx.wake_any.exchange(true))
    mailbox_log().info(
        "the mailbox server takes a wake label on every envelope (wake_any): sealed envelopes all carry one from now "
        "on");
}

std::expected<corvane::Bytes, MailboxError> write_tickle_request(std::string_view event,
                                                                 corvane::ByteView recipient_key) {
  TickleRequest request;
  request.event = std::string(event);
  request.recipient_hash = key_hash_hex(recipient_key);
  auto written = corvane::json::write(request);
  if (!written) return std::unexpected(MailboxError::local(written.error().text()));
  return corvane::Bytes(written->begin(), written->end());
}

// The outcome is logged and goes no further, so the caller of send_tickle does not learn of a
// failure.
asio::awaitable<void> tickle_task(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain, corvane::Bytes request) {
  TransportResult sent = co_await ctx->transport->send_request(domain, kPushRelayPort, std::move(request), 0);
  if (!sent) mailbox_log().debug("push relay not reached: {}", sent.error().text());
}

void send_tickle(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain, corvane::ByteView recipient_key,
                 std::string_view event) {
  if (!ctx || !ctx->server_configured) return;
  // Built before the task is spawned, because the key and the event are views that may be gone
  // when it runs; the task owns the finished bytes.
  auto request = write_tickle_request(event, recipient_key);
  if (!request) {
    mailbox_log().debug("push relay not reached: {}", request.error().text());
    return;
  }
  // Read before ctx is moved into the task.
  const asio::any_io_executor ex = ctx->executor;
  corvane::spawn(ex, tickle_task(std::move(ctx), domain, std::move(*request)));
}

// The public key comes first in the pair and the secret seed second. When random bytes or the
// derivation fail, the error text comes back and no pair is made.
std::expected<std::pair<corvane::PublicKey32, corvane::SecretArray<32>>, std::string> new_ed25519_keypair() {
  corvane::SecretArray<32> seed;
  if (auto filled = corvane::os_random().fill(seed.span()); !filled) return std::unexpected("getrandom: " + filled.error());
  auto pub = corvane::ed25519_public_of(seed.view());
  if (!pub) return std::unexpected(std::string(corvane::describe_proto_error(pub.error())));
  return std::pair{*pub, std::move(seed)};
}

}  // namespace qen::engine
