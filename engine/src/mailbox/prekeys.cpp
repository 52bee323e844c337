/*
 * Keeps the device's own prekey bundle current on the mailbox server and fetches bundles by public
 * key. A publish pass runs as one background task at a time: it asks the server for its copy,
 * compares that with the local bundle, makes and stores a new prekey if needed, and uploads when
 * the two differ. Pacing lives in the state behind ctx->publish, which must be locked while it is
 * read or changed. The first pass that finds the bundle on the server also marks v4 as published
 * in the stored state and releases contacts held back for it. Server answers are first reduced to
 * outcome kinds, and those kinds decide when the next pass may run.
 */
#include "qen/engine/mailbox/prekeys.hpp"

#include <algorithm>

#include "corvane/async/runtime.hpp"
#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/log.hpp"
#include "qen/engine/mailbox/attempts.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/proto/prekey.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine {

namespace {

// prekey_get_request fills in just recipient_hash; the other members go out with the defaults
// given here, and type carries the command name.
struct PrekeyGet {
  bool bin = false;
  bool ka = true;
  std::string recipient_hash;
  std::string type = "PREKEY_GET";
};

constexpr auto json_record(std::type_identity<PrekeyGet>) {
  using namespace corvane::json;
  using R = PrekeyGet;
  return record(field("bin", &R::bin), field("ka", &R::ka), field("recipient_hash", &R::recipient_hash),
                field("type", &R::type));
}

// timestamp_ms has to be the very value that was signed into timestamp_sig, so both are set
// together in prekey_put_request.
struct PrekeyPut {
  corvane::Bytes bundle;
  bool ka = true;
  std::string recipient_pubkey;
  std::uint64_t timestamp_ms = 0;
  std::string timestamp_sig;
  std::string type = "PREKEY_PUT";
};

constexpr auto json_record(std::type_identity<PrekeyPut>) {
  using namespace corvane::json;
  using R = PrekeyPut;
  return record(field("bundle", &R::bundle), field("ka", &R::ka), field("recipient_pubkey", &R::recipient_pubkey),
                field("timestamp_ms", &R::timestamp_ms), field("timestamp_sig", &R::timestamp_sig),
                field("type", &R::type));
}

// The text goes in as it stands, without escaping: name Unsent and text timeout give
// Unsent("timeout").
std::string quoted(std::string_view name, const std::string& text) {
  return std::string(name) + "(\"" + text + "\")";
}

// Clears the running flag however the publisher task ends.
struct RunningFlag {
  std::atomic<bool>& flag;
  ~RunningFlag() { flag.store(false); }
};

}  // namespace

std::string BundleFetchOutcome::debug() const {
  switch (kind) {
    case Kind::Bundle: return "Bundle";
    case Kind::NoPrekey: return "NoPrekey";
    case Kind::Unsupported: return "Unsupported";
    case Kind::Busy: return "Busy";
    case Kind::Retired: return "Retired";
    case Kind::Unsent: return quoted("Unsent", text);
  }
  // Reached only if kind holds a value outside the enumerators; such a value reads as a failure.
  return "Unsent";
}

std::string PrekeyPutOutcome::debug() const {
  switch (kind) {
    // A stored answer may come without an id, and then the bare word is returned.
    case Kind::Stored: return prekey_id ? quoted("Stored", *prekey_id) : "Stored";
    case Kind::Busy: return "Busy";
    case Kind::Unsupported: return "Unsupported";
    case Kind::Stale: return "Stale";
    case Kind::RateLimited: return "RateLimited";
    case Kind::Refused: return quoted("Refused", text);
    case Kind::Unsent: return quoted("Unsent", text);
  }
  return "Refused";
}

// Engines without kV4EngineBit keep their bits untouched. Otherwise bits 7 and 8 (0x180) are
// cleared first and come back only if bits 1 to 3 (0x0E) are all set and the announcement has been
// made. With the engine bit present, a low group of 0x0E and announced true yields 0x180 set; a
// low group of 0x06, or announced false, leaves it clear even if engine_bits had it.
std::uint32_t announced_caps(std::uint32_t engine_bits, bool announced) noexcept {
  if ((engine_bits & kV4EngineBit) == 0) return engine_bits;
  std::uint32_t bits = engine_bits & ~0x180u;
  if ((engine_bits & 0x0E) == 0x0E && announced) bits |= 0x180;
  return bits;
}

