// The rest of the engine as the mailbox client's tests and benchmarks need
// it: a store over an in-memory State with a switch that makes saves fail,
// an opener and an intake that read a small text form of envelopes (or an
// opener of the test's own), and recorders for what the user would see.
//
// The text form of a fake envelope: "kind|sender|message id|session|chain",
// session empty for none; "bad:<text>" fails to open with <text> (the text
// of a prekey no longer kept reads as that kind of failure).
//
// Concurrency: every member takes the fake's mutex, as the engine's store
// mutex would be taken.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/identity.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/engine/mailbox/guarded.hpp"
#include "qen/engine/contacts/proofs.hpp"
#include "qen/engine/mailbox/services.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

// A look at guarded state between passes, while no task holds its lock
// (found by argument-dependent lookup from any test's namespace).
template <class T>
typename AsyncGuarded<T>::Access inspect(AsyncGuarded<T>& guarded) {
  return guarded.try_lock().value();
}

}  // namespace qen::engine

namespace qen::engine::testing {

// A whole identity (all six keys) from a fixed seed.
inline corvane::Identity full_identity(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(fill);
  return corvane::derive_identity_keys(seed);
}

inline std::string fake_envelope(std::string_view kind, std::string_view sender, std::string_view message_id,
                                 std::optional<std::uint32_t> session = std::nullopt, std::uint32_t chain = 0) {
  std::string s = std::string(kind) + "|" + std::string(sender) + "|" + std::string(message_id) + "|";
  if (session) s += std::to_string(*session);
  return s + "|" + std::to_string(chain);
}

// Reads the text form above.
inline std::expected<PolledEnvelope, OpenError> open_fake_envelope(corvane::ByteView envelope) {
  const std::string text(envelope.begin(), envelope.end());
  if (text.starts_with("bad:")) {
    if (text.substr(4) == kPrekeyNotKept) return std::unexpected(OpenError::prekey_not_kept());
    return std::unexpected(OpenError::unreadable(text.substr(4)));
  }
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
  if (parts.size() < 5) return std::unexpected(OpenError::unreadable("not a fake envelope"));
  PolledEnvelope e;
  e.kind = parts[0];
  e.sender_tag = parts[1];
  e.message_id = parts[2];
  if (!parts[3].empty()) e.qen_session = static_cast<std::uint32_t>(std::stoul(parts[3]));
  e.chain_index = static_cast<std::uint32_t>(std::stoul(parts[4]));
  return e;
}

class FakeServices final : public MailboxServices {
 public:
  using Opener = std::function<std::expected<PolledEnvelope, OpenError>(corvane::ByteView)>;

  std::mutex mutex;
  State state;
  std::map<std::string, corvane::Bytes> blobs;
  // The next saves fail with this text while set.
  std::optional<std::string> failing_saves;
  std::optional<std::string> failing_intake;
  // Ids the intake keeps without asking for their acknowledgement.
  std::set<std::string> kept_unacked;
  std::size_t saves = 0;

  Opener opener = open_fake_envelope;
  std::vector<std::vector<std::string>> intake_batches;  // server ids, in the order handed over
  std::vector<std::string> intake_message_ids;
  std::vector<std::string> settled;
  std::vector<std::string> released;
  std::vector<bool> proofs_rebuilt;
  // The bits the engine asks for; proofs are rebuilt from them as the engine would.
  std::uint32_t asked_caps = 0;
  std::size_t routed = 0;
  std::vector<bool> long_polls;
  std::vector<std::string> notices;
  std::vector<std::string> details;
  std::size_t contact_views = 0;
  std::uint64_t last_answer_ms = 0;

  asio::awaitable<void> read_state(std::function<void(const State&)> read) override {
    std::lock_guard lock(mutex);
    read(state);
    co_return;
  }

  asio::awaitable<std::expected<bool, StoreError>> change_state(std::function<bool(StateBatch&)> change) override {
    std::lock_guard lock(mutex);
    State copy = copy_state(state);
    std::vector<BlobChange> changes;
    StateBatch batch{copy, changes};
    if (!change(batch)) co_return false;
    if (failing_saves) co_return std::unexpected(StoreError::database(*failing_saves));
    state = std::move(copy);
    for (BlobChange& c : changes) {
      if (c.value) blobs[c.key] = std::move(*c.value);
      else blobs.erase(c.key);
    }
    ++saves;
    co_return true;
  }

