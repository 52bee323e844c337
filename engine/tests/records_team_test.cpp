#include "qen/engine/records/team.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records_support.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

constexpr std::string_view kMinimal = R"({"id":"t","current":{"body":"{\"v\":1}","sig":"ab"},"state":"active"})";

std::string team_json(std::string_view rest) {
  std::string json(kMinimal);
  json.insert(json.size() - 1, "," + std::string(rest));
  return json;
}

TEST(TeamRecord, MinimalTeamIsWrittenBackWithAllKeys) {
  auto team = read_team(view_of(kMinimal));
  ASSERT_TRUE(team.has_value()) << team.error().text();
  EXPECT_EQ(team->current.body, R"({"v":1})");
  EXPECT_EQ(team->state, TeamState::Active);
  EXPECT_FALSE(team->previous.has_value());
  EXPECT_FALSE(team->last_issued.has_value());
  EXPECT_EQ(text_of(serialize_team(*team).value()),
            R"({"id":"t","current":{"body":"{\"v\":1}","sig":"ab"},"previous":null,"state":"active",)"
            R"("pending_ops":[],"my_seq":0,"lamport":{},"seq_seen":{},"invited_by":"","invited_at_ms":0,)"
            R"("invites_sent_ms":{},"created_at_ms":0,"accepted":false,"roster_sent":{},"held":[],)"
            R"("last_issued":null,"unread":{}})");
}

TEST(TeamRecord, EveryFieldRoundTripsInDeclaredOrder) {
  const std::string golden =
      R"({"id":"t","current":{"body":"b2","sig":"s2"},"previous":{"body":"b1","sig":"s1"},"state":"left",)"
      R"("pending_ops":[{"op":"invite","id":"S0I="},{"op":"admit","key":"k1"},{"op":"remove","key":"k2"},)"
      R"({"op":"set_role","key":"k3","role":"owner"},{"op":"rename_team","name":"n"},)"
      R"({"op":"add_channel","id":"c","name":"general"},{"op":"rename_channel","id":"c","name":"g"},)"
      R"({"op":"archive_channel","id":"c","archived":true}],"my_seq":18446744073709551615,)"
      R"("lamport":{"c":3,"d":4},"seq_seen":{"k1":{"base":2,"above":[4,9],"gap_since_ms":5,"lost":1}},)"
      R"("invited_by":"x","invited_at_ms":6,"invites_sent_ms":{"k2":7},"created_at_ms":8,"accepted":true,)"
      R"("roster_sent":{"k1":2,"req:k1":3},"held":[{"from":"k1","header":{"v":1,"g":"t","t":"team.post","rv":3},)"
      R"("body":"","at_ms":9,"blob":"held:t:u","size":10,"unnamed":true}],)"
      R"("last_issued":[5,[{"op":"rename_team","name":"n"}]],"unread":{"c":4294967295}})";
  auto team = read_and_rewrite<Team>(golden);
  ASSERT_EQ(team.pending_ops.size(), 8u);
  EXPECT_EQ(std::get<team_op::SetRole>(team.pending_ops[3]).role, Role::Owner);
  // Both shapes of roster_sent key stand side by side.
  EXPECT_EQ(team.roster_sent.size(), 2u);
  ASSERT_TRUE(team.last_issued.has_value());
  EXPECT_EQ(team.last_issued->version, 5u);
  ASSERT_EQ(team.last_issued->ops.size(), 1u);
  EXPECT_EQ(team.held.at(0).header.rv, 3u);
}

TEST(TeamRecord, ChangesAreTaggedAnywhereAndWrittenTagFirst) {
  struct Case {
    std::string_view op;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"archived":false,"id":"c","op":"archive_channel"})", R"({"op":"archive_channel","id":"c","archived":false})"},
      {R"({"key":"k","op":"set_role","role":"invited","x":{"op":"remove"}})",
       R"({"op":"set_role","key":"k","role":"invited"})"},
      {R"({"name":"n","op":"rename_team"})", R"({"op":"rename_team","name":"n"})"},
  };
  for (const auto& c : cases) {
    auto team = read_team(view_of(team_json(R"("pending_ops":[)" + std::string(c.op) + "]")));
    ASSERT_TRUE(team.has_value()) << c.op << ": " << team.error().text();
    EXPECT_EQ(text_of(serialize_team_op(team->pending_ops).value()), "[" + std::string(c.written) + "]");
  }
}

