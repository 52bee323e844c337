// The save path: one batch, one transaction, and the store's State and part
// digests replaced only after the COMMIT.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "corvane/log.hpp"
#include "qen/engine/store/sealed.hpp"
#include "qen/engine/store/store.hpp"
#include "store/access.hpp"
#include "store/message_rows.hpp"
#include "store/state_rows.hpp"

namespace qen::engine {

namespace {

struct SealedParts {
  SaveWrites writes;
  // Whole: the digests of every part. Otherwise only those that change, so
  // that the rows nobody touched cost nothing here either.
  PartDigests digests;
};

// The changed parts sealed, every plaintext body wiped on the way, and the
// removed keys of a whole split.
std::expected<SealedParts, StoreError> seal_changed_parts(corvane::ByteView key, ChangedParts& split,
                                                          const PartDigests& old) {
  SealedParts out;
  std::optional<StoreError> seal_failure;
  for (auto& part : split.parts) {
    const PartDigest digest = part.known ? *part.known : digest_body(part.body.view());
    const auto known = old.find(part.key);
    const bool unchanged = !old.empty() && known != old.end() && same_digest(known->second, digest);
    if (!unchanged && !seal_failure) {
      auto sealed = seal_stored_value(key, meta_row_label(part.key), part.body.view());
      if (sealed) {
        out.writes.changed_parts.emplace_back(part.key, std::move(*sealed));
      } else {
        seal_failure = sealed.error();
      }
    }
    part.body.wipe();
    if (split.whole || !unchanged) out.digests.insert_or_assign(part.key, digest);
  }
  if (seal_failure) return std::unexpected(*seal_failure);
  if (split.whole) {
    for (const auto& [k, digest] : old) {
      if (!out.digests.contains(k)) out.writes.removed_keys.push_back(k);
    }
  }
  return out;
}

// Sets aside the sealed file of a message the batch deletes, so that it goes
// with the COMMIT; false when it must be removed after the COMMIT instead.
bool set_aside_deleted_file(const std::filesystem::path& profile, FileJournal& journal, std::string_view id) {
  if (!is_sealed_file_name(id)) return true;
  const std::filesystem::path path = sealed_file_path(profile, id);
  std::error_code missing;
  if (!journal.has_set_aside(id) && !std::filesystem::exists(path, missing)) return true;
  if (!journal.set_aside(id)) return false;
  // An upsert earlier in the batch may have written a file after its aside.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return true;
}

// The pending list as rows, each message upsert's large attachment first
// moved into its sealed file and each deleted message's file taken away
// (what they replaced set aside in `journal`), and the journal's token among
// the meta rows when it set anything aside. `removed_after` gets the deleted
// messages whose files the journal could not take.
std::expected<void, StoreError> lower_pending(StoreCore& core, const StoreBatch& batch,
                                              std::vector<PendingChange>& pending, FileJournal& journal,
                                              SaveWrites& writes, std::vector<std::string>& removed_after) {
  auto& rows = writes.rows;
  for (auto& change : pending) {
    auto* up = std::get_if<MessageUpsert>(&change);
    if (!up) continue;
    auto moved = externalize_attachment(core.folder(), core.key(), up->message, journal);
    if (!moved) log_store_warning("an attachment could not be kept in a sealed file: ", moved.error());
  }
  // The last change naming an id decides: an upsert after a delete keeps the file.
  for (const auto& change : pending) {
    const auto* del = std::get_if<MessageDelete>(&change);
    if (!del || !batch.has_pending_delete(del->id)) continue;
    if (!set_aside_deleted_file(core.folder(), journal, del->id)) removed_after.push_back(del->id);
  }
  if (!journal.empty()) {
    auto marker = seal_stored_value(core.key(), meta_row_label(kFileSaveMarkerKey), journal.token_bytes());
    if (!marker) return std::unexpected(marker.error());
    writes.changed_parts.emplace_back(std::string(kFileSaveMarkerKey), std::move(*marker));
  }
  for (auto& change : pending) {
    if (auto* up = std::get_if<MessageUpsert>(&change)) {
      auto row = seal_message_row(core.key(), up->message);
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    } else if (auto* del = std::get_if<MessageDelete>(&change)) {
      rows.push_back(MessageRowDelete{del->id});
    } else if (auto* put = std::get_if<BlobPut>(&change)) {
      auto sealed = seal_stored_value(core.key(), blob_row_label(put->key), put->value);
      if (!sealed) return std::unexpected(sealed.error());
      rows.push_back(SealedBlobPut{put->key, std::move(*sealed)});
    } else {
      rows.push_back(BlobRowDelete{std::get<BlobDelete>(change).key});
    }
  }
  return {};
}

// The saved copy becomes the Store's State; row names it does not carry
// (a change that kept every name) are the stored ones.
void replace_state(Store& store, State saved) {
  State& current = StoreAccess::state(store);
  if (!saved.parts) saved.parts = std::move(current.parts);
  current = std::move(saved);
}

}  // namespace

std::expected<void, StoreError> save_state(Store& store, StoreBatch batch) {
  StoreCore& core = StoreAccess::core(store);
  const PartDigests& old = core.part_digests();
  auto split = serialize_changed_state(store.state(), batch.state, old);
  if (!split) return std::unexpected(split.error());
  auto sealed = seal_changed_parts(core.key(), *split, old);
  if (!sealed) return std::unexpected(sealed.error());
  SaveWrites& writes = sealed->writes;

  if (writes.changed_parts.empty() && writes.removed_keys.empty() && batch.pending.empty()) {
    replace_state(store, std::move(batch.state));
    return {};
  }

  FileJournal journal = core.file_journal();
  std::vector<std::string> removed_after;
  auto applied = lower_pending(core, batch, batch.pending, journal, writes, removed_after);
  if (applied) applied = core.apply(writes);
  core.finish_file_journal(std::move(journal), applied.has_value());
  if (!applied) return applied;
  for (const auto& id : removed_after) remove_sealed_file_of(core.folder(), id);

  replace_state(store, std::move(batch.state));
  if (split->whole) {
    core.part_digests() = std::move(sealed->digests);
  } else {
    for (auto& [key, digest] : sealed->digests) core.part_digests().insert_or_assign(key, digest);
  }
  return {};
}

// ---- the in-meeting save

std::expected<void, StoreError> save_in_meeting(Store& store, const IdentityRecord& identity, std::uint64_t now_ms,
                                                bool in_meeting, const TeamPresenceSender& send_team_presence) {
  auto batch = store.batch();
  if (batch.state.in_meeting != in_meeting) {
    batch.state.in_meeting = in_meeting;
    batch.state.presence_dirty = true;
    const std::uint64_t sent = batch.state.presence_sent_ms;
    const std::uint64_t since = now_ms > sent ? now_ms - sent : 0;
    if (since >= kPresenceResendMs) send_team_presence(batch, identity, now_ms);
  }
  return save_state(store, std::move(batch));
}

// ---- start-up fill of unset contact flags

namespace {
corvane::log::Logger& engine_logger() { return corvane::log::get("qen_teams_engine"); }
}  // namespace

void fill_unset_contact_flags(Store& store) {
  const auto& contacts = store.state().contacts;
  if (std::any_of(contacts.begin(), contacts.end(), [](const auto& c) { return !c.group_calls; })) {
    auto batch = store.batch();
    auto& list = batch.state.contacts;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (std::as_const(list)[i].group_calls) continue;
      auto& c = list[i];
      c.group_calls = c.from_team;
    }
    if (auto saved = save_state(store, std::move(batch)); !saved) {
      engine_logger().warn("could not note which contacts take group calls: {}", saved.error().text());
    }
  }
  const auto& now = store.state().contacts;
  if (std::any_of(now.begin(), now.end(), [](const auto& c) { return !c.added_by_user; })) {
    auto batch = store.batch();
    auto& list = batch.state.contacts;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (std::as_const(list)[i].added_by_user) continue;
      auto& c = list[i];
      c.added_by_user = !c.auto_created && !c.from_team;
    }
    if (auto saved = save_state(store, std::move(batch)); !saved) {
      engine_logger().warn("could not note where contacts' keys came from: {}", saved.error().text());
    }
  }
}

}  // namespace qen::engine
