// The rules of attachment transfers that need no network: the file errors'
// sentences and kinds, the sealing and opening of a file, the multipart body
// byte for byte in any chunking, the reading of the service's upload answer, the daily
// upload quota and download budget, and what a received body becomes.
#include <gtest/gtest.h>

#include "corvane/crypto.hpp"
#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/attachments/received.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/file_host.hpp"
#include "qen/engine/engine/attachments/upload.hpp"

namespace qen::engine {
namespace {

using corvane::Bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FileError, EachKindHasItsSentenceAndLimitsAreRefusals) {
  struct Case {
    FileError error;
    const char* text;
    EngineError::Kind kind;
  };
  // The wait is given in whole hours, rounded down but at least 1: 0 and 3,599,999 ms both say 1
  // h, 7,199,999 still says 1 h, and 7,200,000 says 2 h.
  const Case cases[] = {
      {FileError::too_large(), "files can be at most 100 MB", EngineError::Kind::Refused},
      {FileError::daily_limit(0), "you have used today's 20 file uploads; the next is possible in about 1 h",
       EngineError::Kind::Refused},
      {FileError::daily_limit(3'599'999), "you have used today's 20 file uploads; the next is possible in about 1 h",
       EngineError::Kind::Refused},
      {FileError::daily_limit(7'199'999), "you have used today's 20 file uploads; the next is possible in about 1 h",
       EngineError::Kind::Refused},
      {FileError::daily_limit(7'200'000), "you have used today's 20 file uploads; the next is possible in about 2 h",
       EngineError::Kind::Refused},
      {FileError::server_unreachable("not connected to Tor"),
       "the Qen server could not be reached: not connected to Tor", EngineError::Kind::Other},
      {FileError::upload_refused("clock_skew"), "the Qen server refused the upload: clock_skew",
       EngineError::Kind::Other},
      {FileError::storage(std::string(kFileGoneText)),
       "file storage: the file is no longer stored (uploads are removed after about 8 days); ask the sender to send "
       "it again",
       EngineError::Kind::Other},
      {FileError::bad_file(), "the file did not decrypt (damaged, or not the file that was sent)",
       EngineError::Kind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // The two limits become refusals and the rest become other errors; the wrapping must not add
    // words of its own.
    const EngineError wrapped = wrap_file_error(c.error);
    EXPECT_EQ(wrapped.kind(), c.kind) << c.text;
    EXPECT_EQ(wrapped.text(), c.text) << "the engine error shows exactly the file error's sentence";
  }
}

TEST(FileSealing, SealedFilesOpenOnlyWithTheirKeyNonceAndWholeTag) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(9);
  // GCM keeps the length of the text and adds a tag of 16 bytes, which is also why the sealed
  // length is checked as plain plus 16 below.
  EXPECT_EQ(seal_aes_gcm(key, nonce, {})->size(), 16u) << "an empty file is its tag alone";

  const Bytes plain = bytes_of("the minutes of the meeting");
  const Bytes sealed = *seal_aes_gcm(key, nonce, plain);
  ASSERT_EQ(sealed.size(), plain.size() + 16);
  auto opened = open_fetched_file(sealed, key, nonce);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);

  Bytes flipped = sealed;
  // Byte 3 lies in the encrypted text, not in the tag at the end; the tag covers it all the same,
  // so the opening fails.
  flipped[3] ^= 1;
  Bytes other_key(key.begin(), key.end());
  other_key[0] ^= 1;
  // Keys, nonces and files of a wrong length give the same error as failed decryption: a key of 31
  // bytes, a nonce of 13, and a file of 15, one less than a tag.
  const Bytes short_key(key.begin(), key.begin() + 31);
  const Bytes long_nonce(13, 9);
  const Bytes cut(sealed.begin(), sealed.begin() + 15);
  EXPECT_EQ(open_fetched_file(flipped, key, nonce).error(), FileError::bad_file());
  EXPECT_EQ(open_fetched_file(sealed, other_key, nonce).error(), FileError::bad_file());
  EXPECT_EQ(open_fetched_file(sealed, short_key, nonce).error(), FileError::bad_file());
  EXPECT_EQ(open_fetched_file(sealed, key, long_nonce).error(), FileError::bad_file());
  EXPECT_EQ(open_fetched_file(cut, key, nonce).error(), FileError::bad_file()) << "shorter than a tag";
}

