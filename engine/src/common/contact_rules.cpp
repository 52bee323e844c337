/*
 * Looks up contacts and conversations in an engine State and turns what they hold into answers for
 * other code: whether a chat is accepted, how well it is protected, what to tell a user whose
 * contact is behind. The lookups scan from the front and give null when nothing matches. Reading
 * and changing have separate lookups, so a rule that only reads never asks for a mutable record.
 * The rest are stateless conversions for ids, public keys and text.
 */
#include "qen/engine/common/contact_rules.hpp"

#include <algorithm>
#include <array>

#include "corvane/crypto.hpp"
#include "corvane/fatal.hpp"
#include "corvane/random.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_state.hpp"

namespace qen::engine {

namespace {

// The return type follows the list: a const list yields a pointer to const, so one template serves
// the read-only lookups without a cast.
template <class List, class Pred>
auto find_in(List& list, Pred pred) -> decltype(&*list.begin()) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// Demands every requested bit, not just one: caps 0x100 against bits 0x180 leaves 0x100, which is
// not equal, so the answer is false. Asking for no bits is true for any caps.
bool has_caps(std::uint32_t caps, std::uint32_t bits) noexcept { return (caps & bits) == bits; }

// Const lookups never hand a record out for change, so a read costs no copy.
const StoredConversation* find_conversation(const State& state, std::string_view id) {
  return find_in(state.conversations, [&](const StoredConversation& c) { return c.id == id; });
}

StoredConversation* find_conversation_for_change(State& state, std::string_view id) {
  // The scan goes through a const view, and only the matching position is then opened through the
  // non-const subscript. Scanning the mutable list directly would ask for change access to records
  // that are merely compared.
  const auto& list = std::as_const(state.conversations);
  auto it = std::find_if(list.begin(), list.end(), [&](const StoredConversation& c) { return c.id == id; });
  return it == list.end() ? nullptr : &state.conversations[it.index()];
}

const StoredConversation* find_conversation_of_contact(const State& state, std::string_view contact_id) {
  return find_in(state.conversations, [&](const StoredConversation& c) { return c.contact_id == contact_id; });
}

// Several conversations with the same contact_id would yield the first one in list order, the same
// one find_conversation_of_contact reports.
StoredConversation* conversation_of_contact_for_change(State& state, std::string_view contact_id) {
  const auto& list = std::as_const(state.conversations);
  auto it =
      std::find_if(list.begin(), list.end(), [&](const StoredConversation& c) { return c.contact_id == contact_id; });
  return it == list.end() ? nullptr : &state.conversations[it.index()];
}

StoredContact* find_contact_for_change(State& state, std::string_view id) {
  const auto& list = std::as_const(state.contacts);
  auto it = std::find_if(list.begin(), list.end(), [&](const StoredContact& c) { return c.id == id; });
  return it == list.end() ? nullptr : &state.contacts[it.index()];
}

// Acceptance is stored on the contact, so this takes two lookups; an unknown conversation or a
// conversation whose contact is gone counts as not accepted.
bool is_conversation_accepted(const State& state, std::string_view conversation_id) {
  const StoredConversation* conv = find_conversation(state, conversation_id);
  if (!conv) return false;
  const StoredContact* contact = find_contact(state, conv->contact_id);
  return contact && contact->accepted;
}

std::string conversation_protection(std::uint32_t own_caps, std::uint32_t contact_caps,
                                    const StoredConversation* conversation, std::uint64_t now_ms) {
  // Both sides must have the capability before the session is looked at, so a saved session does
  // not matter once either side lacks it.
  if (!has_caps(own_caps, caps::kSessionV3) || !has_caps(contact_caps, caps::kSessionV3)) return "older";
  if (!conversation || conversation->v3.state.empty()) return "setup";
  auto summary = qen::proto::summarize_session_state(conversation->v3.state.view(), now_ms);
  // A saved state that cannot be summarized reads the same as none at all.
  if (!summary) return "setup";
  // Confirmed is tested before held, so a session with both flags set reports "full" and not
  // "waiting".
  if (summary->confirmed) return "full";
  if (summary->held) return "waiting";
  return "setup";
}

std::string update_needed_text(const StoredContact& contact) {
  // Both bits of 0x180 must be present. A contact with just one still gets the update text; with
  // both, the wording points at this side's connection instead.
  if (!has_caps(contact.caps, 0x180)) return contact.name + " needs to update Qen to keep chatting";
  return "Qen is still connecting securely to the server. This goes out once it has.";
}

int check_contact_bundle(const StoredContact& contact, std::uint64_t now_ms) {
  const auto& v4 = contact.proto.v4;
  // 0 is returned for a contact with no stored bundle, before the key block is built; otherwise
  // the number is the rating from rate_contact_bundle, cast to int.
  if (v4.bundle.empty()) return 0;
  const corvane::Bytes block = join_key_block(contact.identity);
  return static_cast<int>(qen::proto::rate_contact_bundle(v4.bundle, v4.fetched_ms, block, v4.dsa_hash, now_ms));
}

std::string display_id_of(corvane::ByteView key) {
  const auto digest = corvane::sha256_digest(key);
  // Each digest byte becomes two hex characters, so 32 characters keep the first 16 of the 32
  // digest bytes.
  return corvane::to_hex_lower(digest).substr(0, 32);
}

// Copies the three public parts only, so the result can go into a link or message without carrying
// the rest of the identity along.
PublicIdentity my_public_identity(const corvane::Identity& me) {
  PublicIdentity out;
  out.signing_public.assign(me.signing_public.begin(), me.signing_public.end());
  out.exchange_public.assign(me.exchange_public.begin(), me.exchange_public.end());
  out.pq_public.assign(me.pq_public.begin(), me.pq_public.end());
  return out;
}

std::string new_uuid() {
  std::array<std::uint8_t, 16> b{};
  // There is no fallback: continuing with the zeroed array would hand out the same id each time.
  if (!corvane::os_random().fill(b)) corvane::fatal("the operating system's random source failed");
  // These two bytes carry the version and variant marks of a random UUID, leaving 122 random bits.
  // For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = corvane::to_hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of what is malformed, so the result is
// valid UTF-8 for any input. It can be longer than the input, as one bad byte turns into three.
std::string utf8_lossy(corvane::ByteView bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Leads 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 only values past
      // U+10FFFF, so they keep len 0 and are replaced singly. min is the smallest value that needs
      // this length.
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    }
    std::size_t good = 0;
    // The mask keeps the payload bits of the lead byte: for len 3, 0xFF >> 4 is 0x0F, so 0xE2
    // contributes 2.
    std::uint32_t cp = len ? (c & (0xFF >> (len + 1))) : 0;
    if (len) {
      good = 1;
      // Stops at the first byte that is not a continuation, or at the end of input, leaving that
      // byte to be read as a new start.
      while (good < len && i + good < bytes.size() && (bytes[i + good] & 0xC0) == 0x80) {
        cp = (cp << 6) | (bytes[i + good] & 0x3F);
        ++good;
      }
    }
    // A complete sequence can still be overlong or a surrogate: E0 80 80 decodes to 0, below
    // 0x800, and becomes one replacement for all three bytes.
    if (len && good == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out.append(kReplacement);
      // Skips just the bytes that belonged together: E2 82 41 gives one replacement for the first
      // two, then the letter A. The fallback of 1 keeps the loop moving when the lead itself was
      // bad.
      i += good ? good : 1;
    }
  }
  return out;
}

}  // namespace qen::engine
