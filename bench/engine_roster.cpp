// Team rosters at their largest: signing, verifying and judging a version with
// 32 members and 64 channels, and building the team view of such a roster in
// a profile with 1,000 contacts (the view scans every contact per member).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "qen/engine/teams/judge.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/roster.hpp"
#include "qen/engine/teams/team_view.hpp"

namespace {

using namespace qen::engine;

// Two consecutive versions of one team are signed once into a shared fixture, and the benchmarks
// time signing the second, checking its signature, judging it against the first and building a
// view of the first. Seeds and key blocks are computed from a member's index, so roster entries,
// signers and the view's contacts agree without a lookup table. Index 0 signs the held version and
// is the viewing profile; index 1 signs the successor.
constexpr std::size_t kMembers = 32;
constexpr std::size_t kChannels = 64;
constexpr std::size_t kContacts = 1000;

corvane::Bytes seed_of(std::size_t i) { return corvane::Bytes(32, static_cast<std::uint8_t>(i + 1)); }

// Only the first 32 bytes are a real public key. The resize keeps them and fills the rest with
// 0x40 + i, so member 2 gets its key followed by 0x42 bytes.
corvane::Bytes key_block_of(std::size_t i) {
  const auto pub = corvane::ed25519_public_of(seed_of(i)).value();
  corvane::Bytes block(pub.begin(), pub.end());
  block.resize(corvane::kKeyBlockBytes, static_cast<std::uint8_t>(0x40 + i));
  return block;
}

struct Fixture {
  Fixture() {
    base.team = "00112233445566778899aabbccddeeff";
    base.nonce = "ffeeddccbbaa99887766554433221100";
    base.ver = 41;
    base.name = "The whole crew";
    for (std::size_t i = 0; i < kMembers; ++i) {
      // Indexes 0 to 2 are owners, which covers both signers used below.
      const Role role = i < 3 ? Role::Owner : Role::Member;
      base.members.push_back(Member{corvane::encode_base64(key_block_of(i)), role, 1, std::string(92, 'A')});
    }
    for (std::size_t i = 0; i < kChannels; ++i) {
      // Sixteen hex digits and the terminator: i = 63 gives "0000000000000040".
      char id[17];
      std::snprintf(id, sizeof id, "%016zx", i + 1);
      base.channels.push_back(Channel{id, "channel number " + std::to_string(i), i % 5 == 0});
    }
    base.issued = 1'700'000'000'000;
    base.by = corvane::to_hex_lower(corvane::ed25519_public_of(seed_of(0)).value());
    // This has to come before the successor is filled in, because next.prev is the hash of this
    // signed body.
    held = write_roster(seed_of(0), base);

    next = base;
    next.ver += 1;
    next.prev = sha256_hex(held.body);
    next.name = "The crew, renamed";
    // The field must name the key of the seed that signs below; BM_VerifyRoster checks the
    // signature against it.
    next.by = corvane::to_hex_lower(corvane::ed25519_public_of(seed_of(1)).value());
    incoming = write_roster(seed_of(1), next);
  }

  Roster base, next;
  SignedRoster held, incoming;
};

const Fixture& fixture() {
  // Built on the first call, which each benchmark makes ahead of its timed loop.
  static const Fixture f;
  return f;
}

void BM_SignRoster(benchmark::State& state) {
  const auto& f = fixture();
  const corvane::Bytes seed = seed_of(1);
  for (auto _ : state) benchmark::DoNotOptimize(write_roster(seed, f.next));
  state.counters["body_bytes"] = static_cast<double>(f.incoming.body.size());
}
BENCHMARK(BM_SignRoster);

void BM_VerifyRoster(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(verify_roster_signature(f.incoming, f.next.by));
}
BENCHMARK(BM_VerifyRoster);

void BM_JudgeSuccessor(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto verdict = judge_incoming_roster(f.held.body, std::nullopt, f.incoming);
    // Any other verdict would mean the loop timed a different outcome.
    if (!std::holds_alternative<verdict::Successor>(verdict)) state.SkipWithError("not a successor");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_JudgeSuccessor);

void BM_BuildTeamView(benchmark::State& state) {
  const auto& f = fixture();
  State s;
  s.profile_name = "Me";
  s.identity.emplace();
  s.identity->signing_public = corvane::SecretBytes(corvane::ByteView(corvane::ed25519_public_of(seed_of(0)).value()));
  // The members' contacts lie at the end of the list, behind the others.
  for (std::size_t i = 0; i < kContacts; ++i) {
    StoredContact c;
    c.id = "contact-" + std::to_string(i);
    c.name = "Contact " + std::to_string(i);
    // True from i = 968, which maps to key block 0; i = 999 maps to block 31.
    const bool is_member = i + kMembers >= kContacts;
    corvane::Bytes block = is_member ? key_block_of(i + kMembers - kContacts) : corvane::Bytes(1248, 0x11);
    if (!is_member) {
      // The index in two bytes keeps the other 968 keys distinct: 967 is stored as 0xC7, 0x03.
      block[0] = static_cast<std::uint8_t>(i);
      block[1] = static_cast<std::uint8_t>(i >> 8);
    }
    c.identity.signing_public.assign(block.begin(), block.begin() + 32);
    c.identity.exchange_public.assign(block.begin() + 32, block.begin() + 64);
    c.identity.pq_public.assign(block.begin() + 64, block.end());
    c.caps = 0x1ff;
    s.contacts.push_back(std::move(c));
  }
  Team team;
  team.id = f.base.team;
  team.state = TeamState::Active;
  team.current = f.held;
  s.presence[f.next.by] = Presence{"busy", 1, 0};
  for (auto _ : state) benchmark::DoNotOptimize(build_team_view(s, team));
}
BENCHMARK(BM_BuildTeamView);

}  // namespace
