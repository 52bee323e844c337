/*
 * Fetches a message's attachment from the file host, opens it and keeps it sealed on disk.
 * download_attachment drives the steps: look up the message, refuse early, claim the message id,
 * charge the daily budget, wait for a slot, fetch to a part file, decrypt, store, and mark the
 * message last. The store lock is taken anew for each short step and is not held during the
 * transfer or the decryption. The budget and message changes go through store batches, and part
 * files left by a broken run are removed by sweep_partial_downloads.
 */
#include "qen/engine/engine/attachments/download.hpp"

#include <system_error>

#include "corvane/aes_gcm.hpp"
#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/fatal.hpp"
#include "corvane/log.hpp"
#include "corvane/numbers.hpp"
#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/attachments/saving.hpp"
#include "qen/engine/engine/attachments/send.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/store/sealed.hpp"
#include "store/file_io.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

using corvane::Bytes;
using corvane::ByteView;

constexpr std::uint64_t kHourMs = 3'600'000;

std::string budget_refusal(std::string_view scope, std::uint64_t megabytes, std::uint64_t hours) {
  return "You have fetched " + std::to_string(megabytes) + " MB " + std::string(scope) +
         " today, which is the limit. More is possible in about " + std::to_string(hours) + " h.";
}

// What the first look at the message found: the file to fetch, or the
// answer already due.
struct Wanted {
  std::string sender;
  std::uint64_t size = 0;
  SwarmRef swarm;
};
using FirstLook = std::expected<std::variant<Wanted, MessageView>, EngineError>;

// The author if the message names one, otherwise the signing key of the conversation's contact in
// hex. An empty result still serves as a budget key, so downloads without a known sender share one
// count.
std::string sender_key(const State& state, const StoredMessage& message) {
  if (!message.author.empty()) return message.author;
  const StoredConversation* conv = find_conversation(state, message.conversation_id);
  const StoredContact* contact = conv ? find_contact(state, conv->contact_id) : nullptr;
  return contact ? corvane::to_hex_lower(contact->identity.signing_public) : std::string();
}

// Copies out what the download needs so that the store lock ends with this call. The request check
// comes before the attachment checks, so a message from a contact request is refused whatever it
// carries.
asio::awaitable<FirstLook> first_look(Engine& engine, const std::string& message_id) {
  auto store = co_await engine.store.lock();
  auto message = load_message_by_id(*store, message_id);
  if (!message) co_return std::unexpected(EngineError::not_found("message"));
  if (is_from_request(store->state(), *message))
    co_return std::unexpected(EngineError::refused(std::string(kFromRequestRefusal)));
  Wanted wanted;
  wanted.sender = sender_key(store->state(), *message);
  if (!message->attachment) co_return std::unexpected(EngineError::not_found("attachment"));
  // Already fetched: the view is the final answer, and nothing is charged or transferred.
  if (message->attachment->downloaded) co_return build_message_view(store->state(), *message);
  if (!message->attachment->swarm) co_return std::unexpected(EngineError::not_found("file"));
  wanted.size = message->attachment->size;
  // Moves the reference out of the loaded message, which is not used again.
  wanted.swarm = std::move(*message->attachment->swarm);
  co_return wanted;
}

// Holds the message id in the in-flight set for the life of the download.
class InFlight {
 public:
  // Gives none if the id is already in the set, so two downloads of one message cannot run side by
  // side. The lock is held for the insert alone.
  static std::optional<InFlight> enter(Engine& engine, std::string id) {
    if (!engine.download_state.lock()->insert(id).second) return std::nullopt;
    return InFlight(engine, std::move(id));
  }
  // The moved-from object loses its engine pointer, so the id is erased once, by the object that
  // ends up holding it.
  InFlight(InFlight&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)), id_(std::move(other.id_)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  InFlight& operator=(InFlight&&) = delete;
  // Runs on each way out of the download, errors included, or the message could not be fetched
  // again in this run. The engine must outlive this object.
  ~InFlight() {
    if (engine_) engine_->download_state.lock()->erase(id_);
  }

 private:
  InFlight(Engine& engine, std::string id) : engine_(&engine), id_(std::move(id)) {}
  Engine* engine_;
  std::string id_;
};

// Charges before the transfer starts, and a later failure does not give the amount back. A failed
// save is reported ahead of a refusal.
asio::awaitable<std::expected<void, EngineError>> note_daily_download(Engine& engine, const std::string& sender,
                                                                      std::uint64_t size) {
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  // Changes the batch's copy of the budget; it takes effect with the save below.
  auto charged = charge_download(batch.state.downloads, sender, size, corvane::now_ms());
  // The window opened here is kept even when the download is refused.
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  if (!charged) co_return std::unexpected(EngineError::refused(std::move(charged.error())));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<std::filesystem::path, EngineError>> new_part_path(Engine& engine) {
  auto store = co_await engine.store.lock();
  const std::filesystem::path folder = store->folder() / "files";
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) co_return std::unexpected(EngineError(StoreError::io(made.message())));
  // A fresh id per attempt keeps two downloads from writing to the same part file; the suffix is
  // what the sweep looks for.
  co_return folder / (new_uuid() + std::string(kPartFileSuffix));
}

