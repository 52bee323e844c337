// Message rows: the clear columns a StoredMessage fills, its sealed body, and
// the sealed files that take large attachment data out of the rows.
//
// Pure apart from the file writes, which run with the engine's store mutex held.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/records/message.hpp"
#include "qen/engine/store/error.hpp"
#include "store/core.hpp"
#include "store/file_journal.hpp"

namespace qen::engine {

// Attachment data of this many bytes or more is kept in a sealed file.
inline constexpr std::size_t kAttachmentFileThreshold = 1025;

// The messages row columns of a message.
MessageColumns message_columns(const StoredMessage& m);
// The row as written inside a transaction: columns and sealed body.
std::expected<SealedMessageUpsert, StoreError> seal_message_row(corvane::ByteView key, const StoredMessage& m);
std::expected<StoredMessage, StoreError> decode_message_row(corvane::ByteView key, std::string_view id,
                                                            corvane::ByteView sealed);
// The rows of one query that open: a row that does not is logged and left
// out, so one damaged row hides only itself and never the rows beside it.
std::vector<StoredMessage> decode_readable_rows(corvane::ByteView key, const std::vector<SealedRow>& rows);

// Moves attachment data of 1025 bytes or more into the sealed file named after
// the message id, first setting aside in `journal` what the last commit left
// there. Answers whether the data moved; on failure the message is unchanged.
std::expected<bool, StoreError> externalize_attachment(const std::filesystem::path& profile, corvane::ByteView key,
                                                       StoredMessage& m, FileJournal& journal);

}  // namespace qen::engine
