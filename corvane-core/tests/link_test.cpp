// The byte-level link: pins text, pin choice, both handshake roles, records.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "corvane/network/link.hpp"
#include "link_test_support.hpp"
#include "test_bytes.hpp"

namespace corvane::network {
namespace {

using corvane::testing::pins_text;
using corvane::testing::ScriptedRandom;
using corvane::testing::SeededRandom;
using corvane::testing::test_server_key;

class LinkPinsText : public ::testing::Test {
 protected:
  LinkServerKey a = test_server_key(1);
  LinkServerKey b = test_server_key(2);
  std::string key_id_hex(const LinkServerKey& k) { return to_hex_lower(k.key_id); }
  std::string ek_hex(const LinkServerKey& k) { return to_hex_lower(k.ek); }
};

TEST_F(LinkPinsText, ParsesOneOrTwoPinsAndFormatsThemBack) {
  const std::string one = pins_text({&a});
  const std::string two = pins_text({&a, &b});
  // 16 hex digits of key_id, a colon and 2 * 1184 digits of ek make 2385; two entries and a comma
  // make 4771.
  EXPECT_EQ(one.size(), 2385u);
  EXPECT_EQ(two.size(), 4771u);

  auto parsed = parse_link_pin_list(two);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], a.pin());
  EXPECT_EQ((*parsed)[1], b.pin());
  EXPECT_EQ(format_link_pins(*parsed), two);
  EXPECT_EQ(parse_link_pin_list(one).value(), std::vector<LinkPin>{a.pin()});
}

TEST_F(LinkPinsText, WhiteSpaceAnywhereAndUpperCaseHexReadTheSame) {
  const std::string two = pins_text({&a, &b});
  std::string spread;
  // The strides 61, 97, 401 and 577 are primes, so the breaks wander through the text instead of
  // hitting the same spots; i = 0 passes all four tests and puts each kind of white space after
  // the first digit.
  for (std::size_t i = 0; i < two.size(); ++i) {
    spread += static_cast<char>(std::toupper(static_cast<unsigned char>(two[i])));
    if (i % 61 == 0) spread += "\n  ";
    if (i % 97 == 0) spread += "\t\r\v\f";
    if (i % 401 == 0) spread += "\xC2\xA0";      // no-break space
    if (i % 577 == 0) spread += "\xE2\x80\xA8";  // line separator
  }
  auto parsed = parse_link_pin_list(spread);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(format_link_pins(*parsed), two);
}