TEST(TeamRecord, SequenceSetsMergeAndHeldFramesTakeDefaults) {
  auto team = read_team(view_of(team_json(
      R"("seq_seen":{"k":{"above":[9,7,9],"base":1}},"held":[{"at_ms":1,"header":{"g":"t","t":"x"},"from":"k"}])")));
  ASSERT_TRUE(team.has_value()) << team.error().text();
  EXPECT_EQ(team->seq_seen["k"].above, (std::set<std::uint64_t>{7, 9}));
  EXPECT_EQ(written(team->seq_seen["k"]), R"({"base":1,"above":[7,9],"gap_since_ms":0,"lost":0})");
  EXPECT_EQ(written(team->held[0]),
            R"({"from":"k","header":{"v":1,"g":"t","t":"x"},"body":"","at_ms":1,"blob":"","size":0,"unnamed":false})");
}

TEST(TeamRecord, RefusesWithTheKeyNamed) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string states = R"("invited", "active", "declined", "removed", "left")";
  const Case cases[] = {
      {R"({"id":"t","current":{"body":"","sig":""}})", R"(missing key "state")"},
      {R"({"state":"active"})", R"(missing key "id")"},
      {R"({"id":"t","current":{"body":"","sig":""},"state":"Active"})", "key \"state\": expected one of " + states},
      {R"({"id":"t","current":{"body":""},"state":"left"})", R"(missing key "current.sig")"},
      {team_json(R"("previous":{"sig":"","body":"","sig":""})"), R"(repeated key "previous.sig")"},
      {team_json(R"("id":"u")"), R"(repeated key "id")"},
      {team_json(R"("pending_ops":[{"op":"set_role","key":"k"}])"), R"(missing key "pending_ops[0].role")"},
      {team_json(R"("pending_ops":[{"op":"set_role","key":"k","role":"admin"}])"),
       R"(key "pending_ops[0].role": expected one of "owner", "member", "invited")"},
      {team_json(R"("pending_ops":[{"op":"kick","key":"k"}])"),
       R"(key "pending_ops[0].op": expected one of "invite", "admit", "remove", "set_role", "rename_team", )"
       R"("add_channel", "rename_channel", "archive_channel")"},
      {team_json(R"("pending_ops":[{"key":"k"}])"), R"(missing key "pending_ops[0].op")"},
      {team_json(R"("last_issued":[5])"), R"(key "last_issued": expected an array of 2 values)"},
      {team_json(R"("last_issued":[5,[],1])"), R"(key "last_issued": expected an array of 2 values)"},
      {team_json(R"("last_issued":{"version":5,"ops":[]})"), R"(key "last_issued": expected an array of 2 values or null)"},
      {team_json(R"("unread":{"c":4294967296})"), R"(key "unread.*": number out of range for an unsigned 32-bit integer)"},
      {team_json(R"("seq_seen":{"k":{"base":1}})"), R"(missing key "seq_seen.*.above")"},
      {team_json(R"("held":[{"from":"k","header":{"g":"t","t":"x"}}])"), R"(missing key "held[0].at_ms")"},
      {team_json(R"("held":[{"from":"k","at_ms":1,"header":{"g":"t"}}])"), R"(missing key "held[0].header.t")"},
      {team_json(R"("held":[{"from":"k","at_ms":1,"header":{"g":"t","t":"x"},"body":"x"}])"),
       R"(key "held[0].body": invalid base64 length)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Team>(c.json), c.error) << c.json;
}

TEST(TeamRecord, AbsentAndNullKeysReadAsNone) {
  auto team = read_team(view_of(team_json(R"("previous":null,"last_issued":[3,[]],"x":{"state":"Left"},"accepted":true)")));
  ASSERT_TRUE(team.has_value()) << team.error().text();
  EXPECT_FALSE(team->previous.has_value());
  ASSERT_TRUE(team->last_issued.has_value());
  EXPECT_EQ(*team->last_issued, (LastIssued{3, {}}));
  EXPECT_TRUE(team->accepted);
  EXPECT_EQ(team->state, TeamState::Active);
  EXPECT_EQ(team->invited_by, "");
  EXPECT_TRUE(team->pending_ops.empty() && team->held.empty() && team->unread.empty() && team->seq_seen.empty());
}

HeldFrame held(std::uint64_t size, bool unnamed, std::size_t inline_body = 0) {
  HeldFrame f;
  f.from = "k";
  f.size = size;
  f.unnamed = unnamed;
  f.body = corvane::Bytes(inline_body, 1);
  return f;
}

TEST(HeldFrames, BudgetPerTeam) {
  struct Case {
    std::string_view what;
    std::vector<HeldFrame> held;
    std::uint64_t size;
    bool unnamed;
    bool fits;
  };
  const std::vector<HeldFrame> named199(199, held(1, false));
  const std::vector<HeldFrame> named200(200, held(1, false));
  const std::vector<HeldFrame> unnamed39(39, held(1, true));
  const std::vector<HeldFrame> unnamed40(40, held(1, true));
  const Case cases[] = {
      {"the 200th frame", named199, 1, false, true},
      {"the 201st frame", named200, 1, false, false},
      {"a body of 606,208 bytes", {}, 606'208, false, true},
      {"a body of 606,209 bytes", {}, 606'209, false, false},
      {"4 MiB in all", {held(4'194'304 - 10, false)}, 10, false, true},
      {"one byte over 4 MiB", {held(4'194'304 - 10, false)}, 11, false, false},
      {"an inline body counts when larger", {held(0, false, 4'194'304 - 10)}, 11, false, false},
      {"the 40th unnamed frame", unnamed39, 1, true, true},
      {"the 41st unnamed frame", unnamed40, 1, true, false},
      {"a named frame beside 40 unnamed", unnamed40, 1, false, true},
      {"1 MiB of unnamed frames", {held(1'048'576 - 5, true)}, 5, true, true},
      {"one byte over 1 MiB unnamed", {held(1'048'576 - 5, true)}, 6, true, false},
      {"named frames do not count towards the unnamed share", {held(1'048'576, false)}, 5, true, true},
      {"a damaged size does not wrap the sum", {held(~0ull, false), held(2, false)}, 1, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(held_frame_fits(c.held, c.size, c.unnamed), c.fits) << c.what;
  EXPECT_EQ(held_frame_size(held(3, false, 7)), 7u);
  EXPECT_EQ(held_frame_size(held(9, false, 7)), 9u);
}

TEST(TeamRecord, WordsOfStatesAndRoles) {
  EXPECT_EQ(serialize_team_state(TeamState::Declined), "declined");
  EXPECT_EQ(serialize_team_state(TeamState::Removed), "removed");
  EXPECT_EQ(serialize_role(Role::Member), "member");
  EXPECT_EQ(serialize_role(Role::Invited), "invited");
}

TEST(TeamRecord, SignedRosterIsWrittenBodyThenSig) {
  corvane::SecretBytes out;
  corvane::json::Writer w(out);
  ASSERT_TRUE(write_signed_roster(SignedRoster{"{\"a\":1}", "00ff"}, w));
  EXPECT_EQ(text_of(out), R"({"body":"{\"a\":1}","sig":"00ff"})");
}

TEST(FrameHeader, ReadsObjectsAndShortArrays) {
  struct Case {
    std::string_view json;
    std::string_view rewritten;
  };
  const Case cases[] = {
      {R"({"g":"t","t":"team.post"})", R"({"v":1,"g":"t","t":"team.post"})"},
      {R"([2,"t","x"])", R"({"v":2,"g":"t","t":"x"})"},
      {R"([1,"t","x",4,"c"])", R"({"v":1,"g":"t","t":"x","rv":4,"ch":"c"})"},
      {R"({"t":"x","g":"t","mt":-1,"x":[1]})", R"({"v":1,"g":"t","t":"x","mt":-1})"},
      {R"({"v":1,"g":"g","t":"t","rv":1,"ch":"c","mid":"m","ts":2,"lc":3,"sq":4,"mt":5,"re":"r","have":6,)"
       R"("text":"x","nm":"n","st":"s","exp":7})",
       {}},
      {R"({"v":1,"g":"g","t":"t","rv":0,"ch":"","exp":0})", R"({"v":1,"g":"g","t":"t"})"},
  };
  for (const auto& c : cases) {
    auto h = read_frame_header(view_of(c.json));
    ASSERT_TRUE(h.has_value()) << c.json << ": " << h.error().text();
    EXPECT_EQ(text_of(frame_header_json(*h).value()), c.rewritten.empty() ? c.json : c.rewritten);
  }
  const Case refused[] = {
      {R"({"v":1,"t":"x"})", R"(missing key "g")"},
      {R"({"v":1,"g":"x"})", R"(missing key "t")"},
      {R"({"g":"g","t":"t","ts":1,"ts":1})", R"(repeated key "ts")"},
      {R"({"g":"g","t":"t","mt":2147483648})", R"(key "mt": number out of range for a signed 32-bit integer)"},
      {R"({"g":"g","t":"t","ts":1.5})", R"(key "ts": expected an unsigned 64-bit integer)"},
      {R"({"g":"g","t":"t","v":4294967296})", R"(key "v": number out of range for an unsigned 32-bit integer)"},
      {R"([1,"g"])", R"(expected an object or an array of 3 to 16 values)"},
  };
  for (const auto& c : refused) EXPECT_EQ(read_frame_header(view_of(c.json)).error().text(), c.rewritten) << c.json;
}

}  // namespace
}  // namespace qen::engine