// The fetched bytes, the temporary file gone however it went.
asio::awaitable<std::expected<Bytes, EngineError>> fetch_sealed(Engine& engine, const Wanted& wanted,
                                                                 const std::filesystem::path& part) {
  // The sealed file is longer than the stated size by the tag, so the limit allows for that and
  // nothing more. The saturating sum keeps a huge stated size from wrapping to a small limit.
  auto fetched = co_await engine.file_host->start_gateway_download(
      wanted.swarm.cid, corvane::saturating_add(wanted.size, std::uint64_t{corvane::kAesGcmTagBytes}), part);
  // Reads and deletes on a blocking thread. After a failed fetch it skips the read but still
  // deletes, and a failed delete does not change the result. A task dropped before this step
  // leaves its part file to the sweep.
  auto read = [part, ok = fetched.has_value()]() -> std::expected<Bytes, StoreError> {
    std::expected<Bytes, StoreError> bytes = ok ? detail::read_whole_file(part) : Bytes{};
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return bytes;
  };
  auto bytes = co_await corvane::spawn_blocking(std::move(read));
  // Must be tested first: after a failed fetch `bytes` is an empty success, not an error.
  if (!fetched) co_return std::unexpected(wrap_file_error(fetched.error()));
  if (!bytes) co_return std::unexpected(EngineError(std::move(bytes.error())));
  co_return std::move(*bytes);
}

asio::awaitable<std::expected<MessageView, EngineError>> mark_fetched(Engine& engine, const std::string& message_id) {
  auto store = co_await engine.store.lock();
  if (auto saved = save_attachment_fetched(*store, message_id, true); !saved)
    co_return std::unexpected(EngineError(saved.error()));
  // Loaded again after the save, so the view shows the new flag. The save does not fail for a
  // message deleted in the meantime; that case shows up here as not found.
  auto message = load_message_by_id(*store, message_id);
  if (!message) co_return std::unexpected(EngineError::not_found("message"));
  MessageView view = build_message_view(store->state(), *message);
  engine.events.publish(MessageChangedEvent{view});
  co_return view;
}

}  // namespace

std::expected<void, StoreError> save_attachment_fetched(Store& store, const std::string& message_id, bool fetched) {
  StoreBatch batch = store.batch();
  // Clearing the flag needs a swarm reference, because without one first_look could not offer the
  // file for fetching again. A missing message or attachment changes nothing and is not an error.
  if (auto message = batch.find_message(message_id);
      message && message->attachment && (fetched || message->attachment->swarm)) {
    message->attachment->downloaded = fetched;
    batch.queue_message(std::move(*message));
  }
  return save_state(store, std::move(batch));
}

// Counts bytes per sender and in total over one window. Both limits are checked before either
// count is written, so a refusal leaves the counts as they were; a window opened by the call stays
// open.
std::expected<void, std::string> charge_download(DownloadBudget& budget, const std::string& sender, std::uint64_t size,
                                                 std::uint64_t now) {
  // A clock set back gives 0, which keeps the current window and its counts.
  const std::uint64_t since = now > budget.window_start_ms ? now - budget.window_start_ms : 0;
  if (since > kDownloadWindowMs) {
    budget.window_start_ms = now;
    budget.total_bytes = 0;
    budget.by_sender.clear();
  }
  // The contains test avoids adding an empty entry for a sender who is then refused.
  const std::uint64_t used = budget.by_sender.contains(sender) ? budget.by_sender[sender] : 0;
  // Small files cost a minimum, so a flood of tiny ones still uses up the budget.
  const std::uint64_t charge = std::max(size, kMinDownloadCharge);
  const std::uint64_t window_end = corvane::saturating_add(budget.window_start_ms, kDownloadWindowMs);
  // Rounded so that it does not say 0: with 90 minutes left it is 1 + 1 = 2, and at the very end
  // of the window it is 1.
  const std::uint64_t hours = (window_end > now ? window_end - now : 0) / kHourMs + 1;
  const std::uint64_t sender_after = corvane::saturating_add(used, charge);
  // The 250 here and the 1024 below are text alone; the constants decide, so change them together.
  if (sender_after > kSenderDailyBytes) return std::unexpected(budget_refusal("from this sender", 250, hours));
  const std::uint64_t total_after = corvane::saturating_add(budget.total_bytes, charge);
  if (total_after > kTotalDailyBytes) return std::unexpected(budget_refusal("of files", 1024, hours));
  budget.total_bytes = total_after;
  budget.by_sender[sender] = sender_after;
  return {};
}

