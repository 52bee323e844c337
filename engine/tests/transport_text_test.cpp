// The pure parts of server streams: answer metadata, the keep-alive window,
// error texts, how an HTTP response ends, and the connect-failure test.
#include <gtest/gtest.h>

#include "transport/http_head.hpp"

#include "qen/engine/transport/answer_meta.hpp"
#include "qen/engine/transport/error_text.hpp"
#include "qen/engine/transport/kept_alive.hpp"
#include "qen/engine/transport/server_stream.hpp"

#include <string>
#include <string_view>

namespace qen::engine {
namespace {

using namespace std::chrono_literals;

corvane::Bytes bytes(std::string_view s) { return corvane::Bytes(s.begin(), s.end()); }

// Builds a binary answer: one marker byte, the announced length in four bytes, the JSON, then
// whatever follows it. The length is a parameter of its own, not json.size(), so that a case can
// announce more than it sends.
corvane::Bytes binary_answer(std::string_view json, std::uint32_t announced, std::string_view after = {}) {
  std::string out = "\xB1";
  // Writes the length with its highest byte first. The 21 bytes of meta below become 00 00 00 15.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((announced >> shift) & 0xFF);
  out += json;
  out += after;
  return bytes(out);
}

TEST(AnswerMeta, ReadsJsonAndBinaryAnswers) {
  const std::string_view meta = R"({"v":3,"ka_ms":60000})";
  const struct {
    const char* name;
    corvane::Bytes answer;
    AnswerMeta expected;
  } cases[] = {
      {"object", bytes(R"({"ok":true,"v":3,"boot":"b","ka_ms":60000})"), {3, 60000}},
      {"leading white space", bytes(" \n\t{\"v\":1}"), {1, std::nullopt}},
      {"array in field order", bytes("[7,1500]"), {7, 1500}},
      {"null is absent", bytes(R"({"v":null,"ka_ms":5})"), {std::nullopt, 5}},
      {"no fields", bytes(R"({"ok":true})"), {}},
      {"binary frame", binary_answer(meta, static_cast<std::uint32_t>(meta.size())), {3, 60000}},
      {"binary frame with envelopes after the JSON",
       binary_answer(meta, static_cast<std::uint32_t>(meta.size()), std::string_view("\x00\xFF\x10", 3)),
       {3, 60000}},
      // Every fault gives both fields absent.
      {"binary frame shorter than announced", binary_answer(meta, static_cast<std::uint32_t>(meta.size() + 1)), {}},
      {"binary frame without its length", corvane::Bytes{0xB1, 0, 0}, {}},
      {"empty answer", {}, {}},
      {"not JSON", bytes("v=3"), {}},
      {"key given twice", bytes(R"({"v":3,"v":4})"), {}},
      {"v beyond 32 bits", bytes(R"({"v":4294967296})"), {}},
      {"negative ka_ms", bytes(R"({"ka_ms":-1})"), {}},
      {"fractional v", bytes(R"({"v":1.5})"), {}},
      {"text after the object", bytes(R"({"v":3} x)"), {}},
      {"array of the wrong length", bytes("[7]"), {}},
  };
  // The faulty rows show that one bad field costs both: nothing is kept from {"v":3} when text
  // follows it. 4294967296 is 2^32, one more than 32 bits hold, and is refused rather than wrapped
  // round to 0.
  for (const auto& c : cases) EXPECT_EQ(read_answer_meta(c.answer), c.expected) << c.name;
}

// The rows fit a margin of half the announced time, but at most 15 seconds: 20 s leaves 10 s, 60 s
// leaves 45 s, and both rules meet at 30 s. From 300 s on the window stays at 285 s. The last row
// would overflow a plain conversion to the clock's duration, and 1 ms giving 500 us shows that
// halving does not round to whole milliseconds.
TEST(KeptAliveWindow, LeavesTheServerAMargin) {
  const struct {
    std::uint64_t ka_ms;
    corvane::SteadyClock::duration window;
  } cases[] = {
      {0, 0ms},          {1, 500us},        {20'000, 10s},  {29'998, 14'999ms},
      {30'000, 15s},     {60'000, 45s},     {300'000, 285s}, {600'000, 285s},
      {UINT64_MAX, 285s},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_alive_window(c.ka_ms), c.window) << c.ka_ms;
}

// The text before ".onion" goes with it, back to the nearest space or dot. So "what?" is swallowed
// with its question mark, "sub." stays, and a bare ".onion" still counts as an address. A port or
// path after it is kept, and letter case does not matter.
TEST(ScrubOnionAddresses, ReplacesEveryAddressAndKeepsTheRest) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"no address here", "no address here"},
      {"connect to abcdefghij234567.onion:9152 failed", "connect to [onion]:9152 failed"},
      {"UPPER ABCDEFGHIJ234567.ONION:80 and Mixed x2y.OnIoN", "UPPER [onion]:80 and Mixed [onion]"},
      {"a.onion b.onion", "[onion] [onion]"},
      {"what?.onion/path", "[onion]/path"},
      {"bare .onion suffix", "bare [onion] suffix"},
      {"sub.domain.onion", "sub.[onion]"},
      {"onion without a dot", "onion without a dot"},
      {"tail .onio", "tail .onio"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_onion_addresses(c.in), c.out) << c.in;
}

// A cause is left out when the text before it already says the same: the first equals the message
// itself, and "timed out" already ends the cause before it.
TEST(TorErrorChain, JoinsCausesSkipsRepeatsAndScrubs) {
  corvane::network::TorClientError error{"circuit failed", {"circuit failed", "introduction to abc.onion timed out", "timed out"}};
  EXPECT_EQ(tor_error_chain(error), "circuit failed: introduction to [onion] timed out");

  // Seven causes go in and six come out, so c7 is dropped without a mark.
  corvane::network::TorClientError many{"e", {"c1", "c2", "c3", "c4", "c5", "c6", "c7"}};
  EXPECT_EQ(tor_error_chain(many), "e: c1: c2: c3: c4: c5: c6");
}

// The limit of 600 counts bytes, not characters. The split character is dropped whole, then the
// ellipsis is added, so the result is 599 + 3 = 602 bytes, slightly over the limit.
TEST(TorErrorChain, LongChainIsCutOnACharacterBoundary) {
  // 599 ASCII bytes then a 3-byte character that straddles byte 600.
  corvane::network::TorClientError error{std::string(599, 'x') + "\u20ac" + "tail", {}};
  std::string chain = tor_error_chain(error);
  EXPECT_EQ(chain, std::string(599, 'x') + "\u2026");

  // Exactly 600 bytes are within the limit, so no ellipsis is added.
  corvane::network::TorClientError exact{std::string(600, 'y'), {}};
  EXPECT_EQ(tor_error_chain(exact), std::string(600, 'y'));
}

// A status of 204 or 304 ends the response at its head, even if a length is given. Otherwise a
// readable Content-Length decides, unless the status is 101 or the response is chunked; a length
// that is negative, too big or followed by letters counts as absent. A status that is no number
// does not stop the length from being used, but a single byte that is not UTF-8 spoils the whole
// head.
TEST(HttpHead, DecidesHowTheResponseEnds) {
  using End = http_head::End;
  const End until_close{End::Kind::UntilClose, 0};
  const End complete{End::Kind::Complete, 0};
  auto length = [](std::uint64_t n) { return End{End::Kind::Length, n}; };
  const struct {
    const char* head;
    End end;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", length(12)},
      {"HTTP/1.1 200 OK\r\ncontent-length:+7\r\n\r\n", length(7)},
      {"HTTP/1.1 200 OK\r\n  CONTENT-LENGTH  :  0  \r\n\r\n", length(0)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", until_close},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", until_close},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", until_close},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", until_close},
      {"HTTP/1.1 200 OK\r\nX-Other: 1\r\n\r\n", until_close},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", complete},
      {"HTTP/1.1 +304 Not Modified\r\n\r\n", complete},
      {"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 3\r\n\r\n", until_close},
      {"HTTP/1.1 abc Weird\r\nContent-Length: 3\r\n\r\n", length(3)},
      {"HTTP/1.1 200 OK\r\nX-Name: caf\xc3\r\nContent-Length: 3\r\n\r\n", until_close},  // not UTF-8
  };
  for (const auto& c : cases) {
    std::string_view h = c.head;
    EXPECT_EQ(http_head::decide_end(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(h.data()), h.size())),
              c.end)
        << c.head;
  }
}

