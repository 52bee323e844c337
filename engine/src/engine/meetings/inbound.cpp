/*
 * Handles one meeting frame that arrived as a signal, on the host's side as well as the member's.
 * handle_meeting_frame parses the body into an Arrival, drops host frames that do not come from
 * the announced host, and picks a handler by kind. Join, leave and decline are checked against the
 * hosted meeting in the registry, while key, rotate and member-list frames are checked against
 * what this device asked for and from whom. The order matters on the member's side: a key needs a
 * pending join, and rotate and member-list frames need the key holder which that key frame set.
 * Results reach the page as published events.
 */
#include <algorithm>
#include <array>

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "meeting_steps.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/meetings/requests.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/meetings/frames.hpp"
#include "qen/engine/meetings/guests.hpp"
#include "qen/engine/meetings/slots.hpp"
#include "qen/engine/meetings/tickets.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::meetings {

using namespace detail;

namespace {

// An exclusive limit: epoch 65,535 is accepted and 65,536 is refused, so an accepted epoch fits in
// 16 bits.
constexpr std::uint64_t kEpochsCounted = 65'536;

// A missing member and one of another type both read as empty, so a caller needs just one test and
// get never throws on a wrong type.
std::string text_or_empty(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member of the body as sent; JSON null when it is missing.
nlohmann::json as_sent(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() ? *it : nlohmann::json();
}

// Negative numbers, fractions and numbers sent as strings give nothing, as does a value equal to
// the limit. The result can therefore serve as an array index when the limit is the array's size.
std::optional<std::uint64_t> unsigned_below(const nlohmann::json& body, std::string_view key, std::uint64_t limit) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value >= limit) return std::nullopt;
  return value;
}

std::string member_name(std::string_view name) { return name.empty() ? std::string("A member") : std::string(name); }

// One received meeting frame and who sent it.
struct Arrival {
  std::string source;
  std::string team;
  std::string group;
  std::string from;
  std::string name;
  std::string contact_id;
  MeetingFrame frame;
  nlohmann::json body;        // the members as read, the meeting key left out
  // A view into the text that handle_meeting_frame holds, so an Arrival must not outlive that
  // call.
  std::string_view raw_body;  // as received; read only for the meeting key

  const std::string& token() const { return frame.token; }
  bool scope_fits(const MeetingScope& scope) const { return scope_matches(scope, source, team, group); }
};

// A channel that is missing or not a string becomes an empty one. The type is tested first because
// get would throw on anything else.
MeetingScope announced_scope(const Arrival& a) {
  if (a.source == "contacts") return GroupCallScope{a.group, {}};
  return TeamMeetingScope{a.team, a.body.contains("channel") && a.body["channel"].is_string()
                                      ? a.body["channel"].get<std::string>()
                                      : std::string()};
}

asio::awaitable<void> send_to_sender(Engine& engine, const MeetingScope& scope, const Arrival& a,
                                     corvane::SecretBytes frame) {
  (void)co_await send_meeting_control(engine, scope, std::vector<std::string>(1, a.from), std::move(frame));
}

asio::awaitable<void> send_full(Engine& engine, const MeetingScope& scope, const Arrival& a) {
  co_await send_to_sender(engine, scope, a, frame_bytes(write_plain_meeting_frame(MeetingFrameKind::Full, a.token())));
}

// ---- announcements ---------------------------------------------------------