TEST(FileSealing, EncryptionDrawsAFreshKeyAndNonceEachTime) {
  // The same contents twice, so a difference in the results can come only from the key and nonce
  // drawn. GCM loses its protection when a nonce is used again under one key, which is what the
  // fresh draw prevents.
  auto first = encrypt_attachment(bytes_of("same file"));
  auto second = encrypt_attachment(bytes_of("same file"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(Bytes(first->key.view().begin(), first->key.view().end()),
            Bytes(second->key.view().begin(), second->key.view().end()));
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->sealed, second->sealed);
  auto opened = open_fetched_file(first->sealed, first->key.view(), first->nonce);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), bytes_of("same file"));
}

// All of a body from where the reader stands, `chunk` bytes at a time.
std::string read_rest(UploadBodyReader& reader, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  // read() gives the number of bytes it filled and 0 at the end. The last chunk is usually short,
  // so only n bytes are taken from the buffer. A chunk of 0 would look like the end at once.
  for (std::size_t n; (n = reader.read(buffer)) != 0;) out.append(buffer.begin(), buffer.begin() + n);
  return out;
}

TEST(PinningUpload, TheBodyIsOnePartNamedFileWithTheFixedNameAndType) {
  const std::string head =
      "------qenteams7d3f9a1c\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"qen_file\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n";
  // The line break before the closing boundary belongs to the boundary and not to the file, so it
  // is sent even after a file that ends in one itself.
  const std::string tail = "\r\n------qenteams7d3f9a1c--\r\n";
  // A zero byte, a byte outside ASCII and a line break show that the file passes through as it is,
  // even where it resembles the framing.
  const Bytes file{0x00, 0xFF, '\r', '\n'};
  // The length 4 is stated because the literal would otherwise end at its zero byte.
  const std::string expected = head + std::string("\x00\xFF\r\n", 4) + tail;

  // Chunks that end inside the framing, on its edges and beyond the whole body.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, head.size(), head.size() + 2, std::size_t{4096}}) {
    // A new reader for each chunk size, as one that has been read stands at its end. The size must
    // be known before the first read and includes the framing.
    UploadBodyReader reader(file);
    EXPECT_EQ(reader.size(), expected.size());
    EXPECT_EQ(read_rest(reader, chunk), expected) << "chunks of " << chunk;
  }
  const Bytes none;
  UploadBodyReader empty(none);
  EXPECT_EQ(read_rest(empty, 7), head + tail);
}

TEST(PinningUpload, TheBodyCanBeReadAgainFromAnyOffset) {
  const Bytes file = bytes_of("encrypted file");
  UploadBodyReader reader(file);
  const std::string whole = read_rest(reader, 4096);
  // The reader stands at its end here, so the first seek goes back to the start. The closing frame
  // has 28 bytes, so size - 30 begins in the last two bytes of the file and runs on into the
  // frame. An offset equal to the size is allowed and leaves nothing to read.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{whole.size() - 30},
                               std::uint64_t{whole.size() - 1}, std::uint64_t{whole.size()}}) {
    ASSERT_TRUE(reader.seek(offset));
    EXPECT_EQ(read_rest(reader, 5), whole.substr(offset)) << "from " << offset;
  }
  // Moves away from the end first, so that the position kept after the refused seek can be told
  // from both the start and the end.
  ASSERT_TRUE(reader.seek(5));
  EXPECT_FALSE(reader.seek(whole.size() + 1));
  EXPECT_EQ(read_rest(reader, 5), whole.substr(5)) << "a refused seek leaves the reader where it was";
}