// Checks the lengths first: the fixed 32-byte span needs an exact key, and a file shorter than the
// tag would make the plaintext size wrap. Wrong lengths and a failed tag check give the same
// error.
std::expected<corvane::SecretBytes, FileError> open_fetched_file(ByteView sealed, ByteView key, ByteView nonce) {
  if (key.size() != corvane::kAesGcmKeyBytes || nonce.size() != corvane::kAesGcmNonceBytes ||
      sealed.size() < corvane::kAesGcmTagBytes)
    return std::unexpected(FileError::bad_file());
  auto cipher = corvane::AesGcm256::create(std::span<const std::uint8_t, 32>(key.data(), 32));
  if (!cipher) corvane::fatal("32-byte key");
  corvane::AesGcmNonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  corvane::SecretBytes plain(sealed.size() - corvane::kAesGcmTagBytes);
  // The additional data is empty, as it is in seal_aes_gcm; the two must match or no file opens.
  if (!cipher->open(n, {}, sealed, plain.span())) return std::unexpected(FileError::bad_file());
  return plain;
}

asio::awaitable<std::expected<MessageView, EngineError>> download_attachment(Engine& engine, std::string message_id,
                                                                            bool direct_ok) {
  auto look = co_await first_look(engine, message_id);
  if (!look) co_return std::unexpected(std::move(look.error()));
  if (auto* answered = std::get_if<MessageView>(&*look)) co_return std::move(*answered);
  Wanted& wanted = std::get<Wanted>(*look);

  // A direct fetch needs the caller's consent through direct_ok. This and the size check come
  // before the charge, so a refusal here costs no budget.
  if (!direct_ok && !engine.file_host->hides_address())
    co_return std::unexpected(EngineError::refused(std::string(kDirectFetchRefusal)));
  if (wanted.size > kMaxAttachmentBytes) co_return std::unexpected(wrap_file_error(FileError::too_large()));
  // Claimed before charging, so a second tap on the same message is refused without being charged.
  // It stays claimed until this function ends.
  auto in_flight = InFlight::enter(engine, message_id);
  if (!in_flight) co_return std::unexpected(EngineError::refused(std::string(kAlreadyFetchingRefusal)));
  if (auto charged = co_await note_daily_download(engine, wanted.sender, wanted.size); !charged)
    co_return std::unexpected(std::move(charged.error()));

  // Taken after the refusals, so a refused download does not wait for a slot. Held to the end, it
  // also limits how many files are decrypted and stored at once.
  auto permit = co_await engine.download_slots.acquire();
  auto part = co_await new_part_path(engine);
  if (!part) co_return std::unexpected(std::move(part.error()));
  auto sealed = co_await fetch_sealed(engine, wanted, *part);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  // The encrypted bytes go as soon as they are opened, so a large file is
  // held once as ciphertext and once as plaintext only while it is opened.
  auto open = [sealed = std::move(*sealed), key = std::move(wanted.swarm.key),
               iv = std::move(wanted.swarm.iv)]() mutable {
    auto plain = open_fetched_file(sealed, key, iv);
    Bytes().swap(sealed);
    return plain;
  };
  auto plain = co_await corvane::spawn_blocking(std::move(open));
  if (!plain) co_return std::unexpected(wrap_file_error(plain.error()));
  // The transfer limit stops files that are too long; this also catches one that decrypts well but
  // is shorter than the message said.
  if (plain->size() != wanted.size) co_return std::unexpected(wrap_file_error(FileError::bad_file()));

  // The one wiped buffer the file was opened into is what gets sealed.
  if (auto stored = co_await keep_in_sealed_file(engine, std::move(*plain), message_id); !stored)
    co_return std::unexpected(std::move(stored.error()));
  // Comes last, so the message is marked as downloaded after its file is stored; the other order
  // could leave a mark with no file behind it.
  co_return co_await mark_fetched(engine, message_id);
}

// Run it while no download is active: it goes by the suffix and would take a part file in use as
// well. A missing folder gives 0.
std::size_t sweep_partial_downloads(const std::filesystem::path& profile) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(profile / "files", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kPartFileSuffix) || !entry.is_regular_file(error)) continue;
    // Counts files that were really deleted; one that cannot be removed is passed over.
    if (std::filesystem::remove(entry.path(), error)) ++removed;
  }
  if (removed > 0) media_log().info("removed {} unfinished download(s) left by an earlier run", removed);
  return removed;
}

}  // namespace qen::engine