void take_started(Engine& engine, const Arrival& a) {
  // The announcement is recorded before anything is published, so when the registry refuses it the
  // page hears nothing of the frame.
  const std::uint64_t now = corvane::now_ms();
  if (a.source != "contacts") {
    // std::get throws if the variant holds the other form. The carrier given to read_meeting_frame
    // was chosen by the same test of the source, and the two tests must stay in step.
    const auto& started = std::get<TeamStarted>(a.frame.started);
    MeetingAnnouncement announcement{announced_scope(a), a.from, started.title, now, std::nullopt, std::nullopt};
    if (!engine.meetings.record_announcement(a.token(), std::move(announcement))) {
      meeting_flows_log().warn("meeting: a second host announced a known meeting; ignored");
      return;
    }
    // The title shown is the one kept: a host may send far more than a title holds.
    auto title = a.body.find("title");
    // Only a string title is replaced by the kept one. A title of another type goes on as sent,
    // and a missing one as null.
    publish_call(engine, {{"kind", "meeting_started"},
                          {"token", a.token()},
                          {"team", a.team},
                          {"channel", as_sent(a.body, "channel")},
                          {"title", title != a.body.end() && title->is_string() ? nlohmann::json(started.title)
                                                                                : as_sent(a.body, "title")},
                          {"host", a.name}});
    return;
  }
  const auto& started = std::get<CallStarted>(a.frame.started);
  // A call frame that does not say whether it has video counts as a video call.
  const bool video = started.video.value_or(true);
  MeetingAnnouncement announcement{announced_scope(a), a.from, std::string(kGroupCallTitle), now, video,
                                   std::nullopt};
  if (!engine.meetings.record_announcement(a.token(), std::move(announcement))) {
    meeting_flows_log().warn("meeting: a second host announced a known call; ignored");
    return;
  }
  // Read back so that the invite shows the video setting the registry holds, which need not be the
  // one in this frame. The frame's own value serves only if the record is already gone.
  const auto kept = engine.meetings.find_announcement(a.token());
  publish_call(engine, {{"kind", "group_call_invite"},
                        {"token", a.token()},
                        {"host", a.name},
                        {"contact_id", a.contact_id},
                        {"video", kept ? kept->video_announced.value_or(true) : video},
                        {"count", started.count}});
}

// ---- the host's side ---------------------------------------------------------

bool invited(const HostedMeeting& meeting, std::string_view key) {
  // False for a team meeting as well, which has no list of invited people. A caller that wants to
  // let team members through has to test the scope first, as take_join does.
  const auto* call = std::get_if<GroupCallScope>(&meeting.scope);
  return call && std::find(call->invited.begin(), call->invited.end(), key) != call->invited.end();
}

// Works on a copy and changes nothing in the meeting; a decline from someone not invited, or for a
// team meeting, is dropped.
void take_decline(Engine& engine, const Arrival& a) {
  auto meeting = engine.meetings.hosted_meeting_copy(a.token());
  if (!meeting || !invited(*meeting, a.from) || !a.scope_fits(meeting->scope)) return;
  publish_call(engine, {{"kind", "group_call_declined"}, {"token", a.token()}, {"name", a.name}});
}

// After each arrival and leave, those in the meeting learn who holds which
// slot: only the host knows it, and without it every other member's tile is
// a number.
asio::awaitable<void> send_member_list(Engine& engine, const std::string& token) {
  // A copy, so the loop and the awaited send hold no reference into the registry. Guests are
  // neither listed nor sent the list, and a member still waiting for its key is listed because
  // only present is tested.
  auto meeting = engine.meetings.hosted_meeting_copy(token);
  if (!meeting) co_return;
  std::vector<ListedMember> listed;
  std::vector<std::string> keys;
  for (const MemberSlot& s : meeting->members) {
    if (!s.present || s.occupant.kind != SlotOccupant::Kind::Member) continue;
    listed.push_back({s.slot, s.occupant.key});
    keys.push_back(s.occupant.key);
  }
  if (keys.empty()) co_return;
  (void)co_await send_meeting_control(engine, meeting->scope, std::move(keys),
                                      frame_bytes(write_members_frame(token, listed)));
}

asio::awaitable<void> take_leave(const std::shared_ptr<Engine>& engine, const Arrival& a) {
  auto meeting = engine->meetings.hosted_meeting_copy(a.token());
  if (!meeting || !a.scope_fits(meeting->scope)) co_return;
  // The slot is released first so that the member list built next no longer names the one who
  // left. When no slot comes back, as nothing was held under that key, nothing is sent, published
  // or rotated.
  auto slot = engine->meetings.release_member_of_key(a.token(), a.from);
  if (!slot) co_return;
  co_await send_member_list(*engine, a.token());
  publish_participant(*engine, a.token(), a.name, *slot, false);
  co_await rotate_after_leave(engine, a.token());
}

// What the slot looked like just before the joiner was written into it; the later steps of the
// join decide by this and not by the changed slot.
struct TakenSlot {
  std::uint8_t slot = 0;
  // Whether the slot was already marked present, handed to release_member_slot if the join has to
  // be undone.
  bool was_present = false;
  // The slot was last handed the key of the epoch still in use.
  bool holds_current = false;
  // The meeting's rotation count when the slot was taken, 0 without an admission part.
  // key_handover_step gets it on each turn of the wait.
  std::uint64_t rotations = 0;
};
// Full is answered with a full frame; Gone gets no answer, as there is no meeting left to speak
// for.
enum class NoSlot : std::uint8_t { Gone, Full };

