#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/network/censorship.hpp"
#include "network_fixtures.hpp"

namespace corvane::network {
namespace {

using namespace fixtures;

const std::string kLongList = "(Qen runs obfs4, meek_lite, snowflake, webtunnel)";

struct LineCase {
  const char* name;
  std::string input;
  std::string accepted;  // the normalised line, or empty when refused
  std::string reason;    // the refusal, or empty when accepted
};

std::vector<LineCase> line_cases() {
  const std::string obfs4 = obfs4_line();
  return {
      {"Obfs4", obfs4, obfs4, ""},
      {"Meek", meek_line(), meek_line(), ""},
      {"WebtunnelOnIpv6", webtunnel_line(), webtunnel_line(), ""},
      {"PlainBridge", plain_line(), plain_line(), ""},
      {"LowerCaseFingerprint", "192.0.2.31:443 " + std::string(40, 'a'), "192.0.2.31:443 " + std::string(40, 'a'), ""},
      {"PrefixBridge", "Bridge " + obfs4, obfs4, ""},
      {"PrefixBridgeAnyCaseAndTab", "  bRiDgE\t " + obfs4 + " \t", obfs4, ""},
      {"PrefixBridgeWithNoBreakSpace", "bridge\u00a0" + obfs4, obfs4, ""},
      {"WordsJoinedBySingleSpaces", "obfs4   192.0.2.10:443\t" + std::string(kFingerprint) + "  cert=" + std::string(kCert) +
                                        "\u2003iat-mode=0",
       obfs4, ""},
      {"PrefixBridgesIsATransport", "bridges " + obfs4, "", "transport \"bridges\" is not supported " + kLongList},
      {"BridgeAloneIsKept", "bridge", "", "transport \"bridge\" is not supported " + kLongList},
      {"BridgeGluedToTransport", "bridgeobfs4 192.0.2.10:443 " + std::string(kFingerprint), "",
       "transport \"bridgeobfs4\" is not supported " + kLongList},
      {"TooLong", "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " url=" + std::string(1935, 'u'), "",
       "longer than 2000 characters"},
      {"LongestLineMeetsTheArgumentLimitNext",
       "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " url=" + std::string(1934, 'u'), "",
       "its transport arguments are longer than 446 bytes"},
      {"NotPrintable", obfs4 + " front=caf\u00e9.example", "",
       "contains characters a bridge line cannot have (only plain letters, digits and punctuation)"},
      {"ControlCharacterInsideAWord", "obfs4 192.0.2.10:443\x01 " + std::string(kFingerprint), "",
       "contains characters a bridge line cannot have (only plain letters, digits and punctuation)"},
      {"ReservedQent", obfs4 + " qent=1", "", "it uses a transport argument name that Qen reserves for itself"},
      {"ReservedQengate", obfs4 + " qengate=127.0.0.1:1", "",
       "it uses a transport argument name that Qen reserves for itself"},
      {"ReservedNameInsideIsFine", obfs4 + " qentx=1 myqengate=2", obfs4 + " qentx=1 myqengate=2", ""},
      {"ArgumentsTooLong", "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " a=" + std::string(442, 'x') + " b=",
       "", "its transport arguments are longer than 446 bytes"},
      {"ArgumentsAtTheLimit", "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " a=" + std::string(441, 'x') + " b=",
       "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " a=" + std::string(441, 'x') + " b=", ""},
      {"EscapedArgumentsTooLong", "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " a=" + std::string(440, ';'),
       "", "its transport arguments are longer than 446 bytes"},
      {"Snowflake", "snowflake 192.0.2.3:80 " + std::string(kFingerprint), "",
       "Snowflake is not available in this version of Qen."},
      {"OwnTransportName", "qendirect 192.0.2.10:443 " + std::string(kFingerprint), "",
       "transport \"qendirect\" is not supported"},
      {"UnknownTransport", "obfs3 192.0.2.10:443 " + std::string(kFingerprint), "",
       "transport \"obfs3\" is not supported " + kLongList},
      {"UnknownTransportNameCut", std::string(30, 'z') + " 192.0.2.10:443", "",
       "transport \"" + std::string(24, 'z') + "\" is not supported " + kLongList},
      {"TransportWithoutAddress", "obfs4", "", "it names a transport but no bridge address"},
      {"HostNameAddress", "obfs4 bridge.example:443 " + std::string(kFingerprint), "",
       "its address is not an IP address with a port"},
      {"AddressWithoutPort", "obfs4 192.0.2.10 " + std::string(kFingerprint), "",
       "its address is not an IP address with a port"},
      {"PortZero", "192.0.2.10:0 " + std::string(kFingerprint), "", "its address is not an IP address with a port"},
      {"PortTooLarge", "192.0.2.10:65536 " + std::string(kFingerprint), "",
       "its address is not an IP address with a port"},
      {"Ipv6WithoutBrackets", "obfs4 2001:db8::5:443 " + std::string(kFingerprint), "",
       "its address is not an IP address with a port"},
      {"NoFingerprint", "obfs4 192.0.2.10:443 cert=" + std::string(kCert), "",
       "it has no bridge fingerprint (40 hexadecimal digits after the address)"},
      {"ShortFingerprint", "obfs4 192.0.2.10:443 " + std::string(39, 'A'), "",
       "its fingerprint is not 40 hexadecimal digits"},
      {"FingerprintNotHex", "192.0.2.10:443 " + std::string(39, 'A') + "G", "",
       "its fingerprint is not 40 hexadecimal digits"},
      {"StrayWordAfterFingerprint", obfs4 + " extra", "",
       "after the fingerprint it has a word that is not a name=value transport argument"},
      {"ArgumentWithoutName", obfs4 + " =1", "", "a transport argument has no name before \"=\""},
      {"PlainBridgeWithArguments", plain_line() + " cert=x", "",
       "a bridge without a transport takes nothing after its fingerprint"},
  };
}

class BridgeLineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(BridgeLineRules, AcceptsOrRefusesWithItsReason) {
  const LineCase& c = GetParam();
  const BridgeCheck check = validate_bridge_lines(c.input);
  if (c.reason.empty()) {
    EXPECT_TRUE(check.errors.empty()) << check.errors.front().reason;
    EXPECT_EQ(check.accepted, std::vector<std::string>{c.accepted});
  } else {
    EXPECT_TRUE(check.accepted.empty());
    EXPECT_EQ(check.errors, (std::vector<BridgeLineError>{{1, c.reason}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, BridgeLineRules, ::testing::ValuesIn(line_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeLines, NumbersCountBlankAndCommentLinesAndCarriageReturns) {
  const std::string text = "# my bridges\r\n\r\n   \n" + obfs4_line() + "\r\nobfs3 192.0.2.1:1\n\t# another\n" +
                           meek_line() + "\n";
  const BridgeCheck check = validate_bridge_lines(text);
  EXPECT_EQ(check.accepted, (std::vector<std::string>{obfs4_line(), meek_line()}));
  ASSERT_EQ(check.errors.size(), 1u);
  EXPECT_EQ(check.errors[0].line, 5u);
}

TEST(BridgeLines, EmptyTextAndFinalNewlineMakeNoLines) {
  EXPECT_TRUE(validate_bridge_lines("").accepted.empty());
  EXPECT_TRUE(validate_bridge_lines("").errors.empty());
  // A last line without a newline is a line all the same.
  EXPECT_EQ(validate_bridge_lines("\n\nx").errors, (std::vector<BridgeLineError>{
                                                       {3, "transport \"x\" is not supported " + kLongList}}));
}

TEST(BridgeLines, DuplicateIsDroppedQuietly) {
  const BridgeCheck check = validate_bridge_lines(obfs4_line() + "\nbridge  " + obfs4_line() + "\n" + obfs4_line());
  EXPECT_EQ(check.accepted, std::vector<std::string>{obfs4_line()});
  EXPECT_TRUE(check.errors.empty());
}

TEST(BridgeLines, ThirtyAreAcceptedAndEveryFurtherLineRefused) {
  std::string text;
  for (int i = 1; i <= 32; ++i) text += distinct_obfs4_line(i) + "\n";
  // Even a repeat of an accepted line meets the limit first.
  text += distinct_obfs4_line(1) + "\n";
  const BridgeCheck check = validate_bridge_lines(text);
  ASSERT_EQ(check.accepted.size(), 30u);
  EXPECT_EQ(check.accepted.back(), distinct_obfs4_line(30));
  EXPECT_EQ(check.errors, (std::vector<BridgeLineError>{
                              {31, "more than 30 bridges"}, {32, "more than 30 bridges"}, {33, "more than 30 bridges"}}));
}

TEST(BridgeLines, RefusedLinesDoNotCountTowardsTheLimit) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += "bad line\n";
  for (int i = 1; i <= 30; ++i) text += distinct_obfs4_line(i) + "\n";
  const BridgeCheck check = validate_bridge_lines(text);
  EXPECT_EQ(check.accepted.size(), 30u);
  EXPECT_EQ(check.errors.size(), 5u);
}

TEST(BridgeLines, SerializedCompactWithLineThenReason) {
  const BridgeCheck check = validate_bridge_lines(plain_line() + "\n\"q\"\n");
  EXPECT_EQ(serialize_bridge_check(check),
            "{\"ok\":[\"" + plain_line() + "\"],\"errors\":[{\"line\":2,\"reason\":\"transport \\\"\\\"q\\\"\\\" is "
            "not supported " + kLongList + "\"}]}");
  EXPECT_EQ(serialize_bridge_check({}), "{\"ok\":[],\"errors\":[]}");
}

TEST(BridgeLines, TransportWord) {
  struct Case {
    std::string line;
    std::optional<std::string_view> transport;
  };
  const std::vector<Case> cases = {
      {obfs4_line(), "obfs4"},
      {meek_line(), "meek_lite"},
      {plain_line(), std::nullopt},
      {"[2001:db8::1]:443 " + std::string(kFingerprint), std::nullopt},
      {"2001:db8::1 x", std::nullopt},  // an address even without brackets or port
      {"192.0.2.1 x", std::nullopt},
      {"host:443 x", std::nullopt},
      {"bridges 192.0.2.1:1", "bridges"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_line_transport(c.line), c.transport) << c.line;
}

TEST(BridgeLines, RunnableTransportsLeaveOutSnowflake) {
  EXPECT_EQ(std::vector<std::string_view>(supported_transports().begin(), supported_transports().end()),
            (std::vector<std::string_view>{"obfs4", "meek_lite", "snowflake", "webtunnel"}));
  EXPECT_EQ(std::vector<std::string_view>(runnable_transports().begin(), runnable_transports().end()),
            (std::vector<std::string_view>{"obfs4", "meek_lite", "webtunnel"}));
}

// Every line the check accepts must also be one the Tor program takes, or a
// connect step would fail on a line the user was told is fine.
TEST(BridgeLines, TorProgramAcceptsWhatTheCheckAccepts) {
  if (std::system("command -v tor >/dev/null 2>&1") != 0) GTEST_SKIP() << "tor is not installed";
  std::string text;
  for (const auto& c : line_cases()) {
    if (c.reason.empty()) text += c.input + "\n";
  }
  text += "obfs4 192.0.2.10:443 " + std::string(kFingerprint) + " a=" + std::string(222, ';') + "\n";
  const BridgeCheck check = validate_bridge_lines(text);
  ASSERT_TRUE(check.errors.empty()) << check.errors.front().reason;

  TempFolder folder;
  const auto torrc = folder.path() / "torrc";
  {
    std::ofstream out(torrc);
    out << "DataDirectory " << (folder.path() / "data").string() << "\n"
        << "SocksPort 0\nUseBridges 1\n"
        << "ClientTransportPlugin obfs4,meek_lite,webtunnel exec /bin/false\n";
    for (const auto& line : check.accepted) out << "Bridge " << line << "\n";
  }
  const std::string command = "tor --verify-config --defaults-torrc /dev/null -f '" + torrc.string() + "' > '" +
                              (folder.path() / "out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(folder.path() / "out");
  const std::string log((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("Configuration was valid"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::network
