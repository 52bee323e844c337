/*
 * Asks SQLite to copy the write-ahead log into the database and empty the log.
 */
#include "qen/engine/store/store.hpp"
#include "store/access.hpp"
#include "store/database.hpp"

namespace qen::engine {

std::expected<void, StoreError> checkpoint_journal(Store& store) {
  return StoreAccess::core(store).database().exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace qen::engine
