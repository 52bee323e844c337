// Files from one contact to another through the doubles: ann sends a large
// camera photo, two pictures small enough to go inline and a large document;
// ben receives the messages, fetches the uploaded files with his consent,
// decrypts them, shows the small pictures and saves all four. What ben
// saves is checked by exiftool: no location, camera or time left in the
// photo, and its image data as it was. Then the limits on ben's side: a
// file that is gone, a daily budget that is spent, a fetch already running.
#include "attachment_support.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/saving.hpp"
#include "qen/engine/engine/attachments/send.hpp"
#include "qen/test_support/pictures.hpp"

namespace qen::testing {
namespace {

using corvane::Bytes;
namespace pictures = test_support::pictures;

constexpr std::size_t kPhotoScanBytes = 5 * 1024 * 1024;

// A phone photo of about 5 MB: every hidden detail of the small sample, with
// a long stretch of image data.
Bytes large_camera_jpeg() {
  Bytes scan(kPhotoScanBytes);
  for (std::size_t i = 0; i < scan.size(); ++i) scan[i] = static_cast<std::uint8_t>((i * 37) % 251);
  return pictures::join({pictures::soi(), pictures::jfif_with_thumbnail(),
                         pictures::exif_segment(pictures::camera_exif(false, 6)), pictures::xmp_segment(),
                         pictures::icc_segment(), pictures::comment_segment(), pictures::jpeg_tables(),
                         pictures::jpeg_scan_header(), scan, pictures::eoi()});
}

// From the start-of-scan marker to the end: the image data.
Bytes scan_part(const Bytes& jpeg) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
  }
  return {};
}

Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string exiftool_of(const std::filesystem::path& file) {
  const std::string command = "exiftool -a -s -G1 --System:all --ExifTool:all '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class AttachmentEndToEndTest : public AttachmentTest {
 public:
  std::expected<engine::MessageView, engine::EngineError> send(Bytes bytes, std::string name, std::string mime) {
    engine::FileRequest r;
    r.meta.conversation_id = ann_ben.conversation_id;
    r.meta.name = std::move(name);
    r.meta.mime = std::move(mime);
    r.bytes = std::move(bytes);
    return run(engine::send_attachment(*ann->engine, std::move(r)));
  }
  // Ben's copy of a message ann sent.
  std::optional<engine::StoredMessage> at_ben(const std::string& id) { return ben->message(id); }
  std::expected<engine::MessageView, engine::EngineError> fetch(const std::string& id, bool direct_ok) {
    return run(engine::download_attachment(*ben->engine, id, direct_ok));
  }
  std::expected<std::string, engine::EngineError> save(const std::string& id) {
    const std::string home = home_folder.path().string();
    return run(engine::save_attachment(*ben->engine, id, [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    }));
  }
  // Changes ben's stored attachment of a message.
  void change_attachment(const std::string& id, const std::function<void(engine::StoredAttachment&)>& change) {
    ben->change([&](engine::StoreBatch& b) {
      auto row = b.find_message(id);
      change(*row->attachment);
      b.queue_message(*row);
      return 0;
    });
  }
  std::size_t part_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ben->folder.path() / "files", ec))
      n += e.path().extension() == ".part";
    return n;
  }

  test_support::TempFolder home_folder{"qen-home"};
};

