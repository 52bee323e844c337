// The read side of contacts: one stored contact as the user interface shows
// it (`ContactView`), and the judgements other code asks of a contact: whether
// its name clashes with another's, whether its app is older, which notice
// explains why a call or message has to wait, and the small lookups beside.
//
// Pure over the State given; callers hold the store lock (or work on a copy
// of the State) so that one view comes from one consistent State.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/json/record.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

struct ContactView {
  std::string id;
  std::string name;
  std::string display_id;
  std::string conversation_id;
  bool auto_created = false;
  bool from_team = false;
  bool verified = false;
  std::string key;
  bool group_calls = false;
  bool request = false;
  bool blocked = false;
  bool keys_unverified = false;
  bool name_clash = false;
  std::string protection;
  bool older_app = false;
  bool keys_signed = false;
  bool signed_conflict = false;
  bool retired = false;
  std::string successor_id;
  std::uint32_t undecryptable = 0;
  bool v4 = false;
  bool waiting_for_app = false;
  bool key_withheld = false;
  bool pq_from_server = false;
  bool pq_conflict = false;
  bool words_changed = false;
  bool needs_update = false;
  bool not_published = false;

  bool operator==(const ContactView&) const = default;
};

// Every key is always written, in this order.
constexpr auto json_record(std::type_identity<ContactView>) {
  using namespace corvane::json;
  using V = ContactView;
  return record(field("id", &V::id), field("name", &V::name), field("display_id", &V::display_id),
                field("conversation_id", &V::conversation_id), field("auto_created", &V::auto_created),
                field("from_team", &V::from_team), field("verified", &V::verified), field("key", &V::key),
                field("group_calls", &V::group_calls), field("request", &V::request), field("blocked", &V::blocked),
                field("keys_unverified", &V::keys_unverified), field("name_clash", &V::name_clash),
                field("protection", &V::protection), field("older_app", &V::older_app),
                field("keys_signed", &V::keys_signed), field("signed_conflict", &V::signed_conflict),
                field("retired", &V::retired), field("successor_id", &V::successor_id),
                field("undecryptable", &V::undecryptable), field("v4", &V::v4),
                field("waiting_for_app", &V::waiting_for_app), field("key_withheld", &V::key_withheld),
                field("pq_from_server", &V::pq_from_server), field("pq_conflict", &V::pq_conflict),
                field("words_changed", &V::words_changed), field("needs_update", &V::needs_update),
                field("not_published", &V::not_published));
}

// Reads the clock once and judges every rule at that time.
[[nodiscard]] ContactView build_contact_view(const State& state, const StoredContact& contact);
// The view as the `contact` event carries it.
[[nodiscard]] nlohmann::json contact_view_json(const ContactView& view);

// The contact's keys came neither from the user nor with a statement, or
// replace a predecessor's, and the user has not verified them.
[[nodiscard]] bool keys_unverified(const StoredContact& contact);

// Another contact that is not blocked, has other keys and the same name key.
[[nodiscard]] bool has_name_clash(const RecordList<StoredContact>& contacts, const StoredContact& contact);

// The contact's app lags behind: both sides judge older apps, and messages
// have waited unconfirmed for more than a day while it showed the older format.
[[nodiscard]] bool is_older_app(std::uint32_t own_caps, std::uint64_t v1_seen_ms, std::uint32_t contact_caps,
                                const StoredConversation* conversation, std::uint64_t now_ms);

// Why a call or message to the contact has to wait; none when nothing has to.
[[nodiscard]] std::optional<std::string> contact_hold_notice(std::uint32_t own_caps, bool v4_on,
                                                             const StoredContact& contact);

}  // namespace qen::engine
