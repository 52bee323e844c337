/*
 * Answers mailbox requests from memory for tests. `serve_in` hooks the double into a server's
 * options; from then on `answer` reads a request as JSON or as a binary frame, picks a handler by
 * port and type, adds the server's own fields and frames the reply. Handlers and test accessors
 * share one `State` behind one plain mutex, which they lock themselves, so it must not be held
 * when they are called. Signed requests go through `check_signed` before they touch a box. A new
 * message or a retirement wakes a held FETCH through the box's `Notify`.
 */
#include "server/mailbox.hpp"

#include "server/server_double.hpp"

#include "corvane/async.hpp"
#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"

#include "corvane/wire.hpp"
#include "qen/proto/prekey.hpp"
#include "server/request_fields.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <chrono>
#include <deque>
#include <expected>
#include <mutex>
#include <set>
#include <utility>

namespace qen::testing {

using corvane::ByteView;
using corvane::Bytes;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::json;
using Answer = nlohmann::ordered_json;

// What the client signs and proves, as it sends them.
constexpr std::string_view kFetchLabel = "corvane-fetch-v2|";
// Each label is the fixed start of the signed or hashed text, so a signature or proof made for one
// purpose does not hold for another. ACK has no label of its own and is checked with the FETCH
// one.
constexpr std::string_view kTurnPassLabel = "corvane-turn-pass-v1|";
constexpr std::string_view kPrekeyPutLabel = "corvane-prekey-put-v1|";
constexpr std::string_view kDropPowLabel = "corvane-mailbox-drop-v1|";
constexpr std::string_view kRelayPowLabel = "corvane-turn-pass-pow-v1|";
constexpr std::string_view kRetireLabel = "qen-retire-v1|";
// No JSON text can begin with this byte, so the first byte alone tells a binary frame from plain
// JSON.
constexpr std::uint8_t kBinaryMagic = 0xB1;
// 4 bytes of magic, 8 of time, 32 of key and 1 flag byte make 45; `retire` reads them at offsets
// 0, 4, 12 and 44.
constexpr std::size_t kRetireBody = 45;
// 1361 bytes in all; `retire` accepts this size only when the flag byte at offset 44 is 1.
constexpr std::size_t kRetireBodyWithSuccessor = 45 + 1248 + 68;
// A held FETCH looks at its mailbox at least this often, so a wake-up that
// slips between the look and the wait costs this much at most.
constexpr auto kHoldRecheck = 100ms;

// A missing member and one of the wrong type both give nullopt, so callers turn either into the
// same refusal.
std::optional<std::string> text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Negative numbers and fractions do not count as unsigned in the parsed JSON, so -1 and 5.0 both
// give nullopt instead of being converted.
std::optional<std::uint64_t> u64_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool true_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Text that does not decode is treated like a missing member.
std::optional<Bytes> base64_member(const Json& j, const char* key) {
  auto text = text_member(j, key);
  if (!text) return std::nullopt;
  auto bytes = corvane::decode_base64(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// One element that is not a string rejects the whole list, so an id list is never applied in part.
// An empty array is valid and gives an empty list, not nullopt.
std::optional<std::vector<std::string>> texts_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Counts leading zero bits: whole zero bytes add 8 each, and the first other byte adds its own and
// ends the count. A digest starting 00 00 1f gives 8 + 8 + 3 = 19; one of only zeros gives 256.
std::uint32_t zero_bits(const corvane::Digest32& d) {
  std::uint32_t bits = 0;
  for (std::uint8_t b : d) {
    if (b != 0) return bits + static_cast<std::uint32_t>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

// The nonce is appended as 8 bytes, little-endian; a proof holds when the
// digest is the one claimed and begins with enough zero bits.
bool proof_holds(ByteView preimage, std::uint64_t nonce, std::string_view claimed_hex, std::uint32_t difficulty) {
  std::array<std::uint8_t, 8> le{};
  // Lowest byte first: nonce 0x0102 becomes 02 01 00 00 00 00 00 00.
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  const corvane::Digest32 digest = corvane::sha256_parts({preimage, ByteView(le)});
  // The comparison is on lower-case hex, so a claim in upper case fails even when the digest is
  // right. The claimed digest must match at difficulty 0 too.
  return corvane::to_hex_lower(digest) == claimed_hex && zero_bits(digest) >= difficulty;
}

// Reads exactly 8 bytes, highest first, without a length check; the caller must pass at least that
// many.
std::uint64_t load_be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// `Answer` keeps insertion order, so "ok" comes first in the text that is sent.
Answer refusal(std::string_view error) {
  Answer a;
  a["ok"] = false;
  a["error"] = error;
  return a;
}

// The list names neither the prekey requests nor RETIRE, so the handlers for those can use this
// text to answer like a server that does not know them.
std::string unknown_variant(std::string_view type) {
  return "bad request: unknown variant `" + std::string(type) +
         "`, expected one of `PING`, `FETCH`, `ACK`, `DROP`, `TURN_PASS`";
}

// The envelope is kept as raw bytes whichever way it arrived; FETCH encodes it to suit the reply.
struct Message {
  std::string id;
  Bytes envelope;
};

struct Retirement {
  Bytes statement;
  std::string signature;  // lowercase hex
};

struct StoredBundle {
  Bytes bytes;
  std::string prekey_id;  // lowercase hex
  std::uint64_t created = 0;
};

// A request as read: its JSON and, for a binary frame, the bytes after it.
struct Request {
  Json json;
  Bytes payload;
  bool binary = false;
};

// One answer before the server's own fields are added.
struct Reply {
  Answer body;
  Bytes payload;
  bool binary = false;
  bool mailbox = true;  // carries v, boot and ka_ms
};

Reply reply(Answer body) { return Reply{std::move(body), {}, false, true}; }

// The identity behind an authentic signed request.
struct Signer {
  // The raw public key, for checking signatures. `hash` is its lower-case hex SHA-256, under which
  // boxes, replay records and timestamps are filed.
  Bytes key;
  std::string hash;
};

}  // namespace

// HMAC-SHA1 of the username, keyed with the secret, in base64. The MAC is 20 bytes of the larger
// buffer, as `length` reports, which makes 28 characters.
std::string turn_credential(std::string_view secret, std::string_view username) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac.data(), &length);
  return corvane::encode_base64(ByteView(mac.data(), length));
}

// Gives 64 lower-case hex characters, the same form that DROP and PREKEY_GET require of
// `recipient_hash`, so both routes reach the same box.
std::string recipient_hash_of(ByteView key) { return corvane::to_hex_lower(corvane::sha256_digest(key)); }

// What one recipient hash owns. Boxes are made on first use, so an empty one says nothing more
// than that somebody asked for it.
struct MailboxDouble::Box {
  // Oldest first; FETCH hands out from the front.
  std::deque<Message> messages;
  std::optional<Retirement> retirement;
  std::optional<StoredBundle> bundle;
  std::vector<std::uint64_t> stored_puts;  // server times of stored bundles
  // Shared, so that a held FETCH can go on waiting on it after `restart_empty` has destroyed the
  // box.
  std::shared_ptr<corvane::Notify> arrived = std::make_shared<corvane::Notify>();
};

// `options` is const and may be read without the lock. The fields after `mutex` change while
// requests are served and are read and written under it.
struct MailboxDouble::State {
  explicit State(MailboxOptions o) : options(std::move(o)), version(options.version), boot(options.boot) {}

  const MailboxOptions options;
  mutable std::mutex mutex;
  // Version and boot start from the options but live apart from them, because tests change them
  // while the double runs.
  std::uint32_t version;
  std::string boot;
  std::uint64_t boots = 1;
  std::uint64_t next_id = 1;
  std::map<std::string, Box> boxes;  // by recipient hash
  std::map<std::string, std::set<std::pair<std::string, std::uint64_t>>> seen;  // (label, timestamp) per hash
  // Only requests that passed `check_signed` are listed. Unlike `seen`, this is neither pruned nor
  // cleared by a restart, so a test sees the whole run.
  std::map<std::string, std::vector<std::uint64_t>> timestamps;                 // per hash, arrival order
  std::map<std::string, std::size_t, std::less<>> answered;
  std::size_t replays = 0;
  std::vector<TickleSeen> tickles;

  // The caller must hold the mutex, since the counter is a plain integer. The first id ends in
  // 000000000001. The counter outlives `restart_empty`, so an id from before a restart is not
  // given out again.
  std::string new_id() {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(next_id++));
    return text;
  }
};

namespace {

Answer retire_proof(const Retirement& r) {
  Answer proof;
  proof["statement"] = corvane::encode_base64(r.statement);
  proof["signature"] = r.signature;
  return proof;
}

// The refusal carries the stored statement and signature, so the client can check the retirement
// itself instead of taking the server's word.
Answer retired_refusal(std::string_view word, const Retirement& r) {
  Answer a = refusal(word);
  a["retired"] = retire_proof(r);
  return a;
}

}  // namespace

MailboxDouble::MailboxDouble(MailboxOptions options) : state_(std::make_unique<State>(std::move(options))) {}
MailboxDouble::~MailboxDouble() = default;

// Shared ownership is required: `serve_in` and `answer` both call `shared_from_this`.
std::shared_ptr<MailboxDouble> MailboxDouble::create(MailboxOptions options) {
  return std::shared_ptr<MailboxDouble>(new MailboxDouble(std::move(options)));
}

void MailboxDouble::serve_in(ServerDoubleOptions& options) {
  options.keep_alive_ms = state_->options.keep_alive_ms;
  // The callback holds a shared pointer to the double, which therefore lives at least as long as
  // the options or any copy of this callback.
  options.answer_later = [self = shared_from_this()](std::uint16_t port, Bytes request) {
    return self->answer(port, std::move(request));
  };
}

// The offset may be negative, so the sum is signed and stops at zero: a clock at 1000 with an
// offset of -5000 reads 0 and does not wrap to a huge time.
std::uint64_t MailboxDouble::server_now() const {
  const std::int64_t now = static_cast<std::int64_t>(corvane::now_ms()) + faults_.clock_offset_ms.load();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

void MailboxDouble::set_version(std::uint32_t version) {
  std::lock_guard lock(state_->mutex);
  state_->version = version;
}

std::uint32_t MailboxDouble::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

// An empty name makes replies leave out the "boot" field.
void MailboxDouble::set_boot(std::string boot) {
  std::lock_guard lock(state_->mutex);
  state_->boot = std::move(boot);
}

// Plays a restart that loses memory: boxes and replay records go, while counters, timestamps,
// tickles and the id sequence stay for the test to read.
void MailboxDouble::restart_empty() {
  std::lock_guard lock(state_->mutex);
  // The name is built on the one from the options, so one given through `set_boot` is dropped. The
  // count starts at 1, so the first restart ends in "-restart-2".
  state_->boot = state_->options.boot + "-restart-" + std::to_string(++state_->boots);
  // Holds in progress keep their own handle on the wake-up and simply time out.
  state_->boxes.clear();
  // With the record gone, a signed request used before the restart counts as new after it, as long
  // as its timestamp is within the skew limit.
  state_->seen.clear();
}

// Puts a message straight into the box, without the proof of work, inbox limit or retirement check
// that DROP applies. In a retired box it shows up in `waiting`, but FETCH still refuses.
std::string MailboxDouble::deposit(ByteView recipient_key, Bytes envelope) {
  std::lock_guard lock(state_->mutex);
  Box& box = state_->boxes[recipient_hash_of(recipient_key)];
  std::string id = state_->new_id();
  box.messages.push_back(Message{id, std::move(envelope)});
  // The message is in place before the wake-up and the mutex is held for both, so a FETCH that
  // wakes has to wait for the lock and then finds it.
  box.arrived->notify_waiters();
  box.arrived->notify_one();
  return id;
}

// Returns copies and removes nothing. It looks up with `find`, so asking about an unknown key does
// not create a box.
std::vector<std::pair<std::string, Bytes>> MailboxDouble::waiting(ByteView recipient_key) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::pair<std::string, Bytes>> out;
  auto it = state_->boxes.find(recipient_hash_of(recipient_key));
  if (it == state_->boxes.end()) return out;
  for (const Message& m : it->second.messages) out.emplace_back(m.id, m.envelope);
  return out;
}

std::optional<Bytes> MailboxDouble::bundle_of(ByteView key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->boxes.find(recipient_hash_of(key));
  if (it == state_->boxes.end() || !it->second.bundle) return std::nullopt;
  return it->second.bundle->bytes;
}

bool MailboxDouble::retired(ByteView key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->boxes.find(recipient_hash_of(key));
  return it != state_->boxes.end() && it->second.retirement.has_value();
}

std::vector<std::uint64_t> MailboxDouble::timestamps_of(ByteView key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->timestamps.find(recipient_hash_of(key));
  return it == state_->timestamps.end() ? std::vector<std::uint64_t>{} : it->second;
}

// Counts requests that could be read, by type and on every port, whether they were then accepted
// or refused. Those without a "type" text are counted under the empty string.
std::size_t MailboxDouble::answered(std::string_view type) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->answered.find(type);
  return it == state_->answered.end() ? 0 : it->second;
}

