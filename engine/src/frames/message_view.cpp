/*
 * Builds the display form of a stored message by joining it with the contacts and conversations in
 * State. build_message_view resolves the author, asks is_from_request whether the sender is still
 * unaccepted, and lets that answer lock the attachment and hold back its preview. Lookups are
 * linear scans that return pointers into the state's own lists. Apart from mark_group_calls, which
 * sets a flag on a contact, the code only reads the state.
 */
#include "qen/engine/message_view.hpp"

#include <algorithm>
#include <utility>

#include "corvane/crypto.hpp"

namespace qen::engine {
namespace {

constexpr std::size_t kPlaceholderKeyChars = 8;

// The result points into state.contacts, so it must not be kept across a change to that list.
const StoredContact* contact_by_id(const State& state, std::string_view id) {
  auto it = std::find_if(state.contacts.begin(), state.contacts.end(),
                         [&](const StoredContact& c) { return c.id == id; });
  return it == state.contacts.end() ? nullptr : &*it;
}

// The contact whose signing key has this hex text (either case).
const StoredContact* contact_by_key(const State& state, std::string_view key_text) {
  auto key = corvane::from_hex(key_text);
  // An empty key is refused up front, since it would match a contact whose stored signing key is
  // empty.
  if (!key || key->empty()) return nullptr;
  auto it = std::find_if(state.contacts.begin(), state.contacts.end(),
                         [&](const StoredContact& c) { return c.identity.signing_public == *key; });
  return it == state.contacts.end() ? nullptr : &*it;
}

}  // namespace

bool is_from_request(const State& state, const StoredMessage& message) {
  // A message with an author key is excluded too, so only incoming messages without one can count
  // as requests.
  if (message.outgoing || !message.author.empty()) return false;
  auto conversation = std::find_if(state.conversations.begin(), state.conversations.end(),
                                   [&](const StoredConversation& c) { return c.id == message.conversation_id; });
  if (conversation == state.conversations.end()) return false;
  const StoredContact* contact = contact_by_id(state, conversation->contact_id);
  return contact != nullptr && !contact->accepted && !contact->blocked;
}

std::string member_placeholder_name(std::string_view key_text) {
  // A key beginning "0123456789ab" gives "Member 01234567"; a shorter text is used whole.
  return "Member " + std::string(key_text.substr(0, kPlaceholderKeyChars));
}

bool is_picture_mime(std::string_view mime) noexcept {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

MessageView build_message_view(const State& state, const StoredMessage& m) {
  MessageView v;
  v.id = m.message_id;
  v.conversation_id = m.conversation_id;
  v.thread = m.thread;
  v.author_key = m.author;
  if (!m.author.empty()) {
    if (const StoredContact* author = contact_by_key(state, m.author)) {
      v.author_name = author->name;
      v.author_id = author->display_id;
    } else {
      v.author_name = member_placeholder_name(m.author);
    }
  }
  v.from_request = is_from_request(state, m);
  if (m.attachment) {
    const StoredAttachment& a = *m.attachment;
    v.kind = "attachment";
    v.text = m.text;
    AttachmentView& av = v.attachment.emplace();
    av.mime = a.mime;
    av.name = a.name;
    av.size = a.size;
    // A size of 0 counts as available because there are no bytes to wait for.
    av.available = !a.data.empty() || a.size == 0 || a.downloaded;
    // A preview needs every condition at once: an available, non-empty picture of a listed type,
    // within the size limit, and not from a request.
    av.preview = av.available && !v.from_request && a.size >= 1 && a.size <= kMaxPreviewBytes && is_picture_mime(a.mime);
    av.remote = a.swarm.has_value();
    av.locked = v.from_request;
  } else if (m.msg_type != 0) {
    v.kind = "unsupported";
    // The stored text is replaced, not shown, when the type is nonzero and there is no attachment.
    v.text = kUnsupportedAttachmentText;
  } else {
    v.kind = "text";
    v.text = m.text;
  }
  v.timestamp_ms = m.timestamp_ms;
  v.status = m.status;
  v.outgoing = m.outgoing;
  v.late = m.late;
  v.failed_copies = m.failed_copies;
  v.sent_earlier = m.sent_earlier;
  v.older_format = m.older_format;
  return v;
}

const StoredContact* mark_group_calls(State& state, std::string_view contact_id) {
  // Searched through the shared view, so only the one record changed is copied.
  const auto& contacts = std::as_const(state).contacts;
  auto it = std::find_if(contacts.begin(), contacts.end(), [&](const StoredContact& c) { return c.id == contact_id; });
  // Null covers both an unknown contact and a flag already set, so a non-null result means that
  // the record has just changed.
  if (it == contacts.end() || it->group_calls.value_or(false)) return nullptr;
  StoredContact& contact = state.contacts[static_cast<std::size_t>(it - contacts.begin())];
  contact.group_calls = true;
  return &contact;
}

}  // namespace qen::engine