// The request names the recipient by the lowercase hex SHA-256 of the key, not by the key itself
// as the PUT does.
corvane::Bytes prekey_get_request(corvane::ByteView public_key) {
  PrekeyGet request;
  request.recipient_hash = corvane::to_hex_lower(corvane::sha256_digest(public_key));
  auto written = corvane::json::write(request);
  // Texts and flags only: the writer cannot fail on them.
  return written ? corvane::Bytes(written->begin(), written->end()) : corvane::Bytes{};
}

// The signature covers the timestamp together with the bundle, so a request cannot be reused with
// another timestamp; it has to be built and signed again. A signing or writing failure comes back
// as text.
std::expected<corvane::Bytes, std::string> prekey_put_request(const corvane::Identity& identity,
                                                              std::uint64_t timestamp_ms, corvane::ByteView bundle) {
  auto signature = qen::proto::sign_prekey_upload(identity, timestamp_ms, bundle);
  if (!signature) return std::unexpected(std::string(corvane::describe_proto_error(signature.error())));
  PrekeyPut request;
  request.bundle.assign(bundle.begin(), bundle.end());
  request.recipient_pubkey = corvane::to_hex_lower(identity.signing_public.view());
  request.timestamp_ms = timestamp_ms;
  request.timestamp_sig = corvane::to_hex_lower(*signature);
  auto written = corvane::json::write(request);
  if (!written) return std::unexpected(written.error().text());
  return corvane::Bytes(written->begin(), written->end());
}

BundleFetchOutcome read_prekey_get_answer(const MailboxAnswer& answer) {
  using K = BundleFetchOutcome::Kind;
  if (answer.is_ok()) {
    if (answer.bundle) {
      // A bundle that does not decode falls through to Unsent, which makes the publisher try again
      // soon instead of treating the answer as final.
      if (auto bytes = corvane::decode_base64(*answer.bundle)) return {K::Bundle, std::move(*bytes), {}};
    }
    return {K::Unsent, {}, "a bundle answer without a readable bundle"};
  }
  // Exact error names are tested before the substring matches. A missing error becomes "unknown",
  // which does not contain "unknown variant", so it ends as Unsent and not as Unsupported.
  const std::string text = answer.error.value_or("unknown");
  if (text == "recipient_retired") return {K::Retired, {}, {}};
  if (text == "no_prekey") return {K::NoPrekey, {}, {}};
  if (text.contains("unknown variant")) return {K::Unsupported, {}, {}};
  if (text.contains("server busy")) return {K::Busy, {}, {}};
  return {K::Unsent, {}, text};
}

// Unlike the GET side, an unrecognised error ends as Refused. The publisher counts that as an
// answer and falls back to its regular interval, where Unsent would set a short retry.
PrekeyPutOutcome classify_put_error(std::string_view text) {
  using K = PrekeyPutOutcome::Kind;
  if (text == "rate_limit") return {K::RateLimited, {}, {}};
  if (text == "stale_prekey") return {K::Stale, {}, {}};
  if (text.contains("unknown variant")) return {K::Unsupported, {}, {}};
  if (text.contains("server busy")) return {K::Busy, {}, {}};
  return {K::Refused, {}, std::string(text)};
}

asio::awaitable<BundleFetchOutcome> fetch_prekey_bundle(MailboxContext& ctx, corvane::ByteView public_key,
                                                        CircuitDomain domain) {
  using K = BundleFetchOutcome::Kind;
  corvane::Bytes request = prekey_get_request(public_key);
  TransportResult sent = co_await send_mailbox_request(ctx, std::move(request), kPrekeyRequestDeadline, domain, false);
  if (!sent) co_return BundleFetchOutcome{K::Unsent, {}, MailboxError::transport(sent.error()).text()};
  auto answer = parse_mailbox_answer(*sent);
  if (!answer) co_return BundleFetchOutcome{K::Unsent, {}, answer.error().text()};
  // Server state is noted for every answer that parses, error answers included, before the answer
  // is reduced to an outcome. Transport and parse failures return earlier, both as Unsent.
  note_server_state(ctx, *answer);
  co_return read_prekey_get_answer(*answer);
}

