// What the mailbox client asks of the rest of the engine: the store under the
// engine's store mutex, the opening and intake of fetched envelopes, the
// session steps a prekey bundle allows, the own proofs record, and the event
// channel. The engine implements it once; the mailbox client only calls it.
//
// Concurrency: every member may be called from any engine task. The store
// calls take the store mutex themselves and hold it only for the call, never
// across a request; the `StateBatch` calls and `copy_opening_keys` run inside
// them, with that mutex held. Lock order: the publish lock, then the store
// mutex, then the "bundle gate lock"; no service takes the publish lock.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/error.hpp"

namespace qen::engine {

// A blob write (value) or delete (no value) that takes effect with the save.
struct BlobChange {
  std::string key;
  std::optional<corvane::Bytes> value;
};

// One store batch: the working copy of the State and its blob changes.
struct StateBatch {
  State& state;
  std::vector<BlobChange>& blobs;
};

// Engine events the mailbox client hands on without reading them.
struct EventBatch {
  std::shared_ptr<const void> events;
  std::size_t count = 0;
  bool empty() const noexcept { return count == 0; }
};

// What opening needs, copied out under the store lock.
struct OpeningKeys {
  std::vector<corvane::SecretBytes> prekey_secrets;
  // Only when the stored state allows opening envelopes sealed to the identity itself.
  std::optional<corvane::Identity> identity;
};

// One opened envelope as the poll pass orders it; `body` is the intake's own form.
struct PolledEnvelope {
  std::string id;  // the server's message id
  std::string sender_tag;
  std::string kind;
  std::string message_id;
  std::optional<std::uint32_t> qen_session;
  std::uint32_t chain_index = 0;
  std::shared_ptr<void> body;
};

struct IntakeOutcome {
  std::string id;
  std::string disposition;
  std::string reason;
  std::string contact;
  std::string kind;
  std::string format;
};

struct IntakeResult {
  std::vector<IntakeOutcome> outcomes;
  std::vector<std::string> ack_ids;
  EventBatch events;
  std::vector<std::string> wanted_bundles;  // contact ids
};

inline constexpr std::string_view kPrekeyNotKept = "a format-3 envelope to a prekey this identity does not keep";

// Why a fetched envelope did not open. The poll pass counts envelopes sealed
// to prekeys no longer kept apart from every other failure.
class OpenError {
 public:
  enum class Kind : std::uint8_t { PrekeyNotKept, Unreadable };

  static OpenError prekey_not_kept() { return OpenError(Kind::PrekeyNotKept, {}); }
  static OpenError unreadable(std::string text) { return OpenError(Kind::Unreadable, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  std::string text() const { return kind_ == Kind::PrekeyNotKept ? std::string(kPrekeyNotKept) : detail_; }

  bool operator==(const OpenError&) const = default;

 private:
  OpenError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

class MailboxServices {
 public:
  virtual ~MailboxServices() = default;

  // ---- the store
  // Runs `read` over the loaded State under the store mutex.
  virtual asio::awaitable<void> read_state(std::function<void(const State&)> read) = 0;
  // Runs `change` on a working copy under the store mutex and saves it with
  // its blob changes in one transaction; `change` answering false saves
  // nothing. Answers whether it saved, or the store's error (the loaded
  // State then stays as it was).
  virtual asio::awaitable<std::expected<bool, StoreError>> change_state(std::function<bool(StateBatch&)> change) = 0;
  // The blob "v4/my-bundle" as stored, or none.
  virtual asio::awaitable<std::optional<corvane::Bytes>> read_my_bundle() = 0;
  // Sets the loaded State's time of the last mailbox answer; saved with the next save.
  virtual asio::awaitable<void> note_mailbox_answer(std::uint64_t now_ms) = 0;

  // ---- envelopes and sessions
  // Called with the store mutex held.
  virtual OpeningKeys copy_opening_keys(const State& state) = 0;
  virtual std::expected<PolledEnvelope, OpenError> open_fetched_envelope(corvane::ByteView envelope,
                                                                        const OpeningKeys& keys) = 0;
  // Classifies and dispatches a batch on a copy of the State and saves it
  // with its message rows in one transaction; the store's error on failure.
  virtual asio::awaitable<std::expected<IntakeResult, StoreError>> intake_and_save(
      std::vector<PolledEnvelope> batch, std::uint64_t now_ms) = 0;
  // Retries what waited for a contact's bundle and saves; the engine events to publish.
  virtual asio::awaitable<std::expected<EventBatch, StoreError>> settle_contact_after_bundle(
      const corvane::Identity& identity, const std::string& contact_id, std::uint64_t now_ms) = 0;
  // The contact's session step and the reseal of its waiting messages, inside a batch.
  virtual void release_held_contact(StateBatch& batch, const corvane::Identity& identity,
                                    const std::string& contact_id, std::uint64_t now_ms) = 0;
  // Rebuilds this identity's own proofs record inside a batch.
  virtual void rebuild_own_proofs(StateBatch& batch, const corvane::Identity& identity, bool announced) = 0;

  // ---- what the user sees
  virtual void route_events(EventBatch events) = 0;
  virtual void publish_long_poll(bool active) = 0;
  virtual void publish_notice(std::string text) = 0;
  // A `contact` event for every contact.
  virtual asio::awaitable<void> publish_contact_views() = 0;
  // Replaces the connection detail while connected; the empty text clears it.
  virtual void set_connected_detail(std::string text) = 0;
};

}  // namespace qen::engine
