/*
 * Retires the user's own identity. It checks a typed confirmation, reads an optional link to a
 * successor, signs a retire statement, and then saves the retirement record together with one
 * queued notice per eligible contact. Record and notices share a single save, so neither is stored
 * without the other. Only after that save is the outbound side woken and the mailbox told, and a
 * mailbox that can't be told changes the summary but not the success of the call.
 */
#include "qen/engine/engine/lifecycle/retire.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_link_reader.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/proto/retire.hpp"
#include "qen/proto/session_state.hpp"
#include "common/engine_logs.hpp"
#include "engine/refusal.hpp"

namespace qen::engine {
namespace {

// Only A to Z are changed, so other bytes, including those of multi-byte characters, still have to
// match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs of White_Space become one space; none is left at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::string word;
  // A word is held back until white space or the end closes it, and a space is added only before a
  // second or later word. So "  RETIRE \t ab " becomes "RETIRE ab".
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(text, i, cp);
    if (corvane::is_white_space(cp)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(text.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// All three fields stay empty when no successor is named, and the statement is then built with an
// empty block.
struct Successor {
  corvane::Bytes block;
  corvane::Bytes statement;
  std::string display_id;
};

std::expected<Successor, EngineError> read_successor(std::string_view raw_link, const corvane::Identity& me) {
  const std::string_view link_text = corvane::trim_white_space(raw_link);
  if (link_text.empty()) return Successor{};
  auto link = parse_successor_link(link_text);
  if (!link) return std::unexpected(std::move(link.error()));
  auto statement = successor_unsigned_error(link->statement);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // An identity can't succeed itself. The signing key alone decides this, whatever the link's
  // other keys are.
  if (link->keys.signing_public == corvane::Bytes(me.signing_public.begin(), me.signing_public.end()))
    return std::unexpected(refusal(retire_text::kSelfSuccessor));
  return Successor{join_key_block(link->keys), std::move(*statement), compute_display_id(link->keys)};
}

std::expected<proto::RetireStatement, EngineError> sign_retirement(const corvane::Identity& me, std::uint64_t at_ms,
                                                                  const Successor& successor) {
  // Signing works on a clone, which is wiped whether or not the statement could be built; the
  // caller's keys stay usable.
  corvane::Identity keys = me.clone();
  auto built = proto::build_retire_statement(keys, at_ms, successor.block, successor.statement);
  corvane::wipe_key_set(keys);
  if (built) return std::move(*built);
  const auto code = static_cast<std::uint8_t>(built.error());
  // Error codes 0 to 2 are reported as a successor that doesn't verify, higher ones as a general
  // failure. The numeric order of that error type therefore matters here.
  if (code <= 2) return std::unexpected(refusal(retire_text::kSuccessorDoesNotVerify));
  return std::unexpected(EngineError::other(
      fmt::format("the retire statement could not be made: {}", corvane::describe_proto_error(built.error()))));
}

bool takes_retire_notice(const StoredContact& c) {
  return c.accepted && !c.blocked && !c.proto.retired && has_caps(c.caps, caps::kRetire);
}

std::uint32_t current_epoch(const StoredConversation& conv, std::uint64_t now_ms) {
  // A session state, when there is one, knows the epoch better than the conversation row. The
  // row's value is used if there is no state or it can't be summarized.
  if (conv.v3.state.empty()) return conv.epoch;
  auto summary = proto::summarize_session_state(conv.v3.state.view(), now_ms);
  return summary ? summary->epoch : conv.epoch;
}

// One notice row per contact that takes it; the number queued.
std::uint64_t queue_retire_notices(StoreBatch& batch, const proto::RetireStatement& statement, std::uint32_t own_caps,
                                   std::uint64_t at_ms) {
  // The ids are gathered first so that the loop which changes the batch doesn't walk the contact
  // list at the same time.
  std::vector<std::string> ids;
  for (const StoredContact& c : batch.state.contacts)
    if (takes_retire_notice(c)) ids.push_back(c.id);
  std::uint64_t queued = 0;
  for (const std::string& id : ids) {
    const StoredContact* contact = find_contact(std::as_const(batch.state), id);
    StoredConversation* conv = conversation_of_contact_for_change(batch.state, id);
    if (!contact || !conv) continue;
    // Sealing needs the capability on both sides; one side without it gets an unsealed copy.
    const bool sealed = has_caps(own_caps, caps::kOlderAppCheck) && has_caps(contact->caps, caps::kOlderAppCheck);
    // Raised before use and saved with the row: after a last number of 7 this notice carries 8.
    conv->v3.out_seq += 1;
    StoredMessage row;
    row.message_id = new_uuid();
    row.conversation_id = conv->id;
    row.copy_of = std::string(kRetireQueue);
    row.outgoing = true;
    row.status = MessageStatus::Sending;
    row.timestamp_ms = at_ms;
    WireCopy wire;
    wire.kind = std::string(kRetireKind);
    // The signed body and its signature fill the ciphertext and tag fields. They are the same for
    // every contact, while epoch, number and sealing are set per conversation.
    wire.ciphertext = statement.body;
    wire.tag = corvane::Bytes(statement.signature.begin(), statement.signature.end());
    wire.epoch = current_epoch(*conv, at_ms);
    wire.q = conv->v3.out_seq;
    wire.ts_ms = at_ms;
    wire.caps = own_caps | caps::kGroupCalls;
    wire.sealed = sealed;
    row.wire = std::move(wire);
    batch.queue_message(std::move(row));
    ++queued;
  }
  return queued;
}

}  // namespace

// Case and spacing are forgiven, the words are not: for the id "ab12", " retire  AB12 " matches
// and "RETIREab12" doesn't.
bool confirmation_matches(std::string_view typed, std::string_view display_id) {
  const std::string expected = "RETIRE " + std::string(display_id);
  const std::string got = collapse_white_space(typed);
  // Equal lengths also keep the index below within both strings.
  if (got.size() != expected.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (ascii_lower(got[i]) != ascii_lower(expected[i])) return false;
  return true;
}

asio::awaitable<std::expected<RetireSummary, EngineError>> retire_identity(Engine& engine, std::string confirmation,
                                                                           std::string successor_link) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  if (!confirmation_matches(confirmation, me->display_id))
    co_return std::unexpected(EngineError::other(fmt::format("To retire this identity, type exactly: RETIRE {}", me->display_id)));
  auto successor = read_successor(successor_link, *me);
  if (!successor) co_return std::unexpected(std::move(successor.error()));
  // One time is used for the statement, the notices and the record, so they agree. Nothing has
  // been stored yet, so a refusal up to the save leaves the state as it was.
  const std::uint64_t at_ms = corvane::now_ms();
  auto statement = sign_retirement(*me, at_ms, *successor);
  if (!statement) co_return std::unexpected(std::move(statement.error()));

  RetireSummary summary;
  summary.successor_id = successor->display_id;
  {
    // The guard lives only in this block, so the store is free again while the mailbox is being
    // told.
    auto store = co_await engine.store.lock();
    // Tested under the lock: of two calls at once, the later one sees the saved record and is
    // refused.
    if (store->state().retired) co_return std::unexpected(refusal(retire_text::kAlreadyRetired));
    StoreBatch batch = store->batch();
    const std::uint32_t own_caps = own_standing(batch.state).announced;
    summary.contacts_told = queue_retire_notices(batch, *statement, own_caps, at_ms);
    MyRetirement record;
    record.at_ms = at_ms;
    record.statement = statement->body;
    record.signature = corvane::Bytes(statement->signature.begin(), statement->signature.end());
    record.successor_id = successor->display_id;
    batch.state.retired = std::move(record);
    // If saving fails, the call ends before anybody is woken or told.
    if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  }
  retire_log().warn("this identity was retired by its user; {} contact(s) are being told", summary.contacts_told);
  engine.outbound_wakeup().notify_one();

  const MailboxTelling told = co_await tell_mailbox_retired(engine, true);
  summary.mailbox_told = told.kind == MailboxTelling::Kind::Told;
  // The detail text stays empty unless the mailbox wasn't reached or didn't accept the news.
  if (told.kind == MailboxTelling::Kind::NotSent) summary.mailbox_detail = std::string(retire_text::kNotConnected);
  if (told.kind == MailboxTelling::Kind::NotTold) summary.mailbox_detail = told.text;
  co_return summary;
}

}  // namespace qen::engine
