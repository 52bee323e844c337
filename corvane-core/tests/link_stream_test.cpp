// Server streams over an in-memory pipe: the link target, the choice of plain,
// linked or refused, the handshake against the server's side with its faults,
// and the record layer on a live stream.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "async_test_support.hpp"
#include "corvane/network/link_stream.hpp"
#include "link_test_support.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::pins_text;
using corvane::testing::test_server_key;

const std::string kOnion = "qenserverqenserverqenserverqenserverqenserverqenserverqe";

// Shared between the server coroutine and the test thread: result may be read only once done is
// true.
struct ServerSide {
  std::optional<IoResult<ServerStream>> result;
  std::atomic<bool> done{false};
};

asio::awaitable<void> serve(std::unique_ptr<ByteStream> end, const std::vector<LinkServerKey>& keys,
                            std::uint16_t port, LinkAcceptFaults faults, ServerSide& side) {
  IoResult<ServerStream> r = co_await link_accept(std::move(end), keys, port, faults);
  side.result.emplace(std::move(r));
  // Set last, since the waiting test moves result out as soon as it sees the flag.
  side.done = true;
}

// host is taken by value so that the coroutine frame owns the text while it is suspended.
asio::awaitable<std::expected<ServerStream, LinkError>> wrap(std::unique_ptr<ByteStream> end, std::string host,
                                                             std::uint16_t port, TorClientId client,
                                                             const LinkTargetSlot& slot) {
  co_return co_await wrap_server_stream(std::move(end), host, port, client, slot);
}

