/*
 * Prepares a successor identity in a waiting folder beside the current profile, and handles what
 * surrounds the switch to it. prepare_new_identity derives the keys from the recovery words and
 * writes them into a fresh store, which discard_new_identity can remove again.
 * count_pending_retire_notices tells whether everyone has been informed, remove_retired_keys
 * strips the old profile of its secrets, and note_pending_switch leaves a marker naming the
 * archive folder. None of these functions moves the profile itself.
 */
#include "qen/engine/engine/lifecycle/new_identity.hpp"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "corvane/numbers.hpp"
#include "platform/files.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/contacts/identity_setup.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/store/folders.hpp"
#include "common/engine_logs.hpp"
#include "engine/refusal.hpp"

namespace qen::engine {
namespace {

namespace fs = std::filesystem;

// Both functions that delete a waiting folder ask this first, so a wrong path can't cost a normal
// profile its files.
bool names_waiting_folder(const fs::path& waiting) { return get_profile_folder_name(waiting).ends_with(kNewIdentitySuffix); }

// What the current identity's record tells the checks before and after the
// derivation. The public key is enough: a retired identity whose keys a
// switch already removed may still start its successor.
struct CurrentIdentity {
  corvane::Bytes signing_public;
  std::uint64_t new_identity_ms = 0;
};

asio::awaitable<std::expected<CurrentIdentity, EngineError>> current_identity(Engine& engine) {
  auto store = co_await engine.store.lock();
  const State& state = store->state();
  if (!state.identity) co_return std::unexpected(EngineError::no_identity());
  co_return CurrentIdentity{corvane::Bytes(state.identity->signing_public.begin(), state.identity->signing_public.end()),
                            state.new_identity_ms};
}

// The clock is read again after the check, hence the guard on the subtraction. Part days round up:
// 36 hours left is one day and a remainder, shown as 2 days.
std::optional<EngineError> thirty_day_refusal(std::uint64_t new_identity_ms) {
  if (new_identity_allowed_at(new_identity_ms, corvane::now_ms()) == 0) return std::nullopt;
  const std::uint64_t allowed = corvane::saturating_add(new_identity_ms, kNewIdentitySpacingMs);
  const std::uint64_t now = corvane::now_ms();
  const std::uint64_t remaining = allowed > now ? allowed - now : 0;
  const std::uint64_t days = remaining / corvane::kDayMs + (remaining % corvane::kDayMs != 0 ? 1 : 0);
  return EngineError::other(fmt::format(
      "To avoid mistakes, a new identity can be started once every 30 days. This PC can start the next one in {} "
      "day{}.",
      days, days == 1 ? "" : "s"));
}

// Runs the derivation on the blocking pool so the engine's other coroutines can go on. Exceptions
// from the work become ordinary errors here, so callers have a single failure path.
asio::awaitable<std::expected<corvane::Identity, EngineError>> derive_on_pool(corvane::RecoveryWords words) {
  try {
    // The lambda is mutable because it moves the words out of its own capture, which makes it good
    // for one call.
    auto work = [words = std::move(words)]() mutable { return identity_from_words(std::move(words)); };
    auto derived = co_await corvane::spawn_blocking(std::move(work));
    if (!derived) co_return std::unexpected(EngineError(std::move(derived.error())));
    co_return std::move(*derived);
  } catch (const std::exception& e) {
    co_return std::unexpected(EngineError::other(std::string("the key derivation stopped: ") + e.what()));
  } catch (...) {
    co_return std::unexpected(EngineError::other("the key derivation stopped"));
  }
}

// Empty when the identity is not retired or no successor was named.
asio::awaitable<std::string> named_successor(Engine& engine) {
  auto store = co_await engine.store.lock();
  const auto& retired = store->state().retired;
  co_return retired ? retired->successor_id : std::string();
}

std::optional<EngineError> clear_folder(const fs::path& folder, std::string_view sentence) {
  std::error_code ec;
  // Looks at the entry itself without following a link. A link or plain file in the folder's place
  // is therefore refused as not a directory instead of being deleted.
  const auto status = fs::symlink_status(folder, ec);
  // An absent folder is already clear. This is tested before ec, since a lookup that finds nothing
  // may set ec as well.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (!ec && status.type() != fs::file_type::directory) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) fs::remove_all(folder, ec);
  if (!ec) return std::nullopt;
  return EngineError::other(fmt::format("{}: {}", sentence, ec.message()));
}

// The bytes are overwritten before the size drops to zero, because shrinking alone could leave the
// old key in memory.
void wipe_conversation_keys(StoredConversation& conv) {
  for (corvane::SecretBytes* key : {&conv.root_key, &conv.sending_chain, &conv.receiving_chain, &conv.v3.state}) {
    corvane::secure_wipe(key->data(), key->size());
    key->resize(0);
  }
  conv.prev.reset();
}

// Leaves the public keys in place, so current_identity can still compare against a retired
// identity.
void wipe_private_keys(IdentityRecord& identity) {
  for (corvane::SecretBytes* key : {&identity.signing_private, &identity.exchange_private, &identity.pq_private}) {
    corvane::secure_wipe(key->data(), key->size());
    key->resize(0);
  }
}

}  // namespace

// Returns 0 when a new identity may start now, otherwise the time from which it may. A
// new_identity_ms of 0 means no start is on record and nothing to wait for. The limit itself is
// already allowed: with a start at T and spacing S, T+S-1 gives T+S, while T+S gives 0.
std::uint64_t new_identity_allowed_at(std::uint64_t new_identity_ms, std::uint64_t now_ms) {
  if (new_identity_ms == 0) return 0;
  const std::uint64_t allowed = corvane::saturating_add(new_identity_ms, kNewIdentitySpacingMs);
  return now_ms < allowed ? allowed : 0;
}

// Each refusal comes before clear_folder, so a rejected request leaves an identity that is already
// waiting untouched. The quick checks run before the key derivation, and no store lock is held
// while it runs.
asio::awaitable<std::expected<PreparedIdentityView, EngineError>> prepare_new_identity(Engine& engine, fs::path waiting,
                                                                                       std::string phrase,
                                                                                       std::string name,
                                                                                       KeyProtector& protector) {
  // Into the words' own wiping form at once, so that no refusal below drops the text unwiped.
  corvane::RecoveryWords words = split_phrase_words(phrase);
  corvane::secure_wipe(phrase.data(), phrase.size());
  if (!names_waiting_folder(waiting)) co_return std::unexpected(refusal(new_identity_text::kNotAWaitingFolder));
  auto current = co_await current_identity(engine);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (auto too_soon = thirty_day_refusal(current->new_identity_ms)) co_return std::unexpected(std::move(*too_soon));

  auto derived = co_await derive_on_pool(std::move(words));
  if (!derived) co_return std::unexpected(std::move(derived.error()));
  const corvane::Identity& fresh = *derived;
  // The same words would derive the current identity again, which can't be its own successor.
  if (corvane::bytes_equal_ct(fresh.signing_public.view(), current->signing_public))
    co_return std::unexpected(refusal(new_identity_text::kSameWords));

  // Read after the derivation, so a successor named in the meantime is still noticed.
  const std::string successor_id = co_await named_successor(engine);
  if (!successor_id.empty()) {
    auto waiting_now = read_waiting_identity(engine, waiting, protector);
    if (!waiting_now) co_return std::unexpected(EngineError(std::move(waiting_now.error())));
    // Refuses only if the waiting folder really holds the successor the contacts were told about
    // and these words give another one. If they were told A and A is waiting, words for B are
    // refused, while words for A rebuild it. If something else is waiting, it may be replaced.
    if (*waiting_now && (*waiting_now)->first == successor_id && successor_id != fresh.display_id) {
      co_return std::unexpected(EngineError::other(fmt::format(
          "Your contacts were told that {} is your new identity, and it is ready on this PC. Switch to it instead.",
          successor_id)));
    }
  }
  if (auto failed = clear_folder(waiting, "the folder for the new identity could not be cleared"))
    co_return std::unexpected(std::move(*failed));

  PreparedIdentityView view{fresh.display_id, format_identity_contact_code(fresh, engine.announced_caps)};
  const std::uint64_t now = corvane::now_ms();
  const std::string cleaned = clean_display_text(name);
  {
    // The block limits the store's lifetime, so the waiting folder is no longer held open by it
    // when the view is returned.
    auto store = open_store(waiting, protector);
    if (!store) co_return std::unexpected(EngineError(std::move(store.error())));
    if (auto written = write_new_identity_store(*store, fresh, cleaned, now); !written)
      co_return std::unexpected(EngineError(std::move(written.error())));
  }
  new_identity_log().info("a new identity is ready to replace this one after the switch");
  co_return view;
}

std::expected<void, StoreError> write_new_identity_store(Store& store, const corvane::Identity& identity,
                                                         std::string name, std::uint64_t now_ms) {
  StoreBatch batch = store.batch();
  batch.state.identity = identity_record_of(identity);
  batch.state.profile_name = std::move(name);
  // Written into the successor's own store, so after the switch the 30 days count from this
  // moment.
  batch.state.new_identity_ms = now_ms;
  return save_state(store, std::move(batch));
}

// A folder that is already gone counts as success, so a repeated discard does no harm.
std::expected<void, EngineError> discard_new_identity(const fs::path& waiting) {
  if (!names_waiting_folder(waiting)) return std::unexpected(refusal(new_identity_text::kNotAWaitingFolder));
  if (auto failed = clear_folder(waiting, "the new identity could not be removed")) return std::unexpected(*failed);
  return {};
}

asio::awaitable<RetireProgress> count_pending_retire_notices(Engine& engine) {
  auto store = co_await engine.store.lock();
  RetireProgress progress;
  const auto& retired = store->state().retired;
  if (!retired) co_return progress;
  progress.retired = true;
  progress.mailbox_told = retired->mailbox_told;
  auto pending = load_pending_messages(*store);
  if (!pending) {
    // Not knowing what is left must never read as everyone told: a switch
    // that is not forced would remove the keys the notices still need.
    new_identity_log().warn("the queued retire notices could not be counted: {}", pending.error().text());
    co_return progress;
  }
  for (const StoredMessage& m : *pending)
    if (m.copy_of == kRetireQueue) ++progress.contacts_left;
  // Needs both halves: no notices left but an untold mailbox is not done, and neither is a told
  // mailbox with two notices left.
  progress.done = progress.contacts_left == 0 && progress.mailbox_told;
  co_return progress;
}

// Refused unless the identity is retired, as the keys can't be brought back from this profile. The
// identity record and the conversations stay, only without their secrets. The retired mark stays
// too, so the call can be repeated after a failure.
asio::awaitable<std::expected<void, EngineError>> remove_retired_keys(Engine& engine) {
  auto store = co_await engine.store.lock();
  if (!store->state().retired) co_return std::unexpected(refusal(new_identity_text::kOnlyRetiredKeys));
  StoreBatch batch = store->batch();
  if (batch.state.identity) wipe_private_keys(*batch.state.identity);
  for (MyPrekey& prekey : batch.state.v4.prekeys) wipe_my_prekey(prekey);
  batch.state.v4.prekeys.clear();
  batch.queue_blob_delete(std::string(kMyBundleBlobKey));
  // The ids are collected first, so the list is not being walked while
  // find_conversation_for_change hands out entries for editing.
  std::vector<std::string> ids;
  for (const StoredConversation& conv : batch.state.conversations) ids.push_back(conv.id);
  for (const std::string& id : ids) wipe_conversation_keys(*find_conversation_for_change(batch.state, id));
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  // A failed checkpoint is reported as an error even though the save before it stands.
  if (auto flushed = checkpoint_journal(*store); !flushed) co_return std::unexpected(EngineError(flushed.error()));
  new_identity_log().info("the retired identity's private keys and session keys were removed from this profile");
  co_return std::expected<void, EngineError>{};
}

// Writes down the intent only. The marker holds just the archive folder's name, while the caller
// gets the full path. The waiting identity is checked first, so no marker is left that points to a
// switch without a successor.
std::expected<fs::path, EngineError> note_pending_switch(const fs::path& profile, const fs::path& waiting) {
  auto noted_failure = [](std::string_view why) {
    return std::unexpected(EngineError::other(fmt::format("the switch could not be noted: {}", why)));
  };
  if (!is_identity_folder(waiting)) return noted_failure("no new identity is waiting");
  auto archive = unique_retired_path(profile);
  if (!archive) return noted_failure(archive.error().text());
  const std::string name = get_profile_folder_name(*archive);
  // Flushed before it is renamed into place, and the folder after: a power
  // cut leaves no marker, or the whole one.
  const fs::path temporary = profile / (std::string(kSwitchMarker) + ".tmp");
  const corvane::ByteView text(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  if (auto written = platform::write_file_replacing(profile / kSwitchMarker, temporary, text); !written)
    return noted_failure(std::strerror(written.error().error()));
  return *archive;
}

}  // namespace qen::engine
