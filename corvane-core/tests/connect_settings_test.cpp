#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "corvane/log.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/release_settings.hpp"
#include "network/settings_file.hpp"
#include "network_fixtures.hpp"

// Designated initializers name only the fields a case is about; the others keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane::network {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kHour = 3'600'000;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ConnectSettingsFile : public ::testing::Test {
 protected:
  fs::path tor() const { return folder_.path() / "tor"; }
  fs::path file() const { return tor() / "connect.json"; }
  void write(std::string_view text) const { write_text(file(), text); }
  ConnectSettings saved(ConnectSettings s) const {
    EXPECT_TRUE(save_connect_settings(tor(), s).has_value());
    return s;
  }
  // A folder in the place of the next save's temporary file makes that save
  // fail, whoever runs the test.
  void block_next_save() const { fs::create_directories(next_connect_settings_temp_path(tor()) / "x"); }
  ConnectSettings remembered_meek() const {
    return {.mode = ConnectMode::Automatic,
            .custom_bridges = {},
            .last_bridge = Route::Meek,
            .bridge_needed_since_ms = 3 * kDay,
            .direct_failed_ms = 3 * kDay + 5 * kHour};
  }

  TempFolder folder_;
};

TEST_F(ConnectSettingsFile, MissingOrEmptyObjectGivesTheDefaults) {
  auto missing = load_connect_settings(tor());
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, ConnectSettings{});
  write("{}");
  auto empty = load_connect_settings(tor());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, ConnectSettings{});
  EXPECT_FALSE(read_connect_settings(tor()).unreadable);
}

TEST_F(ConnectSettingsFile, ReadsSubsetsUnknownKeysNullsAndTheArrayForm) {
  struct Case {
    std::string json;
    ConnectSettings expected;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"custom","custom_bridges":["a","b"],"extra":{"x":[1,{"y":null}]}})",
       {.mode = ConnectMode::Custom, .custom_bridges = {"a", "b"}}},
      {R"( {"direct_failed_ms":7,"last_bridge":null,"bridge_needed_since_ms":null} )", {.direct_failed_ms = 7}},
      {R"({"last_bridge":"obfs4","bridge_needed_since_ms":18446744073709551615})",
       {.last_bridge = Route::Obfs4, .bridge_needed_since_ms = 18446744073709551615u}},
      {R"(["meek",[],"meek",86400000,90000000])",
       {.mode = ConnectMode::Meek, .last_bridge = Route::Meek, .bridge_needed_since_ms = kDay,
        .direct_failed_ms = 25 * kHour}},
      {R"(["automatic",["x"],null,null,null])", {.custom_bridges = {"x"}}},
  };
  for (const auto& c : cases) {
    write(c.json);
    auto got = load_connect_settings(tor());
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST_F(ConnectSettingsFile, RefusesAnyFaultAndNamesTheFile) {
  const std::vector<std::string> cases = {
      R"({"mode":"Automatic"})",                 // names are lower case
      R"({"mode":"bridges"})",                   // not a mode
      R"({"last_bridge":"automatic"})",          // a mode is not a route
      R"({"mode":"direct","mode":"direct"})",    // repeated key
      R"({"mode":null})",                        // null only for the optional fields
      R"({"custom_bridges":null})",
      R"({"custom_bridges":"obfs4 x"})",         // wrong type
      R"({"custom_bridges":[1]})",
      R"({"direct_failed_ms":-1})",
      R"({"direct_failed_ms":1.5})",
      R"({"direct_failed_ms":"1"})",
      R"({"bridge_needed_since_ms":18446744073709551616})",
      R"({} x)",                                 // more than white space after it
      R"({"mode":"direct")",                     // broken
      R"(["direct",[],null,null])",              // the array form holds all five
      R"(["direct",[],null,null,null,null])",
      R"("direct")",
      "",
  };
  for (const auto& json : cases) {
    write(json);
    auto got = load_connect_settings(tor());
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_TRUE(got.error().starts_with("connect.json: ")) << got.error();
    const SettingsRead read = read_connect_settings(tor());
    EXPECT_TRUE(read.unreadable) << json;
    EXPECT_EQ(read.settings, ConnectSettings{});
  }
}

TEST_F(ConnectSettingsFile, ErrorsNeverQuoteTheBridgeLines) {
  write(R"({"custom_bridges":["obfs4 192.0.2.77:443 SECRETLINE", 5]})");
  auto got = load_connect_settings(tor());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("SECRETLINE"), std::string::npos) << got.error();
}

