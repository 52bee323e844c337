/*
 * Creates group calls and team meetings, and declines announced ones. start_group_call and
 * start_meeting check who can be reached and build a MeetingPlan; create_group_call then runs the
 * shared sequence. That sequence makes the signing key and slot secrets, has the service register
 * the call, stores the hosted meeting, sends out the start frame, sets presence and begins polling
 * for signals. The order matters: the meeting is in the registry before anyone hears of it, and a
 * failure to send or to set presence undoes what was done before. Guest secrets stay out of the
 * creation request, which carries only verifiers derived from them.
 */
#include <algorithm>

#include "corvane/async/runtime.hpp"
#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "meeting_steps.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/conversation_rows.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/meetings/requests.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/meetings/frames.hpp"
#include "qen/engine/meetings/guests.hpp"
#include "qen/engine/meetings/service.hpp"
#include "qen/engine/meetings/tickets.hpp"
#include "qen/engine/teams/roster.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::meetings {

using namespace detail;

namespace {

using JoinedAnswer = std::expected<nlohmann::json, EngineError>;

constexpr std::string_view kClaimInfo = "qen-group-v2|claim";
constexpr std::string_view kClaimVerifierLabel = "qen-group-v2|claim-verifier|";
constexpr std::uint8_t kHostSlot = 0;

// Ready for a version-2 call: both sides on the full protocol, and the
// contact's app able to take the admission check.
bool member_ready(std::uint32_t own, bool own_marked, std::uint32_t theirs) {
  // kCapFullProtocol is compared as a whole mask, so an app that has just some of its bits is not
  // ready; the other tests ask only for a nonzero overlap.
  return (own & kCapSessionV3) != 0 && own_marked && (theirs & kCapSessionV3) != 0 &&
         (own & kCapFullProtocol) == kCapFullProtocol && (theirs & kCapFullProtocol) == kCapFullProtocol &&
         (theirs & kCapGroupAdmission) != 0;
}

// An unknown key yields 0, so a contact that has disappeared counts as having no capability at
// all.
std::uint32_t caps_of_key(const State& state, std::string_view key) {
  const StoredContact* c = find_contact_by_key_hex(state, key);
  return c ? c->caps : 0;
}

// The two halves part ways: the secret ends up in the slot's guest link, while the verifier is
// sent to the service in the creation request.
struct Claim {
  corvane::SecretArray<32> secret;  // the slot's guest key
  corvane::Digest32 verifier{};
};

// Derives a claim key from a random secret with HKDF, then hashes label, slot number and claim key
// into the verifier. The service can check a claim against the verifier without being given the
// secret.
std::expected<Claim, EngineError> make_claim(std::uint8_t slot) {
  auto secret = corvane::random_bytes32(corvane::os_random());
  if (!secret) return std::unexpected(EngineError::crypto_failed());
  corvane::SecretArray<32> claim_key;
  if (!corvane::hkdf_expand_into(secret->view(), corvane::as_byte_view(kClaimInfo), claim_key.span()))
    return std::unexpected(EngineError::crypto_failed());
  corvane::Sha256 hasher;
  hasher.update(corvane::as_byte_view(kClaimVerifierLabel));
  // The slot number is hashed as one byte, so a verifier fits its own slot only: the same secret
  // would give different verifiers for slots 3 and 4.
  const std::uint8_t number[1] = {slot};
  hasher.update(corvane::ByteView(number, 1));
  hasher.update(claim_key.view());
  return Claim{std::move(*secret), hasher.digest()};
}

// The host's ticket asked for separately when the answer brings none.
asio::awaitable<std::expected<CreationAnswer, EngineError>> read_creation(Engine& engine, const corvane::Identity& me,
                                                                         const nlohmann::json& answer,
                                                                         SfuAdmission asked) {
  auto out = read_creation_answer(answer, asked);
  // Three cases need no second request: the answer was unreadable, the call is open, or the host's
  // ticket came with it.
  if (!out || out->granted != SfuAdmission::Ticket || out->own_ticket) co_return out;
  auto list = co_await request_sfu_ticket(*engine.transport, engine.mailbox->request_clock, me, out->token,
                                          std::vector<std::uint8_t>(1, kHostSlot));
  // Without a list there is nothing to search, and the empty iterator is not compared, because the
  // test below checks list first.
  auto own = list ? std::find_if(list->begin(), list->end(), [](const TicketEntry& e) { return e.slot == 0; })
                  : std::vector<TicketEntry>::iterator{};
  if (!list || own == list->end())
    co_return std::unexpected(EngineError::other(std::string(meeting_text::kTicketsNoneForUs)));
  out->own_ticket = own->ticket;
  co_return out;
}

// Joins with a comma and a space, so two names become "Ada, Ben" and an empty list stays empty.
std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// For a group call the announced size is the invited contacts plus the host: four invited give 5.
// A team meeting sends its title and channel instead. Empty when the frame cannot be written.
std::optional<std::string> started_frame(const MeetingPlan& plan, const std::string& token) {
  if (const auto* call = std::get_if<GroupCallScope>(&plan.scope))
    return write_call_started(token, plan.video, static_cast<std::uint32_t>(call->invited.size() + 1));
  return write_team_started(token, plan.title, std::get<TeamMeetingScope>(plan.scope).channel);
}

// Describes the new meeting to the host's interface, including the media key in base64. The
// meeting must already have its admission part, which is dereferenced without a check. Team and
// channel are empty strings for a group call.
nlohmann::json host_joined_object(Engine& engine, const HostedMeeting& meeting, const std::string& host_key) {
  const AdmissionPart& a = *meeting.admission;
  const auto* team = std::get_if<TeamMeetingScope>(&meeting.scope);
  nlohmann::json out = {{"kind", "meeting_joined"},
                        {"role", "host"},
                        {"token", meeting.token},
                        {"team", team ? team->team : std::string()},
                        {"channel", team ? team->channel : std::string()},
                        {"group_call", team == nullptr},
                        {"title", meeting.title},
                        {"idx", 0},
                        {"epoch", 0},
                        {"emk", corvane::encode_base64(meeting.emk.view())},
                        {"video", meeting.video},
                        {"max_members", kMeetingMaxMembers},
                        {"sfu_url", meeting.sfu_url},
                        {"g", 2},
                        {"admission", a.admission_open == SfuAdmission::Open ? "open" : "ticket"},
                        {"admission_asked", a.admission_asked == SfuAdmission::Open ? "open" : "ticket"},
                        {"host_key", host_key}};
  // The ticket appears only when the service demands one, and "fv" only for the second frame
  // format, so a reader must treat both fields as optional.
  if (a.admission_open == SfuAdmission::Ticket && a.own_ticket) out["sfu_ticket"] = *a.own_ticket;
  if (a.frame_format == FrameFormat::V2) out["fv"] = 2;
  add_ice_servers(engine, out);
  return out;
}

}  // namespace

