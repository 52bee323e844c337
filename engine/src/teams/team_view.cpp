/*
 * Builds the snapshot of a team that is shown to the user and wraps it as an event. The team's
 * stored roster is the source: each member in it is matched to a contact by signing key, then
 * given a name, presence, key warnings and a count of missing posts. Name clashes and the list of
 * members needing an update are worked out afterwards, since they read the finished members. State
 * and team are only read, and an unreadable roster still yields a view with the few fields that
 * don't depend on it.
 */
#include "qen/engine/teams/team_view.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/roster.hpp"

namespace qen::engine {

namespace {

// True when even one of the required bits is absent, so a contact with caps of 0 lacks them as
// soon as the table has a nonzero bit.
bool lacks_team_caps(std::uint32_t caps) {
  return std::any_of(std::begin(kTeamCapBits), std::end(kTeamCapBits), [&](std::uint32_t bit) { return (caps & bit) == 0; });
}

// Counts the gaps between the base number and the highest one seen above it. With base 10 and
// above holding 12 and 15, the span is 5 and two of those were seen, so 3 are missing: 11, 13 and
// 14.
std::uint64_t missing_posts(const Team& team, std::string_view key, std::uint64_t now) {
  auto it = team.seq_seen.find(std::string(key));
  if (it == team.seq_seen.end() || it->second.above.empty()) return 0;
  const SeqTrack& track = it->second;
  // A gap stamped later than the present, as after a clock change, counts as new instead of
  // wrapping to a huge age. Gaps older than the window are no longer reported.
  const std::uint64_t age = now > track.gap_since_ms ? now - track.gap_since_ms : 0;
  if (age > kMissingPostsWindowMs) return 0;
  // A stored track that breaks its invariant must not wrap round to a huge count.
  const std::uint64_t highest = *track.above.rbegin();
  const std::uint64_t span = highest > track.base ? highest - track.base : 0;
  return span > track.above.size() ? span - track.above.size() : 0;
}

// Needs the key and is_me already set. A member with no presence entry keeps the view's default
// status.
void fill_presence(const State& state, TeamMemberView& m, std::uint64_t now) {
  if (m.is_me) {
    m.status = own_presence_status(state);
    m.status_since_ms = 0;
    return;
  }
  auto it = state.presence.find(m.key);
  if (it == state.presence.end()) return;
  m.status_since_ms = it->second.since_ms;
  // An expiry of 0 means the status never lapses. A lapsed entry loses its status but keeps the
  // time it began.
  const bool expired = it->second.expires_ms != 0 && it->second.expires_ms < now;
  if (!expired) m.status = it->second.status;
}

TeamMemberView member_view(const State& state, const Team& team, const Member& member, std::string_view own_key,
                           std::uint64_t now) {
  TeamMemberView m;
  m.key = signing_hex_of_key_text(member.id);
  m.role = member.role;
  const StoredContact* contact = find_contact_by_key_hex(state, m.key);
  m.is_me = m.key == own_key;
  fill_presence(state, m, now);
  if (auto block = decode_key_block(member.id)) {
    m.display_id = compute_display_id(*block);
    // The signing key found the contact, so it agrees by construction; a conflict means the roster
    // carries another exchange or pq key than the one stored for that contact. A key block that
    // can't be decoded leaves the flag untouched.
    m.keys_conflict = contact != nullptr &&
                      (!corvane::bytes_equal_ct(contact->identity.exchange_public, block->exchange) ||
                       !corvane::bytes_equal_ct(contact->identity.pq_public, block->pq));
  }
  if (m.is_me) {
    m.name = state.profile_name.empty() ? "You" : state.profile_name;
  } else if (contact != nullptr) {
    m.name = contact->name;
    m.needs_update = lacks_team_caps(contact->caps);
    m.keys_unverified = keys_unverified(*contact);
  } else {
    // Without a contact there are no caps to judge and no check to rely on, so the member gets a
    // name made from the key and counts as unverified.
    m.name = member_placeholder_name(m.key);
    m.keys_unverified = true;
  }
  m.missing = missing_posts(team, m.key, now);
  if (contact != nullptr) m.contact_id = contact->id;
  return m;
}

// Compares the names as they look after sanitizing, so two that differ only in characters removed
// there still clash. Both sides of a pair are flagged, and names that end up empty are skipped.
void mark_name_clashes(std::vector<TeamMemberView>& members) {
  std::vector<std::string> cleaned;
  cleaned.reserve(members.size());
  for (const auto& m : members) cleaned.push_back(sanitize_display_text(m.name));
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (cleaned[i].empty()) continue;
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (i != j && cleaned[i] == cleaned[j]) {
        members[i].name_clash = true;
        break;
      }
    }
  }
}

}  // namespace

const StoredContact* find_contact_by_key_hex(const State& state, std::string_view key_hex) {
  // Lowercase hex names exactly one byte string, so the text is decoded once
  // instead of writing every contact's key as text.
  const bool lower = std::all_of(key_hex.begin(), key_hex.end(), [](char c) { return c < 'A' || c > 'F'; });
  const auto key = lower ? corvane::from_hex(key_hex) : std::nullopt;
  if (!key) return nullptr;
  auto it = std::find_if(state.contacts.begin(), state.contacts.end(),
                         [&](const StoredContact& c) { return c.identity.signing_public == *key; });
  return it == state.contacts.end() ? nullptr : &*it;
}

// Being in a meeting outranks the status the user chose, which in turn outranks the default.
std::string own_presence_status(const State& state) {
  if (state.in_meeting) return "meeting";
  if (!state.my_status.empty()) return state.my_status;
  return "available";
}

TeamView build_team_view(const State& state, const Team& team) {
  // Read once, so that expiry and gap age are judged at the same moment for the whole roster.
  const std::uint64_t now = corvane::now_ms();
  TeamView view;
  view.id = team.id;
  view.state = team.state;
  view.accepted = team.accepted;
  if (const StoredContact* inviter = find_contact(state, team.invited_by)) view.invited_by = inviter->name;

  auto roster = read_roster(team.current.body);
  if (!roster) return view;
  const std::string own_key = state.identity ? corvane::to_hex_lower(state.identity->signing_public.view()) : "";
  view.members.reserve(roster->members.size());
  for (const Member& member : roster->members) view.members.push_back(member_view(state, team, member, own_key, now));
  mark_name_clashes(view.members);
  view.channels.reserve(roster->channels.size());
  for (const Channel& c : roster->channels) {
    auto unread = team.unread.find(c.id);
    view.channels.push_back(TeamChannelView{c.id, c.name, c.archived, unread == team.unread.end() ? 0 : unread->second,
                                            channel_conversation_id(team.id, c.id)});
  }
  for (const auto& m : view.members) {
    if (m.needs_update) view.needs_update.push_back(m.name);
  }
  view.name = roster->name;
  view.version = roster->ver;
  if (const Member* me = find_member_by_key(roster->members, own_key)) view.my_role = me->role;
  return view;
}

// An unknown team or a view that can't be written gives no event. The view is written as text and
// parsed again because the event carries a JSON value.
EngineEvent team_changed_event(const State& state, std::string_view team_id) {
  const Team* team = find_team(state, team_id);
  if (team == nullptr) return NoEvent{};
  corvane::SecretBytes out;
  corvane::json::Writer w(out);
  if (!write_team_view(build_team_view(state, *team), w)) return NoEvent{};
  return TeamEvent{nlohmann::json::parse(out.begin(), out.end())};
}

bool write_team_view(const TeamView& view, corvane::json::Writer& out) { return corvane::json::write_value(out, view); }

}  // namespace qen::engine
