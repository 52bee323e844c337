// The open profile store: the loaded `State`, the batch that carries one
// change, the reads that see a batch's own queued rows, and the save that
// commits a batch in one transaction.
//
// A change follows one pattern: hold the engine's store mutex; open a batch (a
// working copy of the `State` and an empty pending list); change the copy and
// queue rows; `save_state`. The store's `State` and part digests change only
// once the database holds what they describe, so a failed save leaves the
// database, the files and the in-memory `State` as they were. Nothing outside
// the store can write them: the store hands out only const views.
//
// Concurrency: every call with the engine's store mutex held; a batch belongs
// to the one operation that opened it. Nothing here yields or waits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/records/message.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/error.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/engine/store/parked.hpp"

namespace qen::engine {

inline constexpr std::string_view kMyBundleBlobKey = "v4/my-bundle";

using PartDigest = std::array<std::uint8_t, 32>;
// Per meta key, the SHA-256 of the part's plaintext as last written or loaded.
using PartDigests = std::map<std::string, PartDigest>;

// ---- pending changes: later entries for the same id or key supersede earlier ones

struct MessageUpsert { StoredMessage message; };
struct MessageDelete { std::string id; };
struct BlobPut { std::string key; corvane::Bytes value; };
struct BlobDelete { std::string key; };
using PendingChange = std::variant<MessageUpsert, MessageDelete, BlobPut, BlobDelete>;

// A place in a conversation's display order: the order keys of one row.
struct PageCursor {
  std::int64_t o1 = 0;
  std::int64_t o2 = 0;
  std::string o3;
  std::int64_t seq = 0;
  bool operator==(const PageCursor&) const = default;
};

// One page of a conversation as it is shown (see load_message_page).
struct MessagePage {
  std::vector<StoredMessage> messages;
  std::optional<PageCursor> next;
};

// Copies, control rows and session frames: kept, but never in a message list.
[[nodiscard]] bool is_hidden_message(const StoredMessage& m);

class StoreBatch;
class StoreCore;
class StoreAccess;

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  const State& state() const noexcept { return state_; }
  const std::filesystem::path& folder() const noexcept;
  const PartDigests& part_digests() const noexcept;

  // A working copy of the State with an empty pending list.
  StoreBatch batch();

 private:
  friend class StoreAccess;
  Store(std::unique_ptr<StoreCore> core, State state);

  std::unique_ptr<StoreCore> core_;
  State state_;
};

class StoreBatch {
 public:
  explicit StoreBatch(Store& store);

  State state;
  std::vector<PendingChange> pending;

  Store& store() noexcept { return *store_; }

  // ---- queue operations
  void queue_message(StoredMessage m);
  void queue_message_delete(std::string id);
  void queue_blob_put(std::string key, corvane::Bytes value);
  void queue_blob_delete(std::string key);
  // Re-seals a failed message: new wire copy and chain index, back to "sending".
  // Nothing when the message is neither queued nor stored.
  void queue_resealed_message(std::string_view id, WireCopy wire, std::uint64_t chain_index);
  // The same, keeping the message's status.
  void queue_resealed_waiting_message(std::string_view id, WireCopy wire, std::uint64_t chain_index);
  // Marks the message as sent in an older format; false when it is not found.
  bool queue_message_mark(std::string_view id);
  // Delivered: its wire copy and payload go.
  void queue_delivered_mark(std::string_view id);

  // True when the newest entry naming this message id is a delete.
  [[nodiscard]] bool has_pending_delete(std::string_view id) const;

  // ---- reads through the pending list
  //
  // A damaged stored row is left out of a list (and logged); the readable rows
  // around it stay. A query that fails as a whole is answered as the error, not
  // as an empty list: callers delete or overwrite on what these return, and an
  // emptiness that is really a failure would cost stored data.

  // The message as this batch sees it; nothing when absent, deleted or unreadable.
  [[nodiscard]] std::optional<StoredMessage> find_message(std::string_view id);
  // Every message of the conversation, hidden ones included, in seq order with
  // queued new ones after the stored rows.
  [[nodiscard]] std::expected<std::vector<StoredMessage>, StoreError> load_conversation_messages(
      std::string_view conv);
  // Whether the conversation holds a row. A stored row counts whether or not
  // it opens: a damaged message is still a message, and an answer of "none"
  // leads callers to remove the conversation.
  [[nodiscard]] std::expected<bool, StoreError> conversation_has_messages(std::string_view conv);
  // Per-recipient copies of this conversation that still wait to be sealed.
  [[nodiscard]] std::expected<std::vector<StoredMessage>, StoreError> load_conversation_copies(std::string_view conv);
  // Every message that is a per-recipient copy of this one.
  [[nodiscard]] std::expected<std::vector<StoredMessage>, StoreError> load_copies_of(std::string_view id);
  // A blob as this batch sees it. A stored value that does not open reads as
  // absent; a failing query is the error, since a caller that took it for
  // absent would write its own value over the stored one.
  [[nodiscard]] std::expected<std::optional<corvane::Bytes>, StoreError> read_blob(std::string_view key);
  // The envelopes parked for this conversation; a missing or damaged list is empty.
  [[nodiscard]] std::expected<std::vector<ParkedEnvelope>, StoreError> load_parked_envelopes(std::string_view conv);