TEST_F(AttachmentEndToEndTest, APhotoAPictureAndADocumentReachTheOtherSideAndAreSaved) {
  ASSERT_EQ(std::system("command -v exiftool >/dev/null 2>&1"), 0) << "exiftool is missing: run scripts/install-deps";
  const Bytes photo = large_camera_jpeg();
  const Bytes png = pictures::camera_png();
  const Bytes webp = pictures::camera_webp();
  Bytes document(3 * 1024 * 1024);
  for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<std::uint8_t>(i * 13);

  auto sent_photo = send(photo, "IMG_2044.JPG", "image/jpeg");
  ASSERT_TRUE(sent_photo) << sent_photo.error().text();
  auto sent_png = send(png, "screen.png", "image/png");
  ASSERT_TRUE(sent_png) << sent_png.error().text();
  auto sent_webp = send(webp, "IMG_2045.webp", "image/webp");
  ASSERT_TRUE(sent_webp) << sent_webp.error().text();
  auto sent_doc = send(document, "Quarterly report.pdf", "application/pdf");
  ASSERT_TRUE(sent_doc) << sent_doc.error().text();
  EXPECT_EQ(grants->grants(), 2u) << "the photo and the document were uploaded, the small pictures went inline";
  deliver_to_ben();

  auto photo_row = at_ben(sent_photo->id);
  ASSERT_TRUE(photo_row) << "ben received the photo's message";
  ASSERT_TRUE(photo_row->attachment && photo_row->attachment->swarm);
  EXPECT_FALSE(photo_row->attachment->downloaded);
  EXPECT_EQ(photo_row->attachment->mime, "image/jpeg");
  auto not_yet = save(sent_photo->id);
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error().text(), "the file has not been fetched yet");

  auto unconfirmed = fetch(sent_photo->id, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().text(), engine::kDirectFetchRefusal);
  EXPECT_EQ(pinning->download_requests(), 0u) << "nothing fetched before the user agreed";

  auto fetched = fetch(sent_photo->id, true);
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_TRUE(fetched->attachment);
  EXPECT_TRUE(fetched->attachment->available);
  EXPECT_TRUE(at_ben(sent_photo->id)->attachment->downloaded);
  EXPECT_EQ(part_files(), 0u);
  auto again = fetch(sent_photo->id, false);
  ASSERT_TRUE(again) << "a fetched file is answered at once, without asking";
  EXPECT_EQ(pinning->download_requests(), 1u);

  auto saved_photo = save(sent_photo->id);
  ASSERT_TRUE(saved_photo) << saved_photo.error().text();
  EXPECT_TRUE(saved_photo->starts_with((home_folder.path() / "Downloads" / "Qen Desktop").string()));
  const Bytes photo_at_ben = file_bytes(*saved_photo);
  EXPECT_EQ(scan_part(photo_at_ben), scan_part(photo)) << "the image data is byte for byte the same";
  const std::string seen = exiftool_of(*saved_photo);
  for (const char* hidden : {"GPS", "Make", "Model", "DateTime", "Comment", "XMP", "ThumbnailImage"})
    EXPECT_EQ(seen.find(hidden), std::string::npos) << hidden << " left in:\n" << seen;
  EXPECT_NE(seen.find("Orientation"), std::string::npos) << seen;
  auto too_big_to_show = run(engine::attachment_image(*ben->engine, sent_photo->id));
  ASSERT_FALSE(too_big_to_show);
  EXPECT_EQ(too_big_to_show.error().text(), "this attachment cannot be shown");

  auto shown = run(engine::attachment_image(*ben->engine, sent_png->id));
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(exiftool_of(*save(sent_png->id)).find("Software"), std::string::npos);
  ASSERT_TRUE(run(engine::attachment_image(*ben->engine, sent_webp->id)));
  const std::string webp_seen = exiftool_of(*save(sent_webp->id));
  for (const char* hidden : {"GPS", "Make", "Model", "XMP"})
    EXPECT_EQ(webp_seen.find(hidden), std::string::npos) << hidden << " left in:\n" << webp_seen;

  ASSERT_TRUE(fetch(sent_doc->id, true));
  auto saved_doc = save(sent_doc->id);
  ASSERT_TRUE(saved_doc);
  EXPECT_EQ(std::filesystem::path(*saved_doc).filename(), "Quarterly report.pdf");
  EXPECT_EQ(file_bytes(*saved_doc), document);
  auto saved_twice = save(sent_doc->id);
  ASSERT_TRUE(saved_twice);
  EXPECT_EQ(std::filesystem::path(*saved_twice).filename(), "Quarterly report (1).pdf");
}