// The result is the offset just past the blank line: 15 bytes of status line plus 4 of line ends
// give 19. A search from 15 still sees all four bytes, one from 16 does not. A caller that resumes
// after new data must therefore step back up to three bytes, or it misses an ending split between
// two reads.
TEST(HttpHead, FindsTheBlankLineFromWhereTheLastSearchStopped) {
  auto r = bytes("HTTP/1.1 200 OK\r\n\r\nbody");
  EXPECT_EQ(http_head::find_head_end(r, 0), 19u);
  EXPECT_EQ(http_head::find_head_end(r, 15), 19u);
  EXPECT_EQ(http_head::find_head_end(r, 16), std::nullopt);
  EXPECT_EQ(http_head::find_head_end(bytes("HTTP/1.1 200 OK\r\n\r"), 0), std::nullopt);
}

// The test goes by the error's kind, because text() puts "connect: " before the detail and other
// errors can carry the same words.
TEST(NetErrorText, ConnectFailuresAreTheirKindWhateverTheirWording) {
  EXPECT_TRUE(is_connect_failure(NetError::connect("timed out")));
  EXPECT_EQ(NetError::connect("timed out").text(), "Network error: connect: timed out");
  // A stream's own text that happens to begin like a connect failure is none.
  EXPECT_FALSE(is_connect_failure(NetError::stream(corvane::network::IoError::other("connect: refused"))));
  EXPECT_FALSE(is_connect_failure(NetError::of(NetError::Kind::ReadBodyTimeout)));
  EXPECT_EQ(NetError::of(NetError::Kind::ClosedInsideAnswer).detail(), "stream closed before the whole response arrived");
}

}  // namespace
}  // namespace qen::engine