asio::awaitable<PrekeyPutOutcome> put_prekey_bundle(MailboxContext& ctx, const corvane::Identity& identity,
                                                    corvane::Bytes bundle) {
  using K = PrekeyPutOutcome::Kind;
  // The builder signs for whatever timestamp it is given and leaves its captured bundle intact, so
  // it can be called again with a new one. It holds identity by reference, so the caller must keep
  // the identity alive until this coroutine ends.
  RequestBuilder build = [&identity, bundle = std::move(bundle)](
                             std::uint64_t ts) -> std::expected<corvane::Bytes, MailboxError> {
    auto request = prekey_put_request(identity, ts, bundle);
    if (!request) return std::unexpected(MailboxError::local(std::move(request.error())));
    return std::move(*request);
  };
  auto answer =
      co_await run_signed_request(ctx, "PREKEY_PUT", std::move(build), kPrekeyRequestDeadline, CircuitDomain::mailbox());
  if (!answer) {
    const MailboxError& e = answer.error();
    // Only transport errors become Unsent and so earn an early retry; any other error, such as a
    // failed signature, is reported as Refused.
    if (e.kind() == MailboxError::Kind::Transport) co_return PrekeyPutOutcome{K::Unsent, {}, e.text()};
    co_return PrekeyPutOutcome{K::Refused, {}, e.text()};
  }
  // Both conditions must hold. An ok answer without the stored mark goes on to the error path and,
  // lacking an error text, becomes Refused with "unknown".
  if (answer->is_ok() && answer->stored) co_return PrekeyPutOutcome{K::Stored, answer->prekey_id, {}};
  const std::string text = answer->error.value_or("unknown");
  // A retire proof overrides the error text: even "stale_prekey" is then Refused, not Stale.
  if (answer->retire_proof) co_return PrekeyPutOutcome{K::Refused, {}, text};
  co_return classify_put_error(text);
}

// Returns copied ids rather than references, so the caller can change the contact list while it
// works through them.
std::vector<std::string> contacts_waiting_first_put(const RecordList<StoredContact>& contacts) {
  std::vector<std::string> ids;
  for (const StoredContact& c : contacts)
    if (c.proto.v4.held) ids.push_back(c.id);
  return ids;
}

// Adds the new prekey and its bundle to the batch, then drops every prekey whose secret is no
// longer usable at now_ms, and returns how many were dropped. Both optionals may be empty, in
// which case the call is just the clean-up.
std::size_t store_new_prekey(StateBatch& batch, std::optional<MyPrekey> fresh, std::optional<corvane::Bytes> bundle,
                             std::uint64_t now_ms) {
  MyV4& v4 = batch.state.v4;
  if (fresh) v4.prekeys.push_back(std::move(*fresh));
  if (bundle) batch.blobs.push_back(BlobChange{std::string(kMyBundleBlobKey), std::move(*bundle)});
  std::size_t removed = 0;
  // Usability is judged from the secret itself, not from the stored not_after_ms. The prekey added
  // above goes through the same test.
  std::erase_if(v4.prekeys, [&](MyPrekey& p) {
    if (qen::proto::prekey_secret_usable(p.secret.view(), now_ms)) return false;
    wipe_my_prekey(p);
    ++removed;
    return true;
  });
  // With no private half left, the local bundle has nothing to answer for it, so its blob is
  // changed to no value. This comes after any bundle write queued above.
  if (v4.prekeys.empty()) batch.blobs.push_back(BlobChange{std::string(kMyBundleBlobKey), std::nullopt});
  return removed;
}