// Token, "g" and "sfu" are required, and a wrong type or value in one of them rejects the whole
// answer. Tickets, onion base and "fv2" are optional: when malformed they are treated as absent.
std::expected<CreationAnswer, EngineError> read_creation_answer(const nlohmann::json& answer, SfuAdmission asked) {
  const auto unreadable = [] { return std::unexpected(EngineError::other(std::string(kMeetingServiceUnreadable))); };
  if (!answer.is_object()) return unreadable();
  CreationAnswer out;
  auto token = answer.find("group_token");
  if (token == answer.end() || !token->is_string() || !is_group_token(token->get_ref<const std::string&>()))
    return unreadable();
  out.token = token->get<std::string>();
  auto g = answer.find("g");
  // Only the integer 2 passes; the string "2" and the floating-point 2.0 are both refused.
  if (g == answer.end() || !g->is_number_integer() || *g != 2) return unreadable();
  if (auto tickets = answer.find("sfu_tickets"); tickets != answer.end() && tickets->is_array()) {
    for (const auto& entry : *tickets) {
      if (!entry.is_object()) continue;
      auto idx = entry.find("idx");
      // Entries for other slots are skipped, since only the host's own ticket, at index 0, is
      // wanted here.
      if (idx == entry.end() || !idx->is_number_integer() || *idx != 0) continue;
      auto ticket = entry.find("ticket");
      if (ticket != entry.end() && ticket->is_string() && is_admission_ticket(ticket->get_ref<const std::string&>()))
        out.own_ticket = ticket->get<std::string>();
      // The first entry for slot 0 settles it, even with an unusable ticket. own_ticket then stays
      // empty, and read_creation asks for one separately.
      break;
    }
  }
  auto sfu = answer.find("sfu");
  if (sfu == answer.end() || !sfu->is_string() || (*sfu != "open" && *sfu != "ticket")) return unreadable();
  // An open call needs no ticket, so one that was sent along anyway is dropped. Open is accepted
  // even when tickets were asked for.
  if (*sfu == "open") {
    out.granted = SfuAdmission::Open;
    out.own_ticket.reset();
  } else if (asked == SfuAdmission::Open) {
    // The opposite mismatch is refused: open admission is asked for when a member's app may not
    // handle tickets, and such a member could not get in.
    return std::unexpected(EngineError::other(std::string(meeting_text::kTicketsNotAsked)));
  } else {
    out.granted = SfuAdmission::Ticket;
  }
  if (auto base = answer.find("onion_url_base"); base != answer.end() && base->is_string())
    out.onion_base = check_onion_url_base(base->get_ref<const std::string&>());
  auto fv2 = answer.find("fv2");
  // A missing or non-boolean field means false, which keeps the call on the first frame format.
  out.fv2 = fv2 != answer.end() && fv2->is_boolean() && fv2->get<bool>();
  return out;
}