std::size_t MailboxDouble::replays_rejected() const {
  std::lock_guard lock(state_->mutex);
  return state_->replays;
}

std::vector<TickleSeen> MailboxDouble::tickles() const {
  std::lock_guard lock(state_->mutex);
  return state_->tickles;
}

namespace {

// The handlers. Each takes the request as read and gives the reply; the
// server's own fields (v, boot, ka_ms) and the framing are added after.
class Handlers {
  using Box = MailboxDouble::Box;

 public:
  // `now` is taken once per request, so all checks in one request agree on the time; a FETCH held
  // for seconds still carries its starting time.
  Handlers(MailboxDouble::State& s, MailboxFaults& f, std::uint64_t now) : s_(s), f_(f), now_(now) {}

  // Signature, then the server's clock, then replays: a copy that arrives a
  // second time is refused even though it is authentic.
  std::expected<Signer, Reply> check_signed(const Json& j, std::string_view label, std::string_view suffix = {}) {
    auto key_hex = text_member(j, "recipient_pubkey");
    if (!key_hex || !is_lower_hex(*key_hex, 64)) return std::unexpected(reply(refusal("bad request: recipient_pubkey")));
    auto ts = u64_member(j, "timestamp_ms");
    if (!ts) return std::unexpected(reply(refusal("bad request: timestamp_ms")));
    auto sig_hex = text_member(j, "timestamp_sig");
    if (!sig_hex || !is_lower_hex(*sig_hex, 128)) return std::unexpected(reply(refusal("bad request: timestamp_sig")));
    // Dereferencing the decoded hex relies on the length and digit checks above; they must stay
    // ahead of it.
    Signer who{*corvane::from_hex(*key_hex), {}};
    who.hash = recipient_hash_of(who.key);
    // For a FETCH at time 5000 the signed text is "corvane-fetch-v2|5000"; PREKEY_PUT appends "|"
    // and the hash of its bundle as the suffix.
    const std::string message = std::string(label) + std::to_string(*ts) + std::string(suffix);
    if (!corvane::ed25519_verify(corvane::as_byte_view(message), *corvane::from_hex(*sig_hex), who.key))
      return std::unexpected(reply(refusal("bad signature")));
    // The smaller is taken from the larger because both are unsigned. With the clock at 1000,
    // timestamps 700 and 1300 are both 300 off, and a limit of 300 still lets them through.
    const std::uint64_t off = *ts > now_ ? *ts - now_ : now_ - *ts;
    if (off > s_.options.skew_limit_ms) {
      Answer a = refusal("clock_skew");
      if (!f_.skew_without_time) a["server_time"] = now_;
      return std::unexpected(reply(std::move(a)));
    }
    std::lock_guard lock(s_.mutex);
    // Takes one forced replay off the counter if any are left. A failed exchange reloads `forced`,
    // so concurrent requests cannot spend the same one or push the counter below zero.
    std::uint32_t forced = f_.replay_next.load();
    while (forced > 0 && !f_.replay_next.compare_exchange_weak(forced, forced - 1)) {
    }
    auto& seen = s_.seen[who.hash];
    // What lies outside the clock window is refused as skew before it gets here.
    std::erase_if(seen, [&](const auto& entry) { return entry.second + s_.options.skew_limit_ms < now_; });
    // A forced rejection stops before the insert, so the same request can be sent again and pass.
    // The label is part of the entry: FETCH and PREKEY_PUT may share a timestamp, but FETCH and
    // ACK, which share a label, may not.
    if (forced > 0 || !seen.emplace(std::string(label), *ts).second) {
      ++s_.replays;
      return std::unexpected(reply(refusal("replay rejected")));
    }
    s_.timestamps[who.hash].push_back(*ts);
    return who;
  }

