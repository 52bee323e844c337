/*
 * Checks how a connection mode and what was remembered from earlier attempts become an ordered
 * list of routes, how long each route may take, and which texts and JSON describe the progress.
 * Most tests run a table of cases through functions that depend only on their arguments. The live
 * status, the network memory and the bridge program path are held for the whole process instead.
 * Their tests expect the starting values, so they rely on running in the order written, with
 * nothing setting those values earlier.
 */
#include "corvane/network/route_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/log.hpp"

// Designated initializers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane::network {
namespace {

// In milliseconds: 24 × 3600 × 1000.
constexpr std::uint64_t kDay = 86'400'000;
// Late enough that taking several days off it cannot wrap around below zero, since the times are
// unsigned.
constexpr std::uint64_t kNow = 100 * kDay;

using enum Route;

TEST(RoutePlan, ForEachModeAndMemory) {
  struct Case {
    ConnectMode mode;
    std::optional<Route> remembered;
    bool direct_first;
    RoutePlan plan;
  };
  // A fixed mode gives just its own route, whatever is remembered. Automatic uses direct, obfs4
  // and meek. A remembered obfs4 or meek moves to the front of the bridges, and direct goes last
  // unless `direct_first` is set. Snowflake is not among the built-in steps, so remembering it
  // only moves direct to the end; remembering Custom changes nothing.
  const std::vector<Case> cases = {
      {ConnectMode::Direct, Meek, true, {Direct}},
      {ConnectMode::Obfs4, std::nullopt, false, {Obfs4}},
      {ConnectMode::Snowflake, std::nullopt, false, {Snowflake}},
      {ConnectMode::Meek, Obfs4, false, {Meek}},
      {ConnectMode::Custom, Obfs4, true, {Custom}},
      {ConnectMode::Automatic, std::nullopt, false, {Direct, Obfs4, Meek}},
      {ConnectMode::Automatic, std::nullopt, true, {Direct, Obfs4, Meek}},
      {ConnectMode::Automatic, Direct, true, {Direct, Obfs4, Meek}},
      {ConnectMode::Automatic, Custom, false, {Direct, Obfs4, Meek}},
      {ConnectMode::Automatic, Obfs4, false, {Obfs4, Meek, Direct}},
      {ConnectMode::Automatic, Obfs4, true, {Direct, Obfs4, Meek}},
      {ConnectMode::Automatic, Meek, false, {Meek, Obfs4, Direct}},
      {ConnectMode::Automatic, Meek, true, {Direct, Meek, Obfs4}},
      {ConnectMode::Automatic, Snowflake, false, {Obfs4, Meek, Direct}},
      {ConnectMode::Automatic, Snowflake, true, {Direct, Obfs4, Meek}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_routes(c.mode, c.remembered, c.direct_first), c.plan)
        << mode_name(c.mode) << " " << (c.remembered ? route_name(*c.remembered) : "none") << " " << c.direct_first;
  }
}

TEST(RoutePlan, DirectFirstWhenTheMemoryIsOldOrTheNetworkChanged) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> needed_since;
    std::optional<std::uint64_t> direct_failed;
    bool network_changed;
    bool direct_first;
    const char* reason;  // in the log line, when direct goes first
  };
  // The later of the two times decides: a bridge first needed 7 days ago, with a direct failure
  // one second ago, is still fresh. An age of exactly one day is already old, one millisecond less
  // is not, and having neither time counts as old. If both reasons hold, the log names the age. A
  // time in the future, as after the clock was set back, counts as age zero.
  const std::vector<Case> cases = {
      {"FreshSameNetwork", std::nullopt, kNow - kDay + 1, false, false, nullptr},
      {"ExactlyADay", std::nullopt, kNow - kDay, false, true, "that was over a day ago"},
      {"NeitherTimeSet", std::nullopt, std::nullopt, false, true, "that was over a day ago"},
      {"OldAndAnotherNetwork", std::nullopt, kNow - 2 * kDay, true, true, "that was over a day ago"},
      {"FreshOnAnotherNetwork", std::nullopt, kNow - 1, true, true, "this is another network"},
      {"DirectFailureIsFresherThanTheDay", kNow - 7 * kDay, kNow - 1000, false, false, nullptr},
      {"DayAloneCounts", kNow - kDay, std::nullopt, false, true, "that was over a day ago"},
      {"DayAloneFresh", kNow - kDay + 1, std::nullopt, false, false, nullptr},
      {"FutureTimeIsAgeZero", std::nullopt, kNow + 5 * kDay, false, false, nullptr},
  };
  log::set_filter(log::Filter::parse("corvane::network=info"));
  for (const auto& c : cases) {
    // The remembered bridge is the same in all cases, so only the times and the network change
    // decide the result.
    const ConnectSettings settings{.last_bridge = Obfs4,
                                   .bridge_needed_since_ms = c.needed_since,
                                   .direct_failed_ms = c.direct_failed};
    // A new capture for each case, so the check for an empty log sees only the lines of this call.
    log::ScopedCapture capture;
    EXPECT_EQ(should_try_direct_first(settings, c.network_changed, kNow), c.direct_first) << c.name;
    if (c.reason) {
      EXPECT_TRUE(capture.contains(std::string("tor: a bridge was needed before, but ") + c.reason +
                                   " — trying a direct connection first"))
          << c.name << ::testing::PrintToString(capture.lines());
    } else {
      EXPECT_TRUE(capture.lines().empty()) << c.name;
    }
  }
  log::set_filter(log::Filter::parse(log::Filter::kDefault));
}

