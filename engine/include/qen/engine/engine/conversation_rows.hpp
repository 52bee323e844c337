// The engine's read side of conversations: one row of the conversation list
// (`ConversationView`), one page of a conversation's shown messages, and the
// small helpers that team sends, group calls and the call-timing log share:
// the other members' keys, keys in base64url, guest slots and timing marks.
//
// Concurrency: `build_conversation_row` runs under the store lock its caller
// holds; `conversation_page` takes the lock itself for the query and the
// views. The rest are pure; any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/record.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/records/team.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::size_t kPageMaxMessages = 1000;
inline constexpr std::size_t kPreviewChars = 120;

struct ConversationView {
  std::string id;
  std::string contact_id;
  std::string name;
  std::string display_id;
  std::string last_text;
  bool last_outgoing = false;
  std::uint64_t last_activity_ms = 0;
  bool verified = false;
  bool request = false;
  bool keys_unverified = false;
  bool name_clash = false;
  std::string protection;
  bool older_app = false;
  bool retired = false;
  bool send_again = false;

  bool operator==(const ConversationView&) const = default;
};

// Every key is always written, in this order.
constexpr auto json_record(std::type_identity<ConversationView>) {
  using namespace corvane::json;
  using V = ConversationView;
  return record(field("id", &V::id), field("contact_id", &V::contact_id), field("name", &V::name),
                field("display_id", &V::display_id), field("last_text", &V::last_text),
                field("last_outgoing", &V::last_outgoing), field("last_activity_ms", &V::last_activity_ms),
                field("verified", &V::verified), field("request", &V::request),
                field("keys_unverified", &V::keys_unverified), field("name_clash", &V::name_clash),
                field("protection", &V::protection), field("older_app", &V::older_app),
                field("retired", &V::retired), field("send_again", &V::send_again));
}

// The row of one conversation; none when its contact is missing or blocked.
// A failed read of the newest message shows no preview.
[[nodiscard]] std::optional<ConversationView> build_conversation_row(const State& state, Store& store,
                                                                     std::uint64_t now_ms,
                                                                     const StoredConversation& conversation);

// The preview of a conversation's newest shown message.
[[nodiscard]] std::string preview_text(const StoredMessage& message);

// Up to `limit` shown messages (1 for 0, at most 1000) before `before`, or the
// newest ones, oldest first. Never fails: a store that cannot be read gives an
// empty page, as does a `before` id that names no message.
[[nodiscard]] asio::awaitable<std::vector<MessageView>> conversation_page(Engine& engine, std::string conversation_id,
                                                                          std::optional<std::string> before,
                                                                          std::uint64_t limit);

// The lowercase signing-key hex of every owner and member other than
// `own_hex`, in roster order. `Members` is a roster's member list: elements
// with an `id` key text and a `role`. A key text that does not read gives an
// empty entry, which is listed like any other.
template <class Members>
[[nodiscard]] std::vector<std::string> list_other_member_keys(const Members& members, std::string_view own_hex);

// Each value in base64url without padding, in order.
[[nodiscard]] std::vector<std::string> encode_keys_base64url(std::span<const std::array<std::uint8_t, 32>> keys);

// A group-call slot handed to one guest.
struct GuestSlot {
  std::string key;
  std::uint8_t slot = 0;
  std::string web_link;
  std::optional<std::string> onion_link;

  bool operator==(const GuestSlot&) const = default;
};

// The meetings code's link writer: base, path, slot, key text, hash, version flag.
using GroupLinkBuilder = std::function<std::string(std::string_view base, std::string_view path, std::uint8_t slot,
                                                   std::string_view key, std::span<const std::uint8_t> hash,
                                                   bool version)>;

// Slot numbers follow `first_slot`, wrapping after 255; the onion link only with an onion base.
[[nodiscard]] std::vector<GuestSlot> build_guest_slots(std::span<const std::string> keys, std::uint8_t first_slot,
                                                       std::string_view web_base, std::string_view path,
                                                       std::span<const std::uint8_t> hash, bool version,
                                                       const std::optional<std::string>& onion_base,
                                                       const GroupLinkBuilder& build_group_link);

// The walk over a JSON object's members, in the order they were written,
// that the call-timing log takes its marks from.
struct TimingMarks {
  nlohmann::ordered_json::const_iterator at;
  nlohmann::ordered_json::const_iterator end;
  std::size_t allowed = 0;
};
[[nodiscard]] TimingMarks timing_marks_of(const nlohmann::ordered_json& object, std::size_t allowed);
// "key=value" of the next qualifying member; none once the members or the allowance run out.
[[nodiscard]] std::optional<std::string> next_timing_mark(TimingMarks& marks);

// ---- template definitions

template <class Members>
std::vector<std::string> list_other_member_keys(const Members& members, std::string_view own_hex) {
  std::vector<std::string> out;
  for (const auto& member : members) {
    if (member.role == Role::Invited) continue;
    std::string hex = signing_hex_of_key_text(member.id);
    if (hex != own_hex) out.push_back(std::move(hex));
  }
  return out;
}

}  // namespace qen::engine
