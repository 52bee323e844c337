/*
 * Blocks, verifies, renames and lists contacts, and sets the profile name. The contact changes
 * share one path: lock the store, edit the state in a batch, build the view from that edited
 * state, save, unlock and then publish the event, so listeners hear only of changes that were
 * saved. An id that matches no contact still goes through the save and then returns not_found.
 * Listing builds its views under the lock and sorts them after releasing it.
 */
#include "qen/engine/engine/contacts/contact_standing.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/frames.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {
namespace {

// These texts are compared with and written to the stored pq_source, so changing one would stop it
// from matching contacts already saved.
constexpr std::string_view kPqFromServer = "server";
constexpr std::string_view kPqFromCode = "code";

// Mirrors the hybrid condition in compute_contact_safety_number. If the two drifted apart, a
// comparison of words could be noted for a number that was computed the other way.
bool runs_v4_with(const State& state, const StoredContact& contact) {
  const std::uint32_t own = state.proofs.own_caps;
  return state.proofs.v4_on && has_caps(own, caps::kSessionV3) && has_caps(contact.caps, caps::kSessionV3) &&
         has_caps(own & contact.caps, caps::kBundleFetch);
}

// Deletes the copies waiting for the contact; the posts they copy get their status again.
std::size_t delete_waiting_copies(StoreBatch& batch, const std::string& contact_id) {
  // Returns how many copies were deleted, for the caller's log line. Zero also covers a contact
  // without a conversation and copies that could not be read; the second case is logged, and the
  // block goes on.
  const StoredConversation* conv = find_conversation_of_contact(batch.state, contact_id);
  if (!conv) return 0;
  auto copies = batch.load_conversation_copies(conv->id);
  if (!copies) {
    engine_log().warn("the held copies of a blocked contact could not be read: {}", copies.error().text());
    return 0;
  }
  // A set, so that a post with several copies is refreshed once: copies of posts A, A and B give
  // three deletes and two refreshes. The refreshes wait until all deletes are queued, so none of
  // them runs with only part of the copies gone.
  std::set<std::string> posts;
  for (const StoredMessage& copy : *copies) {
    batch.queue_message_delete(copy.message_id);
    posts.insert(copy.copy_of);
  }
  for (const std::string& post : posts) (void)refresh_copy_status(batch, post);
  return copies->size();
}

}  // namespace

// Unblocking only changes the flag: copies deleted by an earlier block do not come back.
asio::awaitable<std::expected<ContactView, EngineError>> block_contact(Engine& engine, std::string contact_id,
                                                                       bool blocked) {
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  std::optional<ContactView> view;
  if (StoredContact* contact = find_contact_for_change(batch.state, contact_id)) {
    contact->blocked = blocked;
    if (blocked) {
      // The deletes go into the same batch as the flag, so they are handed to one save together.
      if (const std::size_t deleted = delete_waiting_copies(batch, contact_id); deleted > 0)
        engine_log().info("{} held copy(ies) deleted: their contact was blocked", deleted);
    }
    view = build_contact_view(batch.state, *find_contact(std::as_const(batch.state), contact_id));
  }
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (!view) co_return std::unexpected(EngineError::not_found("contact"));
  engine.events.publish(ContactEvent{contact_view_json(*view)});
  co_return std::move(*view);
}