// Empty when there is no identity or it is not usable. The keys are copied out inside the
// callback, so nothing refers to the state after the read ends.
asio::awaitable<std::optional<corvane::Identity>> load_identity(MailboxContext& ctx) {
  std::optional<corvane::Identity> out;
  std::function<void(const State&)> read = [&out](const State& s) {
    if (s.identity && s.identity->usable()) out = key_set_of(*s.identity);
  };
  co_await ctx.services->read_state(std::move(read));
  co_return out;
}

// Whether v4 was ever published decides the tone: a server that once took the bundle and now does
// not know the command is worth a warning, one that never did is merely noted. Repeats, with first
// false, log nothing.
asio::awaitable<void> note_prekey_commands_unknown(MailboxContext& ctx, bool first) {
  bool published = false;
  std::function<void(const State&)> read = [&published](const State& s) { published = s.v4.published; };
  co_await ctx.services->read_state(std::move(read));
  if (!first) co_return;
  if (published)
    mailbox_log().warn(
        "the mailbox server answers prekey commands as unknown (a roll-back?): protocol v4 stays on; contacts' "
        "bundles cannot be fetched until it is back");
  else
    mailbox_log().info("the mailbox server has no prekeys (protocol v4): staying on protocol v3");
}

// Works in two state changes: the first sets the published mark and rebuilds the own proofs, the
// second releases held contacts. The second needs the first, since own_standing is computed from
// the state it left. Later calls find the mark set and stop early, so calling this after each
// successful pass is harmless.
asio::awaitable<void> record_prekey_announce(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity) {
  MailboxServices& services = *ctx->services;
  bool was_published = false;
  std::function<bool(StateBatch&)> mark = [&](StateBatch& batch) {
    was_published = batch.state.v4.published;
    if (was_published) return false;
    batch.state.v4.published = true;
    services.rebuild_own_proofs(batch, identity, true);
    return true;
  };
  auto marked = co_await services.change_state(std::move(mark));
  if (!marked) {
    mailbox_log().error("could not record the prekey state: {}", marked.error().text());
    co_return;
  }
  if (was_published) co_return;
  mailbox_log().info("protocol v4 bits 7 and 8 {}", "announced");

  const std::uint64_t now = ctx->engine_now_ms();
  std::function<bool(StateBatch&)> release = [&](StateBatch& batch) {
    const std::vector<std::string> held = contacts_waiting_first_put(batch.state.contacts);
    if (held.empty()) return false;
    const OwnStanding standing = own_standing(batch.state);
    const std::uint32_t own = standing.announced;
    const bool v4 = standing.v4;
    for (const std::string& id : held) {
      // The contact is looked up afresh and its held flag tested again for each id, because
      // releasing an earlier one works on the same batch.
      auto it = std::find_if(batch.state.contacts.begin(), batch.state.contacts.end(),
                             [&](const StoredContact& c) { return c.id == id; });
      if (it == batch.state.contacts.end() || !it->proto.v4.held) continue;
      const std::uint32_t theirs = it->caps;
      const bool both_v3 = (own & caps::kSessionV3) != 0 && (theirs & caps::kSessionV3) != 0;
      // Every bit of kV4Full must be present on both sides; one missing bit on either side keeps
      // the contact held here.
      const bool shared = (own & theirs & caps::kV4Full) == caps::kV4Full;
      if (both_v3 && v4 && shared) services.release_held_contact(batch, identity, id, now);
    }
    return true;
  };
  if (auto released = co_await services.change_state(std::move(release)); !released)
    mailbox_log().warn("could not release what waited for the first PUT: {}", released.error().text());
  co_await services.publish_contact_views();
  ctx->outbound_wakeup.notify_one();
}