// Expects a plan whose members and scope are already checked. The store is locked only in short
// scopes and released before each network wait, so contact data read in one step may have changed
// by the next.
asio::awaitable<JoinedAnswer> create_group_call(std::shared_ptr<Engine> engine, MeetingPlan plan) {
  // 1
  auto me = co_await require_identity(*engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  // Wipes the identity keys on every way out of the coroutine, including the many early error
  // returns. It refers to me, which is declared earlier and so is destroyed later.
  struct Wipe {
    corvane::Identity& keys;
    ~Wipe() { corvane::wipe_key_set(keys); }
  } wipe{*me};

  // 2, 3
  std::vector<std::string> ready;
  // Collects names for the notice only. The keys of these contacts stay in plan.members, and a
  // contact without a name is left out of the notice.
  std::vector<std::string> behind;
  {
    auto store = co_await engine->store.lock();
    const State& state = store->state();
    for (const std::string& key : plan.members) {
      const StoredContact* contact = find_contact_by_key_hex(state, key);
      if (contact == nullptr) continue;
      if (member_ready(state.proofs.own_caps, state.proofs.v4_on, contact->caps)) ready.push_back(key);
      else if (!contact->name.empty()) behind.push_back(contact->name);
    }
  }
  if (!behind.empty()) publish_notice(*engine, joined_names(behind) + " needs to update Qen to keep chatting");
  // 4
  warm_meeting_relay(engine);
  // 5
  SfuAdmission asked = SfuAdmission::Ticket;
  {
    auto store = co_await engine->store.lock();
    // Capabilities are read again under the new lock, as they may have changed since the first
    // look. A single ready member without admission support is enough to ask for an open call for
    // everybody.
    for (const std::string& key : ready)
      if ((caps_of_key(store->state(), key) & kCapGroupAdmission) == 0) asked = SfuAdmission::Open;
  }
  // 6
  auto group_seed = corvane::random_bytes32(corvane::os_random());
  if (!group_seed) co_return std::unexpected(EngineError::other("no signing key for the call: " + std::string(
                                                                    corvane::describe_proto_error(group_seed.error()))));
  // The public half goes into every guest link and the host's fingerprint; the seed stays with the
  // hosted meeting as group_secret.
  auto group_public = corvane::ed25519_public_of(group_seed->view());
  if (!group_public) co_return std::unexpected(EngineError::other("no signing key for the call"));
  // 7
  std::vector<Claim> claims;
  std::vector<corvane::Digest32> verifiers;
  // Starts at 1 because slot 0 is the host's, who needs no claim. The claim for slot n therefore
  // sits at index n - 1 in both vectors.
  for (std::uint8_t slot = 1; slot <= kMemberSlots; ++slot) {
    auto claim = make_claim(slot);
    if (!claim) co_return std::unexpected(std::move(claim.error()));
    verifiers.push_back(claim->verifier);
    claims.push_back(std::move(*claim));
  }
  // 8, 9
  GenerateV2Request request;
  for (const auto& v : verifiers) request.claim_verifiers.push_back(corvane::encode_base64url(v));
  request.sfu = asked;
  request.video = plan.video;
  request.signer_pubkey = corvane::to_hex_lower(me->signing_public.view());
  // Taken once and stored in the request, then read back for the signed text. A second call could
  // give another value, and the signature would no longer match what is sent.
  request.timestamp_ms = next_request_timestamp(engine->mailbox->request_clock);
  // The signed text is built from the same timestamp, video flag, admission mode and verifiers, in
  // slot order, as the request. A change to one of them on one side only would break the
  // signature.
  const std::string creation = generate_v2_text(request.timestamp_ms, plan.video, asked, verifiers);
  auto signature = sign_hex(me->signing_private.view(), corvane::as_byte_view(creation));
  if (!signature) co_return std::unexpected(EngineError(std::move(signature.error())));
  request.signature = corvane::to_hex_lower(*signature);
  ServiceOutcome outcome =
      co_await meeting_service_request(*engine->transport, std::string(kGenerateV2Path), request);
  // 10
  if (auto* failed = std::get_if<ServiceFailed>(&outcome)) co_return std::unexpected(std::move(failed->error));
  if (auto* refused = std::get_if<ServiceRefused>(&outcome)) {
    // Read as a service that lacks version 2. The call is given up with its own message, without
    // falling back to the older kind.
    if (refused->status == 404) {
      meeting_flows_log().warn("the server has no group calls v2: the call is not started (no v1 call is asked for)");
      co_return std::unexpected(EngineError::other(std::string(meeting_text::kNoV2)));
    }
    co_return std::unexpected(EngineError::other("the meeting service refused: " + refused->text));
  }
  // 11
  auto created = co_await read_creation(*engine, *me, std::get<ServiceAnswered>(outcome).value, asked);
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string token = created->token;
  // 12
  const std::string web_base = web_group_link_base(engine->meeting_hosts.group_link_host);
  HostedMeeting meeting;
  meeting.scope = plan.scope;
  meeting.token = token;
  meeting.title = plan.title;
  meeting.sfu_url = default_sfu_url(engine->meeting_hosts.media_host);
  meeting.video = plan.video;
  for (std::uint8_t n = 1; n <= kMemberSlots; ++n) {
    MemberSlot slot;
    // Moves the secret out of its claim, so from here on the slot is its owner and the links below
    // read it from there. Slot 1 takes claims[0].
    slot.guest_key = std::move(claims[n - 1].secret);
    slot.guest_link = build_group_link(web_base, token, n, slot.guest_key.view(), *group_public, plan.video);
    // The second link exists only if the service named an onion base that passed the check; it
    // carries the same token, slot and key as the web link.
    if (created->onion_base)
      slot.onion_link = build_group_link(*created->onion_base, token, n, slot.guest_key.view(), *group_public,
                                         plan.video);
    slot.slot = n;
    meeting.members.push_back(std::move(slot));
  }
  // 13
  FrameFormat format = FrameFormat::V1;
  {
    auto store = co_await engine->store.lock();
    const State& state = store->state();
    // Looks at the ready members only and is true for an empty list. Each of them needs both bits,
    // so a mask with just one of the two fails the comparison.
    const bool all_speak = std::all_of(ready.begin(), ready.end(), [&](const std::string& key) {
      return (caps_of_key(state, key) & (kCapGroupAdmission | kCapCallFormat2)) ==
             (kCapGroupAdmission | kCapCallFormat2);
    });
    // The newer format needs agreement from three sides: this app, the service and the ready
    // members. If one is lacking, the whole call uses V1, since the format is chosen once for
    // everybody.
    if ((state.proofs.own_caps & kCapCallFormat2) != 0 && created->fv2 && all_speak) format = FrameFormat::V2;
  }
  meeting_flows_log().info("group call frame format {}", static_cast<int>(format));
  // 14
  auto emk = corvane::random_bytes32(corvane::os_random());
  // The media key is random and independent of the signing key and the guest secrets. It belongs
  // to epoch 0, and later rotations replace it.
  if (!emk) co_return std::unexpected(EngineError::crypto_failed());
  meeting.emk = std::move(*emk);
  meeting.epoch = 0;
  AdmissionPart admission;
  admission.group_secret = std::move(*group_seed);
  admission.group_public = *group_public;
  if (created->granted == SfuAdmission::Ticket) admission.own_ticket = created->own_ticket;
  // Asked and granted are kept apart because they can differ: tickets may be asked for and open
  // admission granted.
  admission.admission_asked = asked;
  admission.admission_open = created->granted;
  admission.frame_format = format;
  meeting.admission = std::move(admission);
  // 15
  nlohmann::json joined = host_joined_object(*engine, meeting, host_key_fingerprint(*group_public));
  // 16
  engine->meetings.insert_hosted(meeting.clone());
  // 17: a call the service already holds is hung up there when nobody could be told of it.
  auto frame = started_frame(plan, token);
  std::vector<std::string> recipients = plan.members;
  // A group call is announced to the invited list held in its scope; a team meeting goes to the
  // members named in the plan.
  if (const auto* call = std::get_if<GroupCallScope>(&plan.scope)) recipients = call->invited;
  // Starts out as an error, so a frame that could not be written takes the same clean-up path as a
  // failed send.
  std::expected<std::size_t, EngineError> sent = std::unexpected(EngineError::other("json"));
  if (frame) sent = co_await send_meeting_control(*engine, plan.scope, std::move(recipients), frame_bytes(*frame));
  if (!sent) {
    (void)engine->meetings.remove_hosted(token);
    // The registry entry goes first, so no local task finds the meeting while the hang-up request
    // is still waiting on the network.
    co_await hang_up_at_service(*engine, token);
    co_return std::unexpected(std::move(sent.error()));
  }
  // 18: the start already went out, so the meeting is ended for everybody
  // rather than left running without an interface that knows its token.
  if (auto present = co_await set_in_call_presence(*engine, true); !present) {
    (void)co_await end_hosted_meeting(*engine, token);
    // Returns the presence error itself; the outcome of ending the meeting is ignored, as the
    // start has failed either way.
    co_return std::unexpected(std::move(present.error()));
  }
  // 19
  corvane::spawn(engine->mailbox->executor, meeting_signal_poll_task(engine, token));
  // 20
  publish_call(*engine, joined);
  // The caller gets the same object that was just published, so the direct answer and the event
  // cannot disagree.
  co_return joined;
}

asio::awaitable<JoinedAnswer> start_group_call(std::shared_ptr<Engine> engine, std::vector<std::string> contact_ids,
                                               bool video) {
  auto me = co_await require_identity(*engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  // The identity is fetched here only to fail early when there is none. create_group_call fetches
  // its own copy, so this one is wiped at once.
  corvane::wipe_key_set(*me);
  // Done for all contacts before the store is locked below, because each check may suspend. The
  // first contact that cannot be called stops the whole start.
  for (const std::string& id : contact_ids)
    if (auto callable = co_await ensure_contact_callable(*engine, id); !callable)
      co_return std::unexpected(std::move(callable.error()));
  std::vector<std::string> keys;
  {
    auto store = co_await engine->store.lock();
    const State& state = store->state();
    for (const std::string& id : contact_ids) {
      // Looked up after the waits above, since a contact can be removed meanwhile; that is
      // reported as not found rather than skipped.
      const StoredContact* contact = find_contact(state, id);
      if (contact == nullptr) co_return std::unexpected(EngineError::not_found("contact"));
      // An unset group_calls counts as false. Contacts that come from a team are let through
      // without it.
      if (!contact->group_calls.value_or(false) && !contact->from_team)
        co_return std::unexpected(EngineError::other(contact->name + "'s app cannot join group calls yet"));
      std::string key = corvane::to_hex_lower(contact->identity.signing_public);
      // Two ids with the same signing key count as one person, so they take one place in the call
      // and receive one start frame.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  if (keys.empty()) co_return std::unexpected(EngineError::other(std::string(meeting_text::kNoContacts)));
  // Checked after duplicates are dropped, so listing somebody twice does not use up a place.
  if (keys.size() > kGroupCallInvitedMost) co_return std::unexpected(EngineError::other(std::string(meeting_text::kRoomFor)));
  // Sixteen random bytes, written as 32 hex digits, identify this call's group in control
  // messages. A fresh value each time keeps calls among the same people apart.
  std::array<std::uint8_t, 16> group{};
  if (!corvane::os_random().fill(group)) co_return std::unexpected(EngineError::crypto_failed());
  // The key list is used twice: as the invited list in the scope, which the start frame is sent
  // to, and as the members whose capabilities are checked.
  MeetingPlan plan{GroupCallScope{corvane::to_hex_lower(group), keys}, std::string(kGroupCallTitle), keys, video};
  co_return co_await create_group_call(std::move(engine), std::move(plan));
}

asio::awaitable<JoinedAnswer> start_meeting(std::shared_ptr<Engine> engine, std::string team_id,
                                            std::string channel_id, bool video) {
  auto me = co_await require_identity(*engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  // Needed later to leave the host out of the member list, so it is taken before the keys are
  // wiped.
  const std::string own_hex = corvane::to_hex_lower(me->signing_public.view());
  corvane::wipe_key_set(*me);
  MeetingPlan plan;
  {
    auto store = co_await engine->store.lock();
    const Team* team = find_team(store->state(), team_id);
    if (team == nullptr) co_return std::unexpected(EngineError::not_found("team"));
    // A team that is stored but not active, for whatever reason, cannot host a meeting.
    if (team->state != TeamState::Active) co_return std::unexpected(EngineError::other(std::string(meeting_text::kNotTeamMember)));
    auto roster = read_roster(team->current.body);
    if (!roster)
      co_return std::unexpected(EngineError::other(roster_rejection_text(RosterRejection::invalid(roster.error()))));
    const Channel* channel = find_channel(roster->channels, channel_id);
    // Team and channel are joined by a middle dot, as in "Ops · Daily". An unknown channel does
    // not stop the meeting; its name is left empty.
    plan.title = roster->name + " \u00B7 " + (channel ? channel->name : std::string());
    plan.members = list_other_member_keys(roster->members, own_hex);
  }
  plan.scope = TeamMeetingScope{team_id, channel_id};
  plan.video = video;
  co_return co_await create_group_call(std::move(engine), std::move(plan));
}

// Removing the announcement comes first and decides the result, so declining the same call twice
// gives "not found" the second time and sends nothing.
asio::awaitable<std::expected<void, EngineError>> decline_group_call(Engine& engine, std::string token) {
  auto announced = engine.meetings.remove_announcement(token);
  if (!announced) co_return std::unexpected(EngineError::not_found("call"));
  (void)engine.meetings.remove_pending_join(token);
  // Only a group call tells its host about the refusal. For a team meeting the decline stays
  // local: the announcement and a waiting join are dropped. A failed send is ignored, since the
  // call is already gone here.
  if (std::holds_alternative<GroupCallScope>(announced->scope)) {
    const std::string frame = write_plain_meeting_frame(MeetingFrameKind::Decline, token);
    (void)co_await send_meeting_control(engine, announced->scope, std::vector<std::string>(1, announced->host), frame_bytes(frame));
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace qen::engine::meetings