// Collects every byte a stream gives until its clean end or an error.
asio::awaitable<IoResult<Bytes>> read_to_end(ByteStream& s) {
  Bytes all;
  std::array<std::uint8_t, 5000> buf;
  while (true) {
    IoResult<std::size_t> n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    // Zero bytes mean the end of the stream; on an error the bytes gathered so far are dropped.
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
}

// server_keys is what the server holds and slot is what the client pins, so a test can make the
// two disagree. GoogleTest builds a new fixture for each test, which gives each one an unset slot.
class LinkStreamTest : public corvane::testing::AsyncTest {
 protected:
  LinkServerKey a = test_server_key(1);
  LinkServerKey b = test_server_key(2);
  std::vector<LinkServerKey> server_keys = keys_of({1, 2});
  LinkTargetSlot slot;

  static std::vector<LinkServerKey> keys_of(std::initializer_list<std::uint8_t> which) {
    std::vector<LinkServerKey> v;
    for (std::uint8_t w : which) v.push_back(test_server_key(w));
    return v;
  }

  void set_target(const std::string& pins) { ASSERT_TRUE(slot.set(kOnion, pins)); }

  struct Connected {
    std::expected<ServerStream, LinkError> client;
    std::optional<IoResult<ServerStream>> server;  // none when no server ran
  };

  // Opens a stream to `host:port` through `client`, with the server's side on
  // the far end of the pipe when `with_server`.
  Connected open(const std::string& host, std::uint16_t port, TorClientId client = 1, bool with_server = true,
                 LinkAcceptFaults faults = {}) {
    auto [near, far] = make_memory_pipe();
    ServerSide side;
    // The server has to be running before block_on, because the client's handshake ends only with
    // an answer, an error or a timeout.
    if (with_server) start(serve(std::move(far), server_keys, port, faults, side));
    auto stream = rt.block_on(wrap(std::move(near), host, port, client, slot));
    if (!with_server) return {std::move(stream), std::nullopt};
    EXPECT_TRUE(eventually([&] { return side.done.load(); }));
    return {std::move(stream), std::move(side.result)};
  }

  Connected linked_pair() {
    // A test may call this in a loop: setting the same server and pins again succeeds.
    set_target(pins_text({&a, &b}));
    Connected c = open(kOnion, 9152);
    EXPECT_TRUE(c.client) << c.client.error().text();
    EXPECT_TRUE(c.server && *c.server);
    return c;
  }
};

TEST_F(LinkStreamTest, TargetIsSetOnceAndComparedAfterwards) {
  EXPECT_EQ(slot.set(".onion:9152", pins_text({&a})).error(), "link target: no server onion");
  EXPECT_EQ(slot.set(kOnion, "").error(), "no pinned link key in this build");
  EXPECT_EQ(slot.get(), nullptr);

  ASSERT_TRUE(slot.set(kOnion, pins_text({&a, &b})));
  // The same server written another way and the same pins with white space: no change.
  std::string upper = kOnion + ".ONION";
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(slot.set(upper, " " + pins_text({&a, &b}) + "\n"));
  const char* kAlready = "link target: already set to another server or other pins";
  EXPECT_EQ(slot.set("another" + kOnion.substr(7), pins_text({&a, &b})).error(), kAlready);
  // The order of the pins counts: the same two keys swapped are another setting.
  EXPECT_EQ(slot.set(kOnion, pins_text({&b, &a})).error(), kAlready);
  EXPECT_EQ(slot.set(kOnion, pins_text({&a})).error(), kAlready);
  EXPECT_EQ(slot.get()->pins.pins().size(), 2u);
}

TEST_F(LinkStreamTest, HostsMatchTheTargetInAnyWriting) {
  set_target(pins_text({&a}));
  std::string mixed = kOnion;
  mixed[0] = 'Q';
  mixed[10] = 'E';
  EXPECT_TRUE(slot.is_target(mixed + ".Onion:9152"));
  // pins_for takes the port apart from the host and gives null for the right host on a port that
  // is not linked, such as 9999.
  EXPECT_NE(slot.pins_for(mixed + ".onion", 9163), nullptr);
  EXPECT_EQ(slot.pins_for(kOnion, 9999), nullptr);
  EXPECT_FALSE(slot.is_target(kOnion.substr(1)));
  for (std::uint16_t port : kLinkPorts) EXPECT_NE(slot.pins_for(kOnion, port), nullptr) << port;
}

TEST_F(LinkStreamTest, PlainLinkedOrRefusedByHostAndPort) {
  // Before the target is set every stream is plain, even to the server's name.
  for (std::uint16_t port : {9152, 9999}) {
    // No server runs here, so the call returning at all shows that a plain stream waits for no
    // answer.
    Connected c = open(kOnion, port, 1, false);
    ASSERT_TRUE(c.client);
    EXPECT_FALSE(c.client->is_linked());
  }
  set_target(pins_text({&a, &b}));
  Connected other_host = open("elsewhere.onion", 9152, 1, false);
  ASSERT_TRUE(other_host.client);
  EXPECT_FALSE(other_host.client->is_linked());

  // A stream to the known server on another port is refused rather than passed through plain, and
  // without waiting for the far end.
  Connected unlinked_port = open(kOnion + ".onion", 9999, 1, false);
  ASSERT_FALSE(unlinked_port.client);
  EXPECT_EQ(unlinked_port.client.error(),
            (LinkError{LinkOutcome::NetworkError, "port 9999 of the server is not linked; no plain stream"}));

  for (std::uint16_t port : {9152, 9168}) {
    Connected c = open(kOnion, port);
    ASSERT_TRUE(c.client) << c.client.error().text();
    EXPECT_TRUE(c.client->is_linked());
    ASSERT_TRUE(c.server && *c.server);
    EXPECT_EQ(c.client->handshake_hash(), (*c.server)->handshake_hash());
  }
}

TEST_F(LinkStreamTest, LinkedStreamCarriesDataBothWays) {
  Connected c = linked_pair();
  ServerStream& client = *c.client;
  ServerStream& server = **c.server;

  Bytes request(100000);
  // 251 does not divide the record size, so exchanged records would show: byte 16384 is 69, not 0.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i % 251);
  // One write takes at most four records' worth.
  EXPECT_EQ(rt.block_on(client.write_some(request)).value(), 4 * kRecordMaxPlaintext);
  ASSERT_TRUE(rt.block_on(write_all(client, ByteView(request).subspan(4 * kRecordMaxPlaintext))));
  // A sealed record can still be pending in the stream after a write, so flush before the peer
  // waits for all of it.
  ASSERT_TRUE(rt.block_on(client.flush()));
  Bytes got(request.size());
  ASSERT_TRUE(rt.block_on(read_exact(server, got, "early eof")));
  EXPECT_EQ(got, request);

  const Bytes answer = {'o', 'k'};
  ASSERT_TRUE(rt.block_on(write_all(server, answer)));
  server.shutdown_write();
  EXPECT_EQ(rt.block_on(read_to_end(client)).value(), answer);
  // An empty write succeeds with 0; no record can carry an empty plaintext.
  EXPECT_EQ(rt.block_on(client.write_some(ByteView{})).value(), 0u);
}

TEST_F(LinkStreamTest, ServerOnItsSecondKeyIsReachedAfterRefusalsThroughThreeClients) {
  set_target(pins_text({&a, &b}));
  server_keys = keys_of({2});  // the server moved to the second pinned key
  const LinkError refused{LinkOutcome::Refused, "early eof"};
  // The repeated clients add nothing: after four refusals only clients 1 and 2 count, so the
  // choice stays on the first pin, which this server does not hold.
  for (TorClientId client : {1, 2, 2, 1}) {
    Connected c = open(kOnion, 9152, client);
    ASSERT_FALSE(c.client) << client;
    EXPECT_EQ(c.client.error(), refused);
    EXPECT_EQ(c.server->error().text, "link: unknown key id");
  }
  EXPECT_EQ(refused.text(), "pq-link: Can't reach the Qen server securely (Refused: early eof)");
  EXPECT_FALSE(open(kOnion, 9152, 3).client);  // the third client
  // The third distinct refusal made the second pin due. Client 3 connects with it, which makes it
  // current for clients 4 and 1 as well, although client 1 was refused before.
  for (TorClientId client : {3, 4, 1}) {
    Connected c = open(kOnion, 9152, client);
    ASSERT_TRUE(c.client) << client << ": " << c.client.error().text();
  }
  EXPECT_EQ(slot.get()->pins.choice().state().current, 1u);
}

TEST_F(LinkStreamTest, ShortAnswerIsARefusalWithEarlyEof) {
  set_target(pins_text({&a}));
  LinkAcceptFaults faults;
  // One byte short of the full answer of 1136 bytes: 32 for X25519, 1088 of ciphertext and 16 of
  // tag.
  faults.message2_bytes = 1135;
  Connected c = open(kOnion, 9152, 1, true, faults);
  ASSERT_FALSE(c.client);
  EXPECT_EQ(c.client.error(), (LinkError{LinkOutcome::Refused, "early eof"}));
  EXPECT_EQ(slot.get()->pins.choice().state().refusing_clients, std::vector<TorClientId>{1});
}

TEST_F(LinkStreamTest, SilentServerTimesOutAfterThirtySeconds) {
  set_target(pins_text({&a, &b}));
  ScopedSteadyStepping clock;
  // far stays in scope and unread, so the client meets silence and not the end of the stream.
  auto [near, far] = make_memory_pipe();
  std::optional<std::expected<ServerStream, LinkError>> result;
  std::atomic<bool> done{false};
  // The lambda captures nothing and gets its state as parameters: the closure is a temporary that
  // is gone while the coroutine still runs, but parameters live in its frame.
  start([](std::unique_ptr<ByteStream> s, const LinkTargetSlot& slot, auto& result,
           std::atomic<bool>& done) -> asio::awaitable<void> {
    auto r = co_await wrap_server_stream(std::move(s), kOnion, 9152, 5, slot);
    result.emplace(std::move(r));
    done = true;
  }(std::move(near), slot, result, done));
  // Real time for the coroutine to start its timer; moving the stepped clock earlier would move
  // the deadline along with it.
  std::this_thread::sleep_for(20ms);
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), (LinkError{LinkOutcome::TimedOut, "no answer in time"}));
  // A timeout is no refusal.
  EXPECT_TRUE(slot.get()->pins.choice().state().refusing_clients.empty());
}

