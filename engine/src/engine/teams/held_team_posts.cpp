/*
 * Removes a team together with what waits for it: the held frames and their blobs, the post copies
 * queued for members who need to update, the kept rosters and finally the team record. Deletions
 * go through the batch, and the record goes last because the earlier steps still look it up.
 */
#include <set>
#include <string>
#include <vector>

#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/teams/roster.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {
namespace {

// The copies of the team's channel posts that wait for members who need to
// update: rows of such a member's conversation whose first message lies in
// one of the team's channel conversations.
std::vector<StoredMessage> held_copies_of_team(StoreBatch& batch, const std::string& team_id) {
  const std::string channels = "ch:" + team_id + ":";
  std::vector<std::string> conversations;
  for (const StoredContact& contact : std::as_const(batch.state).contacts) {
    if (!contact.proto.v4.held) continue;
    if (const StoredConversation* conv = find_conversation_of_contact(batch.state, contact.id)) {
      conversations.push_back(conv->id);
    }
  }
  std::vector<StoredMessage> copies;
  for (const std::string& conv : conversations) {
    auto rows = batch.load_conversation_messages(conv);
    if (!rows) continue;
    for (StoredMessage& m : *rows) {
      if (m.copy_of.empty() || m.copy_of.starts_with("ctl:")) continue;
      // A copy carries no team id of its own, so the team is found through the message it was
      // copied from. If that message is gone, the copy is left alone.
      auto first = batch.find_message(m.copy_of);
      if (first && first->conversation_id.starts_with(channels)) copies.push_back(std::move(m));
    }
  }
  return copies;
}

}  // namespace

void delete_held_team_posts(StoreBatch& batch, const std::string& team_id) {
  if (Team* team = find_team(batch.state, team_id)) {
    for (const HeldFrame& frame : team->held) {
      // The blob names are stored only in the held frames, so they have to be queued for deletion
      // before the list is cleared.
      if (!frame.blob.empty()) batch.queue_blob_delete(frame.blob);
    }
    team->held.clear();
  }

  const std::vector<StoredMessage> copies = held_copies_of_team(batch, team_id);
  std::set<std::string> posts;
  for (const StoredMessage& copy : copies) {
    batch.queue_message_delete(copy.message_id);
    posts.insert(copy.copy_of);
  }
  // Runs after the deletions are queued, and once per post however many of its copies went.
  for (const std::string& post : posts) (void)refresh_copy_status(batch, post);
  if (!copies.empty()) {
    engine_log().info("{} held team post(s) deleted: they are no longer to go to their member", copies.size());
  }

  if (const Team* team = find_team(std::as_const(batch.state), team_id)) forget_kept_rosters(batch, *team);
  auto& teams = batch.state.teams;
  // The index stays put after an erase, because the next team has moved into that place.
  for (std::size_t i = 0; i < teams.size();) {
    if (std::as_const(teams)[i].id == team_id) {
      teams.erase(teams.cbegin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace qen::engine