TEST_F(ConnectSettingsFile, UnreadableFileIsLoggedAndTheDefaultsUsed) {
  write("{");
  log::ScopedCapture capture;
  EXPECT_EQ(load_connect_settings_or_default(tor()), ConnectSettings{});
  EXPECT_TRUE(capture.contains("tor: connect.json: ")) << ::testing::PrintToString(capture.lines());
  EXPECT_TRUE(capture.contains(" — the user must choose the connection again"));
}

TEST_F(ConnectSettingsFile, SavedInTheStatedLayoutAndReadBack) {
  const ConnectSettings full{.mode = ConnectMode::Custom,
                             .custom_bridges = {obfs4_line(), plain_line()},
                             .last_bridge = Route::Obfs4,
                             .bridge_needed_since_ms = 0,
                             .direct_failed_ms = 18446744073709551615u};
  saved(full);
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"mode\": \"custom\",\n"
            "  \"custom_bridges\": [\n"
            "    \"" + obfs4_line() + "\",\n"
            "    \"" + plain_line() + "\"\n"
            "  ],\n"
            "  \"last_bridge\": \"obfs4\",\n"
            "  \"bridge_needed_since_ms\": 0,\n"
            "  \"direct_failed_ms\": 18446744073709551615\n"
            "}");
  EXPECT_EQ(load_connect_settings(tor()).value(), full);

  saved({});
  EXPECT_EQ(read_text(file()),
            "{\n  \"mode\": \"automatic\",\n  \"custom_bridges\": [],\n  \"last_bridge\": null,\n"
            "  \"bridge_needed_since_ms\": null,\n  \"direct_failed_ms\": null\n}");
  EXPECT_EQ(load_connect_settings(tor()).value(), ConnectSettings{});
}

TEST_F(ConnectSettingsFile, SaveIsPrivateAndLeavesNoTemporaryFile) {
  saved({});
  ::chmod(file().c_str(), 0644);
  saved(remembered_meek());
  saved(remembered_meek());
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tor())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"connect.json"});
}