  Reply ping() { return reply(ok()); }

  // Runs in three steps: check the request and apply its acknowledgements, wait for something to
  // deliver, then build the answer. The lock is taken anew for each look and is not held across
  // the `co_await`, or no sender could get in to end the wait.
  asio::awaitable<Reply> fetch(Request req) {
    auto who = check_signed(req.json, kFetchLabel);
    if (!who) co_return std::move(who.error());
    // Read once before the hold, so the acknowledgements and the reply format follow the same
    // version even if a test changes it meanwhile.
    const bool v2 = version() >= 2;
    std::optional<std::uint64_t> acked;
    std::shared_ptr<corvane::Notify> arrived;
    {
      std::lock_guard lock(s_.mutex);
      // Creates the box if needed, so there is a wake-up to wait on before the first message has
      // come.
      Box& box = s_.boxes[who->hash];
      if (box.retirement) co_return reply(retired_refusal("identity_retired", *box.retirement));
      // Acknowledged messages go before the wait begins; otherwise they would end the hold at once
      // and be delivered again.
      if (auto ids = texts_member(req.json, "ack_ids"); v2 && ids) acked = remove(box, *ids);
      arrived = box.arrived;
    }
    // Without `wait_ms` the answer is immediate, and a longer wish is cut to the limit: 60000
    // against a limit of 20000 waits 20000.
    const std::uint64_t wait = f_.no_hold ? 0 : std::min(u64_member(req.json, "wait_ms").value_or(0), s_.options.max_hold_ms);
    // Measured on the steady clock, so the fault that shifts the server's time does not change how
    // long a hold lasts.
    const auto until = corvane::SteadyClock::now() + std::chrono::milliseconds(wait);
    for (;;) {
      {
        std::lock_guard lock(s_.mutex);
        // Looked up again on each round, because `restart_empty` may have removed the box while
        // the lock was free.
        auto it = s_.boxes.find(who->hash);
        if (it != s_.boxes.end() && (!it->second.messages.empty() || it->second.retirement)) break;
      }
      const auto left = until - corvane::SteadyClock::now();
      if (left <= corvane::SteadyClock::duration::zero()) break;
      // Near the end the step shrinks to what is left: with 30 ms to go it waits 30 ms, not 100,
      // and does not overrun the deadline.
      const auto step = std::min<corvane::SteadyClock::duration>(left, kHoldRecheck);
      auto woken = arrived->notified();
      co_await corvane::with_timeout(std::move(woken), step);
    }

    Reply out = reply(ok());
    out.binary = v2 && true_member(req.json, "bin");
    Answer messages = Answer::array();
    bool more = false;
    {
      std::lock_guard lock(s_.mutex);
      Box& box = s_.boxes[who->hash];
      // Checked a second time because the identity may have been retired during the hold, which is
      // also one of the things that end it.
      if (box.retirement) co_return reply(retired_refusal("identity_retired", *box.retirement));
      // With 12 waiting and a batch of 10, ten are sent and `more` is true. They stay in the box
      // until acknowledged, so an answer that gets lost can be fetched again.
      const std::size_t n = std::min(box.messages.size(), s_.options.fetch_batch);
      more = box.messages.size() > n;
      for (std::size_t i = 0; i < n; ++i) {
        const Message& m = box.messages[i];
        Answer entry;
        entry["id"] = m.id;
        if (out.binary) {
          // Envelopes follow each other in the payload without separators, in the order of the
          // list; the lengths are the only way to cut them apart. Lengths 3 and 5 mean bytes 0 to
          // 2 and 3 to 7.
          entry["len"] = m.envelope.size();
          out.payload.insert(out.payload.end(), m.envelope.begin(), m.envelope.end());
        } else {
          entry["ciphertext"] = corvane::encode_base64(m.envelope);
        }
        messages.push_back(std::move(entry));
      }
    }
    out.body["messages"] = std::move(messages);
    out.body["more"] = more;
    // Present only when protocol 2 is spoken and a valid `ack_ids` list was sent; a list that
    // matched nothing reports 0.
    if (acked && !f_.ignore_ack_ids) out.body["acked"] = *acked;
    co_return out;
  }