TEST_F(AttachmentEndToEndTest, GoneFilesSpentBudgetsAndTamperedFilesLeaveTheMessageNotFetched) {
  auto gone = send(Bytes(700'000, 1), "a.bin", "application/octet-stream");
  auto spent = send(Bytes(700'000, 2), "b.bin", "application/octet-stream");
  auto tampered = send(Bytes(700'000, 3), "c.bin", "application/octet-stream");
  ASSERT_TRUE(gone && spent && tampered);
  deliver_to_ben();

  pinning->expire(ann->message(gone->id)->attachment->swarm->cid);
  auto expired = fetch(gone->id, true);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(),
            "file storage: the file is no longer stored (uploads are removed after about 8 days); ask the sender to "
            "send it again");
  EXPECT_EQ(part_files(), 0u) << "the temporary file went with the failure";
  EXPECT_FALSE(at_ben(gone->id)->attachment->downloaded);

  const std::string ann_hex = corvane::to_hex_lower(ann->me().signing_public.view());
  ben->change([&](engine::StoreBatch& b) {
    b.state.downloads.window_start_ms = corvane::now_ms();
    b.state.downloads.by_sender[ann_hex] = 250 * engine::kMinDownloadCharge;
    return 0;
  });
  const std::size_t requests = pinning->download_requests();
  auto refused = fetch(spent->id, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), engine::EngineError::Kind::Refused);
  EXPECT_TRUE(refused.error().text().starts_with("You have fetched 250 MB from this sender today")) << refused.error().text();
  EXPECT_EQ(pinning->download_requests(), requests);

  ben->change([&](engine::StoreBatch& b) {
    b.state.downloads = {};
    return 0;
  });
  change_attachment(tampered->id, [](engine::StoredAttachment& a) { a.swarm->key[0] ^= 1; });
  auto damaged = fetch(tampered->id, true);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "the file did not decrypt (damaged, or not the file that was sent)");
  EXPECT_FALSE(at_ben(tampered->id)->attachment->downloaded);
}

// What ben may not open: a file whose opened size is not the size the
// message stated, anything from someone still a request, and an empty picture.
TEST_F(AttachmentEndToEndTest, WrongSizesRequestsAndEmptyPicturesAreNotOpened) {
  auto uploaded = send(Bytes(700'000, 4), "e.bin", "application/octet-stream");
  auto small = send(pictures::camera_png(), "s.png", "image/png");
  ASSERT_TRUE(uploaded && small);
  deliver_to_ben();

  // One byte more than the file holds: the transfer fits its limit, the size does not.
  change_attachment(uploaded->id, [](engine::StoredAttachment& a) { a.size += 1; });
  auto wrong_size = fetch(uploaded->id, true);
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(wrong_size.error().text(), "the file did not decrypt (damaged, or not the file that was sent)");
  EXPECT_FALSE(at_ben(uploaded->id)->attachment->downloaded);
  change_attachment(uploaded->id, [](engine::StoredAttachment& a) { a.size -= 1; });

  ben->change([&](engine::StoreBatch& b) {
    engine::find_contact_for_change(b.state, ben_ann.contact_id)->accepted = false;
    return 0;
  });
  const std::size_t requests = pinning->download_requests();
  struct Refused {
    const char* what;
    std::function<std::optional<engine::EngineError>()> attempt;
  };
  auto error_of = [](auto result) -> std::optional<engine::EngineError> {
    if (result) return std::nullopt;
    return std::move(result.error());
  };
  const std::vector<Refused> refused = {
      {"fetching", [&] { return error_of(fetch(uploaded->id, true)); }},
      {"showing", [&] { return error_of(run(engine::attachment_image(*ben->engine, small->id))); }},
      {"saving", [&] { return error_of(save(small->id)); }},
  };
  for (const Refused& c : refused) {
    auto error = c.attempt();
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->kind(), engine::EngineError::Kind::Refused) << c.what;
    EXPECT_EQ(error->text(), engine::kFromRequestRefusal) << c.what;
  }
  EXPECT_EQ(pinning->download_requests(), requests) << "nothing was fetched for a request";
  EXPECT_FALSE(std::filesystem::exists(home_folder.path() / "Downloads" / "Qen Desktop" / "s.png"));

  ben->change([&](engine::StoreBatch& b) {
    engine::find_contact_for_change(b.state, ben_ann.contact_id)->accepted = true;
    return 0;
  });
  auto empty = send(Bytes{}, "nothing.png", "image/png");
  ASSERT_TRUE(empty);
  deliver_to_ben();
  ASSERT_TRUE(at_ben(empty->id)) << "ben received the empty picture";
  ASSERT_TRUE(run(engine::attachment_image(*ben->engine, small->id))) << "a picture with bytes is shown";
  auto shown = run(engine::attachment_image(*ben->engine, empty->id));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), "this attachment cannot be shown");
}

TEST_F(AttachmentEndToEndTest, AFileIsFetchedOnceAtATime) {
  auto sent = send(Bytes(800'000, 9), "d.bin", "application/octet-stream");
  ASSERT_TRUE(sent);
  deliver_to_ben();
  // The slots held, the first fetch waits inside; the second meets it there.
  auto slots = run([](engine::Engine& e) -> asio::awaitable<std::vector<corvane::AsyncSemaphore::Permit>> {
    std::vector<corvane::AsyncSemaphore::Permit> held;
    held.push_back(co_await e.download_slots.acquire());
    held.push_back(co_await e.download_slots.acquire());
    co_return held;
  }(*ben->engine));
  auto first = corvane::spawn(rt.executor(), [](engine::Engine& e, std::string id) -> asio::awaitable<void> {
    (void)co_await engine::download_attachment(e, id, true);
  }(*ben->engine, sent->id));
  while (ben->engine->download_state.lock()->empty()) std::this_thread::yield();
  auto second = fetch(sent->id, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "This file is being fetched already.");
  EXPECT_EQ(pinning->download_requests(), 0u) << "the waiting fetch has not started its transfer";
  slots.clear();
  while (!first.finished()) std::this_thread::yield();
  EXPECT_TRUE(at_ben(sent->id)->attachment->downloaded);
  EXPECT_EQ(ben->read([](engine::Store& s) { return s.state().downloads.total_bytes; }), engine::kMinDownloadCharge)
      << "the refused second fetch was not charged";
}

}  // namespace
}  // namespace qen::testing
