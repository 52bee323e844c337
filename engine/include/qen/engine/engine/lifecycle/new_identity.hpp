// A new identity beside the current one: made from new recovery words into
// the sibling folder "<profile>.new-identity", where it waits without
// connecting; the removal of a retired identity's keys before the switch, and
// the marker that the next start acts on (see pending_switch.hpp); how far a
// retirement has been told, which every switch and the status view ask.
//
// The 30-day rule lives in the identity: one started as a new identity may
// start the next one only 30 days later.
//
// Concurrency: the operations taking an engine run on the task scheduler and
// take its store mutex only for short reads and the one save; the key
// derivation runs on the blocking pool. The waiting identity's store is open
// only inside one call, so a second call at the same time finds it in use.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/identity.hpp"
#include "corvane/json/record.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::uint64_t kNewIdentitySpacingMs = 2'592'000'000;  // 30 days

namespace new_identity_text {
inline constexpr std::string_view kNotAWaitingFolder = "not a folder for a new identity";
inline constexpr std::string_view kSameWords = "These are the words of this identity. A new identity needs new words.";
inline constexpr std::string_view kRetireFirst = "Retire this identity first.";
inline constexpr std::string_view kStillTelling = "Your contacts and the server are still being told.";
inline constexpr std::string_view kNoneWaiting = "No new identity is waiting; start one first.";
inline constexpr std::string_view kOnlyRetiredKeys = "Only a retired identity's keys can be removed.";
}  // namespace new_identity_text

// The waiting identity as the web view shows it, in its key order.
struct PreparedIdentityView {
  std::string display_id;
  std::string contact_link;

  bool operator==(const PreparedIdentityView&) const = default;
};

constexpr auto json_record(std::type_identity<PreparedIdentityView>) {
  using namespace corvane::json;
  return record(field("display_id", &PreparedIdentityView::display_id, required),
                field("contact_link", &PreparedIdentityView::contact_link, required));
}

// How far the retirement has been told.
struct RetireProgress {
  bool retired = false;
  bool mailbox_told = false;
  std::uint64_t contacts_left = 0;
  bool done = false;

  bool operator==(const RetireProgress&) const = default;
};

constexpr auto json_record(std::type_identity<RetireProgress>) {
  using namespace corvane::json;
  return record(field("retired", &RetireProgress::retired, required),
                field("mailbox_told", &RetireProgress::mailbox_told, required),
                field("contacts_left", &RetireProgress::contacts_left, required),
                field("done", &RetireProgress::done, required));
}

// The time from which this identity may start a new one, when that is still
// after `now_ms`; 0 when it may now.
[[nodiscard]] std::uint64_t new_identity_allowed_at(std::uint64_t new_identity_ms, std::uint64_t now_ms);

// Derives the identity of `phrase` and stores it, complete, as a new store in
// `waiting` (which must be named for a new identity), replacing whatever was
// there unless the retirement told the contacts it is the successor.
[[nodiscard]] asio::awaitable<std::expected<PreparedIdentityView, EngineError>> prepare_new_identity(
    Engine& engine, std::filesystem::path waiting, std::string phrase, std::string name, KeyProtector& protector);

// The new store's one write: the identity, its profile name and when it was started.
[[nodiscard]] std::expected<void, StoreError> write_new_identity_store(Store& store, const corvane::Identity& identity,
                                                                       std::string name, std::uint64_t now_ms);

// Removes the waiting folder with all it holds; nothing there is no error.
[[nodiscard]] std::expected<void, EngineError> discard_new_identity(const std::filesystem::path& waiting);

// The "ctl:retire" rows still queued and whether the server took the
// retirement. A count that cannot be made is never done.
[[nodiscard]] asio::awaitable<RetireProgress> count_pending_retire_notices(Engine& engine);

// The retired identity's private keys, prekey secrets, own bundle and every
// conversation's session keys go, saved and checkpointed in one hold of the
// store mutex. Refused unless the identity is retired.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> remove_retired_keys(Engine& engine);

// Writes the marker naming a fresh archive for the profile, through a
// temporary file; the archive's path.
[[nodiscard]] std::expected<std::filesystem::path, EngineError> note_pending_switch(
    const std::filesystem::path& profile, const std::filesystem::path& waiting);

}  // namespace qen::engine