  Reply ack(const Request& req) {
    auto who = check_signed(req.json, kFetchLabel);
    if (!who) return std::move(who.error());
    auto ids = texts_member(req.json, "ids");
    if (!ids) return reply(refusal("bad request: ids"));
    std::lock_guard lock(s_.mutex);
    Box& box = s_.boxes[who->hash];
    if (box.retirement) return reply(retired_refusal("identity_retired", *box.retirement));
    Answer a = ok();
    // Counts messages really removed, so repeating an ACK with a fresh timestamp succeeds and
    // reports 0.
    a["deleted"] = remove(box, *ids);
    return reply(std::move(a));
  }

  // The sender is not identified: proof of work takes the place of a signature. Parsing and
  // hashing are done before the lock is taken, so they do not hold up other requests.
  Reply drop(const Request& req) {
    auto hash = text_member(req.json, "recipient_hash");
    if (!hash || !is_lower_hex(*hash, 64)) return reply(refusal("bad request: recipient_hash"));
    Bytes envelope;
    if (req.binary) {
      envelope = req.payload;
    } else {
      auto decoded = base64_member(req.json, "ciphertext");
      if (!decoded) return reply(refusal("bad request: ciphertext"));
      envelope = std::move(*decoded);
    }
    auto nonce = u64_member(req.json, "pow_nonce");
    auto claimed = text_member(req.json, "pow_hash");
    if (!nonce || !claimed || !is_lower_hex(*claimed, 64)) return reply(refusal("bad request: pow"));
    // The proof covers the recipient and the raw envelope, so it cannot be reused for another box
    // or message. Since the envelope is hashed decoded, the JSON and binary forms need the same
    // proof.
    const Bytes preimage = corvane::concat_bytes(
        {corvane::as_byte_view(kDropPowLabel), corvane::as_byte_view(*hash), corvane::as_byte_view("|"), envelope});
    if (!proof_holds(preimage, *nonce, *claimed, s_.options.drop_difficulty)) return reply(refusal("bad proof of work"));
    const bool woken_here = f_.wake_handled && text_member(req.json, "wake").has_value();

    std::lock_guard lock(s_.mutex);
    Box& box = s_.boxes[*hash];
    // Retirement is tested before the inbox limit, so a sender to a retired mailbox learns that
    // and not merely that it should try later.
    if (box.retirement) return reply(retired_refusal("recipient_retired", *box.retirement));
    if (box.messages.size() >= s_.options.inbox_limit) return reply(refusal("inbox full"));
    Answer a = ok();
    a["id"] = s_.new_id();
    box.messages.push_back(Message{a["id"].get<std::string>(), std::move(envelope)});
    box.arrived->notify_waiters();
    box.arrived->notify_one();
    if (f_.wake_any) a["wake_any"] = true;
    if (woken_here) a["wake_handled"] = true;
    return reply(std::move(a));
  }