TEST_F(ConnectSettingsFile, SaveFailureIsReturnedAndTheOldFileStays) {
  saved(remembered_meek());
  const std::string before = read_text(file());
  block_next_save();
  auto failed = save_connect_settings(tor(), ConnectSettings{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(read_text(file()), before);

  write_text(folder_.path() / "blocked", "a file, not a folder");
  EXPECT_FALSE(save_connect_settings(folder_.path() / "blocked" / "tor", {}).has_value());
}

// ---------------------------------------------------------------------------

TEST_F(ConnectSettingsFile, RequestWithRefusedLinesListsEveryRowAndSavesNothing) {
  saved(remembered_meek());
  const std::string before = read_text(file());
  auto got = update_connect_settings(
      tor(), {.mode = ConnectMode::Custom, .custom_lines = std::vector<std::string>{"# mine", "obfs3 x", obfs4_line(), "qent 1"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "Line 2: transport \"obfs3\" is not supported (Qen runs obfs4, meek_lite, snowflake, webtunnel)\n"
            "Line 4: transport \"qent\" is not supported");
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(ConnectSettingsFile, ThirtyFirstLineFailsTheRequestWithOneRow) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 31; ++i) lines.push_back(distinct_obfs4_line(i));
  auto got = update_connect_settings(tor(), {.mode = ConnectMode::Custom, .custom_lines = lines});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Line 31: more than 30 bridges");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConnectSettingsFile, RequestRefusals) {
  struct Case {
    const char* name;
    ConnectMode mode;
    std::vector<std::string> lines;  // sent when not empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Snowflake", ConnectMode::Snowflake, {}, "Snowflake is not available in this version of Qen."},
      {"CustomWithoutLines", ConnectMode::Custom, {}, "Add at least one bridge line for \"Custom bridges\"."},
      {"CustomWithOnlyComments", ConnectMode::Custom, {"# none yet", ""},
       "Add at least one bridge line for \"Custom bridges\"."},
      {"CustomWhoseLinesAllFail", ConnectMode::Custom, {"bridge"},
       "Line 1: transport \"bridge\" is not supported (Qen runs obfs4, meek_lite, snowflake, webtunnel)"},
  };
  for (const auto& c : cases) {
    ConnectSettingsRequest request;
    request.mode = c.mode;
    if (!c.lines.empty()) request.custom_lines = c.lines;
    auto got = update_connect_settings(tor(), request);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(file())) << c.name;
  }
}

TEST_F(ConnectSettingsFile, LinesAreKeptNormalisedWhateverTheModeAndKeptWhenNotSent) {
  auto first = update_connect_settings(
      tor(), {.mode = ConnectMode::Direct,
              .custom_lines = std::vector<std::string>{"Bridge  " + obfs4_line(), obfs4_line(), plain_line()}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->custom_bridges, (std::vector<std::string>{obfs4_line(), plain_line()}));
  EXPECT_EQ(load_connect_settings(tor()).value(), *first);

  auto second = update_connect_settings(tor(), {.mode = ConnectMode::Custom});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->mode, ConnectMode::Custom);
  EXPECT_EQ(second->custom_bridges, first->custom_bridges);
}

TEST_F(ConnectSettingsFile, MemorySurvivesOtherModesAndGoesOnTheWayBackToAutomatic) {
  saved(remembered_meek());
  auto direct = update_connect_settings(tor(), {.mode = ConnectMode::Direct});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->last_bridge, Route::Meek);

  auto automatic = update_connect_settings(tor(), {.mode = ConnectMode::Automatic});
  ASSERT_TRUE(automatic.has_value());
  EXPECT_EQ(automatic->last_bridge, std::nullopt);
  EXPECT_EQ(automatic->bridge_needed_since_ms, std::nullopt);
  EXPECT_EQ(automatic->direct_failed_ms, remembered_meek().direct_failed_ms);
  EXPECT_EQ(load_connect_settings(tor()).value(), *automatic);
}

TEST_F(ConnectSettingsFile, StayingAutomaticKeepsTheMemoryUnlessAskedToForget) {
  saved(remembered_meek());
  auto kept = update_connect_settings(tor(), {.mode = ConnectMode::Automatic});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, remembered_meek());

  auto forgot = update_connect_settings(tor(), {.mode = ConnectMode::Obfs4, .forget_bridge_needed = true});
  ASSERT_TRUE(forgot.has_value());
  EXPECT_EQ(forgot->last_bridge, std::nullopt);
  EXPECT_EQ(forgot->bridge_needed_since_ms, std::nullopt);
  EXPECT_EQ(forgot->direct_failed_ms, remembered_meek().direct_failed_ms);
}

TEST_F(ConnectSettingsFile, RequestReplacesADamagedFile) {
  write("{\"mode\":");
  EXPECT_TRUE(read_connect_settings(tor()).unreadable);
  auto got = update_connect_settings(tor(), {.mode = ConnectMode::Meek});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(load_connect_settings(tor()).value(), ConnectSettings{.mode = ConnectMode::Meek});
}

TEST_F(ConnectSettingsFile, RequestSaveFailureIsWorded) {
  write_text(folder_.path() / "blocked", "a file, not a folder");
  auto got = update_connect_settings(folder_.path() / "blocked" / "tor", {.mode = ConnectMode::Direct});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("could not save the setting: ")) << got.error();
}

// ---------------------------------------------------------------------------