// Runs one publish pass, or returns at once if none is due. The new secret is stored before its
// bundle is uploaded, so the server never offers a prekey whose private half was not kept.
asio::awaitable<void> publish_prekey_bundle(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity) {
  MailboxServices& services = *ctx->services;
  bool stop = false;
  std::function<void(const State&)> check = [&](const State& s) {
    const bool can_sign = s.identity && s.identity->usable();
    // Own standing comes from the proofs: keys that fail the new protocol's
    // check, or a binding that could not be made, publish no bundle.
    stop = s.retired.has_value() || !s.proofs.v4_on || !can_sign;
  };
  co_await services.read_state(std::move(check));
  if (stop || !ctx->transport->has_client()) co_return;

  auto lock = co_await ctx->publish.lock();
  PrekeyPublishState& st = *lock;
  const std::uint64_t now = ctx->engine_now_ms();
  // The exchange consumes the restart signal, so restart_owed remembers it until the server
  // answers. If this pass fails to reach the server, the next one still runs once retry_at_ms has
  // passed, even though the regular interval has not.
  const bool restarted = ctx->server_restarted.exchange(false);
  if (restarted) st.restart_owed = true;
  const std::uint64_t last = st.last_published_ms;
  const bool retry_due = now >= st.retry_at_ms;
  // A last time of 0 means no answered pass yet, and one later than now means the clock went back;
  // both count as due, and the second test also keeps the unsigned subtraction from wrapping.
  const bool interval_due = last == 0 || last > now || now - last >= kRepublishIntervalMs;
  // A fresh restart skips the retry wait. Otherwise, a pass answered 5 h ago under the 6 h rule
  // stops here unless a restart is still owed.
  if (!restarted && !(retry_due && (interval_due || st.restart_owed))) co_return;

  // The server answered the publication: the 6 h rule takes over again.
  auto answered = [&] {
    st.last_published_ms = now;
    st.restart_owed = false;
  };
  // Releases the lock before reading the state, so callers must leave without touching st again.
  // The old flag is read before it is set, which lets only the first unknown answer since the last
  // reset be logged.
  auto unsupported = [&]() -> asio::awaitable<void> {
    answered();
    const bool was = st.unknown_answered;
    st.unknown_answered = true;
    lock.unlock();
    co_await note_prekey_commands_unknown(*ctx, !was);
  };

  BundleFetchOutcome server = co_await fetch_prekey_bundle(*ctx, identity.signing_public.view(), CircuitDomain::mailbox());
  corvane::Bytes server_copy;
  // Busy and Unsent set a retry time but leave restart_owed and the last time alone, so the work
  // stays due. NoPrekey goes on with an empty server copy, and Retired ends the pass without
  // changing the schedule.
  switch (server.kind) {
    case BundleFetchOutcome::Kind::Bundle: server_copy = std::move(server.bundle); break;
    case BundleFetchOutcome::Kind::NoPrekey: break;
    case BundleFetchOutcome::Kind::Unsupported: co_await unsupported(); co_return;
    case BundleFetchOutcome::Kind::Busy:
    case BundleFetchOutcome::Kind::Unsent: st.retry_at_ms = now + kPublishRetryMs; co_return;
    case BundleFetchOutcome::Kind::Retired: co_return;
  }
  st.unknown_answered = false;
  std::optional<corvane::Bytes> stored_bundle = co_await services.read_my_bundle();
  const corvane::Bytes local = stored_bundle ? std::move(*stored_bundle) : corvane::Bytes();
  const qen::proto::PublishedBundleState decided = qen::proto::published_bundle_state(local, server_copy, now);

  std::optional<MyPrekey> fresh;
  std::optional<corvane::Bytes> fresh_bundle;
  if (decided.renew) {
    auto made = qen::proto::build_prekey_bundle(identity, now);
    if (!made) {
      mailbox_log().error("a prekey could not be made: {}", corvane::describe_proto_error(made.error()));
      st.retry_at_ms = now + kPublishRetryMs;
      co_return;
    }
    MyPrekey p;
    p.id.assign(made->prekey_id.begin(), made->prekey_id.end());
    p.secret = corvane::SecretBytes(made->secret.view());
    p.not_before_ms = made->created;
    p.not_after_ms = made->expires;
    fresh = std::move(p);
    fresh_bundle = std::move(made->bundle);
  }
  // Copied now because the callback below moves fresh_bundle into the batch.
  const corvane::Bytes upload_bundle = fresh_bundle ? *fresh_bundle : local;
  std::size_t removed = 0;
  // Runs even when nothing was renewed, so that expired secrets are removed on each pass that gets
  // this far.
  std::function<bool(StateBatch&)> keep = [&](StateBatch& batch) {
    removed = store_new_prekey(batch, std::move(fresh), std::move(fresh_bundle), now);
    return true;
  };
  auto stored = co_await services.change_state(std::move(keep));
  if (!stored) {
    mailbox_log().error("a prekey could not be stored: {}", stored.error().text());
    st.retry_at_ms = now + kPublishRetryMs;
    co_return;
  }
  if (removed > 0) mailbox_log().info("{} prekey private half(s) past their keeping time deleted", removed);

  // The server already has the right bundle, which counts as published. The announcement is still
  // attempted, covering an earlier upload that succeeded without its mark being recorded.
  if (!decided.differs) {
    answered();
    st.retry_at_ms = 0;
    lock.unlock();
    co_await record_prekey_announce(ctx, identity);
    co_return;
  }

  PrekeyPutOutcome put = co_await put_prekey_bundle(*ctx, identity, upload_bundle);
  using K = PrekeyPutOutcome::Kind;
  // Every outcome except Unsent counts as an answer, so even a busy or refusing server is left
  // alone until the interval passes or it restarts. Unsent alone sets an early retry.
  switch (put.kind) {
    case K::Stored:
      mailbox_log().info("prekey published");
      answered();
      st.retry_at_ms = 0;
      lock.unlock();
      co_await record_prekey_announce(ctx, identity);
      break;
    case K::Busy:
      mailbox_log().info("the server is busy and did not take the prekey: protocol v3 for now");
      answered();
      break;
    case K::Unsupported: co_await unsupported(); break;
    case K::Unsent:
      mailbox_log().warn("the prekey could not be published yet: {}", put.text);
      st.retry_at_ms = now + kPublishRetryMs;
      break;
    case K::Stale:
    case K::RateLimited:
    case K::Refused:
      mailbox_log().warn("the server refused the prekey: {}", put.debug());
      answered();
      break;
  }
}

