// The steps of opening that older profiles need once: the import of a legacy
// single-file state and the move of attachment data out of older rows; and
// the sweep of files that a process ended mid-save left behind. open_store
// runs them all; they are named here so that each can be tried alone.
//
// Concurrency: as store.hpp, with the engine's store mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "qen/engine/store/error.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

// Rows whose sealed body is at least this long may carry attachment data.
inline constexpr std::int64_t kMigrationRowBytes = 1400;
inline constexpr std::size_t kMigrationChunk = 32;

// Moves large attachment data out of rows written before it lived in files,
// 32 rows to a transaction, until the marker row says it is done; answers how
// many messages changed. A failed chunk is rolled back and its files taken
// back; earlier chunks stay.
std::expected<std::size_t, StoreError> migrate_attachments_into_files(Store& store);

// Removes the files of `files` that no committed row names: a sealed file
// whose message is gone or keeps its bytes elsewhere, and a half-written
// temporary one. Answers how many went.
std::size_t sweep_unnamed_files(Store& store);

// Imports a legacy `state.bin` into a store without a core row, in one save,
// then moves the file aside to `state.bin.imported`.
std::expected<void, StoreError> import_state_file(Store& store, const std::filesystem::path& path);

}  // namespace qen::engine