TEST_F(ConnectSettingsFile, RememberKeepsTheFirstDayAndMovesTheHour) {
  saved({});
  remember_bridge(tor(), Route::Obfs4, 10 * kDay + 3 * kHour + 1234);
  EXPECT_EQ(load_connect_settings(tor()).value(),
            (ConnectSettings{.last_bridge = Route::Obfs4,
                             .bridge_needed_since_ms = 10 * kDay,
                             .direct_failed_ms = 10 * kDay + 3 * kHour}));
  remember_bridge(tor(), Route::Meek, 12 * kDay + 23 * kHour + kHour - 1);
  EXPECT_EQ(load_connect_settings(tor()).value(),
            (ConnectSettings{.last_bridge = Route::Meek,
                             .bridge_needed_since_ms = 10 * kDay,
                             .direct_failed_ms = 12 * kDay + 23 * kHour}));
}

TEST_F(ConnectSettingsFile, RememberWorksWithoutAFileYet) {
  remember_bridge(tor(), Route::Obfs4, kDay + 1);
  EXPECT_EQ(load_connect_settings(tor()).value().last_bridge, Route::Obfs4);
}

TEST_F(ConnectSettingsFile, MemoryIsWrittenOnlyInAutomaticMode) {
  const ConnectSettings direct{.mode = ConnectMode::Direct, .last_bridge = Route::Meek, .direct_failed_ms = kHour};
  saved(direct);
  const std::string before = read_text(file());
  remember_bridge(tor(), Route::Obfs4, 5 * kDay);
  auto forgot = forget_remembered_bridge(tor());
  ASSERT_TRUE(forgot.has_value());
  EXPECT_FALSE(*forgot);
  EXPECT_EQ(read_text(file()), before);

  // Nor over a file that cannot be read.
  write("{broken");
  remember_bridge(tor(), Route::Obfs4, 5 * kDay);
  EXPECT_EQ(read_text(file()), "{broken");
  EXPECT_FALSE(forget_remembered_bridge(tor()).value());
  EXPECT_EQ(read_text(file()), "{broken");
}

TEST_F(ConnectSettingsFile, ForgetClearsAllThreeAndSaysWhetherItDid) {
  EXPECT_FALSE(forget_remembered_bridge(tor()).value());
  EXPECT_FALSE(fs::exists(file()));  // nothing to clear, nothing saved

  saved(remembered_meek());
  EXPECT_TRUE(forget_remembered_bridge(tor()).value());
  EXPECT_EQ(load_connect_settings(tor()).value(), ConnectSettings{});

  // A direct failure alone is memory too.
  saved({.direct_failed_ms = kHour});
  EXPECT_TRUE(forget_remembered_bridge(tor()).value());
  EXPECT_EQ(load_connect_settings(tor()).value(), ConnectSettings{});
}

TEST_F(ConnectSettingsFile, RememberSaveFailureIsOnlyLogged) {
  saved({});
  block_next_save();
  log::ScopedCapture capture;
  remember_bridge(tor(), Route::Obfs4, kDay);
  EXPECT_TRUE(capture.contains("tor: could not save which bridge worked: "));
  EXPECT_EQ(load_connect_settings(tor()).value(), ConnectSettings{});
}

TEST_F(ConnectSettingsFile, ForgetSaveFailureGoesToTheCaller) {
  saved(remembered_meek());
  block_next_save();
  auto forgot = forget_remembered_bridge(tor());
  ASSERT_FALSE(forgot.has_value());
  EXPECT_FALSE(forgot.error().empty());
  EXPECT_EQ(load_connect_settings(tor()).value(), remembered_meek());
}

