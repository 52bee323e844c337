// A team's roster: its name, members with their roles, and channels, in one
// body that an owner signs. Every change is a new version naming the body of
// the one before by its digest.
//
// The body text is the reference. It is kept byte for byte as it was written
// or received: signatures, the `prev` digest of the next version and the
// tie-break between competing versions all work on those bytes, so a parsed
// `Roster` serves decisions only and is never written back into an existing
// `SignedRoster`. Every version this program signs comes from `write_roster`,
// whose output is canonical (fixed key order, compact, exact escapes).
//
// Pure; any thread. Callers hold the store lock when the roster comes from or
// goes to the store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/records/team.hpp"

namespace qen::engine {

inline constexpr std::size_t kMaxRosterBodyBytes = 262'144;
inline constexpr std::size_t kMaxSignedRosterBytes = 263'168;
inline constexpr std::size_t kMaxRosterMembers = 32;
inline constexpr std::size_t kMaxRosterChannels = 64;
inline constexpr std::size_t kMaxRosterNameChars = 64;
inline constexpr std::string_view kRosterSignatureLabel = "qen-team-roster-v1|";

struct Member {
  std::string id;  // the member's key block, standard base64 with padding
  Role role = Role::Member;
  std::uint64_t since = 0;  // the version that invited, admitted or last re-roled the member
  std::string s;            // base64 of the 68-byte identity statement; empty when none is held

  bool operator==(const Member&) const = default;
};

constexpr auto json_record(std::type_identity<Member>) {
  using namespace corvane::json;
  return record(field("id", &Member::id, required), field("role", &Member::role, required),
                field("since", &Member::since, required), field("s", &Member::s, omit_at_default));
}

struct Channel {
  std::string id;  // 16 lowercase hex characters
  std::string name;
  bool archived = false;

  bool operator==(const Channel&) const = default;
};

constexpr auto json_record(std::type_identity<Channel>) {
  using namespace corvane::json;
  return record(field("id", &Channel::id, required), field("name", &Channel::name, required),
                field("archived", &Channel::archived));
}

struct Roster {
  std::uint32_t v = 1;
  std::string team;
  std::string nonce;
  std::uint64_t ver = 0;
  std::optional<std::string> prev;  // digest text of the previous body; none for a first version
  std::string name;
  std::vector<Member> members;
  std::vector<Channel> channels;
  std::uint64_t issued = 0;
  std::string by;  // the signer's signing-key hex

  bool operator==(const Roster&) const = default;
};

constexpr auto json_record(std::type_identity<Roster>) {
  using namespace corvane::json;
  return record(field("v", &Roster::v, required),                //
                field("team", &Roster::team, required),          //
                field("nonce", &Roster::nonce, required),        //
                field("ver", &Roster::ver, required),            //
                field("prev", &Roster::prev, omit_at_default),   //
                field("name", &Roster::name, required),          //
                field("members", &Roster::members, required),    //
                field("channels", &Roster::channels, required),  //
                field("issued", &Roster::issued, required),      //
                field("by", &Roster::by, required));
}

// Why a roster body does not read or does not pass the checks, in the order
// the checks run.
enum class RosterFault : std::uint8_t {
  TooLarge,
  NotReadable,
  UnknownFormat,
  MalformedIds,
  VersionZero,
  BadTeamName,
  MemberCount,
  UnusableMemberKeys,
  MemberTwice,
  MemberFromFuture,
  NoOwner,
  ChannelCount,
  BadChannelId,
  BadChannelName,
  // Not a check of the roster itself: an invitation must name its invitee.
  NotListed,
};

[[nodiscard]] std::string_view roster_fault_text(RosterFault fault) noexcept;

class RosterRejection {
 public:
  enum class Kind : std::uint8_t { Invalid, BadSignature, NotOwner, OtherTeam, DoesNotFollow };

  static RosterRejection invalid(RosterFault fault) { return RosterRejection(Kind::Invalid, fault); }
  static RosterRejection bad_signature() { return RosterRejection(Kind::BadSignature, RosterFault::NotReadable); }
  static RosterRejection not_owner() { return RosterRejection(Kind::NotOwner, RosterFault::NotReadable); }
  static RosterRejection other_team() { return RosterRejection(Kind::OtherTeam, RosterFault::NotReadable); }
  static RosterRejection does_not_follow() { return RosterRejection(Kind::DoesNotFollow, RosterFault::NotReadable); }

  Kind kind() const noexcept { return kind_; }
  // What made an `Invalid` roster invalid; meaningless for the other kinds.
  RosterFault fault() const noexcept { return fault_; }
  std::string text() const;

  bool operator==(const RosterRejection& other) const noexcept {
    return kind_ == other.kind_ && (kind_ != Kind::Invalid || fault_ == other.fault_);
  }

 private:
  RosterRejection(Kind kind, RosterFault fault) : kind_(kind), fault_(fault) {}
  Kind kind_;
  RosterFault fault_;
};

[[nodiscard]] inline std::string roster_rejection_text(const RosterRejection& rejection) { return rejection.text(); }

// The canonical body and its signature over the label and the body. A signing
// secret shorter than 32 bytes ends the program: callers hold a valid identity.
[[nodiscard]] SignedRoster write_roster(corvane::ByteView signing_secret, const Roster& roster);
// TooLarge or NotReadable; does not validate.
[[nodiscard]] std::expected<Roster, RosterFault> read_roster(std::string_view body);
[[nodiscard]] std::expected<void, RosterRejection> check_roster(const Roster& roster);
// Decodes either letter case; false for anything that does not decode or verify.
[[nodiscard]] bool verify_roster_signature(const SignedRoster& roster, std::string_view signer_hex);

[[nodiscard]] const Member* find_member_by_key(std::span<const Member> members, std::string_view key_hex);
[[nodiscard]] const Channel* find_channel(std::span<const Channel> channels, std::string_view id);
// A read error passes through; otherwise whether `by` is exactly the key text.
[[nodiscard]] std::expected<bool, RosterFault> roster_signed_by(const std::expected<Roster, RosterFault>& roster,
                                                                std::string_view key_hex);

// Exactly one {"body", "sig"} object; the body inside is neither read nor checked.
[[nodiscard]] std::expected<SignedRoster, RosterFault> read_signed_roster(corvane::ByteView bytes);
// The compact {"body","sig"} text, for frames that carry a signed roster.
[[nodiscard]] std::string signed_roster_json(const SignedRoster& roster);

}  // namespace qen::engine
