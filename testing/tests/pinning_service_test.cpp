// The pinning service client over real HTTPS, against the service double on
// 127.0.0.1 behind an authority the test makes: the multipart upload under
// its bearer token, the 401 retries, other statuses, and the gateway
// download streamed to disk under its byte limit, with and without a
// declared length, cut short, oversize and gone; and transfers whose caller
// stopped waiting, which hang up instead of holding on to the service.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "corvane/async.hpp"
#include "qen/engine/engine/attachments/file_host.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "server/pinning.hpp"

namespace qen::testing {
namespace {

using corvane::Bytes;
using engine::FileError;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads the whole file in binary mode. A file that cannot be opened reads as empty, so a test that
// must tell an empty file from a missing one checks for existence separately.
Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class PinningServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    pinning = PinningDouble::start(folder.path());
    ASSERT_TRUE(pinning);
    pinning->accept_token("granted-token");
    // The API base gets an extra slash at its end here, so the request line checked in the first
    // test shows that joining the path still yields a single slash.
    engine::PinningSettings settings{pinning->api_base() + "/", pinning->gateway_base(),
                                     pinning->ca_bundle().string(), {}};
    // Takes the place of the real pause between retries: it records the duration asked for and
    // returns at once, so the retry test can check 1.5 s waits without spending them. The lock is
    // held across no suspension point.
    settings.retry_wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      waits.push_back(d);
      co_return;
    };
    service = std::make_shared<engine::PinningService>(std::move(settings), std::make_shared<engine::HttpClient>());
  }

  std::expected<std::string, FileError> upload(const std::string& token, const Bytes& bytes) {
    return rt.block_on(service->start_pin_upload(token, bytes));
  }
  std::expected<std::uint64_t, FileError> download(const std::string& cid, std::uint64_t limit) {
    return rt.block_on(service->start_gateway_download(cid, limit, destination()));
  }
  std::filesystem::path destination() const { return folder.path() / "fetched.part"; }

  // Members are destroyed in reverse order, so the service and the double go before the folder the
  // double works in, and the runtime goes last.
  corvane::Runtime rt{2, 2};
  test_support::TempFolder folder{"qen-pinning"};
  std::unique_ptr<PinningDouble> pinning;
  std::shared_ptr<engine::PinningService> service;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(PinningServiceTest, AnUploadIsOneMultipartPostUnderTheBearerToken) {
  // The explicit length of 17 keeps the leading zero byte, at which a plain C string would end.
  // The content also ends the way a multipart delimiter begins, with a line break and two dashes,
  // so it must arrive as raw bytes and not confuse the framing.
  const Bytes sealed = bytes_of(std::string("\x00\x01 encrypted \r\n--", 17));
  auto cid = upload("granted-token", sealed);
  ASSERT_TRUE(cid) << cid.error().text();
  EXPECT_EQ(pinning->pinned(*cid), sealed);

  const auto uploads = pinning->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::string& head = uploads[0].head;
  EXPECT_TRUE(head.starts_with("POST /pinning/pinFileToIPFS HTTP/1.1\r\n")) << "the API base lost its trailing /";
  EXPECT_NE(head.find("Authorization: Bearer granted-token\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary=----qenteams7d3f9a1c\r\n"), std::string::npos);
  EXPECT_NE(head.find("Accept: */*\r\n"), std::string::npos);
  EXPECT_EQ(head.find("User-Agent"), std::string::npos);
  // A delimiter is two dashes plus the boundary, which itself starts with four, hence six here.
  // The closing delimiter adds two more at its end. Comparing the whole body also proves that no
  // other form field is sent.
  const std::string framing_head =
      "------qenteams7d3f9a1c\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"qen_file\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  EXPECT_EQ(std::string(uploads[0].body.begin(), uploads[0].body.end()),
            framing_head + std::string(sealed.begin(), sealed.end()) + "\r\n------qenteams7d3f9a1c--\r\n");
}

