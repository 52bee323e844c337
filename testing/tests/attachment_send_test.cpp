// Sending files over both doubles: the received size chooses between the
// inline form and the upload, a send that cannot go is refused before
// anything is uploaded, and the sender's own copy of an uploaded file (or,
// when it cannot be kept, the file fetched back).
#include "attachment_support.hpp"

#include <fstream>

#include "corvane/log.hpp"
#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/saving.hpp"
#include "qen/engine/engine/attachments/send.hpp"
#include "qen/test_support/pictures.hpp"

namespace qen::testing {
namespace {

using corvane::Bytes;

class AttachmentSendTest : public AttachmentTest {
 public:
  engine::FileRequest request(std::size_t size, std::string name = "data.bin",
                              std::string mime = "application/octet-stream") {
    engine::FileRequest r;
    r.meta.conversation_id = ann_ben.conversation_id;
    r.meta.name = std::move(name);
    r.meta.mime = std::move(mime);
    r.bytes = Bytes(size, 0x61);
    return r;
  }
  std::expected<engine::MessageView, engine::EngineError> send(engine::FileRequest r) {
    return run(engine::send_attachment(*ann->engine, std::move(r)));
  }
  engine::StoredMessage stored(const std::string& id) { return ann->message(id).value(); }
};

TEST_F(AttachmentSendTest, TheReceivedSizeChoosesTheForm) {
  auto inline_view = send(request(engine::kMaxInlineAttachmentBytes));
  ASSERT_TRUE(inline_view) << inline_view.error().text();
  ASSERT_TRUE(inline_view->attachment);
  EXPECT_FALSE(inline_view->attachment->remote);
  EXPECT_EQ(grants->grants(), 0u);

  auto uploaded = send(request(engine::kMaxInlineAttachmentBytes + 1));
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  ASSERT_TRUE(uploaded->attachment);
  EXPECT_TRUE(uploaded->attachment->remote);
  EXPECT_TRUE(uploaded->attachment->available) << "read back once the sender's copy exists";
  EXPECT_EQ(grants->grants(), 1u);
  EXPECT_EQ(pinning->uploads().size(), 1u);
  EXPECT_EQ(stored(uploaded->id).msg_type, 2);

  auto own = run(engine::message_attachment(*ann->engine, uploaded->id));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(Bytes(own->bytes.begin(), own->bytes.end()), Bytes(engine::kMaxInlineAttachmentBytes + 1, 0x61));

  auto empty = send(request(0));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->attachment->size, 0u);
  EXPECT_TRUE(empty->attachment->available);
}

TEST_F(AttachmentSendTest, APictureIsCleanedAndSentAsOne) {
  const Bytes photo = test_support::pictures::camera_jpeg();
  engine::FileRequest r = request(0, "IMG_0001.JPG", "application/octet-stream");
  r.bytes = photo;
  auto sent = send(std::move(r));
  ASSERT_TRUE(sent) << sent.error().text();
  const engine::StoredMessage row = stored(sent->id);
  EXPECT_EQ(row.msg_type, 1);
  ASSERT_TRUE(row.attachment);
  EXPECT_EQ(row.attachment->mime, "image/jpeg");
  EXPECT_TRUE(row.attachment->name.starts_with("photo-"));
  EXPECT_LT(row.attachment->size, photo.size()) << "the hidden details stayed behind";
}

TEST_F(AttachmentSendTest, ASendThatCannotGoIsRefusedBeforeTheUpload) {
  engine::FileRequest nowhere = request(600'000);
  nowhere.meta.conversation_id = "no such conversation";
  auto refused = send(std::move(nowhere));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "conversation not found");

  ann->change([&](engine::StoreBatch& b) {
    engine::find_contact(b.state, ann_ben.contact_id)->blocked = true;
    return 0;
  });
  auto blocked = send(request(600'000));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "You blocked this contact. Unblock them to write to them.");

  engine::FileRequest post = request(600'000);
  post.meta.team_id = "no-such-team";
  post.meta.channel_id = "general";
  auto no_team = run(engine::send_channel_attachment(*ann->engine, std::move(post)));
  ASSERT_FALSE(no_team);
  EXPECT_EQ(no_team.error().text(), "team not found");

  EXPECT_TRUE(grants->requests().empty()) << "no token was asked for a send that could not go";
  EXPECT_TRUE(pinning->uploads().empty());
  EXPECT_EQ(quota_of(*ann).used, 0u);
}

// Without its own copy the sender still holds what opens the file: the
// message shows it as not fetched, and it is fetched back from the file host.
TEST_F(AttachmentSendTest, ASenderWhoseCopyCannotBeKeptFetchesTheFileBack) {
  // A file where the folder of sealed files belongs: the copy cannot be written.
  const auto files = ann->folder.path() / "files";
  std::filesystem::remove_all(files);
  std::ofstream(files) << "in the way";
  corvane::log::ScopedCapture log;
  auto sent = send(request(600'000));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(ann->message(sent->id)) << "the message stays saved and queued";
  EXPECT_TRUE(log.contains("the sent file could not be kept for its sender: "));
  ASSERT_TRUE(sent->attachment);
  EXPECT_FALSE(sent->attachment->available) << "the view says the file is not here";
  EXPECT_TRUE(sent->attachment->remote);
  EXPECT_FALSE(stored(sent->id).attachment->downloaded);

  std::filesystem::remove(files);
  auto fetched = run(engine::download_attachment(*ann->engine, sent->id, true));
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_TRUE(fetched->attachment->available);
  auto own = run(engine::message_attachment(*ann->engine, sent->id));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(Bytes(own->bytes.begin(), own->bytes.end()), Bytes(600'000, 0x61));
}

}  // namespace
}  // namespace qen::testing