// Finding the slot and claiming it happen in one with_hosted call, on the live meeting and with no
// co_await between. Picking from a copy and writing later could give two joiners the same slot.
std::expected<TakenSlot, NoSlot> take_member_slot(Engine& engine, const std::string& token, const std::string& key) {
  const std::uint64_t now_s = corvane::now_ms() / 1'000;
  return engine.meetings.with_hosted(token, [&](HostedMeeting* m) -> std::expected<TakenSlot, NoSlot> {
    if (m == nullptr) return std::unexpected(NoSlot::Gone);
    // A key that already holds a slot gets that slot again, so a repeated join does not use up a
    // second one.
    auto held = std::find_if(m->members.begin(), m->members.end(),
                             [&](const MemberSlot& s) { return s.occupant.is_member(key); });
    MemberSlot* s = held != m->members.end() ? &*held : nullptr;
    if (s == nullptr) {
      const auto pick = pick_free_member_slot(m->members, std::string_view(key), now_s);
      if (!pick) return std::unexpected(NoSlot::Full);
      s = m->slot(*pick);
    }
    // Must be filled before the writes below. Taken after them, was_present would be true for
    // every joiner.
    TakenSlot taken{s->slot, s->present, s->delivered && s->delivered_epoch == m->epoch,
                    m->admission ? m->admission->rotations : 0};
    s->occupant = SlotOccupant::member(key);
    s->present = true;
    // With an admission part the slot waits until take_join hands over the key and clears this
    // flag.
    if (m->admission) s->waiting = true;
    return taken;
  });
}

// Up to three tries for the joiner's ticket; the slot's ticket holder and
// expiry noted on success.
asio::awaitable<std::optional<std::string>> ticket_for_member(Engine& engine, const Arrival& a, std::uint8_t slot) {
  auto me = co_await require_identity(engine);
  for (int attempt = 1; attempt <= kTicketTries; ++attempt) {
    // Sleeps before each try but the first, so neither a quick success nor the last failure is
    // held up.
    if (attempt > 1) co_await sleep_ms(kTicketRetryMs);
    std::string error;
    if (!me) {
      error = me.error().text();
    } else {
      auto list = co_await request_sfu_ticket(*engine.transport, engine.mailbox->request_clock, *me, a.token(),
                                              std::vector<std::uint8_t>(1, slot));
      if (list) {
        auto entry = std::find_if(list->begin(), list->end(), [&](const TicketEntry& e) { return e.slot == slot; });
        const std::uint64_t now_s = corvane::now_ms() / 1'000;
        const auto own = admission_ticket_expiry(entry->ticket);
        // Seconds, not milliseconds. A ticket that states its own expiry counts until then, but no
        // longer than kSlotTicketMostS from now; one that states none gets kSlotTicketDefaultS.
        const std::uint64_t expiry = own ? std::min(*own, now_s + kSlotTicketMostS) : now_s + kSlotTicketDefaultS;
        record_slot_ticket(engine.meetings, a.token(), slot, a.from, expiry);
        // The return below leaves the loop, past the wipe that follows it, so the identity's keys
        // have to be wiped here too.
        corvane::wipe_key_set(*me);
        co_return entry->ticket;
      }
      error = list.error().text();
    }
    meeting_flows_log().warn("meeting: no admission ticket for a member (try {}): {}", attempt, error);
  }
  if (me) corvane::wipe_key_set(*me);
  co_return std::nullopt;
}