TEST(RoutePlan, StepLimits) {
  using std::chrono::seconds;
  struct Case {
    Route route;
    ConnectMode mode;
    StepLimits limits;
  };
  // Direct gets its long limits, 60 and 150 s, only when it is the chosen mode. Elsewhere it gets
  // 30 and 90 s, so that Automatic reaches its bridges sooner.
  const std::vector<Case> cases = {
      {Direct, ConnectMode::Direct, {seconds(60), seconds(150)}},
      {Direct, ConnectMode::Automatic, {seconds(30), seconds(90)}},
      {Direct, ConnectMode::Custom, {seconds(30), seconds(90)}},
      {Obfs4, ConnectMode::Automatic, {seconds(40), seconds(180)}},
      {Snowflake, ConnectMode::Snowflake, {seconds(90), seconds(240)}},
      {Meek, ConnectMode::Meek, {seconds(60), seconds(300)}},
      {Custom, ConnectMode::Custom, {seconds(90), seconds(300)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_limits(c.route, c.mode), c.limits) << route_name(c.route) << " in " << mode_name(c.mode);
  }
}

// The figures agree with the limits above as the second limit, plus the first one capped at 60,
// plus 10. Obfs4 gives 180 + 40 + 10 = 230, and Snowflake gives 240 + 60 + 10 = 310. Whoever
// changes a limit has to change the budgets here as well.
TEST(RoutePlan, TimeBudgetSumsEveryStepWithItsSignOfLife) {
  struct Case {
    ConnectSettings settings;
    std::uint64_t budget;
  };
  // Default settings mean Automatic, so the first case adds up three routes. The second puts meek
  // first among the bridges, which must not change the sum.
  const std::vector<Case> cases = {
      {{}, 730},                                         // 130 + 230 + 370
      {{.last_bridge = Meek, .direct_failed_ms = 1}, 730},  // the same routes in another order
      {{.mode = ConnectMode::Direct}, 220},
      {{.mode = ConnectMode::Obfs4}, 230},
      {{.mode = ConnectMode::Snowflake}, 310},
      {{.mode = ConnectMode::Meek}, 370},
      {{.mode = ConnectMode::Custom}, 370},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_time_budget(c.settings), c.budget) << mode_name(c.settings.mode);
}

// ---------------------------------------------------------------------------

TEST(StatusTexts, StepProgressOutsideAutomatic) {
  const std::vector<std::pair<ConnectMode, std::string>> cases = {
      {ConnectMode::Direct, "Connecting to Tor…"},
      {ConnectMode::Obfs4, "Connecting through an obfs4 bridge…"},
      {ConnectMode::Snowflake, "Connecting through Snowflake (finding a volunteer can take a minute)…"},
      {ConnectMode::Meek, "Connecting through meek (slow)…"},
      {ConnectMode::Custom, "Connecting through your bridges…"},
  };
  for (const auto& [mode, text] : cases) {
    // A fixed mode plans one route, so front() is the route that belongs to the mode.
    const RoutePlan plan = plan_routes(mode, std::nullopt, false);
    // Neither position nor a failed direct step changes a single-route text.
    EXPECT_EQ(step_progress_text(mode, plan.front(), 0, plan, false), text);
    // In Automatic, a failed direct step before this one would put the sentence about a blocked
    // network in front of the text.
    EXPECT_EQ(step_progress_text(mode, plan.front(), 1, {Direct, plan.front()}, true), text);
  }
}

TEST(StatusTexts, StepProgressInAutomatic) {
  // The cases below hold pointers to these two plans, so the plans must outlive the table.
  const RoutePlan direct_first = {Direct, Obfs4, Meek};
  const RoutePlan bridge_first = {Obfs4, Meek, Direct};
  struct Case {
    Route route;
    std::size_t index;
    const RoutePlan* plan;
    bool direct_failed;
    std::string text;
  };
  const std::string blocked = "Tor seems blocked on this network. ";
  // The sentence about a blocked network needs both a plan that begins with direct and a direct
  // step that failed. Direct itself has two texts: at the start of the plan it is a first attempt,
  // and later it says that the bridges did not work.
  const std::vector<Case> cases = {
      {Direct, 0, &direct_first, false, "Connecting to Tor directly…"},
      {Direct, 2, &bridge_first, false, "Bridges did not work. Trying a direct connection to Tor…"},
      {Obfs4, 1, &direct_first, true, blocked + "Trying an obfs4 bridge…"},
      {Meek, 2, &direct_first, true, blocked + "Trying meek (slow, last resort)…"},
      // The direct client could not even be made: nothing says Tor is blocked.
      {Obfs4, 1, &direct_first, false, "Trying an obfs4 bridge…"},
      // The plan does not begin with direct.
      {Obfs4, 0, &bridge_first, true, "Trying an obfs4 bridge…"},
      {Meek, 1, &bridge_first, true, "Trying meek (slow, last resort)…"},
      {Snowflake, 1, &direct_first, true, blocked + "Trying Snowflake (finding a volunteer can take a minute)…"},
      {Custom, 1, &direct_first, false, "Trying your bridges…"},
      {Custom, 1, &direct_first, true, blocked + "Trying your bridges…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_progress_text(ConnectMode::Automatic, c.route, c.index, *c.plan, c.direct_failed), c.text)
        << route_name(c.route) << " at " << c.index;
  }
}

TEST(StatusTexts, FailureConnectedAndLogNames) {
  // Shared ending for the three built-in bridge types. Automatic, Direct and Custom have their own
  // advice, because the user can do something different there.
  const std::string again = ". Qen will try again; another bridge type may work better here.";
  const std::vector<std::tuple<ConnectMode, std::string, std::string_view>> modes = {
      {ConnectMode::Automatic,
       "Could not reach Tor directly or through any built-in bridge. Qen will try again; you can also add your own "
       "bridges in Settings → Connection.",
       "Automatic"},
      {ConnectMode::Direct,
       "Could not reach Tor. If Tor is blocked here, choose Automatic or a bridge in Settings → Connection.", "Direct"},
      {ConnectMode::Obfs4, "Could not connect through an obfs4 bridge" + again, "Obfs4"},
      {ConnectMode::Snowflake, "Could not connect through Snowflake" + again, "Snowflake"},
      {ConnectMode::Meek, "Could not connect through meek" + again, "Meek"},
      {ConnectMode::Custom,
       "Could not connect through your bridges. Check them, or get new ones, in Settings → Connection.", "Custom"},
  };
  for (const auto& [mode, failure, log_name] : modes) {
    EXPECT_EQ(connect_failure_text(mode), failure);
    EXPECT_EQ(mode_log_name(mode), log_name);
  }
  const std::vector<std::pair<Route, std::string>> routes = {
      {Direct, "Connected directly."},          {Obfs4, "Connected through obfs4."},
      {Snowflake, "Connected through Snowflake."}, {Meek, "Connected through meek."},
      {Custom, "Connected through your bridges."},
  };
  for (const auto& [route, text] : routes) EXPECT_EQ(connected_text(route), text);

  // The reason is placed inside a sentence and the full stop is added after it, so a caller passes
  // it without one.
  EXPECT_EQ(bridges_unusable_text("no bridge lines"),
            "Bridges cannot be used right now: no bridge lines. Qen did not try a direct connection instead. See "
            "Settings → Connection.");
  EXPECT_EQ(kSettingsUnreadableText,
            "Qen could not read how it should connect to Tor, so it did not connect. Choose the connection again in "
            "Settings → Connection.");
  EXPECT_EQ(kWaitingForNetworkText, "Waiting for a network connection…");
}

// ---------------------------------------------------------------------------

TEST(LiveStatus, StartsIdleAndIsWrittenInFieldOrder) {
  // Only true while nothing in the process has set a status, so this has to come before the calls
  // below.
  EXPECT_EQ(connection_status(), ConnectionStatus{});
  // Compared as text and not as parsed JSON, so field order, spacing and the null for a missing
  // route are all fixed by this test.
  EXPECT_EQ(connection_status_json(connection_status()),
            R"({"mode":"automatic","state":"idle","route":null,"step":0,"steps":0,"percent":0,"text":"",)"
            R"("bridge_needed":false,"restart_needed":false})");

  const ConnectionStatus connecting{.mode = ConnectMode::Automatic,
                                    .state = StatusState::Connecting,
                                    .route = Obfs4,
                                    .step = 2,
                                    .steps = 3,
                                    .percent = 0,
                                    .text = "Tor seems blocked on this network. Trying an obfs4 bridge…",
                                    .bridge_needed = true,
                                    .restart_needed = false};
  set_connection_status(connecting);
  // Changes the percentage alone. The comparison below shows that the text, the step and the flags
  // set before it are kept.
  set_status_percent(45);
  ConnectionStatus expected = connecting;
  expected.percent = 45;
  EXPECT_EQ(connection_status(), expected);
  EXPECT_EQ(connection_status_json(connection_status()),
            R"({"mode":"automatic","state":"connecting","route":"obfs4","step":2,"steps":3,"percent":45,)"
            R"("text":"Tor seems blocked on this network. Trying an obfs4 bridge…","bridge_needed":true,)"
            R"("restart_needed":false})");

  const std::vector<std::pair<StatusState, std::string_view>> states = {{StatusState::Idle, "idle"},
                                                                        {StatusState::Connecting, "connecting"},
                                                                        {StatusState::Connected, "connected"},
                                                                        {StatusState::Failed, "failed"}};
  for (const auto& [state, name] : states) EXPECT_EQ(state_name(state), name);
}

TEST(LiveStatus, StatusTextIsEscaped) {
  ConnectionStatus status;
  status.state = StatusState::Failed;
  status.mode = ConnectMode::Custom;
  status.text = "Bridges cannot be used right now: \"x\"\n.";
  // The expected value is a raw string: the quotes and the line break of the status appear in it
  // as a backslash followed by a character. The status is passed in directly, so the shared one is
  // left alone.
  EXPECT_EQ(connection_status_json(status),
            R"({"mode":"custom","state":"failed","route":null,"step":0,"steps":0,"percent":0,)"
            R"("text":"Bridges cannot be used right now: \"x\"\n.","bridge_needed":false,"restart_needed":false})");
}

// ---------------------------------------------------------------------------

TEST(NetworkMemory, AddressKeys) {
  // An IPv4 address is kept whole, while IPv6 is cut to its first four groups. The groups are
  // written in lower case without leading zeros, and zero groups are spelled out, so equal
  // networks give equal text: 2001:0DB8:00a0:0001::1 becomes 2001:db8:a0:1::/64.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:0:1:aaaa:bbbb:cccc:dddd", "2001:db8:0:1::/64"},
      {"2001:0DB8:00a0:0001::1", "2001:db8:a0:1::/64"},
      {"fe80::1", "fe80:0:0:0::/64"},
  };
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(network_address_key(asio::ip::make_address(address)), key) << address;
  }
  // Two addresses in one /64 are one network.
  EXPECT_EQ(network_address_key(asio::ip::make_address("2001:db8:5:6::10")),
            network_address_key(asio::ip::make_address("2001:db8:5:6:ffff::20")));
}

