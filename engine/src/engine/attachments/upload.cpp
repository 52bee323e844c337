/*
 * Encrypts a file, obtains a token for it with a signed request and hands the sealed bytes to the
 * file host. upload_attachment fixes the order: reserve a quota slot, encrypt in a blocking job,
 * ask for the token, record the outcome, then upload. The quota is part of the store state; it is
 * changed and saved under the store lock, which is free again while the network is in use. A
 * request that ends without a grant returns its slot, but an upload that fails after the grant
 * does not. The result is the encoded descriptor for the message and the attachment for the
 * sender's row.
 */
#include "qen/engine/engine/attachments/upload.hpp"

#include "corvane/aes_gcm.hpp"
#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/fatal.hpp"
#include "corvane/log.hpp"
#include "corvane/numbers.hpp"
#include "corvane/random.hpp"
#include "qen/engine/attachments/file_error.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "qen/engine/transport/ports.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

using corvane::Bytes;
using corvane::ByteView;

// The token is spent on the upload itself; the gateway is passed on in the descriptor and in the
// stored file reference.
struct Grant {
  std::string token;
  std::string gateway;
};

// What the token step ended in: a grant, or the error the upload ends with.
using TokenOutcome = std::expected<Grant, FileError>;

// Also hands the timestamp back through the reference, because a clock correction must be measured
// against the very value that was sent.
std::expected<Bytes, std::string> signed_token_request(RequestClock& clock, const corvane::Identity& me,
                                                       std::uint64_t& timestamp) {
  const std::int64_t t = clock.next_timestamp();
  // A negative clock value becomes 0, since the cast alone would turn it into a huge number.
  timestamp = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  // The signature covers the label followed by the decimal timestamp, so the request below must
  // carry the same number.
  const std::string text = std::string(kUploadTokenLabel) + std::to_string(timestamp);
  auto signature = sign_hex(me.signing_private.view(), corvane::as_byte_view(text));
  if (!signature) return std::unexpected(signature.error().text());
  UploadTokenRequest request;
  request.recipient_pubkey = corvane::to_hex_lower(me.signing_public.view());
  request.timestamp_ms = timestamp;
  request.timestamp_sig = corvane::to_hex_lower(*signature);
  auto written = corvane::json::write(request);
  if (!written) return std::unexpected(written.error().text());
  return Bytes(written->begin(), written->end());
}

std::string built_in_gateway(const Engine& engine) {
  // Only a PinningService knows a gateway of its own; with another kind of file host the result is
  // an empty string.
  if (auto* pinning = dynamic_cast<const PinningService*>(engine.file_host.get())) return pinning->gateway_base();
  return {};
}

// The signed request, sent until it is answered (at most three resends, each
// signed anew), then read; one clock correction per upload.
asio::awaitable<TokenOutcome> ask_for_token(Engine& engine, const corvane::Identity& me) {
  MailboxContext& ctx = *engine.mailbox;
  bool corrected = false;
  std::uint32_t attempt = 0;
  for (;;) {
    std::uint64_t timestamp = 0;
    auto request = signed_token_request(ctx.request_clock, me, timestamp);
    // A signing failure counts as a failed attempt. (No co_await inside a
    // conditional expression: g++ 12 destroys its temporaries twice.)
    TransportResult sent = std::unexpected(TransportError::failed(request ? std::string() : request.error()));
    if (request) {
      sent = co_await engine.transport->send_request(CircuitDomain::other(), kUploadGrantPort, std::move(*request), 0);
    }
    if (!sent) {
      const TransportError& error = sent.error();
      // Being offline ends the upload at once, as resending would not help. Otherwise, with a
      // limit of 3, failures at attempt 0, 1 and 2 lead to a resend and the one at 3 ends it,
      // which makes four requests.
      if (error.kind() == TransportError::Kind::NotConnected || attempt >= kTokenRequestRetries)
        co_return std::unexpected(FileError::server_unreachable(error.text()));
      ++attempt;
      files_log().warn("upload token request attempt {} failed ({}) — asking again, signed anew", attempt,
                       error.text());
      // The counter has already been raised, so the first wait is the delay for attempt 1.
      co_await wait_before_retry(ctx, mailbox_retry_delay(attempt));
      continue;
    }
    auto answer = corvane::json::read<TokenAnswer>(*sent);
    // An answer that arrived but cannot be read is final; only requests that got no answer are
    // resent.
    if (!answer) co_return std::unexpected(FileError::upload_refused(answer.error().text()));
    if (answer->ok) {
      if (!answer->jwt) co_return std::unexpected(FileError::upload_refused("no token in the answer"));
      co_return Grant{std::move(*answer->jwt), answer->gateway.value_or(built_in_gateway(engine))};
    }
    const std::string code = answer->error.value_or("unknown");
    if (code == "rate_limit")
      co_return std::unexpected(FileError::daily_limit(answer->retry_after_ms.value_or(kDefaultRateLimitWaitMs)));
    // Needs the server's time to correct by, and happens once: a second clock_skew falls through
    // to the refusal below, so the two sides cannot keep the loop going. The attempt count starts
    // afresh for the corrected request.
    if (code == "clock_skew" && answer->server_time && !corrected) {
      ctx.request_clock.correct_to(*answer->server_time, static_cast<std::int64_t>(timestamp));
      corrected = true;
      attempt = 0;
      continue;
    }
    co_return std::unexpected(FileError::upload_refused(code));
  }
}

