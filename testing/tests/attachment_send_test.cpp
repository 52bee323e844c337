// Sending files over both doubles: the received size chooses between the
// inline form and the upload, a send that cannot go is refused before
// anything is uploaded, and the sender's own copy of an uploaded file (or,
// when it cannot be kept, the file fetched back), also when the process is
// killed in the middle of a send.
#include "attachment_support.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "corvane/log.hpp"
#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/saving.hpp"
#include "qen/engine/engine/attachments/send.hpp"
#include "qen/engine/store/sealed.hpp"
#include "qen/test_support/kill_pace.hpp"
#include "qen/test_support/pictures.hpp"
#include "qen/test_support/plain_protector.hpp"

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

// The stage of the tests above without a test around it, for a child process
// that sends until it is killed.
class SendingChild final : public AttachmentSendTest {
 public:
  void TestBody() override {}
};

// The file of round `round`: its length and bytes differ from round to round,
// so a file holding another round's bytes cannot pass.
Bytes kill_round_bytes(std::uint64_t round) {
  Bytes out(engine::kMaxInlineAttachmentBytes + 1 + (round * 7919) % 20'000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(round * 131 + i * 7);
  return out;
}

void write_all(int fd, const void* data, std::size_t size) {
  if (write(fd, data, size) != static_cast<ssize_t>(size)) _exit(4);
}

void write_text(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  write_all(fd, &size, sizeof size);
  write_all(fd, text.data(), text.size());
}

bool wait_readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 60'000) == 1;
}

std::optional<std::uint64_t> read_number(int fd) {
  std::uint64_t n = 0;
  if (!wait_readable(fd) || read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return std::nullopt;
  return n;
}

std::optional<std::string> read_text(int fd) {
  const auto size = read_number(fd);
  if (!size || *size > 4096) return std::nullopt;
  std::string text(*size, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    if (!wait_readable(fd)) return std::nullopt;
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return text;
}

// A child sends uploaded files in a loop and reports each sent one; it is
// killed at a random moment of a send, drawn in units of its own pace. Its
// store must then open with every message of a sent file either holding the
// sender's copy with exactly that file's bytes, or marked as still to fetch
// with what fetches it back: never naming a copy that is not there.
TEST(AttachmentSendKilled, EverySentFileIsKeptOrLeftToFetch) {
  test_support::TempFolder scratch("qen-send-kill");
  std::mt19937 rng(20261228);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  test_support::KillPace pace(std::chrono::microseconds(200'000));
  std::uint64_t sent_total = 0;
  int kills = 0;
  for (; kills < 40 && std::chrono::steady_clock::now() < deadline; ++kills) {
    const auto tmp = scratch.path() / std::to_string(kills);
    std::filesystem::create_directories(tmp);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      setenv("TMPDIR", tmp.c_str(), 1);
      SendingChild stage;
      stage.SetUp();
      write_text(pipe_fds[1], stage.ann->folder.path().string());
      write_text(pipe_fds[1], stage.ann_ben.conversation_id);
      for (std::uint64_t round = 1;; ++round) {
        engine::FileRequest r = stage.request(0, "r" + std::to_string(round) + ".bin");
        r.bytes = kill_round_bytes(round);
        if (!stage.send(std::move(r))) _exit(3);
        write_all(pipe_fds[1], &round, sizeof round);
      }
    }
    close(pipe_fds[1]);
    const auto profile = read_text(pipe_fds[0]);
    const auto conversation = read_text(pipe_fds[0]);
    ASSERT_TRUE(profile && conversation) << "after kill " << kills << ": the child did not start";
    pace.ready();
    for (int rounds = std::uniform_int_distribution<int>(0, 1)(rng); rounds > 0; --rounds) {
      ASSERT_TRUE(read_number(pipe_fds[0])) << "after kill " << kills << ": the child stopped sending";
      pace.round_done();
    }
    int exit_code = 0;
    ASSERT_TRUE(pace.kill_within_a_round(child, rng, exit_code)) << "child ended by itself: " << exit_code;
    close(pipe_fds[0]);

    test_support::PlainProtector protector;
    auto store = engine::open_store(*profile, protector);
    ASSERT_TRUE(store) << "after kill " << kills << ": " << store.error().text();
    auto rows = store->batch().load_conversation_messages(*conversation);
    ASSERT_TRUE(rows) << rows.error().text();
    for (const auto& m : *rows) {
      if (!m.attachment) continue;
      ++sent_total;
      const std::uint64_t round = std::stoull(m.attachment->name.substr(1));
      if (!m.attachment->downloaded) {
        EXPECT_TRUE(m.attachment->swarm.has_value()) << "after kill " << kills << ": round " << round;
        continue;
      }
      auto opened = engine::read_sealed_file(*profile, engine::sealed_file_access(*store).key.view(), m.message_id);
      ASSERT_TRUE(opened) << "after kill " << kills << ": round " << round
                          << " names a copy that is not there: " << opened.error().text();
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), kill_round_bytes(round))
          << "after kill " << kills << ": round " << round;
    }
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
  }
  EXPECT_GT(sent_total, 0u) << "in " << kills << " kills";
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace qen::testing