 private:
  Store* store_;
};

// Opens the profile folder: takes its lock, obtains the store key through the
// protector, brings the schema up to date, imports a legacy state file, loads
// the State (splitting one kept whole) and moves large attachments into files.
[[nodiscard]] std::expected<Store, StoreError> open_store(const std::filesystem::path& folder,
                                                          KeyProtector& protector);

// Writes the changed meta rows, deletes removed ones and applies the pending
// rows in one transaction; only then does the batch's State become the store's.
[[nodiscard]] std::expected<void, StoreError> save_state(Store& store, StoreBatch batch);

// Writes the journal into the database file and empties it, so that what was
// saved is in the one file that stays behind when the folder moves.
[[nodiscard]] std::expected<void, StoreError> checkpoint_journal(Store& store);

// What a sealed file of the profile is written or read with once the store
// lock is released: the profile folder and a copy of the store key (wiped
// with the copy).
struct SealedFileAccess {
  std::filesystem::path profile;
  corvane::SecretBytes key;
};
[[nodiscard]] SealedFileAccess sealed_file_access(Store& store);

// ---- reads on the store itself, ignoring any batch

// Every pending row that opens, in seq order. A damaged row is skipped (and
// logged) rather than holding back everything queued behind it.
[[nodiscard]] std::expected<std::vector<StoredMessage>, StoreError> load_pending_messages(Store& store);
// The message of this id as stored; nothing when there is no row.
[[nodiscard]] std::expected<std::optional<StoredMessage>, StoreError> load_message_row(Store& store,
                                                                                      std::string_view id);
// Up to `limit` rows that are not hidden, newest first in display order, before
// `before` when given. `next` is where the following page starts; none once the
// conversation is used up. A damaged row is skipped (and logged), so a page may
// hold fewer rows than the limit while `next` still points on.
[[nodiscard]] std::expected<MessagePage, StoreError> load_message_page(Store& store, std::string_view conv,
                                                                      const std::optional<PageCursor>& before,
                                                                      std::size_t limit);
// Where the stored row of this id stands in display order, so that a page
// can start before a message known only by its id; none without such a row.
[[nodiscard]] std::expected<std::optional<PageCursor>, StoreError> load_page_cursor(Store& store,
                                                                                  std::string_view id);
// The own published bundle as stored.
[[nodiscard]] std::optional<corvane::Bytes> read_my_bundle_blob(Store& store);

// The State's run-time proof values are never written, so replacing them
// needs no save and cannot fail.
void replace_identity_proofs(Store& store, IdentityProofs proofs);
// A profile opened read-only is never written: its read marks live in memory.
void replace_team_unread(Store& store, std::string_view team_id, std::map<std::string, std::uint32_t> unread);

// ---- the in-meeting save

// Queues one presence frame per other active team member into the batch and
// notes the time in `presence_sent_ms`, clearing `presence_dirty`. The teams
// code supplies it; it cannot fail.
using TeamPresenceSender = std::function<void(StoreBatch& batch, const IdentityRecord& identity, std::uint64_t now_ms)>;

// Presence is sent again at most this often; a change sooner stays dirty.
inline constexpr std::uint64_t kPresenceResendMs = 30'000;

// Saves a change of the user's in-meeting flag; an unchanged flag writes
// nothing. Presence goes out with the same transaction when the last was sent
// 30 s or more ago (a clock behind `presence_sent_ms` counts as no time).
[[nodiscard]] std::expected<void, StoreError> save_in_meeting(Store& store, const IdentityRecord& identity,
                                                              std::uint64_t now_ms, bool in_meeting,
                                                              const TeamPresenceSender& send_team_presence);

// Contact flags that older records left unset, filled once at start-up: unset
// `group_calls` takes the contact's `from_team`; then unset `added_by_user`
// becomes true when the contact was neither created on its own nor came from
// a team. Each step is its own save and runs only when some contact needs it;
// a failed step is logged and the next one still runs.
void fill_unset_contact_flags(Store& store);

}  // namespace qen::engine
