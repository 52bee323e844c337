/*
 * Reads, checks, signs and serializes rosters. A SignedRoster carries the body as text beside a
 * hex signature, and the signature covers a fixed label followed by exactly that text. Parsing and
 * validation are separate steps: read_roster turns text into a Roster, check_roster enforces the
 * rules on its contents, and verify_roster_signature works on the untouched body. Code that
 * accepts a roster from elsewhere needs all three, plus a check that the signer is an owner.
 */
#include "qen/engine/teams/roster.hpp"

#include <algorithm>
#include <unordered_set>

#include "corvane/crypto.hpp"
#include "corvane/fatal.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/teams/member_keys.hpp"

namespace qen::engine {

namespace json = corvane::json;

namespace {

// Upper-case digits fail, so an id has just one accepted spelling and can be compared as text.
bool is_lower_hex(std::string_view s, std::size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Some character that is not white space, and at most 64 characters in all,
// counted untrimmed.
bool is_fit_name(std::string_view name) {
  std::size_t chars = 0;
  bool visible = false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    // Steps by whole code points: a two-byte letter such as "é" adds one to chars, not two.
    i += corvane::next_code_point(name, i, cp);
    ++chars;
    visible = visible || !corvane::is_white_space(cp);
  }
  return visible && chars <= kMaxRosterNameChars;
}

std::expected<void, RosterRejection> rejection(RosterFault fault) {
  return std::unexpected(RosterRejection::invalid(fault));
}

std::string written_text(const corvane::SecretBytes& out) { return std::string(out.begin(), out.end()); }

}  // namespace

std::string_view roster_fault_text(RosterFault fault) noexcept {
  switch (fault) {
    case RosterFault::TooLarge: return "roster too large";
    case RosterFault::NotReadable: return "roster is not readable";
    case RosterFault::UnknownFormat: return "unknown roster format";
    case RosterFault::MalformedIds: return "malformed ids";
    case RosterFault::VersionZero: return "version 0";
    case RosterFault::BadTeamName: return "bad team name";
    case RosterFault::MemberCount: return "too many or no members";
    case RosterFault::UnusableMemberKeys: return "a member's keys are unusable";
    case RosterFault::MemberTwice: return "a member is listed twice";
    case RosterFault::MemberFromFuture: return "member entry from the future";
    case RosterFault::NoOwner: return "no owner";
    case RosterFault::ChannelCount: return "too many or no channels";
    case RosterFault::BadChannelId: return "bad or repeated channel id";
    case RosterFault::BadChannelName: return "bad channel name";
    case RosterFault::NotListed: return "the invitation does not list you";
  }
  return "roster is not readable";
}

std::string RosterRejection::text() const {
  switch (kind_) {
    case Kind::Invalid: return "invalid team list: " + std::string(roster_fault_text(fault_));
    case Kind::BadSignature: return "the team list's signature does not verify";
    case Kind::NotOwner: return "the team list was signed by someone who is not an owner";
    case Kind::OtherTeam: return "the team list belongs to another team";
    case Kind::DoesNotFollow: return "the team list does not follow the one held";
  }
  // Covers a kind outside the enum, as the switch has no default.
  return "invalid team list: " + std::string(roster_fault_text(fault_));
}

// Neither failure is returned to the caller: both end in corvane::fatal, so the signing key must
// be valid on entry.
SignedRoster write_roster(corvane::ByteView signing_secret, const Roster& roster) {
  auto body = json::write(roster);
  if (!body) corvane::fatal("serializes");
  SignedRoster signed_roster;
  // The text stored is the same bytes that get signed below. Serializing the roster again later
  // could give other bytes, and then neither signature nor digest would match.
  signed_roster.body = written_text(*body);
  auto sig = corvane::ed25519_sign_labeled(signing_secret, kRosterSignatureLabel, body->view());
  if (!sig) corvane::fatal("signing with a valid key");
  signed_roster.sig = corvane::to_hex_lower(*sig);
  return signed_roster;
}

std::expected<Roster, RosterFault> read_roster(std::string_view body) {
  // The limit applies before parsing, so an oversized body costs no JSON work.
  if (body.size() > kMaxRosterBodyBytes) return std::unexpected(RosterFault::TooLarge);
  auto roster = json::read<Roster>(corvane::as_byte_view(body));
  if (!roster) return std::unexpected(RosterFault::NotReadable);
  // A roster returned from here has merely parsed. Its version, ids, names and members are
  // unchecked until check_roster has run.
  return std::move(*roster);
}

// Stops at the first fault, so the order of checks decides which one is reported. It looks at the
// roster alone: signature, signer's role and link to an earlier version are checked elsewhere.
std::expected<void, RosterRejection> check_roster(const Roster& r) {
  if (r.v != 1) return rejection(RosterFault::UnknownFormat);
  if (!is_lower_hex(r.team, 32) || !is_lower_hex(r.nonce, 32) || !is_lower_hex(r.by, 64))
    return rejection(RosterFault::MalformedIds);
  if (r.ver == 0) return rejection(RosterFault::VersionZero);
  if (!is_fit_name(r.name)) return rejection(RosterFault::BadTeamName);
  if (r.members.empty() || r.members.size() > kMaxRosterMembers) return rejection(RosterFault::MemberCount);
  std::unordered_set<std::string> keys;
  for (const Member& m : r.members) {
    auto block = decode_key_block(m.id);
    if (!block) return rejection(RosterFault::UnusableMemberKeys);
    // Uniqueness rests on the decoded signing key, so two different id texts holding the same key
    // are still one member listed twice.
    if (!keys.insert(corvane::to_hex_lower(block->signing)).second) return rejection(RosterFault::MemberTwice);
    // In version 5 a since of 5 is allowed, for a change made in that version, while 6 is refused.
    if (m.since > r.ver) return rejection(RosterFault::MemberFromFuture);
  }
  if (std::none_of(r.members.begin(), r.members.end(), [](const Member& m) { return m.role == Role::Owner; }))
    return rejection(RosterFault::NoOwner);
  if (r.channels.empty() || r.channels.size() > kMaxRosterChannels) return rejection(RosterFault::ChannelCount);
  // The views point into r.channels, which outlives this set and does not change during the loop.
  std::unordered_set<std::string_view> ids;
  for (const Channel& c : r.channels) {
    if (!is_lower_hex(c.id, 16) || !ids.insert(c.id).second) return rejection(RosterFault::BadChannelId);
    if (!is_fit_name(c.name)) return rejection(RosterFault::BadChannelName);
  }
  return {};
}

bool verify_roster_signature(const SignedRoster& roster, std::string_view signer_hex) {
  const auto key = corvane::from_hex(signer_hex);
  const auto sig = corvane::from_hex(roster.sig);
  // Bad hex or a wrong length makes the result false, so ed25519_verify gets inputs of the
  // expected sizes.
  if (!key || !sig || key->size() != corvane::kKeyBytes || sig->size() != corvane::kSignatureBytes) return false;
  corvane::Bytes message;
  message.reserve(kRosterSignatureLabel.size() + roster.body.size());
  // Label first, then body, with nothing between them. Changing the label or this order makes
  // existing signatures fail.
  message.insert(message.end(), kRosterSignatureLabel.begin(), kRosterSignatureLabel.end());
  message.insert(message.end(), roster.body.begin(), roster.body.end());
  return corvane::ed25519_verify(message, *sig, *key);
}

// Decodes each member's id until one matches, so the cost grows with the list. The pointer leads
// into the caller's members and lasts only as long as they do.
const Member* find_member_by_key(std::span<const Member> members, std::string_view key_hex) {
  for (const Member& m : members) {
    if (signing_hex_of_key_text(m.id) == key_hex) return &m;
  }
  return nullptr;
}

const Channel* find_channel(std::span<const Channel> channels, std::string_view id) {
  auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.id == id; });
  return it == channels.end() ? nullptr : &*it;
}

// Passes a read error through and otherwise compares the signer the roster names. The signature
// itself is for verify_roster_signature to check.
std::expected<bool, RosterFault> roster_signed_by(const std::expected<Roster, RosterFault>& roster,
                                                  std::string_view key_hex) {
  if (!roster) return std::unexpected(roster.error());
  return roster->by == key_hex;
}

// Splits the envelope into body text and signature; the body is neither parsed nor checked here.
std::expected<SignedRoster, RosterFault> read_signed_roster(corvane::ByteView bytes) {
  if (bytes.size() > kMaxSignedRosterBytes) return std::unexpected(RosterFault::TooLarge);
  auto roster = json::read<SignedRoster>(bytes);
  if (!roster) return std::unexpected(RosterFault::NotReadable);
  return std::move(*roster);
}

std::string signed_roster_json(const SignedRoster& roster) {
  auto out = json::write(roster);
  if (!out) corvane::fatal("serializes");
  return written_text(*out);
}

}  // namespace qen::engine
