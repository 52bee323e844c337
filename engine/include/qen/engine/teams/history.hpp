// The versions of a team's roster that a member has verified, kept by body
// digest, and the rule that picks one line among them when owners have
// changed the team at the same time.
//
// Versions form a tree: each names its predecessor by digest. A version is
// kept only once it has been checked against a kept predecessor (signed by an
// owner of that predecessor) or was adopted by the older rules, so every line
// through the kept versions is verified link by link. Where two lines part,
// the winner is a verdict on the two lines alone (`winning_tip` gives the
// order): with one version each, the smaller body digest, the tie-break
// between two versions of one number; otherwise a line never wins over one
// that took the owner's role from its signer, and then the longer line wins,
// the smaller first version between lines of one length. Every member that
// holds the same versions therefore ends up on the same line, however deep
// the fork, in whatever order the versions arrived and whatever it held
// before.
//
// Pure; any thread. Callers hold the store lock when the history comes from or
// goes to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/json/record.hpp"
#include "qen/engine/records/team.hpp"
#include "qen/engine/teams/roster.hpp"

namespace qen::engine {

// How far behind the held version a fork is still healed, and so how many
// versions are kept behind it: as many as one roster answer carries.
inline constexpr std::uint64_t kRosterForkHorizon = 64;
// An invited member keeps only what it may be asked to compare with: its
// current and previous versions.
inline constexpr std::uint64_t kInvitedRosterHorizon = 2;
// Side lines ahead of the held one count too; this caps the whole history.
inline constexpr std::size_t kMaxKeptRosters = 256;

struct KeptRoster {
  std::uint64_t ver = 0;
  std::string digest;  // sha256_hex of the body text
  std::string prev;    // the body's `prev`; empty for a first version
  std::string by;      // the signer's signing-key hex

  bool operator==(const KeptRoster&) const = default;
};

constexpr auto json_record(std::type_identity<KeptRoster>) {
  using namespace corvane::json;
  return record(field("ver", &KeptRoster::ver, required), field("digest", &KeptRoster::digest, required),
                field("prev", &KeptRoster::prev, omit_at_default), field("by", &KeptRoster::by, required));
}

struct RosterHistory {
  std::vector<KeptRoster> kept;  // by version, then digest

  bool operator==(const RosterHistory&) const = default;
};

constexpr auto json_record(std::type_identity<RosterHistory>) {
  using namespace corvane::json;
  return record(field("kept", &RosterHistory::kept, required));
}

// The entry of one read body, as it would be kept.
[[nodiscard]] KeptRoster kept_entry(const Roster& roster, std::string_view digest);

[[nodiscard]] const KeptRoster* find_kept(const RosterHistory& history, std::string_view digest);
// False when the digest was kept already.
bool keep_version(RosterHistory& history, KeptRoster entry);

// The kept line that ends at `tip`, newest first, as far back as its
// predecessors are kept; empty when `tip` itself is not kept.
[[nodiscard]] std::vector<const KeptRoster*> kept_line(const RosterHistory& history, std::string_view tip);
// The signed form of a kept version; none when its copy is gone or damaged.
using KeptBody = std::function<std::optional<SignedRoster>(const KeptRoster&)>;

// The tip of the line that wins among the kept ones going on from `from`.
// `body_of` gives the owners of a version; a version without a body counts as
// one whose owners are unknown, that took no one's role.
[[nodiscard]] std::string winning_tip(const RosterHistory& history, std::string_view from, const KeptBody& body_of);

// Where a kept version stands beside the line a member holds.
struct LineChoice {
  enum class Kind : std::uint8_t {
    OnOurLine,  // it is the held version or one before it
    Ours,       // another line, which loses to ours where they part
    Theirs,     // a line that wins where it parts from ours (or goes on from the held version)
    Unrelated,  // no kept version is shared within what is kept
  };
  Kind kind = Kind::Unrelated;
  std::string fork;  // the last version the held line shares with the one to hold
  std::string tip;   // the version to hold: the winning line's tip when Theirs
};

// `incoming` and `held` must both be kept.
[[nodiscard]] LineChoice choose_line(const RosterHistory& history, std::string_view held, std::string_view incoming,
                                     const KeptBody& body_of);

// The versions of the line ending at `tip` after `fork`, oldest first; empty
// when `fork` is not on that line.
[[nodiscard]] std::vector<KeptRoster> versions_after(const RosterHistory& history, std::string_view tip,
                                                     std::string_view fork);

// What the fork rule makes of a roster the older rules would not take (a
// version of a number already held, an older one, or one that does not
// follow the held body).
namespace fork_step {
struct NotForThisRule {};  // unreadable, or ahead of what is held: the older rules' verdict stands
struct Refused {           // it does not follow its kept predecessor as a version must
  RosterRejection rejection;
};
struct Known {  // kept already
  LineChoice choice;
};
struct Verified {  // it follows a kept predecessor: keep it, then do what the choice says
  KeptRoster entry;
  LineChoice choice;
};
struct Missing {};  // its predecessors are not kept: ask the sender for its line from further back
}  // namespace fork_step

using ForkStep =
    std::variant<fork_step::NotForThisRule, fork_step::Refused, fork_step::Known, fork_step::Verified, fork_step::Missing>;

// `held` is the digest of the held version, which must be kept.
[[nodiscard]] ForkStep judge_fork(const RosterHistory& history, std::string_view held, const SignedRoster& incoming,
                                  const KeptBody& body_of);

// What `me_hex` issued on the line ending at `held` after `fork`, as the
// operations to issue again on top of the winning line, oldest first.
[[nodiscard]] std::vector<Op> ops_to_reissue(const RosterHistory& history, std::string_view held,
                                             std::string_view fork, std::string_view me_hex, const KeptBody& body_of);

// Drops the versions more than `horizon` behind `held_ver`, then the oldest
// beyond the cap; never one of `keep`. Returns the digests dropped.
std::vector<std::string> prune_history(RosterHistory& history, std::uint64_t held_ver, std::uint64_t horizon,
                                       std::span<const std::string> keep);

}  // namespace qen::engine