// Saves from several threads each go through a file of their own, and the
// read-modify-save runs under the lock, so a plain reader never meets half a file.
TEST_F(ConnectSettingsFile, ConcurrentUpdatesNeverLeaveAnUnreadableFile) {
  saved({});
  std::atomic<bool> unreadable{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        remember_bridge(tor(), t % 2 ? Route::Meek : Route::Obfs4, (t * 100 + i) * kHour);
        ASSERT_TRUE(forget_remembered_bridge(tor()).has_value());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      if (read_connect_settings(tor()).unreadable) unreadable = true;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(load_connect_settings(tor()).value(), ConnectSettings{});
}

// ---------------------------------------------------------------------------

class RouteBridgesTest : public ::testing::Test {
 protected:
  RouteBridgesTest()
      : builtin_({distinct_obfs4_line(1), distinct_obfs4_line(2), meek_line(), distinct_obfs4_line(3),
                  distinct_obfs4_line(4), distinct_obfs4_line(5), distinct_obfs4_line(6), distinct_obfs4_line(7)}) {
    write_text(program_, "#!/bin/sh\n");
  }
  TempFolder folder_;
  fs::path program_ = folder_.path() / "qen-pt";
  ScopedBuiltinBridges builtin_;
};

TEST_F(RouteBridgesTest, EachRouteGetsItsLines) {
  const std::vector<std::string> custom = {webtunnel_line(), plain_line()};
  auto direct = route_bridges(Route::Direct, custom, std::nullopt);
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(direct->lines.empty());
  EXPECT_EQ(direct->program, std::nullopt);
  EXPECT_FALSE(direct->uses_bridges);

  auto obfs4 = route_bridges(Route::Obfs4, custom, program_);
  ASSERT_TRUE(obfs4.has_value()) << obfs4.error();
  EXPECT_EQ(obfs4->lines.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(obfs4->lines[i], distinct_obfs4_line(i + 1));
  EXPECT_EQ(obfs4->program, program_);
  EXPECT_TRUE(obfs4->uses_bridges);

  auto meek = route_bridges(Route::Meek, custom, program_);
  ASSERT_TRUE(meek.has_value()) << meek.error();
  EXPECT_EQ(meek->lines, std::vector<std::string>{meek_line()});

  auto mine = route_bridges(Route::Custom, custom, program_);
  ASSERT_TRUE(mine.has_value()) << mine.error();
  EXPECT_EQ(mine->lines, custom);
  EXPECT_TRUE(mine->uses_bridges);
}

TEST_F(RouteBridgesTest, PlainBridgesNeedNoProgram) {
  auto plain = route_bridges(Route::Custom, std::vector<std::string>{plain_line()}, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->program, std::nullopt);
  EXPECT_TRUE(plain->uses_bridges);
}

TEST_F(RouteBridgesTest, Refusals) {
  struct Case {
    Route route;
    std::vector<std::string> custom;
    std::optional<fs::path> program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Route::Snowflake, {}, program_, "Snowflake is not available in this version"},
      {Route::Custom, {}, program_, "no bridge lines"},
      {Route::Obfs4, {}, std::nullopt, "the transport program was not set up"},
      {Route::Custom, {plain_line(), obfs4_line()}, std::nullopt, "the transport program was not set up"},
      {Route::Meek, {}, folder_.path() / "absent", "the transport program is missing from this installation"},
      {Route::Meek, {}, folder_.path(), "the transport program is missing from this installation"},
  };
  for (const auto& c : cases) {
    auto got = route_bridges(c.route, c.custom, c.program);
    ASSERT_FALSE(got.has_value()) << route_name(c.route);
    EXPECT_EQ(got.error(), c.error) << route_name(c.route);
  }
  ScopedBuiltinBridges none({});
  EXPECT_EQ(route_bridges(Route::Obfs4, {}, program_).error(), "no bridge lines");
  EXPECT_EQ(route_bridges(Route::Meek, {}, program_).error(), "no bridge lines");
}

// A release configured with lines the check refuses would fail every bridge
// route; the configured lines must pass it as they are.
TEST(BuiltinBridges, ReleaseLinesPassTheCheckUnchanged) {
  const auto lines = builtin_bridge_lines();
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  const BridgeCheck check = validate_bridge_lines(text);
  EXPECT_TRUE(check.errors.empty()) << (check.errors.empty() ? "" : check.errors.front().reason);
  EXPECT_EQ(check.accepted, lines);
  for (const auto& line : lines) {
    const auto transport = bridge_line_transport(line);
    EXPECT_TRUE(transport == "obfs4" || transport == "meek_lite") << line;
  }
}

}  // namespace
}  // namespace corvane::network
