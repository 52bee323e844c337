/*
 * Stores signed roster bodies as blobs keyed by the SHA-256 of the body, beside one history blob
 * per team that indexes them. Writes and deletes are queued on the caller's StoreBatch, and saving
 * that batch is left to the caller. A new team starts its index with start_roster_history, and
 * later versions go through keep_roster, which also prunes. load_roster_history returns the index
 * and rebuilds it from the older numbered copies when the blob is absent or does not parse.
 */
#include <algorithm>

#include "corvane/log.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

corvane::Bytes text_copy(std::string_view text) { return corvane::Bytes(text.begin(), text.end()); }

std::optional<SignedRoster> signed_roster_at(StoreBatch& batch, const std::string& key) {
  auto stored = batch.read_blob(key);
  if (!stored || !*stored) return std::nullopt;
  auto read = read_signed_roster(**stored);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A history that does not serialise queues nothing, so a blob stored earlier stays as it is.
void put_history(StoreBatch& batch, std::string_view team_id, const RosterHistory& history) {
  auto json = corvane::json::write(history);
  if (!json) return;
  batch.queue_blob_put(roster_history_key(team_id), corvane::Bytes(json->view().begin(), json->view().end()));
}

// Keeps the version under its digest; false when its body does not read.
bool put_version(StoreBatch& batch, std::string_view team_id, RosterHistory& history, const SignedRoster& roster) {
  auto read = read_roster(roster.body);
  if (!read) return false;
  const std::string digest = sha256_hex(roster.body);
  // The body is queued only when keep_version answers true. The index is not written here, so
  // callers follow up with put_history.
  if (keep_version(history, kept_entry(*read, digest)))
    batch.queue_blob_put(kept_roster_key(team_id, digest), text_copy(signed_roster_json(roster)));
  return true;
}

std::uint64_t horizon_of(const Team& team) {
  return team.state == TeamState::Invited ? kInvitedRosterHorizon : kRosterForkHorizon;
}

// The copies of the older form, one per version number, move under their
// digests: those within the horizon are kept, the rest only deleted.
RosterHistory move_numbered_copies(StoreBatch& batch, const Team& team) {
  RosterHistory history;
  (void)put_version(batch, team.id, history, team.current);
  if (team.previous) (void)put_version(batch, team.id, history, *team.previous);
  auto current = read_roster(team.current.body);
  if (!current) return history;
  const std::uint64_t horizon = horizon_of(team);
  std::size_t moved = 0;
  // Walks down from the current version and stops at the first gap, below version 1, or after
  // kRosterVersionsDeleted tries. Testing v >= 1 ends the loop once v reaches 0, before the
  // unsigned value could wrap.
  for (std::uint64_t v = current->ver, tried = 0; v >= 1 && tried < kRosterVersionsDeleted; --v, ++tried) {
    const std::string key = numbered_roster_key(team.id, v);
    auto stored = batch.read_blob(key);
    if (!stored || !*stored) break;
    // With current version 10 and a horizon of 3, the differences 0, 1 and 2 keep versions 10, 9
    // and 8, while 7 and below are only deleted.
    if (current->ver - v < horizon)
      if (auto copy = read_signed_roster(**stored); copy && put_version(batch, team.id, history, *copy)) ++moved;
    batch.queue_blob_delete(key);
  }
  if (moved > 0) teams_log().info("{} team list version(s) moved to the kept history", moved);
  return history;
}

}  // namespace

std::string kept_roster_key(std::string_view team_id, std::string_view digest) {
  return "roster:" + std::string(team_id) + ":" + std::string(digest);
}

std::string roster_history_key(std::string_view team_id) { return "rosters:" + std::string(team_id); }

std::string numbered_roster_key(std::string_view team_id, std::uint64_t ver) {
  return "roster:" + std::string(team_id) + ":" + std::to_string(ver);
}

RosterHistory load_roster_history(StoreBatch& batch, const Team& team) {
  auto stored = batch.read_blob(roster_history_key(team.id));
  if (stored && *stored) {
    if (auto history = corvane::json::read<RosterHistory>(**stored)) {
      // The held versions are kept whatever happened to the blob.
      const std::size_t before = history->kept.size();
      (void)put_version(batch, team.id, *history, team.current);
      if (team.previous) (void)put_version(batch, team.id, *history, *team.previous);
      // Writes the index only when a held version added an entry, so an ordinary load queues no
      // history write.
      if (history->kept.size() != before) put_history(batch, team.id, *history);
      return std::move(*history);
    }
  }
  RosterHistory history = move_numbered_copies(batch, team);
  put_history(batch, team.id, history);
  return history;
}

void start_roster_history(StoreBatch& batch, const Team& team) {
  RosterHistory history;
  (void)put_version(batch, team.id, history, team.current);
  put_history(batch, team.id, history);
}

std::optional<SignedRoster> kept_roster(StoreBatch& batch, std::string_view team_id, std::string_view digest) {
  return signed_roster_at(batch, kept_roster_key(team_id, digest));
}

KeptBody kept_body_reader(StoreBatch& batch, std::string_view team_id) {
  // The reader holds the batch by reference and must not outlive it. The team id is copied because
  // the view's text may end sooner.
  return [&batch, team = std::string(team_id)](const KeptRoster& k) { return kept_roster(batch, team, k.digest); };
}

void keep_roster(StoreBatch& batch, const Team& team, RosterHistory& history, const SignedRoster& roster) {
  (void)put_version(batch, team.id, history, roster);
  std::vector<std::string> held{sha256_hex(team.current.body)};
  if (team.previous) held.push_back(sha256_hex(team.previous->body));
  auto current = read_roster(team.current.body);
  const std::uint64_t ver = current ? current->ver : 0;
  // Each digest that prune_history returns loses its body blob. The index is written last, after
  // both the addition and the pruning have worked on it.
  for (const std::string& digest : prune_history(history, ver, horizon_of(team), held))
    batch.queue_blob_delete(kept_roster_key(team.id, digest));
  put_history(batch, team.id, history);
}

void forget_kept_rosters(StoreBatch& batch, const Team& team) {
  // Loading runs the conversion too when no index is stored, so the numbered copies it reaches are
  // queued for deletion as well.
  for (const KeptRoster& k : load_roster_history(batch, team).kept)
    batch.queue_blob_delete(kept_roster_key(team.id, k.digest));
  batch.queue_blob_delete(roster_history_key(team.id));
}

}  // namespace qen::engine