TEST_F(LinkPinsText, RefusalsNameTheFirstFault) {
  const std::string id = key_id_hex(a);
  const std::string ek = ek_hex(a);
  std::string out_of_range = ek;
  // Coefficients are 12 bits, low byte first: bytes FF 0F give 0xFF + (0xF << 8) = 4095, where the
  // modulus is 3329. The text stays valid hex of the right length, and the expected error shows
  // that the key is checked before its key_id is compared.
  out_of_range.replace(0, 4, "ff0f");  // first coefficient 0xFFF, above the modulus
  const std::string wrong_id = key_id_hex(b) + ":" + ek;
  struct Case {
    std::string text;
    const char* error;
  };
  // The rows fix the order of the checks as well as their texts. A trailing comma makes an empty
  // second entry; 17 digits are an odd count and so not hex, while 14 digits are hex for 7 bytes
  // and fail on the length. In the row with three entries the first and last are equal, yet the
  // count is reported, so it is tested before duplicates.
  const Case cases[] = {
      {"", "no pinned link key in this build"},
      {" \n\t\xE3\x80\x80", "no pinned link key in this build"},
      {id + ek, "link pins: an entry is key_id:ek"},
      {id + ":" + ek + ",", "link pins: an entry is key_id:ek"},
      {"zz" + id.substr(2) + ":" + ek, "link pins: key_id is not hex"},
      {id + "0:" + ek, "link pins: key_id is not hex"},
      {id + ":" + ek.substr(0, 10) + "g" + ek.substr(11), "link pins: ek is not hex"},
      {id.substr(2) + ":" + ek, "link pins: key_id is 8 bytes"},
      {id + ":" + ek.substr(2), "handshake: bad message length"},
      {id + ":" + out_of_range, "handshake: authentication failed"},
      {wrong_id, "link: pinned key_id does not match its key"},
      {pins_text({&a, &b}) + "," + pins_text({&a}), "link pins: one or two keys"},
      {pins_text({&a, &a}), "link pins: the same key twice"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_link_pin_list(c.text);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(LinkTargetForm, LowerCaseWithoutPortOrSuffix) {
  // The port and one .onion suffix are cut, in that order, because the suffix is at the end only
  // once the port is gone. A second suffix stays, and a bare port gives the empty text that
  // setting a target refuses as no server.
  const std::pair<const char*, const char*> cases[] = {
      {"AbcD.onion", "abcd"},   {"abcd.ONION:9152", "abcd"}, {"abcd:80", "abcd"},
      {"abcd.onion.onion", "abcd.onion"}, {":9152", ""},   {"abcd", "abcd"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(link_target_form(in), out) << in;
}

TEST(LinkErrorText, NamesOutcomeAndDetail) {
  EXPECT_EQ((LinkError{LinkOutcome::Refused, "early eof"}).text(),
            "pq-link: Can't reach the Qen server securely (Refused: early eof)");
  EXPECT_EQ((LinkError{LinkOutcome::TimedOut, "no answer in time"}).text(),
            "pq-link: Can't reach the Qen server securely (TimedOut: no answer in time)");
  // The mapping decides what counts against a pin: bad data and an early end become Refused, which
  // PinChoice counts, while write zero and other faults become NetworkError, which it does not.
  EXPECT_EQ(LinkError::from_io(IoError::invalid_data("x")).outcome, LinkOutcome::Refused);
  EXPECT_EQ(LinkError::from_io(IoError::unexpected_eof("x")).outcome, LinkOutcome::Refused);
  EXPECT_EQ(LinkError::from_io(IoError{IoError::Kind::WriteZero, "write zero"}).outcome, LinkOutcome::NetworkError);
  EXPECT_EQ(LinkError::from_io(IoError::other("reset")).outcome, LinkOutcome::NetworkError);
  EXPECT_EQ(link_outcome_name(LinkOutcome::Connected), "Connected");
  EXPECT_EQ(link_outcome_name(LinkOutcome::NetworkError), "NetworkError");
}

// ---- pin choice ----------------------------------------------------------------

// One handshake: the pin the choice should give, and what came of it.
struct Attempt {
  std::size_t expect_pin;
  LinkOutcome outcome;
  TorClientId client;
};

void run_attempts(PinChoice& choice, std::span<const Attempt> attempts, const char* story) {
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    // choose and record come in pairs, and the index chosen goes back into record. A mismatch ends
    // the story, since the later rows build on the state the earlier ones left.
    const std::size_t used = choice.choose();
    ASSERT_EQ(used, attempts[i].expect_pin) << story << ", handshake " << i;
    choice.record(used, attempts[i].outcome, attempts[i].client);
  }
}

constexpr auto kOk = LinkOutcome::Connected;
constexpr auto kNo = LinkOutcome::Refused;
constexpr auto kLate = LinkOutcome::TimedOut;
constexpr auto kNet = LinkOutcome::NetworkError;

TEST(PinChoice, SwitchesAfterRefusalsThroughMoreThanTwoClientsAndKeepsWhatWorked) {
  PinChoice choice(2);
  // Clients 1, 2 and 3 are three distinct refusals, one more than the two that are tolerated, so
  // the seventh row gets pin 1. The connection there makes pin 1 current, and the later refusal of
  // client 5 is one of three needed to leave it.
  const Attempt story[] = {
      {0, kNo, 1}, {0, kNo, 1},  // one client twice counts once
      {0, kNo, 2}, {0, kLate, 3}, {0, kNet, 3},  // timeouts and network errors are no refusals
      {0, kNo, 3},                               // the third client: the other pin gets its try
      {1, kOk, 3}, {1, kOk, 4},  {1, kNo, 5},    // the pin that connected stays
      {1, kOk, 6},
  };
  run_attempts(choice, story, "moved server");
  EXPECT_EQ(choice.state().current, 1u);
  EXPECT_TRUE(choice.state().refusing_clients.empty());
}

// Every replaced Tor client is a new identity, so the refusals of a single
// pin, or of the current pin while handshakes begun before the switch still
// end, come from an endless line of clients; the choice keeps only the newest.
TEST(PinChoice, KeepsOnlyTheNewestRefusingClients) {
  for (const std::size_t pins : {1u, 2u}) {
    PinChoice choice(pins);
    for (TorClientId client = 1; client <= 100'000; ++client) choice.record(0, kNo, client);
    EXPECT_EQ(choice.state().refusing_clients, (std::vector<TorClientId>{99'998, 99'999, 100'000})) << pins;
    EXPECT_EQ(choice.state().try_other, pins == 2) << pins;
  }
  // A client dropped from the list is new to it when it refuses again.
  PinChoice choice(1);
  // The list goes 1 2 3, then 2 3 4 as client 1 falls out, then 3 4 1. The last refusal of client
  // 4 finds it listed and leaves the order alone.
  const Attempt story[] = {{0, kNo, 1}, {0, kNo, 2}, {0, kNo, 3}, {0, kNo, 4}, {0, kNo, 1}, {0, kNo, 4}};
  run_attempts(choice, story, "one pin");
  EXPECT_EQ(choice.state().refusing_clients, (std::vector<TorClientId>{3, 4, 1}));
}

TEST(PinChoice, RefusedOtherPinGoesBackAndCountsAfresh) {
  PinChoice choice(2);
  // The refusal of pin 1 empties the list, so clients 1 and 2 count again and client 4 is the
  // third. The timeout and the network error end the try without a verdict, so the next choose
  // gives pin 1 again; had either counted as a refusal, the row after it would have got pin 0.
  const Attempt story[] = {
      {0, kNo, 1}, {0, kNo, 2}, {0, kNo, 3},
      {1, kNo, 3},                              // the other pin refused too: back to the first
      {0, kNo, 1}, {0, kNo, 2}, {0, kNo, 4},    // three fresh refusals are needed again
      {1, kLate, 4},                            // a timeout on the try leaves it due
      {1, kNet, 4},
      {1, kOk, 4}, {1, kOk, 5},
  };
  run_attempts(choice, story, "refused other");
}

TEST(PinChoice, ConnectOnTheCurrentPinClearsTheRefusals) {
  PinChoice choice(2);
  // Client 9 connects after two refusals and clears them; otherwise client 3 would be the third
  // and the next row would get pin 1.
  const Attempt story[] = {
      {0, kNo, 1}, {0, kNo, 2}, {0, kOk, 9}, {0, kNo, 3}, {0, kNo, 4}, {0, kNo, 5}, {1, kOk, 5},
  };
  run_attempts(choice, story, "refusals cleared");
}

TEST(PinChoice, TheOtherPinIsTriedOnceWhileItsTryRuns) {
  PinChoice choice(2);
  for (TorClientId c : {1, 2, 3}) choice.record(choice.choose(), kNo, c);
  // This call takes the try and marks it as running; it stays so until a result for pin 1 is
  // recorded.
  EXPECT_EQ(choice.choose(), 1u);
  EXPECT_EQ(choice.choose(), 0u);  // a handshake beside the try keeps the current pin
  EXPECT_TRUE(choice.state().tried_other);
  choice.record(0, kNo, 7);  // its refusal does not end the try
  choice.record(1, kOk, 3);
  EXPECT_EQ(choice.choose(), 1u);
}

TEST(PinChoice, OnePinNeverSwitches) {
  PinChoice choice(1);
  for (TorClientId c = 1; c <= 6; ++c) {
    ASSERT_EQ(choice.choose(), 0u);
    choice.record(0, kNo, c);
  }
  EXPECT_FALSE(choice.state().try_other);
}

// ---- handshake ------------------------------------------------------------------

class LinkHandshake : public ::testing::Test {
 protected:
  LinkServerKey a = test_server_key(1);
  LinkServerKey b = test_server_key(2);
  std::vector<LinkServerKey> both = [this] {
    std::vector<LinkServerKey> v;
    v.push_back(test_server_key(1));
    v.push_back(test_server_key(2));
    return v;
  }();
  SeededRandom client_random{7};
  SeededRandom server_random{8};

  LinkInitiator start(const LinkServerKey& key, std::uint16_t port = 9152) {
    auto init = LinkInitiator::start(key.pin(), port, client_random);
    EXPECT_TRUE(init) << init.error().text;
    return std::move(*init);
  }
};

bool same_key(const SecretArray<32>& x, const SecretArray<32>& y) { return bytes_equal_ct(x.view(), y.view()); }

TEST_F(LinkHandshake, BothRolesAgreeOnKeysAndHashWithEitherServerKey) {
  for (const LinkServerKey* key : {&a, &b}) {
    LinkInitiator init = start(*key);
    const ByteView m1 = init.message1();
    ASSERT_EQ(m1.size(), kLinkMessage1Bytes);
    // The first 4 bytes tag the protocol and the next 8 name the pinned key in the clear, which is
    // how link_respond finds the key to use.
    EXPECT_EQ(Bytes(m1.begin(), m1.begin() + 4), Bytes({0xD7, 'Q', 'N', 0x01}));
    EXPECT_EQ(Bytes(m1.begin() + 4, m1.begin() + 12), Bytes(key->key_id.begin(), key->key_id.end()));

    auto response = link_respond(both, 9152, m1, server_random);
    ASSERT_TRUE(response) << response.error().text;
    auto keys = init.finish(response->message2);
    ASSERT_TRUE(keys) << keys.error().text;
    // The keys cross over: what one side sends with, the other receives with. The two directions
    // must differ, or a record could be sent back to its sender and open there.
    EXPECT_TRUE(same_key(keys->send_key, response->keys.receive_key));
    EXPECT_TRUE(same_key(keys->receive_key, response->keys.send_key));
    EXPECT_FALSE(same_key(keys->send_key, keys->receive_key));
    EXPECT_EQ(keys->handshake_hash, response->keys.handshake_hash);
  }
}

TEST_F(LinkHandshake, FreshRandomnessGivesFreshKeys) {
  LinkInitiator first = start(a);
  auto r1 = link_respond(both, 9152, first.message1(), server_random);
  LinkInitiator second = start(a);
  auto r2 = link_respond(both, 9152, second.message1(), server_random);
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(Bytes(first.message1().begin(), first.message1().end()),
            Bytes(second.message1().begin(), second.message1().end()));
  EXPECT_FALSE(same_key(r1->keys.send_key, r2->keys.send_key));
}

TEST_F(LinkHandshake, ServerRefusesWhatItCannotCheck) {
  struct Case {
    const char* what;
    std::size_t flip;  // byte of message 1 to change
    std::uint16_t server_port;
    const char* error;
  };
  // Message 1 is 4 bytes of link tag, 8 of key id, 32 of X25519 key, 1184 of ML-KEM key, 1088 of
  // ciphertext and 16 of tag, 2332 in all. Byte 20 thus falls in 12 to 43, byte 1300 in 1228 to
  // 2315, and byte 2331 is the last. Link tag and key id have their own errors; the faults behind
  // them share one text.
  const Case cases[] = {
      {"link tag", 0, 9152, "link: not a link handshake"},
      {"key id", 5, 9152, "link: unknown key id"},
      {"ephemeral X25519 key", 20, 9152, "handshake: authentication failed"},
      {"ephemeral ML-KEM key", 100, 9152, "handshake: authentication failed"},
      {"ciphertext", 1300, 9152, "handshake: authentication failed"},
      {"tag", 2331, 9152, "handshake: authentication failed"},
      {"another port in the prologue", static_cast<std::size_t>(-1), 9157, "handshake: authentication failed"},
  };
  for (const Case& c : cases) {
    LinkInitiator init = start(a);
    Bytes m1(init.message1().begin(), init.message1().end());
    // The -1 of the last row becomes the largest size_t, so no byte is changed. The message is
    // whole there, and the differing port alone makes the handshake fail.
    if (c.flip < m1.size()) m1[c.flip] ^= 0x40;
    auto response = link_respond(both, c.server_port, m1, server_random);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error(), IoError::invalid_data(c.error)) << c.what;
  }
  std::vector<LinkServerKey> only_b;
  only_b.push_back(test_server_key(2));
  LinkInitiator init = start(a);
  EXPECT_EQ(link_respond(only_b, 9152, init.message1(), server_random).error().text, "link: unknown key id");
  EXPECT_EQ(link_respond(both, 9152, init.message1().first(2331), server_random).error().text,
            "handshake: bad message length");
}

TEST_F(LinkHandshake, ClientRefusesATamperedAnswer) {
  struct Case {
    const char* what;
    std::size_t flip;
  };
  // Message 2 is 32 bytes of X25519 key, 1088 of ciphertext and 16 of tag, so 3, 600 and 1135 hit
  // one part each. The three must give the same error.
  const Case cases[] = {{"server X25519 key", 3}, {"ciphertext", 600}, {"tag", 1135}};
  for (const Case& c : cases) {
    LinkInitiator init = start(a);
    auto response = link_respond(both, 9152, init.message1(), server_random);
    ASSERT_TRUE(response);
    response->message2[c.flip] ^= 0x01;
    auto keys = init.finish(response->message2);
    ASSERT_FALSE(keys) << c.what;
    EXPECT_EQ(keys.error(), IoError::invalid_data("link: authentication failed")) << c.what;
  }
  // A low-order X25519 key gives an all-zero shared secret.
  LinkInitiator init = start(a);
  auto response = link_respond(both, 9152, init.message1(), server_random);
  std::fill_n(response->message2.begin(), 32, 0);
  EXPECT_EQ(init.finish(response->message2).error().text, "link: authentication failed");
}

TEST_F(LinkHandshake, AnAnswerFromAnotherHandshakeFails) {
  LinkInitiator one = start(a);
  LinkInitiator two = start(a);
  auto answer_to_two = link_respond(both, 9152, two.message1(), server_random);
  ASSERT_TRUE(answer_to_two);
  // one and two share pin, port and server, but the answer is bound to the message it replied to,
  // so it cannot complete another handshake.
  EXPECT_EQ(one.finish(answer_to_two->message2).error().text, "link: authentication failed");
}

TEST_F(LinkHandshake, UnusablePinOrFailingRandomIsReported) {
  LinkPin bad = a.pin();
  // Bytes FF 0F again make the first coefficient 4095. This pin did not pass through
  // parse_link_pin_list, so start has to check the key itself.
  bad.ek[0] = 0xFF;
  bad.ek[1] = 0x0F;
  EXPECT_EQ(LinkInitiator::start(bad, 9152, client_random).error(),
            IoError::invalid_data("handshake: authentication failed"));

  ScriptedRandom broken(std::string("no entropy"));
  auto failed = LinkInitiator::start(a.pin(), 9152, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), IoError::other("handshake: random source failed: no entropy"));
  // A local fault maps to NetworkError, so it does not count as a refusal by the server.
  EXPECT_EQ(link_outcome_of(failed.error()), LinkOutcome::NetworkError);
}

// ---- records --------------------------------------------------------------------

class LinkRecords : public ::testing::Test {
 protected:
  SecretArray<32> key = [] {
    SecretArray<32> k;
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x30 + i);
    return k;
  }();

  Bytes record_of(RecordSealer& sealer, ByteView plain) {
    Bytes rec;
    EXPECT_TRUE(sealer.seal(plain, rec));
    return rec;
  }

  // Feeds `wire` to the opener in pieces of at most `piece` bytes, collecting
  // plaintext, and answers the first error. `direct` opens whole records
  // straight into a buffer that holds any record, as a large read does.
  std::optional<IoError> feed(RecordOpener& opener, ByteView wire, std::size_t piece, Bytes& plain,
                              bool direct = false) {
    // Each round first empties the opener, then tries to open what is buffered, and takes more
    // wire only when neither gave anything. Running out of wire is therefore tested last, so
    // records already received still come out.
    while (true) {
      std::array<std::uint8_t, 777> out;
      while (std::size_t n = opener.take(out)) plain.insert(plain.end(), out.begin(), out.begin() + n);
      if (direct) {
        std::vector<std::uint8_t> big(kRecordMaxPlaintext);
        auto n = opener.open_into(big);
        if (!n) return n.error();
        if (*n > 0) {
          plain.insert(plain.end(), big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*n));
          continue;
        }
      }
      auto opened = opener.next();
      if (!opened) return opened.error();
      if (*opened) continue;
      if (wire.empty()) return std::nullopt;
      auto space = opener.space();
      // The opener decides how much it accepts at a time: space() is the buffer to write into, so
      // a large piece is cut to its size.
      const std::size_t n = std::min({piece, space.size(), wire.size()});
      std::copy_n(wire.begin(), n, space.begin());
      wire = wire.subspan(n);
      if (auto ok = opener.received(n); !ok) return ok.error();
    }
  }
};

TEST_F(LinkRecords, SealedRecordsOpenInOrderWhateverTheReadSizes) {
  Bytes message(40000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
  RecordSealer sealer(key);
  Bytes wire;
  std::vector<std::size_t> takes;
  for (ByteView rest = message; !rest.empty();) {
    Bytes rec;
    auto taken = sealer.seal(rest, rec);
    ASSERT_TRUE(taken);
    takes.push_back(*taken);
    EXPECT_EQ(rec.size(), 2 + *taken + 16);
    // The header is big-endian and counts ciphertext and tag but not itself: a full record has
    // 16384 + 16 = 16400, bytes 40 10, and is 16402 bytes long.
    EXPECT_EQ((std::size_t{rec[0]} << 8) | rec[1], *taken + 16);
    wire.insert(wire.end(), rec.begin(), rec.end());
    rest = rest.subspan(*taken);
  }
  EXPECT_EQ(takes, (std::vector<std::size_t>{16384, 16384, 7232}));
  for (bool direct : {false, true}) {
    // Pieces of 1 byte split the header itself, while 1 << 20 exceeds the whole wire and leaves
    // the opener's space as the limit.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{5000}, std::size_t{1} << 20}) {
      RecordOpener opener(key);
      Bytes plain;
      EXPECT_FALSE(feed(opener, wire, piece, plain, direct)) << piece << " direct " << direct;
      EXPECT_EQ(plain, message) << piece << " direct " << direct;
      EXPECT_TRUE(opener.ended()) << piece << " direct " << direct;
    }
  }
}

TEST_F(LinkRecords, SeveralSmallRecordsInOneReadAllComeOut) {
  RecordSealer sealer(key);
  Bytes wire, message;
  for (std::uint8_t i = 1; i <= 200; ++i) {
    // Parts are 1 to 13 bytes long and filled with their own number, so a lost or exchanged record
    // shows. The whole wire is 200 * 18 + 1385 = 4985 bytes, far below the 70000 offered at once.
    const Bytes part(i % 13 + 1, i);
    const Bytes rec = record_of(sealer, part);
    wire.insert(wire.end(), rec.begin(), rec.end());
    message.insert(message.end(), part.begin(), part.end());
  }
  for (bool direct : {false, true}) {
    RecordOpener opener(key);
    Bytes plain;
    EXPECT_FALSE(feed(opener, wire, 70'000, plain, direct)) << direct;
    EXPECT_EQ(plain, message) << direct;
    EXPECT_TRUE(opener.ended()) << direct;
  }
}

TEST_F(LinkRecords, LengthsOutsideTheRangeKillTheReader) {
  struct Case {
    std::uint16_t length;
    bool good;
  };
  // The length covers plaintext and tag, so 17 is one byte of plaintext and 16400 is 16384 bytes.
  // For those two only the header is fed, and no error means the opener waits for the body.
  const Case cases[] = {{0, false}, {16, false}, {17, true}, {16400, true}, {16401, false}, {65535, false}};
  for (const Case& c : cases) {
    RecordOpener opener(key);
    const std::array<std::uint8_t, 2> head = {static_cast<std::uint8_t>(c.length >> 8),
                                              static_cast<std::uint8_t>(c.length)};
    Bytes plain;
    auto error = feed(opener, head, 2, plain);
    EXPECT_EQ(error.has_value(), !c.good) << c.length;
    if (c.good) continue;
    EXPECT_EQ(*error, IoError::invalid_data("link: bad record")) << c.length;
    EXPECT_TRUE(opener.bad());
    EXPECT_TRUE(opener.space().empty());
    EXPECT_EQ(opener.received(1).error(), RecordOpener::closed_error());
    EXPECT_EQ(opener.ended().error().text, "link: stream closed after a bad record");
  }
}

TEST_F(LinkRecords, ForgedReplayedOrReorderedRecordsAreBad) {
  RecordSealer sealer(key);
  const Bytes r0 = record_of(sealer, Bytes{1, 2, 3});
  const Bytes r1 = record_of(sealer, Bytes{4, 5, 6});
  Bytes changed_ciphertext = r0;
  // Index 2 + 1 is behind the two header bytes, so the length stays valid and the tag check has to
  // find the change.
  changed_ciphertext[2 + 1] ^= 1;
  Bytes other_key_record;
  {
    SecretArray<32> other = key.clone();
    other[0] ^= 1;
    RecordSealer wrong(other);
    other_key_record = record_of(wrong, Bytes{1, 2, 3});
  }
  struct Case {
    const char* what;
    Bytes wire;
    std::size_t good_records;
  };
  // A record carries no counter; both ends count for themselves. In the replay the second r0 was
  // sealed under 0 while the opener is at 1, and in the reorder r1 was sealed under 1 while it is
  // at 0.
  const Case cases[] = {
      {"ciphertext changed", changed_ciphertext, 0},
      {"replay", concat_bytes({r0, r0}), 1},
      {"reorder", concat_bytes({r1, r0}), 0},
      {"other key", other_key_record, 0},
  };
  for (const Case& c : cases) {
    RecordOpener opener(key);
    Bytes plain;
    auto error = feed(opener, c.wire, 100, plain);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->text, "link: bad record") << c.what;
    EXPECT_EQ(plain.size(), 3 * c.good_records) << c.what;
    // Nothing of a refused record reaches the reader.
    EXPECT_TRUE(opener.plaintext().empty()) << c.what;
  }
}

TEST_F(LinkRecords, EndOfStreamBetweenRecordsIsCleanAndInsideOneIsNot) {
  RecordSealer sealer(key);
  const Bytes r0 = record_of(sealer, Bytes{9});
  // r0 is 2 + 1 + 16 = 19 bytes, so the cuts leave half a header, a header alone, and all but the
  // last byte.
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, r0.size() - 1}) {
    RecordOpener opener(key);
    Bytes plain;
    EXPECT_FALSE(feed(opener, concat_bytes({r0, ByteView(r0).first(cut)}), 64, plain));
    EXPECT_EQ(plain, Bytes{9});
    auto end = opener.ended();
    ASSERT_FALSE(end) << cut;
    EXPECT_EQ(end.error(), IoError::unexpected_eof("link: stream ended inside a record"));
    EXPECT_TRUE(opener.bad());
  }
}

TEST_F(LinkRecords, TheLastCounterValueIsNeverUsed) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // The counter starts one below the maximum: one record is sealed, then the counter stands at the
  // maximum and seal refuses, since going on would wrap to 0 and could use a counter twice under
  // one key.
  RecordSealer sealer(key, kLast - 1);
  const Bytes rec = record_of(sealer, Bytes{1});
  Bytes again;
  EXPECT_EQ(sealer.seal(Bytes{2}, again).error().text, "link: bad record");

  RecordOpener near_end(key, kLast - 1);
  Bytes plain;
  EXPECT_FALSE(feed(near_end, rec, 64, plain));
  EXPECT_EQ(plain, Bytes{1});

  RecordOpener spent(key, kLast);
  RecordSealer at_last(key, kLast - 1);
  EXPECT_EQ(feed(spent, record_of(at_last, Bytes{1}), 64, plain)->text, "link: bad record");

  Bytes nothing;
  // An empty record would have length 16, which the opener refuses.
  EXPECT_FALSE(RecordSealer(key).seal(ByteView{}, nothing));
}

}  // namespace
}  // namespace corvane::network

