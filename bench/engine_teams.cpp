// Team traffic on one profile that owns a team of 32 members, each a contact
// with a live session: a post to a channel up to its last sealed copy queued
// and saved (31 copies), the intake of 1,000 channel posts of one member in
// one saved batch, and the stored size of the team records of a profile in
// 20 such teams. Nothing leaves the process: copies are only queued.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "fmt/format.h"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/test_support/engine_profiles.hpp"

namespace {

using namespace qen::engine;

// A complete owner profile is built in memory with its peers, sessions and signed teams, and each
// benchmark then drives it through the engine. Posting goes through the command coroutine and
// leaves its copies pending, intake feeds made-up headers straight to the receiving function
// inside one change, and the size benchmark serializes the stored teams. The setup runs in
// TeamProfile's constructor, outside the timed loops. The channel id is written out in the roster,
// the post and the headers, and has to be the same in all three.
constexpr std::size_t kMembers = 32;
constexpr std::size_t kPosts = 1'000;
constexpr std::size_t kTeams = 20;

// Stands in for the network by failing every exchange with not_connected; a batch fails as a
// whole, not request by request.
class NoNetwork final : public Transport {
 public:
  asio::awaitable<TransportResult> send_request(CircuitDomain, std::uint16_t, corvane::Bytes, std::uint32_t) override {
    co_return std::unexpected(TransportError::not_connected());
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                     std::uint32_t) override {
    co_return std::unexpected(TransportError::not_connected());
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                    MailboxExchangeOptions) override {
    co_return std::unexpected(TransportError::not_connected());
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t, std::vector<corvane::Bytes>, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::not_connected());
  }
  std::uint32_t server_version(std::uint16_t) const override { return 2; }
  std::string server_host() const override { return "none.onion"; }
  bool has_client() const override { return false; }
};

// The owner's profile with 31 live contacts and `teams` teams that list them all.
struct TeamProfile {
  // Members are destroyed in reverse order, so the runtime outlives the owner's engine that was
  // opened on it. The clock value also has to precede the owner, whose initializer reads it.
  corvane::Runtime rt{2, 2};
  std::uint64_t now = corvane::now_ms();
  testing::EngineProfile owner{0x31, now};
  std::vector<std::unique_ptr<testing::PeerKeys>> peers;
  std::vector<std::string> team_ids;

  explicit TeamProfile(std::size_t teams) {
    corvane::log::set_filter(corvane::log::Filter::parse("warn"));
    // The intake benchmark passes these same sessions to its TeamContext.
    owner.sessions = std::make_shared<testing::SessionsWithTeams>();
    owner.open(std::make_shared<NoNetwork>(), rt);
    Roster roster;
    roster.nonce = std::string(32, 'a');
    roster.ver = 1;
    roster.name = "Bench";
    roster.members.push_back(
        Member{corvane::encode_base64(join_key_block(my_public_identity(owner.me()))), Role::Owner, 1, ""});
    // Starts at 1 because the owner already holds place 0. That makes 31 peers, with peers[0] as
    // the second member in the roster, and their bytes 0x41 to 0x5f stay apart from the owner's
    // 0x31.
    for (std::size_t i = 1; i < kMembers; ++i) {
      peers.push_back(std::make_unique<testing::PeerKeys>(static_cast<std::uint8_t>(0x40 + i), now));
      owner.add_contact(*peers.back(), true, now);
      roster.members.push_back(
          Member{corvane::encode_base64(join_key_block(peers.back()->public_identity())), Role::Member, 1, ""});
    }
    roster.channels.push_back(Channel{"00112233445566aa", "General", false});
    roster.issued = now;
    roster.by = corvane::to_hex_lower(owner.me().signing_public.view());
    // One roster object is reused for all the teams and only its team id changes, but each needs
    // its own signature because the id is part of what is signed. All of them go into a single
    // change.
    owner.change([&](StoreBatch& batch) {
      for (std::size_t t = 0; t < teams; ++t) {
        // Sixteen equal bytes in hex: the first team's id is "01" sixteen times, and ids stay
        // distinct for up to 255 teams.
        roster.team = corvane::to_hex_lower(corvane::Bytes(16, static_cast<std::uint8_t>(t + 1)));
        Team team;
        team.id = roster.team;
        team.current = write_roster(owner.me().signing_private.view(), roster);
        team.state = TeamState::Active;
        batch.state.teams.push_back(std::move(team));
        team_ids.push_back(roster.team);
      }
      return 0;
    });
  }
};

void BM_ChannelPostTo32Members(benchmark::State& state) {
  TeamProfile p(1);
  for (auto _ : state) {
    // Blocks until the coroutine ends, so an iteration covers the whole command and posts never
    // overlap.
    auto sent = p.rt.block_on(send_channel_text(*p.owner.engine, p.team_ids[0], "00112233445566aa",
                                                "a post of a usual length", std::nullopt));
    if (!sent) {
      state.SkipWithError("the post was refused");
      break;
    }
  }
  // Copies pile up over all iterations since none can be sent, hence the division: 310 pending
  // after 10 posts gives 31.
  const auto queued = p.owner.pending().size();
  state.counters["copies_per_post"] = static_cast<double>(queued) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChannelPostTo32Members)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntakeOf1000ChannelPosts(benchmark::State& state) {
  TeamProfile p(1);
  const std::string from = corvane::to_hex_lower(p.peers[0]->key_bytes());
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    // The change returns the callback's count, and the time includes the work done around the
    // callback as well as the 1,000 intakes.
    const std::size_t taken = p.owner.change([&](StoreBatch& batch) {
      TeamContext ctx(batch, p.owner.me(), *p.owner.sessions);
      std::size_t n = 0;
      for (std::size_t i = 0; i < kPosts; ++i) {
        Header header = new_control_message(p.team_ids[0], "team.msg", 1);
        header.ch = "00112233445566aa";
        // Round and index together make each id new, so no post repeats an earlier one: round 1, i
        // = 10 gives "00000001-0000-4000-8000-00000000000a".
        header.mid = fmt::format("{:08x}-0000-4000-8000-{:012x}", round, i);
        header.ts = p.now;
        // Both counters run on without a gap between rounds: round 1 covers 1000 to 1999 and round
        // 2 starts at 2000.
        header.lc = round * kPosts + i;
        header.sq = round * kPosts + i;
        const std::string body = "a post of a usual length";
        n += take_channel_post(ctx, p.team_ids[0], from, header,
                               corvane::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                               p.now)
                 .has_value();
      }
      return n;
    });
    // The rate below assumes kPosts per iteration, so a single untaken post would make it false.
    if (taken != kPosts) {
      state.SkipWithError("a post was not taken");
      break;
    }
  }
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall-clock time.
  state.counters["posts_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPosts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IntakeOf1000ChannelPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoredTeamsOf20TeamsOf32Members(benchmark::State& state) {
  TeamProfile p(kTeams);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The records do not change between rounds, so keeping only the last sum loses nothing; the
    // size counter is the figure of interest.
    bytes = p.owner.read([](Store& store) {
      std::size_t total = 0;
      for (const Team& team : store.state().teams) total += serialize_team(team).value().size();
      return total;
    });
  }
  state.counters["team_record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StoredTeamsOf20TeamsOf32Members)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