TEST_F(PinningServiceTest, AnUnauthorizedUploadIsSentAgainThreeTimesAtMost) {
  // One 401, then success: a single wait and two requests.
  pinning->faults().unauthorized = 1;
  auto second = upload("granted-token", bytes_of("file"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{1500ms});
  EXPECT_EQ(pinning->upload_requests(), 2u);

  // Only the recorded waits start afresh. The double's request count runs on, so the four requests
  // below bring it from 2 to 6.
  waits.clear();
  // Four refusals use up the first request and its three retries, so the last 401 becomes the
  // error the caller sees.
  pinning->faults().unauthorized = 4;
  auto refused = upload("granted-token", bytes_of("file"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileError::storage("upload answered 401 Unauthorized"));
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(pinning->upload_requests(), 6u) << "four requests in all";
}

TEST_F(PinningServiceTest, OtherRefusalsAndUnreachableServicesAreNotRetried) {
  pinning->faults().upload_status = 500;
  auto failed = upload("granted-token", bytes_of("file"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FileError::storage("upload answered 500 Internal Server Error"));
  EXPECT_EQ(pinning->upload_requests(), 1u);
  EXPECT_TRUE(waits.empty());

  // The fault holds until it is changed, so the request count is checked above, before this second
  // refusal adds to it.
  pinning->faults().upload_status = 403;
  EXPECT_EQ(upload("granted-token", bytes_of("file")).error(), FileError::storage("upload answered 403 Forbidden"));

  // The same service without the CA bundle, which leaves only the system's roots to check the
  // double's certificate against. The wording of a TLS failure is not fixed, so just the kind and
  // a non-empty detail are checked.
  engine::PinningService untrusting(engine::PinningSettings{pinning->api_base(), pinning->gateway_base(), {}, {}},
                                    std::make_shared<engine::HttpClient>());
  const Bytes file = bytes_of("file");
  auto untrusted = rt.block_on(untrusting.start_pin_upload("granted-token", file));
  ASSERT_FALSE(untrusted) << "the test authority is not among the system's roots";
  EXPECT_EQ(untrusted.error().kind(), FileError::Kind::Storage);
  EXPECT_FALSE(untrusted.error().detail().empty());
}

TEST_F(PinningServiceTest, DownloadsStreamTheFileWithOrWithoutADeclaredLength) {
  const Bytes file(300'000, 0x6b);
  const std::string cid = pinning->pin(file);
  // Both rounds write to the same destination. The second must replace what the first left:
  // appending would give 600,000 bytes and fail the comparison.
  for (bool no_length : {false, true}) {
    pinning->faults().no_length = no_length;
    auto written = download(cid, file.size());
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, file.size()) << "a body of exactly the limit is accepted";
    EXPECT_EQ(file_bytes(destination()), file);
  }
  const std::string empty = pinning->pin({});
  // The file of the last round has to go first, or the existence check below would pass even if an
  // empty body created nothing.
  std::filesystem::remove(destination());
  EXPECT_EQ(download(empty, 16).value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(destination())) << "an empty file is still a file";
}

TEST_F(PinningServiceTest, AFileThatWouldPassTheLimitIsRefused) {
  const Bytes file(100'000, 0x33);
  const std::string cid = pinning->pin(file);

  std::filesystem::remove(destination());
  // The declared 100,000 bytes exceed the limit of 99,999, so the refusal comes from the header
  // alone, before the destination is opened.
  EXPECT_EQ(download(cid, file.size() - 1).error(), FileError::bad_file());
  EXPECT_FALSE(std::filesystem::exists(destination())) << "a declared length too long creates nothing";

  // Without a declared length the excess shows only while the body is read. By then the file
  // exists, and it is left holding the bytes from before the crossing chunk.
  pinning->faults().no_length = true;
  EXPECT_EQ(download(cid, file.size() - 1).error(), FileError::bad_file());
  const Bytes kept = file_bytes(destination());
  EXPECT_LT(kept.size(), file.size()) << "the chunk that crossed the limit was not written";
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), file.begin()));

  pinning->faults().no_length = false;
  // The pinned file is exactly as long as the limit, which the streaming test shows is accepted,
  // so this refusal is due to the fault alone.
  pinning->faults().oversize_by = 1;
  EXPECT_EQ(download(cid, file.size()).error(), FileError::bad_file());
}

TEST_F(PinningServiceTest, CutBodiesGoneFilesAndBadContentIds) {
  const Bytes file(50'000, 0x21);
  const std::string cid = pinning->pin(file);
  pinning->faults().cut_after = 1000;
  auto cut = download(cid, file.size());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), FileError::Kind::Storage) << "the client's own text";
  // A value of -1 switches the cut off. Left on, it could make the next download fail for the
  // wrong reason.
  pinning->faults().cut_after = -1;

  pinning->expire(cid);
  // The cut download may have left a partial file, which would spoil the check that a gone file
  // creates nothing.
  std::filesystem::remove(destination());
  auto gone = download(cid, file.size());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "file storage: the file is no longer stored (uploads are removed after about 8 days); ask the sender to "
            "send it again");
  EXPECT_FALSE(std::filesystem::exists(destination()));

  // The id is checked before anything is sent: one of 31 characters and one with path steps in it
  // both fail as a bad file, and the request count stays where it was.
  const std::size_t before = pinning->download_requests();
  EXPECT_EQ(download(std::string(31, 'a'), 100).error(), FileError::bad_file());
  EXPECT_EQ(download(std::string(40, 'a') + "/../x", 100).error(), FileError::bad_file());
  EXPECT_EQ(pinning->download_requests(), before) << "no request for an id that is not one";
}

TEST_F(PinningServiceTest, ATransferWhoseCallerIsCancelledHangsUp) {
  const Bytes file(300'000, 0x33);
  const std::string cid = pinning->pin(file);
  pinning->faults().stall_after = 1000;
  pinning->faults().stall_uploads = true;
  // Each transfer is a function, so its coroutine starts only when its turn comes. The closures
  // hold references to locals of this test and live in the array, which is sound because the loop
  // waits for each task to finish.
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> transfer;
  };
  const Case cases[] = {
      {"download",
       [&]() -> asio::awaitable<void> {
         (void)co_await service->start_gateway_download(cid, file.size(), destination());
       }},
      {"upload", [&]() -> asio::awaitable<void> { (void)co_await service->start_pin_upload("granted-token", file); }},
  };
  for (const Case& c : cases) {
    // The order of the waits matters: the transfer must have stalled before it is cancelled, so
    // that the cancel lands in the middle of it, and the task must have finished before the
    // connections are counted.
    corvane::TaskHandle task = corvane::spawn(rt.executor(), c.transfer());
    while (pinning->stalled() == 0) std::this_thread::yield();
    task.cancel();
    while (!task.finished()) std::this_thread::yield();
    // Without the hang-up the client would wait out its 600 s limit here.
    while (pinning->open_connections() != 0) std::this_thread::yield();
    // The count must be back at zero for the next round too, or its wait for a stall would be
    // satisfied by this one.
    EXPECT_EQ(pinning->stalled(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace qen::testing
