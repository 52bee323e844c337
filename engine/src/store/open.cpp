// Opening a profile folder as a Store, with the one-time steps older
// profiles need.
#include <algorithm>
#include <string>
#include <utility>

#include "qen/engine/store/folders.hpp"
#include "qen/engine/store/sealed.hpp"
#include "store/access.hpp"
#include "store/message_rows.hpp"
#include "store/opening.hpp"
#include "store/state_rows.hpp"

namespace qen::engine {

namespace {

// One chunk of the migration inside its transaction.
std::expected<std::size_t, StoreError> migrate_chunk(Store& store, std::span<const std::string> ids,
                                                    FileJournal& journal) {
  StoreCore& core = StoreAccess::core(store);
  std::size_t moved_count = 0;
  for (const std::string& id : ids) {
    auto row = load_message_row(store, id);
    if (!row) {
      log_store_warning("a stored message could not be read: ", row.error());
      continue;
    }
    if (!*row) continue;
    auto moved = externalize_attachment(core.folder(), core.key(), **row, journal);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) continue;
    auto sealed = seal_message_row(core.key(), **row);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto updated = core.update_message_body(id, sealed->body); !updated) return std::unexpected(updated.error());
    ++moved_count;
  }
  if (!journal.empty()) {
    if (auto marked = core.put_meta(kFileSaveMarkerKey, journal.token_bytes()); !marked) {
      return std::unexpected(marked.error());
    }
  }
  if (auto committed = core.commit(); !committed) return std::unexpected(committed.error());
  return moved_count;
}

// The State of a core row, its parts loaded and its version raised, and the
// digests of its rows. A state kept whole in one row by an older version is
// split now; when that fails, empty digests make the next save write every part.
std::expected<void, StoreError> load_core_row(Store& store, corvane::ByteView sealed_core) {
  StoreCore& core = StoreAccess::core(store);
  auto plain = open_stored_value(core.key(), meta_row_label(kCoreKey), sealed_core);
  if (!plain) return std::unexpected(plain.error());
  auto state = read_state(plain->view());
  plain->wipe();
  if (!state) return std::unexpected(state.error());
  if (state->version > kStateVersion) {
    return std::unexpected(StoreError::damaged(store_text::newer_format(state->version)));
  }
  const bool had_parts = state->parts.has_value();
  if (had_parts) {
    if (auto loaded = load_state_parts(core, *state); !loaded) return std::unexpected(loaded.error());
  }
  state->version = kStateVersion;
  auto parts = serialize_state(*state);
  if (!parts) return std::unexpected(parts.error());
  PartDigests digests = digest_parts(*parts);
  if (!had_parts) {
    if (auto split = core.write_state_parts(*parts); !split) {
      log_store_warning("could not split the stored state into parts yet: ", split.error());
      digests.clear();
    }
  }
  core.part_digests() = std::move(digests);
  StoreAccess::state(store) = std::move(*state);
  return {};
}

// Finishes a save of attachment files that the end of the process cut short,
// which only a token still in flight tells; answers whether there was one.
// The token the database holds as committed tells whether that save got past
// its COMMIT.
std::expected<bool, StoreError> finish_cut_short_save(StoreCore& core) {
  auto in_flight = core.read_meta(kFileSaveInFlightKey);
  if (!in_flight) return std::unexpected(in_flight.error());
  if (!*in_flight) return false;
  const std::string token((*in_flight)->begin(), (*in_flight)->end());
  auto marker = core.read_meta(kFileSaveMarkerKey);
  if (!marker) return std::unexpected(marker.error());
  const bool committed = *marker && std::string((*marker)->begin(), (*marker)->end()) == token;
  core.finish_file_journal(FileJournal::left_in(core.folder(), token), committed);
  return true;
}

// Whether the row keeps its attachment's bytes in the sealed file of its id.
bool names_its_file(const StoredMessage& m) {
  return m.attachment && m.attachment->data.empty() && m.attachment->downloaded;
}

}  // namespace