  // Only records what it was told, for `tickles` to return. The last `false` in its replies keeps
  // v, boot and ka_ms out of them.
  Reply tickle(const Request& req) {
    auto event = text_member(req.json, "event");
    auto hash = text_member(req.json, "recipient_hash");
    if (!event || !hash || !is_lower_hex(*hash, 64)) return Reply{refusal("bad request"), {}, false, false};
    std::lock_guard lock(s_.mutex);
    s_.tickles.push_back(TickleSeen{*event, *hash});
    return Reply{ok(), {}, false, false};
  }

  Reply prekey_put(const Request& req) {
    if (f_.prekeys_unknown) return reply(refusal(unknown_variant("PREKEY_PUT")));
    auto bundle = base64_member(req.json, "bundle");
    if (!bundle) return reply(refusal("bad request: bundle"));
    // The hash of the bundle is part of the signed text, so the signature holds for these bytes
    // only.
    const std::string suffix = "|" + corvane::to_hex_lower(corvane::sha256_digest(*bundle));
    auto who = check_signed(req.json, kPrekeyPutLabel, suffix);
    if (!who) return std::move(who.error());
    // Comes after the signature check, which has already recorded the timestamp; a client told
    // "server busy" must sign a new one to try again.
    if (f_.prekeys_busy) return reply(refusal("server busy"));
    // Verified before locking, but the result is judged only after the retirement check, so a
    // retired identity hears of its retirement even if the bundle is bad.
    auto verified = proto::verify_prekey_bundle(*bundle, who->key, {}, now_);
    std::lock_guard lock(s_.mutex);
    Box& box = s_.boxes[who->hash];
    if (box.retirement) return reply(retired_refusal("identity_retired", *box.retirement));
    if (!verified) {
      if (verified.error() == proto::BundleCheck::Expired) return reply(refusal("stale_prekey"));
      return reply(refusal("bad bundle (check " + std::to_string(proto::code_of(verified.error())) + ")"));
    }
    // Only a strictly older bundle is stale; one with the same creation time may replace the
    // stored one.
    if (box.bundle && verified->created < box.bundle->created) return reply(refusal("stale_prekey"));
    Answer a = ok();
    a["stored"] = true;
    a["prekey_id"] = corvane::to_hex_lower(verified->prekey_id);
    // Sending the stored bundle again succeeds without using up the rate limit, so a client that
    // missed the answer can repeat the put.
    if (box.bundle && box.bundle->bytes == *bundle) return reply(std::move(a));
    // Entries that have aged by the full window drop out: with a window of 1000, a put at 500 no
    // longer counts at 1500.
    std::erase_if(box.stored_puts, [&](std::uint64_t at) { return at + s_.options.put_window_ms <= now_; });
    if (box.stored_puts.size() >= s_.options.puts_per_window) return reply(refusal("rate_limit"));
    box.stored_puts.push_back(now_);
    box.bundle = StoredBundle{std::move(*bundle), a["prekey_id"].get<std::string>(), verified->created};
    return reply(std::move(a));
  }

