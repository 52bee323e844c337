/*
 * Keeps the meeting state in memory and builds the frames that carry meeting keys. Hosted
 * meetings, announcements, key holders and pending joins live in separate maps, all looked up by
 * token and guarded by one mutex. Methods hand out copies or moved values, so callers work on them
 * without the lock. An announcement comes first, a join may then switch its video off, and a key
 * holder entry shields it from ageing out and from eviction.
 */
#include "qen/engine/meetings/registry.hpp"

#include <algorithm>

#include "corvane/json/record.hpp"

namespace qen::engine {

namespace {

// A flag that was never set counts as on; only an explicit false turns video off.
bool video_on(const std::optional<bool>& flag) { return flag.value_or(true); }

// The two key-carrying frames, fields declared in ascending key order.
struct KeyFrameText {
  std::string channel;
  corvane::SecretBytes emk;
  std::uint16_t epoch = 0;
  std::optional<std::uint32_t> fv;
  std::optional<std::uint32_t> g;
  bool group_call = false;
  std::uint32_t idx = 0;
  std::string kind = "key";
  std::uint32_t max_members = kMeetingMaxMembers;
  std::string role = "member";
  std::optional<std::string> sfu_ticket;
  std::string sfu_url;
  std::string team;
  std::string title;
  std::string token;
  bool video = false;
};
constexpr auto json_record(std::type_identity<KeyFrameText>) {
  using namespace corvane::json;
  using K = KeyFrameText;
  return record(field("channel", &K::channel), field("emk", &K::emk), field("epoch", &K::epoch),
                field("fv", &K::fv, omit_at_default), field("g", &K::g, omit_at_default),
                field("group_call", &K::group_call), field("idx", &K::idx), field("kind", &K::kind),
                field("max_members", &K::max_members), field("role", &K::role),
                field("sfu_ticket", &K::sfu_ticket, omit_at_default), field("sfu_url", &K::sfu_url),
                field("team", &K::team), field("title", &K::title), field("token", &K::token),
                field("video", &K::video));
}

// The switch time is an absolute moment here, unlike the relative delay in the payload built by
// meeting_rotate_payload.
struct RotateFrameText {
  std::vector<std::uint32_t> active;  // numbers, not the codec's byte string
  corvane::SecretBytes emk;
  std::uint16_t epoch = 0;
  std::optional<std::uint32_t> fv;
  std::optional<std::uint32_t> g;
  std::string kind = "rotate";
  std::uint64_t switch_at_ms = 0;
  std::string token;
};
constexpr auto json_record(std::type_identity<RotateFrameText>) {
  using namespace corvane::json;
  using R = RotateFrameText;
  return record(field("active", &R::active), field("emk", &R::emk), field("epoch", &R::epoch),
                field("fv", &R::fv, omit_at_default), field("g", &R::g, omit_at_default), field("kind", &R::kind),
                field("switch_at_ms", &R::switch_at_ms), field("token", &R::token));
}

// Reading into this type puts the key straight into secret bytes instead of a general JSON tree.
struct EmkOnly {
  corvane::SecretBytes emk;
};
constexpr auto json_record(std::type_identity<EmkOnly>) {
  using namespace corvane::json;
  return record(field("emk", &EmkOnly::emk, required));
}

}  // namespace

std::string_view scope_source(const MeetingScope& scope) noexcept {
  return std::holds_alternative<TeamMeetingScope>(scope) ? "team" : "contacts";
}

// Only the name that belongs to the kind of scope is compared: a team scope ignores the group
// argument and a group call ignores the team. A source of the other kind never matches.
bool scope_matches(const MeetingScope& scope, std::string_view source, std::string_view team, std::string_view group) {
  if (const auto* t = std::get_if<TeamMeetingScope>(&scope)) return source == "team" && t->team == team;
  return source == "contacts" && std::get<GroupCallScope>(scope).group == group;
}

// Secrets are cloned explicitly, which is why the copy is spelled out. The values are passed by
// position, so a new or moved field in the type must be matched here.
MemberSlot MemberSlot::clone() const {
  return MemberSlot{guest_key.clone(), guest_link, onion_link, ticket_holder, occupant, ticket_expiry_s,
                    delivered, delivered_epoch, present, waiting, slot};
}

AdmissionPart AdmissionPart::clone() const {
  return AdmissionPart{group_secret.clone(), group_public, own_ticket, rotations, last_rotation_ms,
                       settled_ms, admission_asked, admission_open, frame_format};
}

HostedMeeting HostedMeeting::clone() const {
  // Members and admission start empty because they hold secrets of their own and are cloned one by
  // one below.
  HostedMeeting out{scope, signal_ack, token, title, emk.clone(), {}, sfu_url, std::nullopt, epoch, video};
  out.members.reserve(members.size());
  for (const auto& m : members) out.members.push_back(m.clone());
  if (admission) out.admission = admission->clone();
  return out;
}

// Looks for the slot number, which need not equal the position in the list. The pointer refers
// into members and is invalid once that list reallocates. An unknown number gives null.
MemberSlot* HostedMeeting::slot(std::uint8_t number) {
  for (auto& m : members)
    if (m.slot == number) return &m;
  return nullptr;
}

const MemberSlot* HostedMeeting::slot(std::uint8_t number) const {
  for (const auto& m : members)
    if (m.slot == number) return &m;
  return nullptr;
}

void MeetingRegistry::insert_hosted(HostedMeeting meeting) {
  std::lock_guard lock(mutex_);
  // The token is copied first, because the meeting it belongs to is moved in the same call. A
  // meeting already stored under that token is replaced.
  std::string token = meeting.token;
  hosted_.insert_or_assign(std::move(token), std::move(meeting));
}

// The clone is made while the lock is held. It is a snapshot: changes to it do not reach the
// registry.
std::optional<HostedMeeting> MeetingRegistry::hosted_meeting_copy(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = hosted_.find(token);
  if (it == hosted_.end()) return std::nullopt;
  return it->second.clone();
}

std::optional<HostedMeeting> MeetingRegistry::remove_hosted(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = hosted_.find(token);
  if (it == hosted_.end()) return std::nullopt;
  // The meeting is moved out before the erase, so the caller can still use its members and keys
  // afterwards.
  HostedMeeting out = std::move(it->second);
  hosted_.erase(it);
  return out;
}

// No value means the meeting is not hosted, while a default state means it is hosted without an
// admission part. The rotation count can be passed to advance_meeting_epoch as the expected count,
// to detect a rotation that happened in between.
std::optional<RotationState> MeetingRegistry::rotation_state(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = hosted_.find(token);
  if (it == hosted_.end()) return std::nullopt;
  const auto& a = it->second.admission;
  if (!a) return RotationState{};
  return RotationState{true, a->rotations, a->last_rotation_ms};
}

// The caller must already hold the mutex. Removes the announcement seen longest ago, limited to
// one host if host is given, and returns false when no entry qualifies.
bool MeetingRegistry::evict_one(std::string_view keep, const std::string* host) {
  auto oldest = announcements_.end();
  for (auto it = announcements_.begin(); it != announcements_.end(); ++it) {
    // The token being recorded and tokens with a key holder are never chosen.
    if (it->first == keep || key_holders_.contains(it->first)) continue;
    if (host != nullptr && it->second.host != *host) continue;
    if (oldest == announcements_.end() || it->second.seen_ms < oldest->second.seen_ms) oldest = it;
  }
  if (oldest == announcements_.end()) return false;
  // The pending join goes first, because its token is read from the announcement that is erased
  // next.
  pending_joins_.erase(oldest->first);
  announcements_.erase(oldest);
  return true;
}

// The order matters: stale entries go first, then the host is checked, then old video choices are
// carried over, and only then is room made. A refused announcement therefore evicts nothing beyond
// the stale entries.
bool MeetingRegistry::record_announcement(const std::string& token, MeetingAnnouncement fresh) {
  std::lock_guard lock(mutex_);
  std::erase_if(announcements_, [&](const auto& entry) {
    // An entry newer than the fresh one gets age 0. Plain subtraction of 5,000 from 4,000 would
    // wrap to a huge age and expire it at once.
    const std::uint64_t age = fresh.seen_ms > entry.second.seen_ms ? fresh.seen_ms - entry.second.seen_ms : 0;
    return age >= kAnnouncementMaxAgeMs && !key_holders_.contains(entry.first);
  });

  // Looking up after the clean-up lets another host use a token whose announcement has expired.
  auto known = announcements_.find(token);
  if (known != announcements_.end()) {
    // While an announcement is kept, only the host that made it may renew it.
    if (known->second.host != fresh.host) return false;
    // A renewal must not undo what was decided earlier: the joined choice is kept, and an
    // announced false stays false even if the new announcement says true. An unset flag does not
    // compare equal to false.
    fresh.video_joined = known->second.video_joined;
    if (known->second.video_announced == false) fresh.video_announced = false;
  }

  // The token itself is left out of the count, so renewing an announcement does not push out
  // another one of the same host.
  auto same_host_elsewhere = [&] {
    return std::count_if(announcements_.begin(), announcements_.end(), [&](const auto& entry) {
      return entry.first != token && entry.second.host == fresh.host;
    });
  };
  // The limit is compared with the other entries, so room is left for this one: with a limit of 3
  // and 3 others, one is evicted. The loop stops early if all the others have key holders, and the
  // announcement is stored all the same.
  while (static_cast<std::size_t>(same_host_elsewhere()) >= kAnnouncementsPerHost)
    if (!evict_one(token, &fresh.host)) break;
  // A renewal replaces its own entry and does not grow the map, so the overall limit matters for
  // new tokens only.
  if (known == announcements_.end()) {
    while (announcements_.size() >= kAnnouncementsInAll)
      if (!evict_one(token, nullptr)) break;
  }
  announcements_.insert_or_assign(token, std::move(fresh));
  return true;
}

std::optional<MeetingAnnouncement> MeetingRegistry::find_announcement(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = announcements_.find(token);
  if (it == announcements_.end()) return std::nullopt;
  return it->second;
}

// Only the announcement is removed; a key holder or pending join under the same token stays until
// it is removed separately.
std::optional<MeetingAnnouncement> MeetingRegistry::remove_announcement(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = announcements_.find(token);
  if (it == announcements_.end()) return std::nullopt;
  MeetingAnnouncement out = std::move(it->second);
  announcements_.erase(it);
  return out;
}

// Token, host and kind of scope must all agree. An unknown token gives false.
bool MeetingRegistry::announcement_from_host(std::string_view token, std::string_view host,
                                             std::string_view source) const {
  std::lock_guard lock(mutex_);
  auto it = announcements_.find(token);
  return it != announcements_.end() && it->second.host == host && scope_source(it->second.scope) == source;
}

std::size_t MeetingRegistry::announcement_count() const {
  std::lock_guard lock(mutex_);
  return announcements_.size();
}

// Video is on only if the announcement, the earlier join and this body all allow it. The result is
// stored, so after one call with false, a later call with true still gives false until
// forget_joined_video clears it.
std::optional<JoinedScope> MeetingRegistry::joined_scope_of(std::string_view token, bool body_video_true) {
  std::lock_guard lock(mutex_);
  auto it = announcements_.find(token);
  if (it == announcements_.end()) return std::nullopt;
  auto& a = it->second;
  const bool video = video_on(a.video_announced) && video_on(a.video_joined) && body_video_true;
  a.video_joined = video;
  return JoinedScope{a.scope, video};
}

std::optional<MeetingScope> MeetingRegistry::forget_joined_video(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = announcements_.find(token);
  if (it == announcements_.end()) return std::nullopt;
  // Clearing the flag makes it count as on again, so the next join decides afresh.
  it->second.video_joined.reset();
  return it->second.scope;
}

// Besides naming the host, this entry keeps the announcement from expiring or being evicted.
void MeetingRegistry::set_key_holder(const std::string& token, std::string host) {
  std::lock_guard lock(mutex_);
  key_holders_.insert_or_assign(token, std::move(host));
}

std::optional<std::string> MeetingRegistry::find_key_holder(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = key_holders_.find(token);
  if (it == key_holders_.end()) return std::nullopt;
  return it->second;
}

// From here on the announcement, if there still is one, can age out or be evicted again.
std::optional<std::string> MeetingRegistry::remove_key_holder(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = key_holders_.find(token);
  if (it == key_holders_.end()) return std::nullopt;
  std::string out = std::move(it->second);
  key_holders_.erase(it);
  return out;
}

void MeetingRegistry::insert_pending_join(const std::string& token, PendingJoin join) {
  std::lock_guard lock(mutex_);
  pending_joins_.insert_or_assign(token, std::move(join));
}

std::optional<PendingJoin> MeetingRegistry::find_pending_join(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = pending_joins_.find(token);
  if (it == pending_joins_.end()) return std::nullopt;
  return it->second;
}

std::optional<PendingJoin> MeetingRegistry::remove_pending_join(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = pending_joins_.find(token);
  if (it == pending_joins_.end()) return std::nullopt;
  PendingJoin out = std::move(it->second);
  pending_joins_.erase(it);
  return out;
}

// The two misses tell an unknown meeting from a key that no present member holds. On success the
// slot number is returned.
std::expected<std::uint8_t, ReleaseMiss> MeetingRegistry::release_member_of_key(std::string_view token,
                                                                                std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = hosted_.find(token);
  if (it == hosted_.end()) return std::unexpected(ReleaseMiss::NoMeeting);
  for (auto& m : it->second.members) {
    // A member who is not present is not matched and keeps the slot.
    if (m.occupant.is_member(key) && m.present) {
      m.present = false;
      m.waiting = false;
      // Once freed, the slot can be given to a guest by meeting_guest_access, subject to any
      // running ticket.
      m.occupant = SlotOccupant::free();
      return m.slot;
    }
  }
  return std::unexpected(ReleaseMiss::NotFound);
}

// Tells the caller how the guest gets the key, along with the rotation count at that moment. The
// count is 0 if there is no meeting or no admission part.
std::pair<GuestPresence, std::uint64_t> MeetingRegistry::mark_guest_present(std::string_view token,
                                                                           std::uint8_t slot, bool rejoined) {
  std::lock_guard lock(mutex_);
  auto it = hosted_.find(token);
  if (it == hosted_.end()) return {GuestPresence::NotHosted, 0};
  HostedMeeting& meeting = it->second;
  const std::uint64_t rotations = meeting.admission ? meeting.admission->rotations : 0;
  MemberSlot* m = meeting.slot(slot);
  if (m == nullptr) return {GuestPresence::NoSlot, rotations};
  const bool had_key = m->delivered;
  m->present = true;
  // The key goes out at once if the meeting has no admission part, or if a returning guest had
  // already received one. A returning guest without an earlier delivery is treated like a new one.
  if (!meeting.admission || (rejoined && had_key)) return {GuestPresence::SendKeyNow, rotations};
  // advance_meeting_epoch lists waiting slots apart from those that receive the new key.
  m->waiting = true;
  return {GuestPresence::ThroughHandover, rotations};
}

// Unlike release_member_of_key, this leaves the occupant and the delivery mark alone, so the guest
// can return to the same slot and be recognised as having had a key.
void MeetingRegistry::mark_guest_gone(std::string_view token, std::uint8_t slot) {
  std::lock_guard lock(mutex_);
  auto it = hosted_.find(token);
  if (it == hosted_.end()) return;
  if (MemberSlot* m = it->second.slot(slot)) {
    m->present = false;
    m->waiting = false;
  }
}

std::optional<corvane::SecretBytes> read_meeting_key(std::string_view body) {
  auto read = corvane::json::read<EmkOnly>(body);
  // A key of any length other than 32 bytes is treated like unreadable text.
  if (!read || read->emk.size() != 32) return std::nullopt;
  return std::move(read->emk);
}

bool has_valid_emk(std::string_view body) { return read_meeting_key(body).has_value(); }

// Key and epoch are taken from the arguments, not from the meeting, so the caller must pass a pair
// that belongs together. The form decides between a key frame for one slot and a rotate frame
// listing the active slots.
std::expected<corvane::SecretBytes, EngineError> build_key_frame(const HostedMeeting& meeting,
                                                                 const corvane::SecretArray<32>& key,
                                                                 std::uint16_t epoch,
                                                                 const std::variant<KeyForm, RotateForm>& form) {
  const auto& a = meeting.admission;
  // Without admission both markers are absent; with it g is 2, and fv is 2 as well only for the V2
  // frame format.
  const std::optional<std::uint32_t> g = a ? std::optional<std::uint32_t>(2) : std::nullopt;
  const std::optional<std::uint32_t> fv =
      a && a->frame_format == FrameFormat::V2 ? std::optional<std::uint32_t>(2) : std::nullopt;
  // The initial error is only a starting value; both branches overwrite it with the result of
  // their write.
  std::expected<corvane::SecretBytes, corvane::json::JsonError> text = std::unexpected(
      corvane::json::JsonError(corvane::json::JsonError::Kind::Unwritable, {}, {}));
  if (const auto* k = std::get_if<KeyForm>(&form)) {
    KeyFrameText frame;
    if (const auto* team = std::get_if<TeamMeetingScope>(&meeting.scope)) {
      frame.team = team->team;
      frame.channel = team->channel;
    }
    frame.group_call = std::holds_alternative<GroupCallScope>(meeting.scope);
    frame.title = meeting.title;
    frame.idx = k->slot;
    frame.epoch = epoch;
    frame.emk = corvane::SecretBytes(corvane::ByteView(key.view()));
    frame.video = meeting.video;
    frame.sfu_url = meeting.sfu_url;
    frame.token = meeting.token;
    frame.g = g;
    frame.fv = fv;
    // The ticket is passed on only for meetings with admission; otherwise its key is missing from
    // the frame.
    if (a) frame.sfu_ticket = k->ticket;
    text = corvane::json::write(frame);
  } else {
    const auto& r = std::get<RotateForm>(form);
    RotateFrameText frame;
    frame.active.assign(r.active.begin(), r.active.end());
    frame.emk = corvane::SecretBytes(corvane::ByteView(key.view()));
    frame.epoch = epoch;
    frame.switch_at_ms = r.switch_at_ms;
    frame.token = meeting.token;
    frame.g = g;
    frame.fv = fv;
    text = corvane::json::write(frame);
  }
  if (!text) return std::unexpected(EngineError::other("json"));
  return std::move(*text);
}

}  // namespace qen::engine
