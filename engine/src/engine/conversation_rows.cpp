/*
 * Turns stored conversations and messages into the rows and pages a user interface shows, and
 * builds link slots and short timing marks. The row and page builders read through the store and
 * leave it unchanged. The timing functions work as a pair: timing_marks_of sets up a cursor over a
 * JSON object, and repeated calls of next_timing_mark move it forward until the allowance or the
 * object runs out.
 */
#include "qen/engine/engine/conversation_rows.hpp"

#include <algorithm>

#include "corvane/base64.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/inbound/intake.hpp"

namespace qen::engine {
namespace {

constexpr std::size_t kTimingTextMax = 24;

// Accepts 1 to 24 bytes of ASCII letters, digits, '-' and '_'. The ranges are spelled out, so the
// locale has no say. Since '=' is not among them, the first '=' in a finished mark ends the key.
bool is_timing_text(std::string_view text) {
  return !text.empty() && text.size() <= kTimingTextMax && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

}  // namespace

// An attachment decides before the message type does, and the type before the text. Text is cut by
// code points, not bytes, so a multi-byte character is not split.
std::string preview_text(const StoredMessage& m) {
  if (m.attachment) {
    if (m.attachment->mime.starts_with("image/")) return "Photo";
    return "File: " + m.attachment->name;
  }
  if (m.msg_type != 0) return "Attachment";
  return std::string(corvane::first_code_points(m.text, kPreviewChars));
}

// Returns nothing for a missing or blocked contact, so such a conversation gets no row. A page
// that fails to load or is empty does not drop the row; the last-message fields just keep their
// defaults. The caller must hold the store lock, as none is taken here.
std::optional<ConversationView> build_conversation_row(const State& state, Store& store, std::uint64_t now_ms,
                                                       const StoredConversation& conversation) {
  const StoredContact* contact = find_contact(state, conversation.contact_id);
  if (!contact || contact->blocked) return std::nullopt;
  const std::uint32_t own = state.proofs.own_caps;

  ConversationView row;
  if (auto newest = load_message_page(store, conversation.id, std::nullopt, 1);
      newest && !newest->messages.empty()) {
    row.last_text = preview_text(newest->messages.front());
    row.last_outgoing = newest->messages.front().outgoing;
  }
  row.id = conversation.id;
  row.contact_id = contact->id;
  row.name = contact->name;
  row.display_id = contact->display_id;
  row.last_activity_ms = conversation.last_activity_ms;
  row.verified = contact->verified;
  row.request = !contact->accepted && !contact->blocked;
  row.keys_unverified = keys_unverified(*contact);
  row.name_clash = has_name_clash(state.contacts, *contact);
  row.protection = conversation_protection(own, contact->caps, &conversation, now_ms);
  row.older_app = is_older_app(own, contact->proto.v1_seen_ms, contact->caps, &conversation, now_ms);
  row.retired = contact->proto.retired.has_value();
  row.send_again =
      inbound::session_confirmed(own, contact->proto.retired.has_value(), contact->caps, conversation, now_ms);
  return row;
}

asio::awaitable<std::vector<MessageView>> conversation_page(Engine& engine, std::string conversation_id,
                                                            std::optional<std::string> before, std::uint64_t limit) {
  auto store = co_await engine.store.lock();
  // A limit of 0 becomes 1, and larger values are capped at kPageMaxMessages. The minimum is taken
  // in 64 bits, before the cast, so a huge limit cannot be cut down to a small one.
  const std::size_t effective = limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(limit, kPageMaxMessages));
  std::optional<PageCursor> cursor;
  if (before) {
    auto found = load_page_cursor(*store, *before);
    // An unknown or unreadable cursor message gives an empty page. Going on without a cursor would
    // return the first page again.
    if (!found || !*found) co_return std::vector<MessageView>{};
    cursor = std::move(**found);
  }
  auto page = load_message_page(*store, conversation_id, cursor, effective);
  if (!page) co_return std::vector<MessageView>{};
  std::vector<MessageView> views;
  views.reserve(page->messages.size());
  // The loaded page is walked backwards, so the caller gets the reverse of the order in which
  // load_message_page returns it.
  for (auto it = page->messages.rbegin(); it != page->messages.rend(); ++it) {
    views.push_back(build_message_view(store->state(), *it));
  }
  co_return views;
}

std::vector<std::string> encode_keys_base64url(std::span<const std::array<std::uint8_t, 32>> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(corvane::encode_base64url(key));
  return out;
}

// Slot numbers start one above first_slot: with first_slot 2, three keys get slots 3, 4 and 5.
// first_slot plus the number of keys must stay within 255 to fit the one-byte slot. The onion link
// is made only when a base for it is given.
std::vector<GuestSlot> build_guest_slots(std::span<const std::string> keys, std::uint8_t first_slot,
                                         std::string_view web_base, std::string_view path,
                                         std::span<const std::uint8_t> hash, bool version,
                                         const std::optional<std::string>& onion_base,
                                         const GroupLinkBuilder& build_group_link) {
  std::vector<GuestSlot> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    GuestSlot slot;
    slot.key = keys[i];
    slot.slot = static_cast<std::uint8_t>(first_slot + i + 1);
    slot.web_link = build_group_link(web_base, path, slot.slot, slot.key, hash, version);
    if (onion_base) slot.onion_link = build_group_link(*onion_base, path, slot.slot, slot.key, hash, version);
    out.push_back(std::move(slot));
  }
  return out;
}

// The marks hold iterators into the object, so it must outlive them and stay unchanged while they
// are in use. Anything but an object gives an empty range with no allowance.
TimingMarks timing_marks_of(const nlohmann::ordered_json& object, std::size_t allowed) {
  if (!object.is_object()) return TimingMarks{object.cend(), object.cend(), 0};
  return TimingMarks{object.cbegin(), object.cend(), allowed};
}

// Gives the next usable entry as "key=value". With {"a b": 1, "dial": 12, "x": true} and an
// allowance of 2, the first call passes over "a b" and returns "dial=12"; the second passes over
// "x" and returns nothing.
std::optional<std::string> next_timing_mark(TimingMarks& marks) {
  if (marks.allowed == 0) return std::nullopt;
  // Spent per call and not per entry, so skipped entries cost nothing, but a search that finds
  // nothing still uses one up.
  --marks.allowed;
  for (; marks.at != marks.end; ++marks.at) {
    const std::string& key = marks.at.key();
    if (!is_timing_text(key)) continue;
    const nlohmann::ordered_json& value = marks.at.value();
    std::string text;
    if (value.is_number()) {
      text = value.dump();
    } else if (value.is_string() && is_timing_text(value.get_ref<const std::string&>())) {
      text = value.get<std::string>();
    } else {
      continue;
    }
    std::string mark = key + "=" + text;
    // Moves past the entry so that the next call does not repeat it. The mark is built first,
    // because the key is a reference taken from this iterator.
    ++marks.at;
    return mark;
  }
  return std::nullopt;
}

}  // namespace qen::engine