  // Needs no signature. Lookup is by `find`, so asking for an unknown hash leaves no box behind.
  Reply prekey_get(const Request& req) {
    if (f_.prekeys_unknown) return reply(refusal(unknown_variant("PREKEY_GET")));
    if (f_.prekeys_busy) return reply(refusal("server busy"));
    auto hash = text_member(req.json, "recipient_hash");
    if (!hash || !is_lower_hex(*hash, 64)) return reply(refusal("bad request: recipient_hash"));
    std::lock_guard lock(s_.mutex);
    auto it = s_.boxes.find(*hash);
    // Goes before the `no_prekey` answer because retiring deletes the bundle, and the asker would
    // otherwise not learn why there is none.
    if (it != s_.boxes.end() && it->second.retirement)
      return reply(retired_refusal("recipient_retired", *it->second.retirement));
    if (it == s_.boxes.end() || !it->second.bundle) return reply(refusal("no_prekey"));
    Answer a = ok();
    a["bundle"] = corvane::encode_base64(it->second.bundle->bytes);
    a["prekey_id"] = it->second.bundle->prekey_id;
    return reply(std::move(a));
  }

  // The statement is signed itself and carries its own key and time, so it does not pass through
  // `check_signed` and uses no replay record.
  Reply retire(const Request& req) {
    if (f_.retire_unknown) return reply(refusal(unknown_variant("RETIRE")));
    auto body = base64_member(req.json, "statement");
    auto sig = text_member(req.json, "signature");
    if (!body || !sig || !is_lower_hex(*sig, 128)) return reply(refusal("bad request: statement"));
    // Size and flag byte must agree: 45 bytes with flag 0, or 1361 with flag 1. The size is
    // compared first, which makes reading byte 44 valid, and the fixed offsets below rely on it as
    // well.
    const bool shaped = (body->size() == kRetireBody && (*body)[44] == 0) ||
                        (body->size() == kRetireBodyWithSuccessor && (*body)[44] == 1);
    if (!shaped || !std::equal(body->begin(), body->begin() + 4, "QNR1")) return reply(refusal("bad request: statement"));
    const ByteView key = ByteView(*body).subspan(12, 32);
    if (!corvane::ed25519_verify_labeled(key, kRetireLabel, *body, *corvane::from_hex(*sig)))
      return reply(refusal("bad signature"));
    const std::uint64_t at = load_be64(ByteView(*body).subspan(4, 8));
    // With a maximum age of 1000, a statement from 500 is still taken at 1500 and refused at 1501.
    if (at + s_.options.retire_max_age_ms < now_) return reply(refusal("statement too old"));
    std::lock_guard lock(s_.mutex);
    Box& box = s_.boxes[recipient_hash_of(key)];
    if (box.retirement) {
      // Repeating the same statement succeeds, so a client may retry. A different one is refused
      // with the proof of the first, which stays in force.
      if (box.retirement->statement == *body && box.retirement->signature == *sig) return reply(ok());
      return reply(retired_refusal("identity_retired", *box.retirement));
    }
    // A retired mailbox keeps nothing for anyone: what waited and the bundle go.
    box.retirement = Retirement{std::move(*body), *sig};
    box.messages.clear();
    box.bundle.reset();
    // Wakes a held FETCH, which then sees the retirement and answers `identity_retired` instead of
    // waiting out its time.
    box.arrived->notify_waiters();
    box.arrived->notify_one();
    return reply(ok());
  }