// Taking the mark away is not refused for a missing key, and a confirmed phrase skips both that
// check and the note about compared words.
asio::awaitable<std::expected<ContactView, EngineError>> set_contact_verified(Engine& engine, std::string contact_id,
                                                                              bool verified, bool phrase_confirmed) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  auto store = co_await engine.store.lock();
  if (verified && !phrase_confirmed) {
    if (const StoredContact* contact = find_contact(store->state(), contact_id)) {
      if (compute_contact_safety_number(store->state(), *me, *contact).kind >= SafetyNumberKind::Waiting)
        co_return std::unexpected(EngineError::other(fmt::format("Waiting for {}'s post-quantum key", contact->name)));
    }
  }
  StoreBatch batch = store->batch();
  std::optional<ContactView> view;
  if (StoredContact* contact = find_contact_for_change(batch.state, contact_id)) {
    // Words compared by the user count as the user's confirmation of a
    // post-quantum key that came from the server.
    if (verified && !phrase_confirmed && runs_v4_with(batch.state, *contact)) {
      // The note is set for every comparison of words under v4, while the source changes only if a
      // hash is held and it came from the server. A source with another value is kept.
      contact->proto.v4.words_note = true;
      if (!contact->proto.v4.dsa_hash.empty() && contact->proto.v4.pq_source == kPqFromServer)
        contact->proto.v4.pq_source = std::string(kPqFromCode);
    }
    contact->verified = verified;
    view = build_contact_view(batch.state, *find_contact(std::as_const(batch.state), contact_id));
  }
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (!view) co_return std::unexpected(EngineError::not_found("contact"));
  engine.events.publish(ContactEvent{contact_view_json(*view)});
  co_return std::move(*view);
}

// The key is for comparing only and is not shown. "ANNA" and "anna" give the same key, and ICU
// turns malformed UTF-8 into replacement characters, so a damaged name still gets one.
std::string contact_sort_key(std::string_view name) {
  // The root locale: the default full mappings, final sigma included, without
  // the Turkish or Lithuanian rules.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Each key is computed once and paired with its view's index, which spares a Unicode conversion at
// every comparison. For "bob", "Anna", "BOB" the pairs sort to indexes 1, 0, 2: equal keys keep
// their input order. Accented first letters come after z, because their UTF-8 bytes are higher.
void sort_contact_views(std::vector<ContactView>& views) {
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) keyed.emplace_back(contact_sort_key(views[i].name), i);
  // std::string compares as unsigned bytes, which is the UTF-8 byte order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ContactView> sorted;
  sorted.reserve(views.size());
  // Each index occurs exactly once, so no view is moved from twice. The emptied vector is then
  // replaced as a whole.
  for (const auto& [key, i] : keyed) sorted.push_back(std::move(views[i]));
  views = std::move(sorted);
}

asio::awaitable<std::vector<ContactView>> list_contacts(Engine& engine) {
  auto store = co_await engine.store.lock();
  std::vector<ContactView> views;
  views.reserve(store->state().contacts.size());
  for (const StoredContact& contact : store->state().contacts) views.push_back(build_contact_view(store->state(), contact));
  store.unlock();
  sort_contact_views(views);
  co_return views;
}

asio::awaitable<std::expected<void, EngineError>> rename_contact(Engine& engine, std::string contact_id,
                                                                 std::string name) {
  // Cleaning comes before the emptiness test, so a name with nothing left after cleaning is
  // refused too, before the store is locked.
  const std::string cleaned = clean_display_text(name);
  if (cleaned.empty()) co_return std::unexpected(EngineError::other(std::string(kEmptyNameRefusal)));
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  std::optional<ContactView> view;
  if (StoredContact* contact = find_contact_for_change(batch.state, contact_id)) {
    contact->name = cleaned;
    // Both flags go down on every rename, even if the new name equals the old one.
    contact->auto_created = false;
    contact->from_team = false;
    view = build_contact_view(batch.state, *find_contact(std::as_const(batch.state), contact_id));
  }
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (!view) co_return std::unexpected(EngineError::not_found("contact"));
  engine.events.publish(ContactEvent{contact_view_json(*view)});
  co_return std::expected<void, EngineError>{};
}

// Unlike a contact's name, an empty result is accepted here and clears the profile name. No event
// is published.
asio::awaitable<std::expected<void, EngineError>> set_profile_name(Engine& engine, std::string name) {
  const std::string cleaned = clean_display_text(name);
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  batch.state.profile_name = cleaned;
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace qen::engine
