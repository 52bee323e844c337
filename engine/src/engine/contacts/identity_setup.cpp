/*
 * Turns recovery words into a key set and stores it as the engine's identity. Creation splits the
 * typed text into words, wipes the text, derives the keys off the coroutine's thread, and then
 * saves the record, its proofs and the profile name in one batch. An identity that already exists
 * is not replaced: this is checked before the slow derivation and again under the store lock.
 * Generating a new phrase is a separate step that stores nothing.
 */
#include "qen/engine/engine/contacts/identity_setup.hpp"

#include <exception>
#include <utility>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "qen/engine/contacts/proofs.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/records/identity.hpp"

namespace qen::engine {
namespace {

bool is_ascii_letter(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::size_t kSigningKeyBytes = 32;
constexpr std::size_t kExchangeKeyBytes = 32;
constexpr std::size_t kPqPublicKeyBytes = 1184;

}  // namespace

// Each run of ASCII letters becomes one lowercase word and everything else separates, so "1. Able
// 2. BAKER" gives "able" and "baker". The number of words and their spelling are not judged here.
corvane::RecoveryWords split_phrase_words(std::string_view text) {
  corvane::RecoveryWords words;
  // Bytes of a multi-byte UTF-8 character are never ASCII letters, so a
  // byte walk separates at every non-ASCII character as a character walk would.
  corvane::SecretBytes word;
  auto flush = [&] {
    // Neighbouring separators, and one at the very start or end, would otherwise add empty words.
    if (word.empty()) return;
    words.push_back(std::string_view(reinterpret_cast<const char*>(word.data()), word.size()));
    word.resize(0);
  };
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_ascii_letter(c)) {
      flush();
      continue;
    }
    // Plain arithmetic that no locale can alter: 'C' is 67, and 67 - 65 + 97 is 99, which is 'c'.
    word.push_back(static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  flush();
  return words;
}

std::expected<corvane::Identity, IdentityError> identity_from_words(corvane::RecoveryWords words) {
  // The check gets a clone, because the words themselves are moved into the derivation afterwards.
  if (!corvane::is_valid_recovery_phrase(words.clone())) return std::unexpected(IdentityError::invalid_phrase());
  auto derived = corvane::seed_from_phrase(std::move(words), corvane::SecretBytes{});
  if (!derived) return std::unexpected(IdentityError::derivation(derived.error().text()));
  corvane::Identity identity = std::move(*derived);
  // Key sets of another size are not let through to the record. The derived secrets are wiped
  // before the error goes back, as the caller never receives the set.
  if (identity.signing_public.size() != kSigningKeyBytes || identity.exchange_public.size() != kExchangeKeyBytes ||
      identity.pq_public.size() != kPqPublicKeyBytes) {
    corvane::wipe_key_set(identity);
    return std::unexpected(IdentityError::derivation("unexpected key sizes"));
  }
  return identity;
}

std::expected<corvane::RecoveryWords, EngineError> new_recovery_phrase() {
  corvane::GeneratedPhrase generated = corvane::generate_recovery_phrase();
  // A wrong word count is how a failed generation shows itself here, so it becomes an error and a
  // short phrase is not handed out.
  if (generated.words.size() != corvane::kRecoveryWordCount)
    return std::unexpected(EngineError(IdentityError::derivation("no entropy available")));
  return std::move(generated.words);
}

asio::awaitable<std::expected<std::string, EngineError>> create_identity(Engine& engine, std::string phrase,
                                                                        std::string name, bool restored) {
  corvane::RecoveryWords words = split_phrase_words(phrase);
  // Wipes only the string held by this coroutine; a caller that passed a copy still has its own.
  // It comes before the first co_await, so the text does not stay in memory while the coroutine is
  // suspended.
  corvane::secure_wipe(phrase.data(), phrase.size());
  if (co_await load_identity(engine)) co_return std::unexpected(EngineError::has_identity());
  const std::string profile_name = clean_display_text(name);

  std::expected<corvane::Identity, IdentityError> derived = std::unexpected(IdentityError::invalid_phrase());
  try {
    // The lambda is mutable so that the words can be moved on into the derivation, which leaves no
    // second copy of them in the closure.
    auto work = [words = std::move(words)]() mutable { return identity_from_words(std::move(words)); };
    derived = co_await corvane::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(EngineError::other(std::string("the key derivation stopped: ") + e.what()));
  } catch (...) {
    co_return std::unexpected(EngineError::other("the key derivation stopped"));
  }
  if (!derived) co_return std::unexpected(EngineError(std::move(derived.error())));

  auto store = co_await engine.store.lock();
  // The lock is not held during the derivation, so another call may have stored an identity in the
  // meantime.
  if (store->state().identity) co_return std::unexpected(EngineError::has_identity());
  IdentityRecord record = identity_record_of(*derived);
  const std::uint64_t now = corvane::now_ms();
  StoreBatch batch = store->batch();
  // No prekey of the new identity is stored yet, so the published bits stay
  // out of its proofs until the first bundle is.
  batch.state.proofs =
      next_identity_proofs(batch.state.proofs, build_identity_proofs(&record, engine.announced_caps, false), now);
  // Copied now, because the next line moves the record away and the id is still needed for the
  // result.
  const std::string display_id = record.display_id;
  batch.state.identity = std::move(record);
  batch.state.profile_name = profile_name;
  if (restored) batch.state.v4.restored_ms = now;
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  // The poller is woken only after the save and the unlock, so it can find the new identity.
  engine.poll_wakeup().notify_one();
  co_return display_id;
}

}  // namespace qen::engine