TEST(PinningUpload, OnlyAUsableIpfsHashIsAContentId) {
  // 32 and 128 characters are the shortest and longest ids accepted, made of letters and digits;
  // the table below has 31, 129 and a "-" as the nearest refusals.
  const std::string letters32(32, 'a');
  const std::string mixed128 = std::string(64, 'Q') + std::string(64, '7');
  EXPECT_EQ(read_pin_answer(R"({"IpfsHash":")" + letters32 + R"(","PinSize":3})").value(), letters32);
  EXPECT_EQ(read_pin_answer(R"({"IpfsHash":")" + mixed128 + R"("})").value(), mixed128);
  const std::string unusable[] = {
      R"({"IpfsHash":")" + std::string(31, 'a') + R"("})",
      R"({"IpfsHash":")" + std::string(129, 'a') + R"("})",
      R"({"IpfsHash":")" + std::string(31, 'a') + R"(-"})",
      R"({"IpfsHash":12})",
      R"({"cid":")" + letters32 + R"("})",
      R"([")" + letters32 + R"("])",
  };
  for (const std::string& body : unusable) {
    // An answer that is JSON but has no usable id gets one fixed sentence, whatever is wrong with
    // it.
    EXPECT_EQ(read_pin_answer(body).error(), FileError::storage("the upload answer had no usable content id")) << body;
  }
  auto not_json = read_pin_answer("<html>");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), FileError::Kind::Storage);
  EXPECT_FALSE(not_json.error().detail().empty()) << "the parser's own text";
}

TEST(PinningUpload, ReasonPhrasesAreTheStandardOnes) {
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(403), "Forbidden");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
}

// Milliseconds, like the other times in these tests.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kStart = 1'700'000'000'000;

TEST(UploadQuota, TwentyTokensADayCountedAsTheyAreReserved) {
  struct Case {
    const char* what;
    // Its three numbers are the start of the window, the tokens used in it and the time until
    // which the server's block lasts.
    UploadQuota before;
    std::uint64_t now;
    std::optional<std::uint64_t> wait;  // none: reserved
    UploadQuota after;
  };
  // The wait runs from now to the end of the window: 36,000,000 ms into a day of 86,400,000 leaves
  // 50,400,000. At exactly one day it is 0 and still a refusal, since a new window needs one
  // millisecond more. A block by the server decides even when no token has been used.
  const Case cases[] = {
      {"the 20th of a window", {kStart, 19, 0}, kStart + 36'000'000, std::nullopt, {kStart, 20, 0}},
      {"the 21st of a window", {kStart, 20, 0}, kStart + 36'000'000, kDay - 36'000'000, {kStart, 20, 0}},
      {"a window is over only after a whole day", {kStart, 20, 0}, kStart + kDay, 0, {kStart, 20, 0}},
      {"one millisecond later a new window starts", {kStart, 20, 0}, kStart + kDay + 1, std::nullopt,
       {kStart + kDay + 1, 1, 0}},
      {"the server's block outlasts the window", {kStart, 0, kStart + 2 * kDay}, kStart + 10, 2 * kDay - 10,
       {kStart, 0, kStart + 2 * kDay}},
      {"a window start ahead of the clock counts as now", {kStart + 1000, 20, 0}, kStart, kDay + 1000,
       {kStart + 1000, 20, 0}},
      {"a new profile", {0, 0, 0}, kStart, std::nullopt, {kStart, 1, 0}},
  };
  for (const Case& c : cases) {
    // The reservation changes the quota in place, so each case works on a copy.
    UploadQuota quota = c.before;
    auto reserved = reserve_upload_slot(quota, c.now);
    if (c.wait) {
      ASSERT_FALSE(reserved) << c.what;
      EXPECT_EQ(reserved.error(), *c.wait) << c.what;
    } else {
      EXPECT_TRUE(reserved) << c.what;
    }
    // A refusal must leave the quota untouched, while a success has already counted its token
    // before any upload begins.
    EXPECT_EQ(quota, c.after) << c.what;
  }
}

