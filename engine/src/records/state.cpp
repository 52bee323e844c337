#include "qen/engine/records/state.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qen::engine {

namespace json = corvane::json;

namespace {

template <class M>
void copy_field(M& to, const M& from) {
  to = json::clone(from);
}
template <class T>
void copy_field(RecordList<T>& to, const RecordList<T>& from) {
  to = from;
}

}  // namespace

State copy_state(const State& state, bool with_parts) {
  State out;
  auto copy = [&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, decltype(&State::parts)>) {
      if (!with_parts && f.member == &State::parts) return;
    }
    copy_field(out.*f.member, state.*f.member);
  };
  std::apply([&](const auto&... f) { (copy(f), ...); }, json::record_table<State>.fields);
  out.proofs = state.proofs;
  return out;
}

std::expected<State, json::JsonError> deserialize_state(corvane::ByteView bytes) { return json::read<State>(bytes); }

std::expected<corvane::SecretBytes, json::JsonError> serialize_state_json(const State& state) {
  return json::write(state);
}

std::expected<std::optional<CoreParts>, json::JsonError> deserialize_core_parts(corvane::ByteView bytes) {
  return json::read<std::optional<CoreParts>>(bytes);
}

// ---- lookups

// The searches read; only the record found is handed out for change.
StoredContact* find_contact(State& state, std::string_view id) {
  const auto& contacts = std::as_const(state).contacts;
  auto it = std::find_if(contacts.begin(), contacts.end(), [&](const auto& c) { return c.id == id; });
  return it == contacts.end() ? nullptr : &state.contacts[it.index()];
}

const StoredContact* find_contact(const State& state, std::string_view id) {
  auto it = std::find_if(state.contacts.begin(), state.contacts.end(), [&](const auto& c) { return c.id == id; });
  return it == state.contacts.end() ? nullptr : &*it;
}

const StoredContact* find_contact_by_sender_tag(const State& state, std::string_view tag) {
  auto it =
      std::find_if(state.contacts.begin(), state.contacts.end(), [&](const auto& c) { return c.sender_tag == tag; });
  return it == state.contacts.end() ? nullptr : &*it;
}

const StoredContact* find_contact_by_signing_key(const State& state, corvane::ByteView signing_public) {
  auto it = std::find_if(state.contacts.begin(), state.contacts.end(),
                         [&](const auto& c) { return std::ranges::equal(c.identity.signing_public, signing_public); });
  return it == state.contacts.end() ? nullptr : &*it;
}

Team* find_team(State& state, std::string_view id) {
  const auto& teams = std::as_const(state).teams;
  auto it = std::find_if(teams.begin(), teams.end(), [&](const auto& t) { return t.id == id; });
  return it == teams.end() ? nullptr : &state.teams[it.index()];
}

const Team* find_team(const State& state, std::string_view id) {
  auto it = std::find_if(state.teams.begin(), state.teams.end(), [&](const auto& t) { return t.id == id; });
  return it == state.teams.end() ? nullptr : &*it;
}

}  // namespace qen::engine