// A wait that lies the program's clock beyond the far future counts as the cap.
std::uint64_t bounded_block_end(std::uint64_t now, std::uint64_t wait) noexcept {
  // Cut first, then added without wrapping, so a huge wait cannot give an end that lies before
  // now. With now = 1000, a wait of 5000 below the cap gives 6000.
  return corvane::saturating_add(now, std::min(wait, kMaxServerBlockMs));
}

// Keeps what the answer means for the quota: a refused request gives its
// reserved slot back, the server's own block is remembered.
asio::awaitable<std::expected<void, EngineError>> record_outcome(Engine& engine, const TokenOutcome& outcome,
                                                                 std::uint64_t reserved_window) {
  const std::uint64_t now = corvane::now_ms();
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  UploadQuota& quota = batch.state.uploads;
  if (!outcome) {
    // The slot goes back only to the window it came from. If another upload has opened a new
    // window meanwhile, its count never included this slot and must stay as it is. The test for
    // used > 0 keeps the unsigned count from wrapping.
    if (quota.window_start_ms == reserved_window && quota.used > 0) --quota.used;
    if (outcome.error().kind() == FileError::Kind::DailyLimit)
      quota.blocked_until_ms = bounded_block_end(now, outcome.error().wait_ms());
  }
  auto saved = save_state(*store, std::move(batch));
  if (!saved) co_return std::unexpected(EngineError(saved.error()));
  co_return std::expected<void, EngineError>{};
}

// Checks and counts under one lock, and returns the start of the window the slot was taken from,
// which record_outcome needs to give it back.
asio::awaitable<std::expected<std::uint64_t, EngineError>> reserve_slot(Engine& engine) {
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  auto reserved = reserve_upload_slot(batch.state.uploads, corvane::now_ms());
  // Read before the batch is moved into save_state below.
  const std::uint64_t window = batch.state.uploads.window_start_ms;
  if (!reserved) co_return std::unexpected(wrap_file_error(FileError::daily_limit(reserved.error())));
  auto saved = save_state(*store, std::move(batch));
  if (!saved) co_return std::unexpected(EngineError(saved.error()));
  co_return window;
}

}  // namespace

// Takes the plaintext over and returns the same buffer sealed, with a key and nonce drawn anew for
// each call, so no nonce is used twice under one key by design.
std::expected<EncryptedAttachment, EngineError> encrypt_attachment(Bytes plaintext) {
  EncryptedAttachment out;
  std::array<std::uint8_t, 32> key{};
  auto drawn = corvane::os_random().fill(key);
  if (drawn) drawn = corvane::os_random().fill(out.nonce);
  if (!drawn) {
    // The early return must clear both the half-made key and the plaintext, which this function
    // owns.
    corvane::secure_wipe(key.data(), key.size());
    corvane::secure_wipe(plaintext.data(), plaintext.capacity());
    return std::unexpected(EngineError::other("the random source failed: " + drawn.error()));
  }
  out.key = corvane::SecretArray<32>(key);
  // The local array is wiped as soon as out.key holds the key, so no loose copy stays on the
  // stack.
  corvane::secure_wipe(key.data(), key.size());
  auto cipher = corvane::AesGcm256::create(out.key.view());
  if (!cipher) corvane::fatal("32-byte key");
  // Sealed where it lies: a 100 MB file is never held twice here.
  const std::size_t n = plaintext.size();
  // upload_attachment reserves the room for the tag in advance, so its buffer need not grow here;
  // growing would briefly hold the file in two buffers.
  if (plaintext.capacity() < n + corvane::kAesGcmTagBytes) plaintext.reserve(n + corvane::kAesGcmTagBytes);
  plaintext.resize(n + corvane::kAesGcmTagBytes);
  const std::span<std::uint8_t> whole(plaintext);
  // Input and output start at the same address and differ only by the tag: with the 16-byte GCM
  // tag, a 1000-byte file becomes 1016 bytes.
  if (!cipher->seal(out.nonce, {}, whole.first(n), whole)) corvane::fatal("AES-GCM encryption");
  out.sealed = std::move(plaintext);
  return out;
}