TEST(DownloadBudget, EachDownloadCountsAtLeastAMebibyteAgainstTheSenderAndTheDay) {
  DownloadBudget budget{kStart, 0, {}};
  // Each 1000 bytes are charged as 1,048,576, so 250 downloads reach 262,144,000, which is the
  // limit for one sender.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(charge_download(budget, "ann", 1000, kStart + 10)) << i;
  // Half an hour of the window is left. The sentence names the whole hours left plus one, so this
  // gives 1 h, the two hours below give 3 h, and a full day gives 25 h. The upload quota's
  // sentence rounds differently.
  auto refused = charge_download(budget, "ann", 1000, kStart + kDay - 1'800'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "You have fetched 250 MB from this sender today, which is the limit. More is possible in about 1 h.");
  EXPECT_EQ(budget.by_sender["ann"], 262'144'000u) << "a refusal charges nothing";

  DownloadBudget exact{kStart, 0, {}};
  // Two charges of 104,857,600 and one of 52,428,800 add up to 262,144,000. After that even a
  // single byte is refused, as it would count as a mebibyte.
  EXPECT_TRUE(charge_download(exact, "ben", 104'857'600, kStart));
  EXPECT_TRUE(charge_download(exact, "ben", 104'857'600, kStart));
  EXPECT_TRUE(charge_download(exact, "ben", 52'428'800, kStart)) << "exactly the limit passes";
  auto over = charge_download(exact, "ben", 1, kStart + kDay - 7'200'000);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("about 3 h"), std::string::npos) << "two whole hours left name three";

  DownloadBudget total{kStart, 0, {}};
  // A sender of its own for each download keeps the limit per sender out of play: 1024 charges of
  // one mebibyte fill the limit for the day.
  for (int i = 0; i < 1024; ++i)
    ASSERT_TRUE(charge_download(total, "sender" + std::to_string(i), 1, kStart)) << i;
  auto spent = charge_download(total, "one more", 1, kStart);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(),
            "You have fetched 1024 MB of files today, which is the limit. More is possible in about 25 h.");

  auto next_day = charge_download(total, "one more", 1, kStart + kDay + 1);
  EXPECT_TRUE(next_day) << "a new window resets both counters";
  EXPECT_EQ(total.window_start_ms, kStart + kDay + 1);
  EXPECT_EQ(total.total_bytes, kMinDownloadCharge);
  // The 1024 earlier senders are forgotten with the old window, which leaves the one just charged.
  EXPECT_EQ(total.by_sender.size(), 1u);
}

TEST(DownloadBudget, HugeSizesAreHeldAtTheLimitInsteadOfWrappingAround) {
  // The 1 already charged matters: added to the largest 64-bit number it would wrap around to 0
  // and pass below the limit.
  DownloadBudget budget{kStart, 0, {{"ann", 1}}};
  EXPECT_FALSE(charge_download(budget, "ann", ~std::uint64_t{0}, kStart));
  EXPECT_EQ(budget.by_sender["ann"], 1u);
}

TEST(ReceivedAttachment, UploadedFilesStayRemoteAndInlineFilesAreThere) {
  AttachmentDescriptor d;
  d.cid = std::string(46, 'Q');
  d.gateway = "https://gw.example/ipfs/";
  d.symmetric_key = corvane::SecretArray<32>(std::array<std::uint8_t, 32>{1, 2, 3});
  d.iv = {9, 8, 7};
  d.original_size = 600'000;
  d.mime = "application/pdf";
  // The path part before the backslash is dropped and the "?" becomes "_", by the same cleaning
  // that saved file names get.
  d.name = "..\\report?.pdf";
  auto remote = received_attachment(encode_attachment_descriptor(d));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->name, "report_.pdf") << "names are cleaned as they arrive";
  // The size comes from the descriptor, because no bytes are here yet to be counted.
  EXPECT_EQ(remote->size, 600'000u);
  EXPECT_FALSE(remote->downloaded);
  EXPECT_TRUE(remote->data.empty());
  // What is needed to fetch and open the file later is kept in swarm: the content id, the key and
  // the nonce. An inline file has none, as its bytes came with the message.
  ASSERT_TRUE(remote->swarm);
  EXPECT_EQ(remote->swarm->cid, d.cid);
  EXPECT_EQ(remote->swarm->key.size(), 32u);
  EXPECT_EQ(remote->swarm->iv.size(), 12u);

  // The name is a reserved device name with an ending, so it gets the "file_" prefix although the
  // file was never uploaded.
  auto here = received_attachment(*build_inline_attachment("text/plain", "con.txt", bytes_of("hello")));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->name, "file_con.txt");
  EXPECT_EQ(here->data, bytes_of("hello"));
  EXPECT_EQ(here->size, 5u);
  EXPECT_FALSE(here->swarm);

  // A body that is no attachment gives none, which lets the caller treat it as something else.
  EXPECT_FALSE(received_attachment(bytes_of("just text")));
}

}  // namespace
}  // namespace qen::engine