// A newcomer never gets a key that was in use before it came. False when the
// meeting or its admission part went away meanwhile.
asio::awaitable<bool> fresh_key_for(const std::shared_ptr<Engine>& engine, const Arrival& a, const TakenSlot& taken,
                                    bool has_admission) {
  if (!has_admission) {
    // Without an admission part there is no waiting. A slot last handed the key at epoch 7 while
    // the meeting is still at 7 causes a rotation at once; one handed epoch 6 does not.
    if (taken.holds_current) (void)co_await rotate_meeting_key(engine, a.token(), std::nullopt, a.from);
    co_return true;
  }
  // Other joins and leaves can run during each await, so the step is worked out afresh every time
  // round and never carried over from before a sleep.
  for (;;) {
    const KeyHandoverStep step =
        key_handover_step(engine->meetings, a.token(), taken.slot, corvane::now_ms(), taken.rotations);
    if (std::holds_alternative<HandoverGoOn>(step)) co_return true;
    if (const auto* wait = std::get_if<HandoverWait>(&step)) {
      co_await sleep_ms(wait->ms);
      continue;
    }
    if (const auto* now = std::get_if<HandoverRotateNow>(&step)) {
      // Passes the rotation count the step saw. A false result does not by itself end the join: if
      // the meeting is still there, the loop asks for the next step again.
      if (co_await rotate_meeting_key(engine, a.token(), now->rotations, std::nullopt)) co_return true;
      if (!engine->meetings.hosted_meeting_copy(a.token())) co_return false;
      continue;
    }
    co_return false;
  }
}

asio::awaitable<void> take_join(const std::shared_ptr<Engine>& engine, const Arrival& a) {
  // 1
  auto meeting = engine->meetings.hosted_meeting_copy(a.token());
  if (!meeting || !a.scope_fits(meeting->scope)) co_return;
  // A group call lets in only those invited. For a team meeting the matching scope checked above
  // is enough.
  if (std::holds_alternative<GroupCallScope>(meeting->scope) && !invited(*meeting, a.from)) co_return;
  const MeetingScope scope = meeting->scope;
  const bool has_admission = meeting->admission.has_value();
  const bool by_ticket = has_admission && meeting->admission->admission_open == SfuAdmission::Ticket;
  // 2, 3
  if (by_ticket || (has_admission && meeting->admission->frame_format == FrameFormat::V2)) {
    // Starts at zero, so a sender who is not a stored contact counts as having no capabilities and
    // is turned away below.
    std::uint32_t caps = 0;
    {
      // The inner block ends the store lock before the replies below are awaited.
      auto store = co_await engine->store.lock();
      if (const StoredContact* c = find_contact_by_key_hex(store->state(), a.from)) caps = c->caps;
    }
    if (by_ticket && (caps & kCapGroupAdmission) == 0) {
      co_await send_full(*engine, scope, a);
      publish_meeting_notice(*engine, a.token(),
                             member_name(a.name) + "'s app is too old for this call's admission check. End the call "
                                                   "and start it again to let them in.");
      co_return;
    }
    // Both bits are needed, 0x040 and 0x200, together 0x240. A contact with 0x040 alone passes the
    // ticket test above but fails here when the frame format is V2.
    if (has_admission && meeting->admission->frame_format == FrameFormat::V2 &&
        (caps & (kCapGroupAdmission | kCapCallFormat2)) != (kCapGroupAdmission | kCapCallFormat2)) {
      co_await send_full(*engine, scope, a);
      publish_meeting_notice(*engine, a.token(), member_name(a.name) + "'s app is too old for this call");
      co_return;
    }
  }
  // 4
  auto taken = take_member_slot(*engine, a.token(), a.from);
  if (!taken) {
    if (taken.error() == NoSlot::Full) co_await send_full(*engine, scope, a);
    co_return;
  }
  // 5
  std::optional<std::string> ticket;
  if (by_ticket) {
    // The ticket is asked for by slot number, so the slot has to be taken first.
    ticket = co_await ticket_for_member(*engine, a, taken->slot);
    if (!ticket) {
      // Gives back the slot claimed in step 4. Otherwise a joiner who never got in would stay
      // present and waiting, and would show up in the member lists.
      release_member_slot(engine->meetings, a.token(), taken->slot, SlotOccupant::member(a.from), taken->was_present);
      publish_meeting_notice(*engine, a.token(),
                             member_name(a.name) + " could not be admitted: the Qen server issued no admission ticket "
                                                   "for the media server. They can try to join again.");
      co_return;
    }
  }
  // 6
  if (!co_await fresh_key_for(engine, a, *taken, has_admission)) co_return;
  // 7
  auto copy = engine->meetings.with_hosted(a.token(), [&](HostedMeeting* m) -> std::optional<HostedMeeting> {
    // The meeting may have ended during the awaits above, so it is looked up again. Marking the
    // slot and cloning happen in the same call, so the epoch noted as delivered is the epoch of
    // the key that is sent.
    if (m == nullptr) return std::nullopt;
    if (MemberSlot* s = m->slot(taken->slot)) {
      s->delivered = true;
      // take_member_slot compares this with the meeting's epoch when the slot is next taken, to
      // tell whether its last holder had the current key.
      s->delivered_epoch = m->epoch;
      s->waiting = false;
    }
    return m->clone();
  });
  if (!copy) co_return;
  // The key frame goes out before the member list. On the other side take_members drops a list
  // from anyone who is not yet the key holder, and take_key sets that on the key frame.
  if (auto frame = build_key_frame(*copy, copy->emk, copy->epoch, KeyForm{taken->slot, ticket}))
    co_await send_to_sender(*engine, scope, a, std::move(*frame));
  // 8
  co_await send_member_list(*engine, a.token());
  publish_participant(*engine, a.token(), a.name, taken->slot, true);
}