TEST_F(LinkStreamTest, BadRecordKillsTheReadingSideOnly) {
  struct Case {
    const char* what;
    Bytes wire;  // empty: a sealed record with its tag changed
  };
  Bytes length16 = {0x00, 0x10};
  // The body is present in full, so the length itself is the fault: 16 leaves room for the tag and
  // no plaintext.
  length16.resize(2 + 16, 0x55);
  // 0x4011 is 16401, one above the largest record of 16384 + 16; its two bytes alone must bring
  // the refusal, as no body follows.
  const Case cases[] = {{"length 16", length16}, {"length 16401", {0x40, 0x11}}, {"bad tag", {}}};
  for (const Case& k : cases) {
    Connected c = linked_pair();
    ServerStream& client = *c.client;
    ServerStream& server = **c.server;
    Bytes wire = k.wire;
    if (wire.empty()) {
      // The record ends with its tag, so changing the last byte leaves length and ciphertext
      // intact.
      wire = server.seal_record(Bytes{1, 2, 3}).value();
      wire.back() ^= 0x80;
    }
    ASSERT_TRUE(rt.block_on(server.write_raw(wire)));
    std::array<std::uint8_t, 64> buf;
    EXPECT_EQ(rt.block_on(client.read_some(buf)).error(), IoError::invalid_data("link: bad record")) << k.what;
    // The first read reports the fault and the next one reports a closed stream, so reading does
    // not resume behind a bad record.
    EXPECT_EQ(rt.block_on(client.read_some(buf)).error(),
              IoError::invalid_data("link: stream closed after a bad record"))
        << k.what;
    // The writing side still works.
    const Bytes after = {7, 7, 7};
    ASSERT_TRUE(rt.block_on(write_all(client, after))) << k.what;
    Bytes got(3);
    ASSERT_TRUE(rt.block_on(read_exact(server, got, "early eof"))) << k.what;
    EXPECT_EQ(got, after);
  }
}