namespace {

asio::awaitable<bool> read_published(MailboxContext& ctx) {
  bool published = false;
  std::function<void(const State&)> read = [&published](const State& s) { published = s.v4.published; };
  co_await ctx.services->read_state(std::move(read));
  co_return published;
}

// Takes the identity by value so that the coroutine frame owns it for the whole pass, which only
// borrows it by reference.
asio::awaitable<void> publisher_task(std::shared_ptr<MailboxContext> ctx, corvane::Identity identity,
                                     std::optional<std::uint64_t> connect_steady_ms) {
  RunningFlag running{ctx->publisher_running};
  const bool before = co_await read_published(*ctx);
  co_await publish_prekey_bundle(ctx, identity);
  if (connect_steady_ms) {
    const bool after = co_await read_published(*ctx);
    const std::uint64_t now = corvane::steady_ms();
    // The comparison guards the unsigned subtraction: connected at 5000 and now 7300 logs 2300 ms,
    // while a now of 4900 logs 0.
    mailbox_log().info("publish check after Tor connected: {} ms (published before {}, after {})",
                       now > *connect_steady_ms ? now - *connect_steady_ms : 0, before, after);
  }
}

}  // namespace

// The exchange claims the running flag atomically. A call made while a publisher is running is
// dropped, not queued; the task's RunningFlag gives the claim back.
void spawn_prekey_publisher(std::shared_ptr<MailboxContext> ctx, corvane::Identity identity,
                            std::optional<std::uint64_t> connect_steady_ms) {
  if (ctx->publisher_running.exchange(true)) return;
  // The executor is copied first because ctx is moved away in the next call.
  const asio::any_io_executor ex = ctx->executor;
  corvane::spawn(ex, publisher_task(std::move(ctx), std::move(identity), connect_steady_ms));
}

// Without a usable identity nothing is started and the running flag stays untouched.
asio::awaitable<void> start_publisher_after_connect(std::shared_ptr<MailboxContext> ctx,
                                                    std::uint64_t connect_steady_ms) {
  auto identity = co_await load_identity(*ctx);
  if (!identity) co_return;
  spawn_prekey_publisher(std::move(ctx), std::move(*identity), connect_steady_ms);
}

}  // namespace qen::engine