// ---- the member's side -------------------------------------------------------

asio::awaitable<void> refuse_key(Engine& engine, const Arrival& a, std::string_view log, std::string_view notice) {
  // Takes back what take_key did before it looked at the call's form: the key holder and the
  // in-call presence. The page gets a notice and no meeting_joined event.
  meeting_flows_log().warn("{}", log);
  (void)engine.meetings.remove_key_holder(a.token());
  (void)co_await set_in_call_presence(engine, false);
  publish_notice(engine, std::string(notice));
}

asio::awaitable<void> take_key(Engine& engine, const Arrival& a) {
  // 2
  const auto pending = engine.meetings.find_pending_join(a.token());
  // A key counts only while a join is pending with that same host, and an expiry equal to the
  // present time still passes. The pending join is removed before the frame is checked further, so
  // it is spent by the first frame that gets this far, well formed or not.
  if (!pending || pending->host != a.from || pending->expires_ms < corvane::now_ms()) {
    meeting_flows_log().warn("meeting: a key nobody here asked for; ignored");
    co_return;
  }
  (void)engine.meetings.remove_pending_join(a.token());
  // 3
  const auto idx = unsigned_below(a.body, "idx", kMeetingMaxMembers);
  const auto epoch = unsigned_below(a.body, "epoch", kEpochsCounted);
  // Read from the raw text because the parsed body leaves the key out.
  const auto key = read_meeting_key(a.raw_body);
  if (!idx || !epoch || !key) {
    meeting_flows_log().warn("meeting: a malformed key frame; ignored");
    co_return;
  }
  // 4
  auto video = a.body.find("video");
  // Only a JSON true counts as video; a missing member or any other value is taken as false.
  auto joined = engine.meetings.joined_scope_of(a.token(), video != a.body.end() && *video == true);
  if (!joined) co_return;
  // From here on rotate and member-list frames from this host are accepted for the token.
  engine.meetings.set_key_holder(a.token(), a.from);
  // 5
  (void)co_await set_in_call_presence(engine, true);
  // 6
  const auto* team = std::get_if<TeamMeetingScope>(&joined->scope);
  // Filled here but published only at the end, so a key refused in steps 7 or 8 never reaches the
  // page. A null team pointer means the scope is a group call. The fixed g of 2 holds because step
  // 7 turns away every other value.
  nlohmann::json payload = {{"kind", "meeting_joined"},
                            {"role", "member"},
                            {"token", a.token()},
                            {"team", team ? team->team : std::string()},
                            {"channel", team ? team->channel : std::string()},
                            {"group_call", team == nullptr},
                            {"title", cut_meeting_title(text_or_empty(a.body, "title"))},
                            {"idx", *idx},
                            {"epoch", *epoch},
                            {"emk", corvane::encode_base64(key->view())},
                            {"video", joined->video},
                            {"max_members", kMeetingMaxMembers},
                            {"sfu_url", default_sfu_url(engine.meeting_hosts.media_host)},
                            {"g", 2}};
  // 7
  auto g = a.body.find("g");
  // A frame without g is treated as the older form, the same as one with a g other than 2.
  if (g == a.body.end() || !g->is_number_integer() || *g != 2) {
    co_await refuse_key(engine, a, "meeting: a key of a v1 call; not joined (this app holds v2 calls only)",
                        meeting_text::kOlderCallForm);
    co_return;
  }
  // 8
  auto fv = a.body.find("fv");
  // A missing or null fv is accepted and leaves fv out of the event. Any other value must be the
  // integer 2, and this device's own capabilities must include 0x200.
  if (fv != a.body.end() && !fv->is_null()) {
    std::uint32_t own = 0;
    {
      // The lock lasts only for this block, so it is not held while refuse_key is awaited.
      auto store = co_await engine.store.lock();
      own = store->state().proofs.own_caps;
    }
    if (!fv->is_number_integer() || *fv != 2 || (own & kCapCallFormat2) == 0) {
      co_await refuse_key(engine, a, "meeting: a key in a call frame format this app does not speak; not joined",
                          meeting_text::kCallFormat);
      co_return;
    }
    payload["fv"] = 2;
  }
  // 9
  if (auto ticket = a.body.find("sfu_ticket"); ticket != a.body.end()) {
    // A malformed ticket does not stop the join; the event simply goes out without one.
    if (ticket->is_string() && is_admission_ticket(ticket->get_ref<const std::string&>()))
      payload["sfu_ticket"] = *ticket;
    else
      meeting_flows_log().warn("meeting: a malformed admission ticket in a key frame; dropped");
  }
  // 10
  add_ice_servers(engine, payload);
  publish_call(engine, std::move(payload));
}