  Reply turn_pass(const Request& req) {
    auto who = check_signed(req.json, kTurnPassLabel);
    if (!who) return std::move(who.error());
    if (f_.relay_unconfigured) return reply(refusal("relay not configured on this server"));
    if (f_.relay_rate_limited) return reply(refusal("rate_limit"));
    // Busy does not refuse outright: a request with a valid proof of work passes on to the normal
    // answer, one without it gets `relay_busy`.
    if (f_.relay_busy) {
      auto nonce = u64_member(req.json, "pow_nonce");
      auto claimed = text_member(req.json, "pow_hash");
      // The proof is tied to this key and this timestamp. The timestamp can be dereferenced
      // because `check_signed` has already found it valid.
      const std::string preimage = std::string(kRelayPowLabel) + corvane::to_hex_lower(who->key) + "|" +
                                   std::to_string(*u64_member(req.json, "timestamp_ms"));
      if (!nonce || !claimed ||
          !proof_holds(corvane::as_byte_view(preimage), *nonce, *claimed, s_.options.relay_difficulty))
        return reply(refusal("relay_busy"));
    }
    {
      std::lock_guard lock(s_.mutex);
      Box& box = s_.boxes[who->hash];
      if (box.retirement) return reply(retired_refusal("identity_retired", *box.retirement));
    }
    // Expiry in seconds, a colon, then the first 16 characters of the hash. At 5000000 ms with a
    // lifetime of 600 s it starts with "5600:". The credential is computed over this exact text,
    // so the two must be sent together unchanged.
    const std::string username = std::to_string(now_ / 1000 + s_.options.turn_ttl_s) + ":" + who->hash.substr(0, 16);
    Answer a = ok();
    a["username"] = username;
    a["credential"] = turn_credential(s_.options.turn_secret, username);
    a["urls"] = s_.options.turn_urls;
    a["ttl_s"] = s_.options.turn_ttl_s;
    return reply(std::move(a));
  }

  // Takes the mutex, which is not recursive, so call it before locking and not inside a locked
  // block.
  std::uint32_t version() const {
    std::lock_guard lock(s_.mutex);
    return s_.version;
  }

 private:
  static Answer ok() {
    Answer a;
    a["ok"] = true;
    return a;
  }