namespace corvane::network {
namespace {

// Hands out the given byte strings, one per draw, in order.
class QueuedRandom final : public RandomSource {
 public:
  explicit QueuedRandom(std::vector<Bytes> draws) : draws_(std::move(draws)) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    // A draw of another size fails just like one too many, so the test fixes the order and size of
    // the draws.
    if (next_ >= draws_.size() || draws_[next_].size() != out.size()) return std::unexpected("unexpected draw");
    std::copy(draws_[next_].begin(), draws_[next_].end(), out.begin());
    ++next_;
    return {};
  }

 private:
  std::vector<Bytes> draws_;
  std::size_t next_ = 0;
};

// The committed vector comes from independent code (tests/oracles/link_handshake.mjs).
TEST(LinkHandshakeVector, BothRolesReproduceTheIndependentTranscript) {
  std::ifstream file(QEN_TEST_DATA_DIR "/link_handshake.json");
  ASSERT_TRUE(file);
  const auto v = nlohmann::json::parse(file);
  auto field = [&](const char* name) { return corvane::testing::hex(v.at(name).get<std::string>()); };
  const auto port = v.at("port").get<std::uint16_t>();

  const Bytes seed = field("server_seed");
  std::vector<LinkServerKey> keys;
  keys.push_back(LinkServerKey::from_seed(MlkemSeed(std::span<const std::uint8_t, 64>(seed.data(), 64))));

  // These are listed in the order in which start draws them. Reordering the draws in the code
  // would give an error or another message, even if both roles still agreed.
  QueuedRandom client_random({field("client_e"), field("client_kem_seed"), field("client_m")});
  auto init = LinkInitiator::start(keys[0].pin(), port, client_random);
  ASSERT_TRUE(init);
  EXPECT_EQ(Bytes(init->message1().begin(), init->message1().end()), field("message1"));

  QueuedRandom server_random({field("server_e"), field("server_m")});
  auto response = link_respond(keys, port, init->message1(), server_random);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(Bytes(response->message2.begin(), response->message2.end()), field("message2"));

  auto done = init->finish(response->message2);
  ASSERT_TRUE(done);
  const auto bytes_of = [](const SecretArray<32>& k) { return Bytes(k.view().begin(), k.view().end()); };
  EXPECT_EQ(bytes_of(done->send_key), field("client_send"));
  EXPECT_EQ(bytes_of(done->receive_key), field("client_receive"));
  EXPECT_EQ(bytes_of(response->keys.receive_key), field("client_send"));
  EXPECT_EQ(Bytes(done->handshake_hash.begin(), done->handshake_hash.end()), field("hash"));
}

}  // namespace
}  // namespace corvane::network