void take_rotate(Engine& engine, const Arrival& a) {
  const auto holder = engine.meetings.find_key_holder(a.token());
  // Only the host whose key this device took may replace it, so a rotate frame that comes before
  // any key is dropped.
  if (!holder || *holder != a.from) return;
  // A malformed key is never handed on: the page would switch to nothing.
  const auto key = read_meeting_key(a.raw_body);
  if (!unsigned_below(a.body, "epoch", kEpochsCounted) || !key) {
    meeting_flows_log().warn("meeting: a malformed rotate frame; ignored");
    return;
  }
  // Used as it stands when the frame gives no usable switch time.
  std::uint64_t switch_in = kSwitchShownLeastMs;
  if (auto at = a.body.find("switch_at_ms"); at != a.body.end() && at->is_number_unsigned()) {
    const std::uint64_t when = at->get<std::uint64_t>();
    const std::uint64_t now = corvane::now_ms();
    // Turns the host's clock time into a delay from now. With when at 10,000 and now at 9,000 it
    // is 1,000 before clamping. A time already past gives 0 and not the huge number an unsigned
    // subtraction would wrap to, and is then raised to the least delay.
    switch_in = std::clamp<std::uint64_t>(when > now ? when - now : 0, kSwitchShownLeastMs, kSwitchShownMostMs);
  }
  // The frame's other members, such as the epoch, go on as sent. The key has to be added because
  // the parsed body lacks it.
  nlohmann::json payload = a.body;
  payload["kind"] = "meeting_rotate";
  payload["emk"] = corvane::encode_base64(key->view());
  payload["switch_in_ms"] = switch_in;
  publish_call(engine, std::move(payload));
}

// Names the host's list as this device knows the people in it: a contact by
// its name here, a team member without one as the team view shows it. A slot
// that nobody here can name, or that is no longer listed, is forgotten, so a
// slot taken over by someone else never keeps the name of the one before.
asio::awaitable<void> take_members(Engine& engine, const Arrival& a) {
  const auto holder = engine.meetings.find_key_holder(a.token());
  if (!holder || *holder != a.from) co_return;
  auto list = a.body.find("members");
  if (list == a.body.end() || !list->is_array()) co_return;
  std::array<std::string, kMeetingMaxMembers> names;
  // Slot 0 is the host's, so it takes the sender's name, and the loop skips any entry that claims
  // index 0.
  names[0] = a.name;
  {
    auto store = co_await engine.store.lock();
    const State& state = store->state();
    // This device's own entry is skipped below, so its own slot stays unnamed here. Without an
    // identity the text is empty and matches no entry, as empty keys are skipped anyway.
    const std::string own = state.identity ? corvane::to_hex_lower(state.identity->signing_public.view()) : "";
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      const auto slot = unsigned_below(entry, "idx", kMeetingMaxMembers);
      const std::string key = text_or_empty(entry, "key");
      if (!slot || *slot == 0 || key.empty() || key == own) continue;
      // A stored contact's name wins over the team placeholder. In a call between contacts an
      // unknown key gets no name at all.
      if (const StoredContact* c = find_contact_by_key_hex(state, key))
        names[*slot] = c->name;
      else if (a.source == "team")
        names[*slot] = member_placeholder_name(key);
    }
  }
  // Goes through every slot, not only the listed ones. If slot 2 is a known contact and slot 3 is
  // unknown, 0 and 2 are published as joined and 3 with an empty name as not joined.
  // kMeetingMaxMembers must stay at 255 or less, or this 8-bit counter would wrap and the loop
  // would not end.
  for (std::uint8_t slot = 0; slot < names.size(); ++slot)
    publish_participant(engine, a.token(), names[slot], slot, !names[slot].empty());
}