std::size_t sweep_unnamed_files(Store& store) {
  StoreCore& core = StoreAccess::core(store);
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(core.folder() / "files", ec)) {
    std::error_code type_error;
    if (!entry.is_regular_file(type_error)) continue;
    const std::string file_name = entry.path().filename().string();
    bool unnamed = false;
    if (file_name.ends_with(".tmp")) {
      unnamed = is_sealed_file_name(std::string_view(file_name).substr(0, file_name.size() - 4));
    } else if (is_sealed_file_name(file_name)) {
      // A row that cannot be read may still name its file: it stays.
      auto row = load_message_row(store, file_name);
      unnamed = row && !(*row && names_its_file(**row));
    }
    std::error_code remove_error;
    if (unnamed && std::filesystem::remove(entry.path(), remove_error)) ++removed;
  }
  if (removed > 0) log_store_info("removed " + std::to_string(removed) + " files that no message names");
  return removed;
}

std::expected<std::size_t, StoreError> migrate_attachments_into_files(Store& store) {
  StoreCore& core = StoreAccess::core(store);
  auto done = core.has_meta(kAttachmentsMarkerKey);
  if (!done) return std::unexpected(done.error());
  if (*done) return 0;

  auto ids = core.large_message_ids(kMigrationRowBytes);
  if (!ids) return std::unexpected(ids.error());

  std::size_t moved_count = 0;
  for (std::size_t start = 0; start < ids->size(); start += kMigrationChunk) {
    const std::size_t end = std::min(ids->size(), start + kMigrationChunk);
    // The token in flight is committed before the chunk's transaction begins.
    FileJournal journal = core.file_journal();
    if (auto started = journal.start(); !started) return std::unexpected(started.error());
    if (auto began = core.begin(); !began) {
      core.finish_file_journal(std::move(journal), false);
      return std::unexpected(began.error());
    }
    auto moved = migrate_chunk(store, std::span<const std::string>(*ids).subspan(start, end - start), journal);
    if (!moved) core.rollback();
    core.finish_file_journal(std::move(journal), moved.has_value());
    if (!moved) return std::unexpected(moved.error());
    moved_count += *moved;
  }

  static constexpr std::uint8_t kDone[] = {'1'};
  if (auto marked = core.put_meta(kAttachmentsMarkerKey, kDone); !marked) return std::unexpected(marked.error());
  if (moved_count > 0) {
    log_store_info("moved " + std::to_string(moved_count) + " attachments into sealed files");
  }
  return moved_count;
}

std::expected<void, StoreError> import_state_file(Store& store, const std::filesystem::path& path) {
  auto file = read_profile_file(path);
  if (!file) return std::unexpected(file.error());
  auto plain = open_legacy_state_file(StoreAccess::core(store).key(), *file);
  if (!plain) return std::unexpected(plain.error());
  auto imported = read_state(plain->view());
  plain->wipe();
  if (!imported) return std::unexpected(imported.error());

  auto batch = store.batch();
  batch.state = std::move(*imported);
  batch.state.version = kStateVersion;
  for (auto& m : std::exchange(batch.state.messages, {})) batch.queue_message(std::move(m));
  if (auto saved = save_state(store, std::move(batch)); !saved) return saved;

  auto moved = rename_path(path, with_file_name(path, "state.bin.imported"));
  if (!moved) return std::unexpected(StoreError::io("cannot rename " + path.string() + ": " + moved.error().message()));
  return {};
}

std::expected<Store, StoreError> open_store(const std::filesystem::path& folder, KeyProtector& protector) {
  auto opened = StoreCore::open(folder, protector);
  if (!opened) return std::unexpected(opened.error());

  State empty{};
  empty.version = kStateVersion;
  Store store = StoreAccess::make(std::move(opened->core), std::move(empty));
  auto cut_short = finish_cut_short_save(StoreAccess::core(store));
  if (!cut_short) return std::unexpected(cut_short.error());

  if (!opened->core_row) {
    const auto legacy = folder / "state.bin";
    auto found = profile_file_exists(legacy);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (auto imported = import_state_file(store, legacy); !imported) return std::unexpected(imported.error());
    }
  } else if (auto loaded = load_core_row(store, *opened->core_row); !loaded) {
    return std::unexpected(loaded.error());
  }

  if (auto migrated = migrate_attachments_into_files(store); !migrated) {
    log_store_warning("could not move attachments into sealed files yet: ", migrated.error());
  }
  // Every save sets aside what it replaces or deletes, so files no row names
  // are left only where a save was cut short: a store with many files opens
  // without reading a row for each of them.
  if (*cut_short) sweep_unnamed_files(store);
  return store;
}

}  // namespace qen::engine