// Changes the quota only when a slot is granted; on refusal it returns the milliseconds to wait.
// The caller must hold the store lock and save the state.
std::expected<void, std::uint64_t> reserve_upload_slot(UploadQuota& quota, std::uint64_t now) noexcept {
  // A clock set back to before the window start counts as no time passed, so the subtraction
  // cannot wrap and the window stays open.
  const std::uint64_t since = now > quota.window_start_ms ? now - quota.window_start_ms : 0;
  const bool window_over = since > kUploadWindowMs;
  if (now < quota.blocked_until_ms || (!window_over && quota.used >= kDailyUploadTokens)) {
    // With a window from 1000 that lasts 500, a used-up quota and no block, a request at 1200 gets
    // until = 1500 and a wait of 300. A block that ends later than the window takes its place.
    const std::uint64_t until =
        std::max(corvane::saturating_add(quota.window_start_ms, kUploadWindowMs), quota.blocked_until_ms);
    return std::unexpected(until > now ? until - now : 0);
  }
  if (window_over) {
    quota.window_start_ms = now;
    quota.used = 1;
  } else {
    ++quota.used;
  }
  return {};
}

asio::awaitable<std::expected<UploadedAttachment, EngineError>> upload_attachment(Engine& engine, std::string name,
                                                                                 std::string mime, ByteView data) {
  // Size and identity are checked before the slot is reserved, so neither failure touches the
  // quota.
  if (data.size() > kMaxAttachmentBytes) co_return std::unexpected(wrap_file_error(FileError::too_large()));
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));

  // Counted before the request, under the lock, so uploads running at once
  // cannot all pass the check; a request that is not granted gives it back.
  auto window = co_await reserve_slot(engine);
  if (!window) co_return std::unexpected(std::move(window.error()));

  Bytes copy;
  // The job gets its own copy because data is only a view of the caller's memory; the extra room
  // lets the encryption append its tag in place.
  copy.reserve(data.size() + corvane::kAesGcmTagBytes);
  copy.assign(data.begin(), data.end());
  // The copy is moved out when the job runs, hence mutable, and the job can run only once.
  auto encrypt = [copy = std::move(copy)]() mutable { return encrypt_attachment(std::move(copy)); };
  auto encrypted = co_await corvane::spawn_blocking(std::move(encrypt));

  // Stands in as a refusal when encryption fails: no token is requested, yet record_outcome still
  // returns the slot.
  TokenOutcome outcome = std::unexpected(FileError::upload_refused("not asked"));
  if (encrypted) outcome = co_await ask_for_token(engine, *me);
  // Must come before the error returns below, or a failed upload would keep its slot. Of several
  // errors, the encryption's is reported first.
  auto recorded = co_await record_outcome(engine, outcome, *window);
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (!outcome) co_return std::unexpected(wrap_file_error(outcome.error()));

  auto cid = co_await engine.file_host->start_pin_upload(outcome->token, std::move(encrypted->sealed));
  if (!cid) co_return std::unexpected(wrap_file_error(cid.error()));

  AttachmentDescriptor descriptor;
  descriptor.cid = *cid;
  descriptor.gateway = outcome->gateway;
  // Copied rather than moved, because the key is needed again for the sender's row below.
  descriptor.symmetric_key = corvane::SecretArray<32>(encrypted->key.view());
  descriptor.iv = encrypted->nonce;
  // The plaintext size, without the tag that the sealed bytes carry.
  descriptor.original_size = data.size();
  descriptor.mime = mime;
  descriptor.name = name;

  UploadedAttachment out;
  // Encoded before the moves below; the descriptor holds its own copies of the type, name, cid and
  // gateway.
  out.descriptor = encode_attachment_descriptor(descriptor);
  out.attachment.mime = std::move(mime);
  out.attachment.name = std::move(name);
  out.attachment.size = data.size();
  out.attachment.downloaded = true;
  // Keeps the cid, gateway, key and nonce with the message, so the sender's file can be fetched
  // and opened again without a local copy.
  out.attachment.swarm = SwarmRef{std::move(*cid), std::move(outcome->gateway),
                                  Bytes(encrypted->key.view().begin(), encrypted->key.view().end()),
                                  Bytes(encrypted->nonce.begin(), encrypted->nonce.end())};
  co_return out;
}

}  // namespace qen::engine