// Serves both an ended and a full meeting, which differ only in the kind published. All three
// records are removed, so it works whether the join was only announced, still pending or already
// holding a key.
asio::awaitable<void> take_end(Engine& engine, const Arrival& a, std::string_view kind) {
  (void)engine.meetings.remove_key_holder(a.token());
  (void)engine.meetings.remove_announcement(a.token());
  (void)engine.meetings.remove_pending_join(a.token());
  (void)co_await set_in_call_presence(engine, false);
  nlohmann::json payload = a.body;
  payload["kind"] = std::string(kind);
  publish_call(engine, std::move(payload));
}

// The received body holds a key frame's meeting key: it is taken out of the
// signal and wiped once the frame is handled.
struct WipedText {
  std::string text;
  WipedText() = default;
  // No copies, as each would be one more place holding the key; the declared destructor and
  // deleted copies also rule out an implicit move.
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  // Wipes the capacity and not just the size, since bytes of a longer earlier text can remain past
  // the end.
  ~WipedText() { corvane::secure_wipe(text.data(), text.capacity()); }
};

void take_body(nlohmann::json& signal, WipedText& out) {
  auto it = signal.find("body");
  // Moved, not copied, so a long text's buffer changes hands and no second copy stays in the
  // signal. A body that is missing or not a string leaves the text empty.
  if (it != signal.end() && it->is_string()) out.text = std::move(it->get_ref<std::string&>());
}

}  // namespace

// The engine pointer comes by value so that the engine stays alive across the awaits of the
// handlers.
asio::awaitable<void> handle_meeting_frame(std::shared_ptr<Engine> engine, nlohmann::json signal) {
  if (!signal.is_object()) co_return;
  // Declared before the Arrival and so destroyed after it, which keeps raw_body valid until every
  // handler is done. The wipe then runs on each way out, early returns included.
  WipedText body;
  take_body(signal, body);
  Arrival a;
  a.source = text_or_empty(signal, "source");
  a.team = text_or_empty(signal, "team");
  a.group = text_or_empty(signal, "group");
  a.from = text_or_empty(signal, "from");
  a.name = text_or_empty(signal, "name");
  a.contact_id = text_or_empty(signal, "contact_id");
  const MeetingCarrier carrier = a.source == "contacts" ? MeetingCarrier::Call : MeetingCarrier::Team;
  auto frame = read_meeting_frame(carrier, body.text);
  if (!frame) co_return;
  a.frame = std::move(*frame);
  // Moves the fields out of the frame; from here on handlers must read a.body and not
  // a.frame.fields.
  a.body = std::move(a.frame.fields);
  a.raw_body = body.text;

  const auto kind = a.frame.kind;
  const bool host_frame = kind == MeetingFrameKind::Key || kind == MeetingFrameKind::Rotate ||
                          kind == MeetingFrameKind::End || kind == MeetingFrameKind::Full ||
                          kind == MeetingFrameKind::Members;
  // These kinds are for the host alone to send, so the token must have been announced by the same
  // sender over the same source. Join, leave and decline go the other way, to the host, and their
  // handlers check them against the hosted meeting.
  if (host_frame && !engine->meetings.announcement_from_host(a.token(), a.from, a.source)) co_return;
  switch (kind) {
    case MeetingFrameKind::Started: take_started(*engine, a); break;
    case MeetingFrameKind::Decline: take_decline(*engine, a); break;
    case MeetingFrameKind::Leave: co_await take_leave(engine, a); break;
    case MeetingFrameKind::Join: co_await take_join(engine, a); break;
    case MeetingFrameKind::Key: co_await take_key(*engine, a); break;
    case MeetingFrameKind::Rotate: take_rotate(*engine, a); break;
    case MeetingFrameKind::End: co_await take_end(*engine, a, "meeting_ended"); break;
    case MeetingFrameKind::Full: co_await take_end(*engine, a, "meeting_full"); break;
    case MeetingFrameKind::Members: co_await take_members(*engine, a); break;
  }
}

}  // namespace qen::engine::meetings
