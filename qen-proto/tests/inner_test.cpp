#include "qen/proto/inner.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane/crypto.hpp"
#include "qen/proto/identity.hpp"

namespace qen::proto {
namespace {

// A sealed chat message without key block or statement; every field holds
// distinct bytes so a field read from the wrong place shows.
InnerMessage small_message() {
  InnerMessage m;
  m.sender_tag = Bytes(16, 0xa1);
  m.epoch = 7;
  m.chain_index = 5;
  m.ts_ms = 0x0102030405060708;
  m.caps = 0x8f;
  m.msg_type = 3;
  m.kind = "chat";
  m.message_id = "id-1";
  m.nonce = Bytes(24, 0xb2);
  m.tag = Bytes(16, 0xc3);
  m.ciphertext = {0xd4, 0xd5, 0xd6};
  m.extensions = {9, 0, 1, 0xee};
  return m;
}

// Where `small_message` keeps its fields once encoded.
constexpr std::size_t kAtVersion = 0;
constexpr std::size_t kAtChainIndex = 21;
constexpr std::size_t kAtKind = 42;
constexpr std::size_t kAtNonceLength = 51;
constexpr std::size_t kAtFlags = 76;
constexpr std::size_t kAtTagLength = 77;
constexpr std::size_t kAtBodyLength = 95;
constexpr std::size_t kSmallBytes = 108;

Bytes encoded(const InnerMessage& m) { return encode_inner_message(m).value(); }

TEST(InnerMessage, EmptyPartsEncodeToTheBareHeader) {
  InnerMessage m;
  m.sender_tag = Bytes(16, 1);
  m.kind = "signal";
  m.message_id = "m";
  const Bytes bytes = encoded(m);
  EXPECT_EQ(bytes.size(), 1u + 16 + 4 + 4 + 8 + 4 + 4 + (1 + 6) + (1 + 1) + 1 + 1 + 2 + 4 + 2);
  EXPECT_EQ(parse_inner_message(bytes).value(), m);
}

// A message as real senders write it, key block, statement and binding
// included. Its buffer must be exactly its size from the start: growing it
// would leave an unwiped copy of the body behind in the old allocation.
TEST(InnerMessage, EncodesIntoABufferOfExactlyItsSize) {
  InnerMessage m = small_message();
  m.message_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.sender_identity = Bytes(kKeyBlockBytes, 0x11);
  m.statement = Bytes(kIdentityStatementBytes, 0x22);
  m.ciphertext = Bytes(300, 0x33);
  m.extensions = Bytes(3 + 96, 0x44);
  const Bytes bytes = encoded(m);
  EXPECT_EQ(bytes.size(), 1u + 16 + 4 + 4 + 8 + 4 + 4 + (1 + 4) + (1 + 36) + (1 + 24) + 1 + 1248 + 68 + (2 + 16) +
                              (4 + 300) + (2 + 99));
  EXPECT_EQ(bytes.capacity(), bytes.size());
  EXPECT_EQ(parse_inner_message(bytes).value(), m);
}

TEST(InnerMessage, RoundTripsEveryShape) {
  struct Case {
    const char* name;
    std::function<void(InnerMessage&)> change;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"sealed chat", [](InnerMessage&) {}, 0},
      {"key block and statement",
       [](InnerMessage& m) {
         m.sender_identity = Bytes(1248, 0x11);
         m.statement = Bytes(68, 0x22);
       },
       3},
      {"statement alone follows the flags", [](InnerMessage& m) { m.statement = Bytes(68, 0x22); }, 2},
      {"64-byte tag", [](InnerMessage& m) { m.tag = Bytes(64, 0x33); }, 0},
      {"highest chain index", [](InnerMessage& m) { m.chain_index = kChainIndexLimit - 1; }, 0},
      {"255-byte kind", [](InnerMessage& m) { m.kind = std::string(255, 'k'); }, 0},
      {"UTF-8 message id", [](InnerMessage& m) { m.message_id = "\xc3\xa9t\xc3\xa9-\xf0\x9f\x92\xac"; }, 0},
      {"largest body and extensions",
       [](InnerMessage& m) {
         m.ciphertext = Bytes(kMaxInnerBodyBytes, 0x44);
         m.extensions = Bytes(kMaxExtensionsBytes, 0x55);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InnerMessage m = small_message();
    c.change(m);
    const Bytes bytes = encoded(m);
    EXPECT_EQ(bytes[kAtFlags + m.kind.size() - 4 + m.message_id.size() - 4], c.flags);
    auto parsed = parse_inner_message(bytes);
    ASSERT_TRUE(parsed.has_value()) << int(code_of(parsed.error()));
    EXPECT_EQ(*parsed, m);
  }
}

TEST(InnerMessage, KnownLayout) {
  const Bytes bytes = encoded(small_message());
  ASSERT_EQ(bytes.size(), kSmallBytes);
  EXPECT_EQ(bytes[kAtVersion], 1);
  EXPECT_EQ(Bytes(bytes.begin() + kAtChainIndex, bytes.begin() + kAtChainIndex + 4), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(bytes[kAtKind - 1], 4);
  EXPECT_EQ(std::string(bytes.begin() + kAtKind, bytes.begin() + kAtKind + 4), "chat");
  EXPECT_EQ(bytes[kAtNonceLength], 24);
  EXPECT_EQ(Bytes(bytes.begin() + kAtTagLength, bytes.begin() + kAtTagLength + 2), (Bytes{0, 16}));
  EXPECT_EQ(Bytes(bytes.begin() + kAtBodyLength, bytes.begin() + kAtBodyLength + 4), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(Bytes(bytes.end() - 6, bytes.end()), (Bytes{0, 4, 9, 0, 1, 0xee}));
}

void put_u32_at(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(InnerMessage, ParserRefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> patch;
    ProtoError want;
  };
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, ProtoError::WrongLength},
      {"version 2", [](Bytes& b) { b[kAtVersion] = 2; }, ProtoError::UnsupportedVersion},
      {"version 0 before a short sender tag",
       [](Bytes& b) {
         b = {0, 1, 2};
       },
       ProtoError::UnsupportedVersion},
      {"kind not UTF-8", [](Bytes& b) { b[kAtKind] = 0xff; }, ProtoError::BadFormat},
      {"kind holding a NUL", [](Bytes& b) { b[kAtKind + 1] = 0; }, ProtoError::BadFormat},
      {"nonce length 12", [](Bytes& b) { b[kAtNonceLength] = 12; }, ProtoError::WrongLength},
      {"flags 4", [](Bytes& b) { b[kAtFlags] = 4; }, ProtoError::BadFormat},
      {"flags claim a key block the bytes lack", [](Bytes& b) { b[kAtFlags] = 1; }, ProtoError::WrongLength},
      {"tag length 32", [](Bytes& b) { b[kAtTagLength + 1] = 32; }, ProtoError::WrongLength},
      {"body longer than the input", [](Bytes& b) { put_u32_at(b, kAtBodyLength, 0xffffffff); },
       ProtoError::WrongLength},
      {"one byte after the extensions", [](Bytes& b) { b.push_back(0); }, ProtoError::WrongLength},
      {"extension list cut", [](Bytes& b) { b.pop_back(); }, ProtoError::WrongLength},
      {"chain index 2^31", [](Bytes& b) { put_u32_at(b, kAtChainIndex, kChainIndexLimit); }, ProtoError::BadFormat},
      {"chain index 2^31 with a trailing byte",
       [](Bytes& b) {
         put_u32_at(b, kAtChainIndex, kChainIndexLimit);
         b.push_back(0);
       },
       ProtoError::WrongLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = encoded(small_message());
    c.patch(bytes);
    auto parsed = parse_inner_message(bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.want);
  }
}

TEST(InnerMessage, EveryCutIsAWrongLength) {
  InnerMessage m = small_message();
  m.sender_identity = Bytes(1248, 0x11);
  m.statement = Bytes(68, 0x22);
  const Bytes bytes = encoded(m);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto parsed = parse_inner_message(ByteView(bytes).first(n));
    ASSERT_FALSE(parsed.has_value()) << n;
    ASSERT_EQ(parsed.error(), ProtoError::WrongLength) << n;
  }
}

TEST(InnerMessage, EncoderRefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(InnerMessage&)> change;
    ProtoError want;
  };
  const Case cases[] = {
      {"256-byte kind", [](InnerMessage& m) { m.kind = std::string(256, 'k'); }, ProtoError::BadFormat},
      {"message id with a NUL", [](InnerMessage& m) { m.message_id = std::string("a\0b", 3); }, ProtoError::BadFormat},
      // The parser refuses these, so a message carrying one could never be opened.
      {"kind not UTF-8", [](InnerMessage& m) { m.kind = "chat\xff"; }, ProtoError::BadFormat},
      {"message id with a lone surrogate", [](InnerMessage& m) { m.message_id = "\xed\xa0\x80"; },
       ProtoError::BadFormat},
      {"15-byte sender tag", [](InnerMessage& m) { m.sender_tag.pop_back(); }, ProtoError::WrongLength},
      {"12-byte nonce", [](InnerMessage& m) { m.nonce.resize(12); }, ProtoError::WrongLength},
      {"short key block", [](InnerMessage& m) { m.sender_identity = Bytes(1247); }, ProtoError::WrongLength},
      {"long statement", [](InnerMessage& m) { m.statement = Bytes(69); }, ProtoError::WrongLength},
      {"32-byte tag", [](InnerMessage& m) { m.tag = Bytes(32); }, ProtoError::WrongLength},
      {"chain index 2^31", [](InnerMessage& m) { m.chain_index = kChainIndexLimit; }, ProtoError::BadFormat},
      {"extensions over 65,535 bytes", [](InnerMessage& m) { m.extensions = Bytes(kMaxExtensionsBytes + 1); },
       ProtoError::TooLarge},
      {"body over 1 MiB", [](InnerMessage& m) { m.ciphertext = Bytes(kMaxInnerBodyBytes + 1); }, ProtoError::TooLarge},
      {"kind before sender tag",
       [](InnerMessage& m) {
         m.sender_tag.clear();
         m.kind = std::string(1, '\0');
       },
       ProtoError::BadFormat},
      {"lengths before chain index",
       [](InnerMessage& m) {
         m.tag = Bytes(1);
         m.chain_index = kChainIndexLimit;
       },
       ProtoError::WrongLength},
      {"chain index before size",
       [](InnerMessage& m) {
         m.chain_index = kChainIndexLimit;
         m.ciphertext = Bytes(kMaxInnerBodyBytes + 1);
       },
       ProtoError::BadFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InnerMessage m = small_message();
    c.change(m);
    auto bytes = encode_inner_message(m);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), c.want);
  }
}

TEST(AdText, LimitsAndContents) {
  EXPECT_EQ(check_ad_text(""), corvane::kProtoOk);
  EXPECT_EQ(check_ad_text(std::string(255, 'x')), corvane::kProtoOk);
  EXPECT_EQ(check_ad_text(std::string(256, 'x')), code_of(ProtoError::BadFormat));
  EXPECT_EQ(check_ad_text(std::string("\0", 1)), code_of(ProtoError::BadFormat));
  // Overlong encodings, lone surrogates and a cut sequence are not UTF-8,
  // for the reader and for every writer that checks its texts alike.
  for (const Bytes& text : {Bytes{0xc0, 0xaf}, Bytes{0xed, 0xa0, 0x80}, Bytes{0xe2, 0x82}}) {
    EXPECT_EQ(check_ad_text(std::string(text.begin(), text.end())), code_of(ProtoError::BadFormat));
    Bytes wire = text;
    wire.insert(wire.begin(), static_cast<std::uint8_t>(text.size()));
    corvane::WireReader r(wire);
    EXPECT_EQ(read_ad_text(r).error(), ProtoError::BadFormat);
  }
}

const Bytes kSender(32, 1);
const Bytes kRecipient(32, 2);
const MessageHeader kHeader{"chat", "id-1", 0x0102030405060708, 1, 9};

TEST(EnvelopeAdHash, MatchesAnIndependentDigest) {
  // SHA-256 over the label, both keys, the zero-closed texts and the numbers,
  // as computed by an independent SHA-256.
  const auto want = corvane::from_hex("f62891f522b8883c436e3dcad9edae32c9d26c8d49b8a4ccfd036dc4e6d4ee7d").value();
  const Digest32 got = envelope_ad_hash(kSender, kRecipient, kHeader, 7, 5).value();
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

TEST(EnvelopeAdHash, EveryFieldCountsAndTheKeysHaveTheirPlaces) {
  const Digest32 base = envelope_ad_hash(kSender, kRecipient, kHeader, 7, 5).value();
  EXPECT_NE(envelope_ad_hash(kRecipient, kSender, kHeader, 7, 5).value(), base);
  EXPECT_NE(envelope_ad_hash(kSender, kRecipient, kHeader, 8, 5).value(), base);
  EXPECT_NE(envelope_ad_hash(kSender, kRecipient, kHeader, 7, 6).value(), base);
  // The zero byte after each text keeps "ab" + "c" apart from "a" + "bc".
  const MessageHeader moved{"chati", "d-1", kHeader.ts_ms, kHeader.msg_type, kHeader.caps};
  EXPECT_NE(envelope_ad_hash(kSender, kRecipient, moved, 7, 5).value(), base);

  InnerMessage m = small_message();
  m.kind = "chat";
  m.message_id = "id-1";
  m.ts_ms = kHeader.ts_ms;
  m.msg_type = kHeader.msg_type;
  m.caps = kHeader.caps;
  EXPECT_EQ(envelope_ad_hash_of(kSender, kRecipient, m).value(), base);
}

TEST(EnvelopeAdHash, Refusals) {
  const Bytes short_key(31, 1);
  EXPECT_EQ(envelope_ad_hash(short_key, kRecipient, kHeader, 7, 5).error(), ProtoError::WrongLength);
  EXPECT_EQ(envelope_ad_hash(kSender, Bytes(33, 2), kHeader, 7, 5).error(), ProtoError::WrongLength);
  const std::string with_nul("id\0", 3);
  MessageHeader bad = kHeader;
  bad.message_id = with_nul;
  EXPECT_EQ(envelope_ad_hash(kSender, kRecipient, bad, 7, 5).error(), ProtoError::BadFormat);
  MessageHeader not_utf8 = kHeader;
  not_utf8.kind = "\xff";
  EXPECT_EQ(envelope_ad_hash(kSender, kRecipient, not_utf8, 7, 5).error(), ProtoError::BadFormat);
  // The key lengths are looked at first.
  EXPECT_EQ(envelope_ad_hash(short_key, kRecipient, bad, 7, 5).error(), ProtoError::WrongLength);
}

}  // namespace
}  // namespace qen::proto