// Each call compares its list with the remembered one and then remembers the new list, unless that
// is empty. The calls therefore build on each other and cannot be reordered.
TEST(NetworkMemory, ComparesWithTheLastListThatHadAddresses) {
  EXPECT_FALSE(note_network_addresses({"192.0.2.7"}));  // the first of a process
  EXPECT_FALSE(note_network_addresses({"192.0.2.7"}));
  EXPECT_FALSE(note_network_addresses({}));  // no network: the memory stays
  EXPECT_TRUE(note_network_addresses({"192.0.2.8"}));
  EXPECT_FALSE(note_network_addresses({"192.0.2.8"}));
  EXPECT_TRUE(note_network_addresses({"192.0.2.8", "2001:db8:0:1::/64"}));  // another length differs
  EXPECT_TRUE(note_network_addresses({"2001:db8:0:1::/64", "192.0.2.8"}));  // so does another order
}

TEST(NetworkMemory, ProbeFindsAtMostOneAddressOfEachFamilyAndNoLoopback) {
  const auto found = local_route_addresses();
  // An empty result is allowed, so the test also passes on a machine without a network.
  ASSERT_LE(found.size(), 2u);
  for (const auto& address : found) {
    EXPECT_FALSE(address.is_loopback());
    EXPECT_FALSE(address.is_unspecified());
  }
  // With both families present, IPv4 comes first. The order matters, because the memory treats the
  // same addresses in another order as a change.
  if (found.size() == 2) {
    EXPECT_TRUE(found[0].is_v4());
    EXPECT_TRUE(found[1].is_v6());
  }
  EXPECT_EQ(has_network(), !found.empty());
  // Asked twice on the same network, the second answer is no change.
  network_changed();
  // The first answer is ignored because it depends on what was remembered before, such as the
  // invented addresses of the test above.
  EXPECT_FALSE(network_changed());
}

// The path is kept for the whole process and nothing here clears it again, so no earlier test may
// set it.
TEST(BridgeProgram, UnsetUntilStartUpSetsIt) {
  EXPECT_EQ(bridge_program_path(), std::nullopt);
  set_bridge_program_path("/opt/qen/qen-pt");
  EXPECT_EQ(bridge_program_path(), std::filesystem::path("/opt/qen/qen-pt"));
}

}  // namespace
}  // namespace corvane::network
