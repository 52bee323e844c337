/*
 * Turns one stored contact, its conversation and this side's capability bits into a flat view of
 * flags and texts, and writes that view as JSON. The v4 flags rest on v4_with and
 * v4_published_with, which both need v4 switched on here and bits held by both sides.
 * build_contact_view reads the clock once and hands the same time to its time-based checks, so the
 * flags of one view agree with each other. The later flags are worked out from earlier ones, which
 * makes the order of assignments matter. The state is read and left unchanged.
 */
#include "qen/engine/contacts/contact_view.hpp"

#include <algorithm>

#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/proto/identity.hpp"

namespace qen::engine {
namespace {

constexpr std::uint32_t kNewAppBits = 0x180;
// One of the two bits in kNewAppBits (0x180 is 0x100 plus 0x080), tested alone when deciding
// whether a contact's bundle is awaited.
constexpr std::uint32_t kPublishedBit = 0x100;
constexpr std::uint64_t kOlderAppWaitMs = 86'400'000;
constexpr std::uint64_t kWithheldRecentMs = 3'600'000;
constexpr std::uint64_t kWithheldMissingMs = 259'200'000;

// Gives 0 when `then` lies in the future, as after the clock was set back; a plain unsigned
// subtraction would wrap to a huge age.
std::uint64_t ago(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

bool both_have(std::uint32_t own, std::uint32_t theirs, std::uint32_t bits) noexcept {
  return has_caps(own, bits) && has_caps(theirs, bits);
}

// Protocol v4 runs with this contact.
bool v4_with(std::uint32_t own, bool v4_on, std::uint32_t theirs) noexcept {
  return both_have(own, theirs, caps::kSessionV3) && v4_on && has_caps(own & theirs, caps::kBundleFetch);
}

// Asks for kV4Full where v4_with asks for kBundleFetch, so the two can differ for the same
// contact.
bool v4_published_with(std::uint32_t own, bool v4_on, std::uint32_t theirs) noexcept {
  return both_have(own, theirs, caps::kSessionV3) && v4_on && has_caps(own & theirs, caps::kV4Full);
}

// Empty when the contact is not retired, when the stored blob is not exactly one key block long,
// or when no id can be made from it.
std::string successor_display_id(const StoredContact& contact) {
  const auto& retired = contact.proto.retired;
  if (!retired || retired->successor_blob.size() != corvane::kKeyBlockBytes) return {};
  auto id = qen::proto::display_id_of_key_block(retired->successor_blob);
  return id ? *id : std::string();
}

}  // namespace

// The order decides: verification outranks everything, and a contact that succeeds another counts
// as unverified even if the user added it or its keys are signed.
bool keys_unverified(const StoredContact& contact) {
  if (contact.verified) return false;
  if (!contact.proto.successor_of.empty()) return true;
  return contact.added_by_user != true && !contact.proto.signed_;
}

ContactView build_contact_view(const State& state, const StoredContact& c) {
  const std::uint64_t now = corvane::now_ms();
  const std::uint32_t own = state.proofs.own_caps;
  const bool v4_on = state.proofs.v4_on;
  const std::uint32_t theirs = c.caps;
  // Null when the contact has no conversation yet; the uses below allow for that.
  const StoredConversation* conv = find_conversation_of_contact(state, c.id);
  const ContactV4& v4 = c.proto.v4;

  ContactView v;
  v.id = c.id;
  v.name = c.name;
  v.display_id = c.display_id;
  v.conversation_id = conv ? conv->id : std::string();
  v.auto_created = c.auto_created;
  v.from_team = c.from_team;
  v.verified = c.verified;
  v.key = corvane::to_hex_lower(c.identity.signing_public);
  v.group_calls = c.accepted && !c.blocked && (c.from_team || c.group_calls == true) &&
                  !contact_hold_notice(own, v4_on, c);
  v.request = !c.accepted && !c.blocked;
  v.blocked = c.blocked;
  v.keys_unverified = keys_unverified(c);
  v.name_clash = has_name_clash(state.contacts, c);
  v.protection = conversation_protection(own, theirs, conv, now);
  v.older_app = is_older_app(own, c.proto.v1_seen_ms, theirs, conv, now);
  v.keys_signed = c.proto.signed_;
  v.signed_conflict = c.proto.signed_conflict;
  v.retired = c.proto.retired.has_value();
  v.successor_id = successor_display_id(c);
  v.undecryptable = conv ? conv->v3.failed : 0;
  v.v4 = v4_with(own, v4_on, theirs);
  // Needs v.v4 from the line above, and key_withheld in turn needs this flag, so these three
  // assignments must keep their order.
  v.waiting_for_app = v.v4 && (v4.wanted || has_caps(own & theirs, kPublishedBit)) &&
                      check_contact_bundle(c, now) == 0;
  // True when v4 came into use here within the last hour while the contact's bundle has been
  // missing for at least three days. With v4 on for 30 minutes and the bundle missing for four
  // days it is set; after two hours of v4 it is not. A zero stamp means the event was not
  // recorded.
  v.key_withheld = v.waiting_for_app && state.proofs.v4_at_ms != 0 &&
                   ago(now, state.proofs.v4_at_ms) <= kWithheldRecentMs && v4.missing_since_ms != 0 &&
                   ago(now, v4.missing_since_ms) >= kWithheldMissingMs;
  v.pq_from_server = v4_on && !v4.dsa_hash.empty() && v4.pq_source == "server";
  v.pq_conflict = v.v4 && v4.pq_conflict;
  v.words_changed = v.v4 && c.verified && !v4.words_note;
  v.needs_update = !has_caps(theirs, kNewAppBits);
  // Shares its first test with needs_update in negated form, so the two flags are not set
  // together.
  v.not_published = has_caps(theirs, kNewAppBits) && !v4_published_with(own, v4_on, theirs);
  return v;
}

nlohmann::json contact_view_json(const ContactView& view) {
  // Every member is a plain text, flag or number, so writing cannot fail.
  auto written = corvane::json::write(view);
  if (!written) return nlohmann::json::object();
  // The last argument turns exceptions off, so a parse error would give a discarded value instead
  // of throwing.
  return nlohmann::json::parse(written->begin(), written->end(), nullptr, false);
}

// Names are compared in sanitized form, so "Anna  B" clashes with "anna b". A name with nothing
// left after sanitizing clashes with no one.
bool has_name_clash(const RecordList<StoredContact>& contacts, const StoredContact& contact) {
  const std::string key = sanitize_display_text(contact.name);
  if (key.empty()) return false;
  return std::any_of(contacts.begin(), contacts.end(), [&](const StoredContact& other) {
    if (other.id == contact.id || other.blocked) return false;
    // The same signing key under another record is the same identity, not somebody with a similar
    // name.
    if (other.identity.signing_public == contact.identity.signing_public) return false;
    return sanitize_display_text(other.name) == key;
  });
}

// Looks at the oldest message still unconfirmed: v1 must have been seen after it was taken, and it
// must be more than 24 hours old. Taken at hour 0 with v1 seen at hour 1, the answer is false at
// hour 24 and true just after.
bool is_older_app(std::uint32_t own_caps, std::uint64_t v1_seen_ms, std::uint32_t contact_caps,
                  const StoredConversation* conversation, std::uint64_t now_ms) {
  if (!both_have(own_caps, contact_caps, caps::kOlderAppCheck) || !conversation) return false;
  const auto& waiting = conversation->v3.unconfirmed;
  if (waiting.empty()) return false;
  const std::uint64_t oldest =
      std::min_element(waiting.begin(), waiting.end(), [](const Unconfirmed& a, const Unconfirmed& b) {
        return a.taken_ms < b.taken_ms;
      })->taken_ms;
  return v1_seen_ms > oldest && ago(now_ms, oldest) > kOlderAppWaitMs;
}

// No notice once both sides have full v4. build_contact_view also uses this to switch group calls
// off while a notice is due.
std::optional<std::string> contact_hold_notice(std::uint32_t own_caps, bool v4_on, const StoredContact& contact) {
  if (v4_published_with(own_caps, v4_on, contact.caps)) return std::nullopt;
  return update_needed_text(contact);
}

}  // namespace qen::engine
