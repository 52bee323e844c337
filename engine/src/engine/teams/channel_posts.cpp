/*
 * Takes in one channel post: checks its header, decodes the body, moves the channel's clock, the
 * sender's counter track and the unread count forward, then queues the message in the batch and
 * returns the event for it. The refusals come before the first change to the team, so a refused
 * post leaves these counts as they were. Whether the sender may post in the channel has to be
 * settled by the caller.
 */
#include <algorithm>

#include "corvane/numbers.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/mailbox/poll.hpp"

namespace qen::engine {

namespace {

// A peer moves a channel's clock forward by at most this much per post.
constexpr std::uint64_t kMaxLamportStep = 10'000;
// A sender's counter jumping further than this is not believed.
constexpr std::uint64_t kMaxSeqJump = 10'000;
// Seven days: how long a gap in a sender's counters may stay open before the missing numbers count
// as lost.
constexpr std::uint64_t kGapGiveUpMs = 604'800'000;
constexpr std::size_t kMaxSeqAbove = 256;
constexpr std::uint64_t kMaxFutureMs = 60'000;
constexpr std::uint64_t kLateAfterMs = 120'000;
constexpr std::size_t kPostTextMaxChars = 16'384;

// Moves the base over numbers that now follow it directly: base 5 with 6, 7 and 9 above becomes
// base 7 with 9 above.
void absorb(SeqTrack& track) {
  while (!track.above.empty() && *track.above.begin() == track.base + 1) {
    track.above.erase(track.above.begin());
    track.base += 1;
  }
}

void note_counter(SeqTrack& track, std::uint64_t sq, std::uint64_t now_ms) {
  // The first number seen becomes the base, so posts sent before it are not counted as lost.
  if (track.base == 0 && track.above.empty()) {
    track.base = sq;
    return;
  }
  if (sq <= track.base) return;
  const std::uint64_t highest = track.above.empty() ? track.base : *track.above.rbegin();
  if (sq > highest && sq - highest > kMaxSeqJump) return;
  if (track.above.empty()) track.gap_since_ms = now_ms;
  track.above.insert(sq);
  absorb(track);
  if (track.above.empty()) return;
  auto must_give_up = [&] {
    return !track.above.empty() &&
           (corvane::saturating_sub(now_ms, track.gap_since_ms) > kGapGiveUpMs || track.above.size() > kMaxSeqAbove);
  };
  if (!must_give_up()) return;
  // With base 5 and 9, 10 above, giving up adds 3 to lost (6, 7, 8) and ends at base 10. An
  // expired gap drains the whole set, while an overfull set shrinks only to the limit.
  while (must_give_up()) {
    const std::uint64_t v = *track.above.begin();
    track.lost += v - track.base - 1;
    track.base = v;
    track.above.erase(track.above.begin());
    absorb(track);
  }
  if (!track.above.empty()) track.gap_since_ms = now_ms;
}

}  // namespace

std::optional<IntakeEvent> take_channel_post(TeamContext& ctx, const std::string& team_id,
                                             const std::string& sender_hex, const Header& header,
                                             corvane::ByteView body, std::uint64_t now_ms) {
  StoreBatch& batch = ctx.batch;
  // A repeated message id stops here, before it could raise the unread count a second time.
  if (!is_uuid_text(header.mid) || batch.find_message(header.mid)) return std::nullopt;
  if (!header.re.empty() && !is_uuid_text(header.re)) return std::nullopt;
  if (header.mt < 0 || header.mt > 4) return std::nullopt;

  StoredMessage m;
  if (header.mt == 0) {
    m.text = std::string(corvane::first_code_points(utf8_lossy(body), kPostTextMaxChars));
  } else {
    m.attachment = ctx.sessions.decode_attachment(body);
  }

  Team* team = find_team(batch.state, team_id);
  if (!team) return std::nullopt;
  const std::uint64_t before = team->lamport.contains(header.ch) ? team->lamport[header.ch] : 0;
  // With the clock at 100, a post claiming 50000 is ordered at 10100, and one claiming 40 keeps 40
  // while the clock stays at 100.
  const std::uint64_t order = std::min(header.lc, corvane::saturating_add(before, kMaxLamportStep));
  team->lamport[header.ch] = std::max(before, order);
  if (header.sq != 0) note_counter(team->seq_seen[sender_hex], header.sq, now_ms);
  team->unread[header.ch] += 1;

  m.message_id = header.mid;
  m.conversation_id = channel_conversation_id(team_id, header.ch);
  m.outgoing = false;
  // A missing time becomes the arrival time, and a time ahead of ours is cut to one minute from
  // now.
  m.timestamp_ms = header.ts == 0 ? now_ms : std::min(header.ts, corvane::saturating_add(now_ms, kMaxFutureMs));
  m.status = MessageStatus::Received;
  m.msg_type = static_cast<std::uint32_t>(header.mt);
  m.author = sender_hex;
  m.order = order;
  m.thread = header.re;
  m.late = header.lc < before && corvane::saturating_sub(now_ms, header.ts) > kLateAfterMs;

  IntakeEvent e;
  e.kind = EventKind::Message;
  e.message_id = m.message_id;
  e.conversation_id = m.conversation_id;
  e.message = m;
  batch.queue_message(std::move(m));
  return e;
}

}  // namespace qen::engine
