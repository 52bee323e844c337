/*
 * Makes and checks phrases, and turns a typed phrase into a background pairing run that ends in a
 * confirmed contact. phrase_start parses the phrase, builds a card from the own contact code,
 * derives keys on a worker, registers a run and spawns run_phrase, returning the run id before the
 * exchange is finished. The run registry is the shared state: run_phrase puts the outcome there,
 * phrase_confirm takes it out to add and verify the contact, and phrase_cancel removes the entry
 * and raises the flag the running loop polls. Confirming therefore works only after the run has
 * stored its outcome.
 */
#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/contact_standing.hpp"
#include "qen/engine/engine/contacts/own_code.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/pairing/phrase_runs.hpp"
#include "qen/phrase/card.hpp"
#include "qen/phrase/derive.hpp"
#include "qen/phrase/link.hpp"
#include "qen/phrase/phrase.hpp"

namespace qen::engine {

namespace {

using phrase::PhraseParseError;

constexpr std::string_view kUnreadableCode = "this identity's contact code is not readable";
constexpr std::string_view kNotPrepared = "the phrase could not be prepared";
constexpr std::string_view kNoMemory =
    "This computer could not set aside the memory adding by phrase needs (64 MB). Close other programs and try "
    "again, or add the contact by code.";

std::string text_of(const corvane::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Each kind maps to a fixed string for the error field of the check answer. The return after the
// switch covers a value outside the listed kinds, and having no default case lets the compiler
// warn when a kind is added.
std::string_view check_code(PhraseParseError::Kind kind) {
  switch (kind) {
    case PhraseParseError::Kind::Empty: return "empty";
    case PhraseParseError::Kind::UnknownWord: return "unknown_word";
    case PhraseParseError::Kind::WordCount: return "word_count";
    case PhraseParseError::Kind::MissingNumber: return "missing_number";
    case PhraseParseError::Kind::BadNumber: return "bad_number";
    case PhraseParseError::Kind::WrongCheck: return "wrong_check";
    case PhraseParseError::Kind::Expired: return "expired";
  }
  return "empty";
}

nlohmann::ordered_json check_answer(bool ok, std::string display, std::string_view error, std::size_t position) {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["display"] = std::move(display);
  j["error"] = std::string(error);
  j["position"] = static_cast<std::uint32_t>(position);
  return j;
}

// The three fields of the own code a card is built from; the first of each key counts.
struct OwnCardFields {
  std::optional<std::string> pk, s, p;
};

// Reads only the part between the first '?' and the following '#'; a code without '?' yields
// nullopt, while one with a query but no known keys yields empty fields.
std::optional<OwnCardFields> own_card_fields(std::string_view code) {
  const std::size_t q = code.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = code.substr(q + 1);
  query = query.substr(0, query.find('#'));
  OwnCardFields out;
  // With "pk=AA&s=BB" (10 characters) the first pass takes 0 to 5, the second 6 to 10, and from
  // becomes 11, which ends the loop. The min turns a missing '&' into the end of the query, and
  // the <= lets an empty last pair through harmlessly.
  for (std::size_t from = 0; from <= query.size();) {
    const std::size_t to = std::min(query.find('&', from), query.size());
    const std::string_view pair = query.substr(from, to - from);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // A key without '=' counts as present with an empty value, so it still blocks a later
    // duplicate of the same key.
    const std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key == "pk" && !out.pk) out.pk = value;
    if (key == "s" && !out.s) out.s = value;
    if (key == "p" && !out.p) out.p = value;
    from = to + 1;
  }
  return out;
}

// Demands the exact decoded length, so a field that is too short or too long is refused just like
// one that does not decode.
std::optional<corvane::Bytes> field_bytes(const std::string& value, std::size_t length) {
  auto bytes = phrase::decode_base64url(phrase::normalize_link_field(value));
  if (!bytes || bytes->size() != length) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, EngineError> phrase_new() {
  auto made = phrase::new_phrase(corvane::now_ms(), true);
  if (!made) return std::unexpected(EngineError::other("the random source failed"));
  std::string display = text_of(phrase::format_phrase(*made));
  phrase::wipe_phrase(*made);
  return display;
}

// Failure is reported inside the answer and not as an engine error. Only parse errors carry a
// position; a phrase that parses but has no slot at the current time is answered as "expired" with
// position 0.
nlohmann::ordered_json phrase_check(std::string_view text) {
  auto parsed = phrase::parse_phrase_text(text);
  if (!parsed) return check_answer(false, "", check_code(parsed.error().kind()), parsed.error().position());
  if (!phrase::phrase_slot(*parsed, corvane::now_ms())) {
    phrase::wipe_phrase(*parsed);
    return check_answer(false, "", "expired", 0);
  }
  auto answer = check_answer(true, text_of(phrase::format_phrase(*parsed)), "", 0);
  phrase::wipe_phrase(*parsed);
  return answer;
}

asio::awaitable<std::expected<std::string, EngineError>> phrase_start(std::shared_ptr<Engine> engine,
                                                                     std::string typed, bool maker) {
  const std::uint64_t started_ms = corvane::now_ms();
  auto parsed = phrase::parse_phrase_text(typed);
  // Wiped before the parse result is looked at, so rejected input is cleared as well.
  corvane::secure_wipe(typed.data(), typed.size());
  if (!parsed) co_return std::unexpected(EngineError::other(phrase::phrase_error_text(parsed.error())));
  // Clears the parsed phrase on every way out below, whether co_return or exception. It holds a
  // reference, so it must be declared after parsed and go before it.
  struct Wipe {
    phrase::Phrase& p;
    ~Wipe() { phrase::wipe_phrase(p); }
  } wipe{*parsed};
  // The slot is fixed from the time the command began; the same value goes into key derivation,
  // however long the steps in between take.
  auto slot = phrase::phrase_slot(*parsed, started_ms);
  if (!slot) co_return std::unexpected(EngineError::other(phrase::phrase_error_text(slot.error())));

  auto code = co_await make_own_contact_code(engine);
  if (!code) co_return std::unexpected(std::move(code.error()));
  auto fields = own_card_fields(*code);
  if (!fields || !fields->pk) co_return std::unexpected(EngineError::other(std::string(kUnreadableCode)));
  auto key_block = field_bytes(*fields->pk, phrase::kKeyBlockBytes);
  if (!key_block) co_return std::unexpected(EngineError::other(std::string(kUnreadableCode)));
  corvane::Bytes statement;
  // A missing or empty s leaves the statement empty and the pairing goes on, but an s that is
  // present and does not read stops the command.
  if (fields->s && !fields->s->empty()) {
    auto s = field_bytes(*fields->s, phrase::kStatementBytes);
    if (!s) co_return std::unexpected(EngineError::other(std::string(kUnreadableCode)));
    statement = std::move(*s);
  }
  std::string profile_name;
  {
    // The block limits the store lock to copying the name, so it is not held during the slow key
    // derivation.
    auto store = co_await engine->store.lock();
    profile_name = store->state().profile_name;
  }
  // A binding that does not read only leaves the card without one.
  corvane::Bytes binding;
  if (fields->p) binding = field_bytes(*fields->p, phrase::kBindingBytes).value_or(corvane::Bytes{});
  auto card = phrase::make_phrase_card(*key_block, statement, profile_name);
  if (!card || !phrase::set_card_binding(*card, binding))
    co_return std::unexpected(EngineError::other(std::string(kUnreadableCode)));

  // The worker gets its own copy of the phrase and wipes it itself; mutable is what allows that
  // wipe. Nothing in the lambda refers to this coroutine's frame.
  auto work = [p = *parsed, s = *slot]() mutable {
    auto keys = phrase::derive_phrase_keys(p, s);
    phrase::wipe_phrase(p);
    return keys;
  };
  // Two layers: the optional is filled once the worker returns, and the expected inside tells
  // whether derivation succeeded. Hence *derived is tested below and **derived reaches the keys.
  std::optional<std::expected<phrase::PhraseKeys, corvane::Argon2idError>> derived;
  try {
    // Argon2id is slow and memory-hungry by design, so it runs on a blocking thread and leaves the
    // executor free for other coroutines.
    derived = co_await corvane::spawn_blocking(std::move(work));
  } catch (const asio::system_error&) {
    throw;  // cancellation unwinds the command
  } catch (...) {
    co_return std::unexpected(EngineError::other(std::string(kNotPrepared)));
  }
  if (!*derived) {
    co_return std::unexpected(EngineError::other(std::string(
        derived->error().kind() == corvane::Argon2idError::Kind::NoMemory ? kNoMemory : kNotPrepared)));
  }
  phrase::PhraseKeys& keys = **derived;

  const std::uint64_t window = maker ? phrase::kMakerWindowMs : phrase::kTyperWindowMs;
  auto driver = phrase::start_phrase_exchange(engine->transport->server_host(), keys, std::move(*card), window,
                                              corvane::now_ms());
  // Comes before the driver check, so the password is cleared whether or not the exchange could be
  // started.
  keys.password.wipe();
  if (!driver) co_return std::unexpected(EngineError::other(std::string(kNotPrepared)));

  std::array<std::uint8_t, 16> id{};
  if (!corvane::os_random().fill(id)) co_return std::unexpected(EngineError::other(std::string(kNotPrepared)));
  const std::string run_id = corvane::to_hex_lower(id);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // Registration has to precede the spawn: run_phrase stores its outcome only in an entry it
    // finds, so a run that was not yet registered would lose its result. The cancel flag is shared
    // between the entry and the coroutine.
    auto runs = lock_phrase_runs();
    register_phrase_run(*runs, run_id, PhraseRun{std::nullopt, cancel, started_ms});
  }
  const IsolationKey key = take_phrase_warmup(*engine);
  auto executor = engine->mailbox->executor;
  corvane::spawn(executor, run_phrase(engine, run_id, std::move(*driver), cancel, key));
  co_return run_id;
}

// Dropping the entry alone would not stop the coroutine; the flag does, at the top of its next
// loop pass. An unknown id does nothing, and cancelling a finished run discards its stored
// outcome.
void phrase_cancel(std::string_view run_id) {
  auto runs = lock_phrase_runs();
  if (auto run = take_phrase_run(*runs, run_id); run && run->cancel) run->cancel->exchange(true);
}

asio::awaitable<std::expected<ContactView, EngineError>> phrase_confirm(std::shared_ptr<Engine> engine,
                                                                       std::string run_id, std::string name) {
  PhraseRunOutcome outcome;
  {
    auto runs = lock_phrase_runs();
    auto it = runs->find(run_id);
    // A run still going stays registered: taking it now would leave its
    // outcome with nowhere to go, and the pairing could never be confirmed.
    if (it == runs->end() || !it->second.outcome) co_return std::unexpected(EngineError::not_found("phrase run"));
    // The outcome is moved out before the erase destroys the entry, and the lock ends with this
    // block, ahead of the awaits below. A second confirm with the same id gets not_found.
    outcome = std::move(*it->second.outcome);
    runs->erase(it);
  }
  bool blank = true;
  // Stops at the first code point that is not white space. An empty name or "  " stays blank and
  // falls back to the peer's own name, while " Al" is used as typed, leading space included.
  for (std::size_t i = 0; i < name.size() && blank;) {
    char32_t cp = 0;
    i += corvane::next_code_point(name, i, cp);
    blank = corvane::is_white_space(cp);
  }
  std::string contact_name = blank ? outcome.peer_name : name;
  auto added = co_await add_contact_from_code(*engine, outcome.contact_code, std::move(contact_name), false);
  if (!added) co_return std::unexpected(std::move(added.error()));
  // Both people have just compared words: a note that an earlier check still
  // counts would tell of a change nobody made, whether the pairing brought
  // the contact in or found it held already.
  if (auto seen = co_await words_note_seen(*engine, added->id); !seen) co_return std::unexpected(std::move(seen.error()));
  co_return co_await set_contact_verified(*engine, added->id, true, true);
}

}  // namespace qen::engine