  // The caller holds the mutex. Unknown ids are skipped and an id given twice counts once, since
  // the result is the change in the box's size.
  static std::uint64_t remove(Box& box, const std::vector<std::string>& ids) {
    const std::set<std::string> gone(ids.begin(), ids.end());
    const std::size_t before = box.messages.size();
    std::erase_if(box.messages, [&](const Message& m) { return gone.count(m.id) > 0; });
    return before - box.messages.size();
  }

  MailboxDouble::State& s_;
  MailboxFaults& f_;
  std::uint64_t now_;
};

// A binary frame is understood only from protocol 2 on; an older server reads
// every request as JSON and fails on the magic byte.
std::optional<Request> read_request(ByteView bytes, bool binary_known) {
  Request req;
  ByteView json = bytes;
  if (!bytes.empty() && bytes[0] == kBinaryMagic && binary_known) {
    // The header is the magic byte and a four-byte length, highest byte first.
    if (bytes.size() < 5) return std::nullopt;
    const std::size_t n = corvane::load_u32_be_at(bytes, 1);
    // Compared by subtracting the header from the size, which cannot wrap after the check above.
    // In a frame of 20 bytes with length 12, the JSON is bytes 5 to 16 and the payload the last 3.
    if (bytes.size() - 5 < n) return std::nullopt;
    json = bytes.subspan(5, n);
    req.payload.assign(bytes.begin() + 5 + static_cast<std::ptrdiff_t>(n), bytes.end());
    req.binary = true;
  }
  // Exceptions are off: broken JSON gives a discarded value, which is not an object and so ends in
  // nullopt below.
  req.json = Json::parse(json.begin(), json.end(), nullptr, false);
  if (!req.json.is_object()) return std::nullopt;
  return req;
}

}  // namespace

asio::awaitable<Bytes> MailboxDouble::answer(std::uint16_t port, Bytes request) {
  // Keeps the double, and with it the state and faults that the handlers refer to, alive while a
  // held FETCH is suspended.
  auto self = shared_from_this();
  Handlers handlers(*state_, faults_, server_now());
  const std::uint32_t version = handlers.version();
  auto req = read_request(request, version >= 2);
  // Stays the answer when the request cannot be read; such a request is not counted in `answered`
  // either.
  Reply out = reply(refusal("bad request: expected a JSON object"));
  std::string type;
  if (req) {
    type = text_member(req->json, "type").value_or("");
    {
      // The inner block frees the lock before a handler runs, as the handlers lock the same mutex.
      std::lock_guard lock(state_->mutex);
      ++state_->answered[type];
    }
    if (port == 9158) {
      out = type == "TICKLE" ? handlers.tickle(*req) : Reply{refusal(unknown_variant(type)), {}, false, false};
    } else if (port != kDoubleMailboxPort) {
      // Ports other than the two handled here accept any readable request with a bare "ok".
      out = Reply{Answer{{"ok", true}}, {}, false, false};
    } else if (type == "PING") {
      out = handlers.ping();
    } else if (type == "FETCH") {
      // The request is moved into the coroutine, which then owns it for as long as the hold lasts.
      auto held = handlers.fetch(std::move(*req));
      out = co_await std::move(held);
    } else if (type == "ACK") {
      out = handlers.ack(*req);
    } else if (type == "DROP") {
      out = handlers.drop(*req);
    } else if (type == "PREKEY_PUT") {
      out = handlers.prekey_put(*req);
    } else if (type == "PREKEY_GET") {
      out = handlers.prekey_get(*req);
    } else if (type == "RETIRE") {
      out = handlers.retire(*req);
    } else if (type == "TURN_PASS") {
      out = handlers.turn_pass(*req);
    } else {
      out = reply(refusal(unknown_variant(type)));
    }
  }

  if (out.mailbox) {
    // Read after the handler has finished, so a FETCH held across `set_version` or `restart_empty`
    // reports the values in force when it is answered.
    std::lock_guard lock(state_->mutex);
    // An older server has never heard of `v`.
    if (state_->version >= 2) out.body["v"] = state_->version;
    if (!state_->boot.empty()) out.body["boot"] = state_->boot;
    if (state_->options.keep_alive_ms > 0) out.body["ka_ms"] = state_->options.keep_alive_ms;
  }
  const std::string json = out.body.dump();
  Bytes bytes;
  if (out.binary) {
    bytes.reserve(5 + json.size() + out.payload.size());
    bytes.push_back(kBinaryMagic);
    // Writes the JSON length highest byte first, as `read_request` expects it: 300 becomes 00 00
    // 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(json.size() >> shift));
  }
  bytes.insert(bytes.end(), json.begin(), json.end());
  // Only a binary FETCH answer fills the payload; for the others this adds nothing and the JSON
  // stands alone.
  bytes.insert(bytes.end(), out.payload.begin(), out.payload.end());
  co_return bytes;
}

}  // namespace qen::testing