  asio::awaitable<std::optional<corvane::Bytes>> read_my_bundle() override {
    std::lock_guard lock(mutex);
    auto it = blobs.find("v4/my-bundle");
    if (it == blobs.end()) co_return std::nullopt;
    co_return it->second;
  }

  asio::awaitable<void> note_mailbox_answer(std::uint64_t now_ms) override {
    std::lock_guard lock(mutex);
    last_answer_ms = now_ms;
    co_return;
  }

  OpeningKeys copy_opening_keys(const State& s) override {
    OpeningKeys keys;
    for (const MyPrekey& p : s.v4.prekeys) keys.prekey_secrets.push_back(p.secret.clone());
    return keys;
  }

  std::expected<PolledEnvelope, OpenError> open_fetched_envelope(corvane::ByteView envelope,
                                                                const OpeningKeys&) override {
    return opener(envelope);
  }

  // Takes every envelope and asks for nothing.
  asio::awaitable<std::expected<IntakeResult, StoreError>> intake_and_save(std::vector<PolledEnvelope> batch,
                                                                           std::uint64_t) override {
    std::lock_guard lock(mutex);
    if (failing_intake) co_return std::unexpected(StoreError::database(*failing_intake));
    IntakeResult result;
    std::vector<std::string> ids;
    for (const PolledEnvelope& e : batch) {
      ids.push_back(e.id);
      intake_message_ids.push_back(e.message_id);
      if (!kept_unacked.contains(e.id)) result.ack_ids.push_back(e.id);
      result.outcomes.push_back(IntakeOutcome{e.id, "stored", "new", "c1", e.kind, "3"});
    }
    intake_batches.push_back(std::move(ids));
    result.events.count = batch.size();
    co_return result;
  }

  asio::awaitable<std::expected<EventBatch, StoreError>> settle_contact_after_bundle(
      const corvane::Identity&, const std::string& contact_id, std::uint64_t) override {
    std::lock_guard lock(mutex);
    settled.push_back(contact_id);
    co_return EventBatch{nullptr, 1};
  }

  void release_held_contact(StateBatch& batch, const corvane::Identity&, const std::string& contact_id,
                            std::uint64_t) override {
    released.push_back(contact_id);
    for (StoredContact& c : batch.state.contacts)
      if (c.id == contact_id) c.proto.v4.held = false;
  }

  void rebuild_own_proofs(StateBatch& batch, const corvane::Identity&, bool announced) override {
    proofs_rebuilt.push_back(announced);
    batch.state.proofs = build_identity_proofs(nullptr, asked_caps, batch.state.v4.published);
  }

  void route_events(EventBatch events) override {
    std::lock_guard lock(mutex);
    routed += events.count;
  }
  void publish_long_poll(bool active) override {
    std::lock_guard lock(mutex);
    long_polls.push_back(active);
  }
  void publish_notice(std::string text) override {
    std::lock_guard lock(mutex);
    notices.push_back(std::move(text));
  }
  asio::awaitable<void> publish_contact_views() override {
    std::lock_guard lock(mutex);
    ++contact_views;
    co_return;
  }
  void set_connected_detail(std::string text) override {
    std::lock_guard lock(mutex);
    details.push_back(std::move(text));
  }
};

// A mailbox context over a fake transport and fake services, with an engine
// clock the test steps and a signing identity stored in the State.
struct EngineFixture : MailboxFixture {
  static constexpr std::uint64_t kNow = 1'700'000'000'000;
  corvane::ManualClock clock{kNow, 1'000'000};
  corvane::ScopedClockOverride clock_override{clock};
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  corvane::Identity identity;

  explicit EngineFixture(std::uint8_t fill = 7) : identity(full_identity(fill)) {
    ctx->services = services;
    ctx->created_steady_ms = clock.steady_ms();
    services->state.identity = identity_record_of(identity);
  }

  // The engine's asked-for bits, and the proofs an engine start builds from them.
  void ask_caps(std::uint32_t bits) {
    ctx->engine_caps = bits;
    services->asked_caps = bits;
    services->state.proofs = build_identity_proofs(nullptr, bits, services->state.v4.published);
  }
};

}  // namespace qen::engine::testing