TEST_F(LinkStreamTest, ServerClosingBetweenOrInsideRecords) {
  for (bool inside : {false, true}) {
    Connected c = linked_pair();
    ServerStream& client = *c.client;
    {
      // Moved into this block so that its destructor ends the pipe at the closing brace.
      ServerStream server = std::move(**c.server);
      ASSERT_TRUE(rt.block_on(write_all(server, Bytes{4, 2})));
      if (inside) {
        // One byte is half of a length header, which puts the end inside a record.
        ASSERT_TRUE(rt.block_on(server.write_raw(Bytes{0x00})));
      }
    }  // dropped: the pipe ends
    std::array<std::uint8_t, 64> buf;
    EXPECT_EQ(rt.block_on(client.read_some(buf)).value(), 2u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{4, 2}));
    auto end = rt.block_on(client.read_some(buf));
    if (inside) {
      EXPECT_EQ(end.error(), IoError::unexpected_eof("link: stream ended inside a record"));
      EXPECT_EQ(rt.block_on(client.read_some(buf)).error().text, "link: stream closed after a bad record");
    } else {
      EXPECT_EQ(end.value(), 0u);
    }
  }
}

// A stream that takes no byte.
class FullStream final : public ByteStream {
 public:
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<std::size_t>> write_some(ByteView) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  void shutdown_write() noexcept override {}
  ReadProbe probe_read() noexcept override { return ReadProbe::End; }
};

TEST_F(LinkStreamTest, AStreamTakingNothingIsWriteZero) {
  LinkKeys keys;
  ServerStream s = ServerStream::linked(std::make_unique<FullStream>(), std::move(keys));
  const IoError write_zero{IoError::Kind::WriteZero, "write zero"};
  // A write that succeeds with 0 bytes has to become an error, or a loop waiting for progress
  // would not end.
  EXPECT_EQ(rt.block_on(s.write_some(Bytes{1})).error(), write_zero);
  // The record stays pending, and flushing tries it again.
  EXPECT_EQ(rt.block_on(s.flush()).error(), write_zero);

  set_target(pins_text({&a}));
  auto handshake = rt.block_on(wrap(std::make_unique<FullStream>(), kOnion, 9152, 1, slot));
  // The first message could not be sent, so this is a network fault and not a refusal that would
  // count against the pin.
  EXPECT_EQ(handshake.error(), (LinkError{LinkOutcome::NetworkError, "write zero"}));
}

// The one test of the process-wide target.
TEST(ProcessLinkTarget, ParsedOnceThenComparedAndRead) {
  const LinkServerKey a = test_server_key(1);
  // Has to come before the first successful parse_link_pins: the target lives as long as the
  // process and cannot be replaced.
  EXPECT_FALSE(is_link_target(kOnion));
  EXPECT_EQ(parse_link_pins("", pins_text({&a})).error(), "link target: no server onion");
  ASSERT_TRUE(parse_link_pins(kOnion + ".onion", pins_text({&a})));
  EXPECT_TRUE(parse_link_pins(kOnion, pins_text({&a})));
  EXPECT_EQ(parse_link_pins("x" + kOnion.substr(1), pins_text({&a})).error(),
            "link target: already set to another server or other pins");
  EXPECT_TRUE(is_link_target(kOnion + ":9152"));
  EXPECT_NE(link_pins_for(kOnion, 9160), nullptr);
  EXPECT_EQ(link_pins_for(kOnion, 80), nullptr);
}

}  // namespace
}  // namespace corvane::network
