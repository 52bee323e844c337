/*
 * Sends a file as a message to a conversation or a team channel. Both entry points follow one
 * path: prepare scrubs the file, carry turns it into a message body and the attachment for the
 * sender's row, and then the message is sent. A small file travels inside the message. A larger
 * one is uploaded first, once a check finds nothing against sending, and after the send its bytes
 * are kept in a sealed file for the sender. The store lock is taken in short scopes and is not
 * held during the upload or the sealed file write.
 */
#include "qen/engine/engine/attachments/send.hpp"

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/text.hpp"
#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/attachments/scrub.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/upload.hpp"
#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/store/sealed.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

using corvane::Bytes;

// The prepared file: scrubbed, and in the form its received size chose.
struct PreparedFile {
  ScrubbedFile file;
  // The 2 is only a starting value; prepare replaces it with the kind that fits the scrubbed
  // file's type.
  std::uint32_t kind = 2;
  bool inline_form = true;
};

// Uses up request.bytes but leaves the ids in request.meta alone, which both senders still read
// afterwards.
std::expected<PreparedFile, EngineError> prepare(FileRequest& request) {
  // Measured before the bytes are moved away below. Scrubbing may change the size, but the form
  // chosen here stays; a file of exactly the limit still goes inline.
  const bool inline_form = request.bytes.size() <= kMaxInlineAttachmentBytes;
  auto scrubbed = scrub_picture(request.meta.name, request.meta.mime, std::move(request.bytes), corvane::now_ms());
  if (!scrubbed) return std::unexpected(EngineError::other(scrubbed.error().text()));
  PreparedFile out{std::move(*scrubbed), 2, inline_form};
  // Taken from the type the scrubber returned, not from the one in the request.
  out.kind = attachment_kind(out.file.mime);
  return out;
}

// The body is what goes out in the message; the attachment is what is stored with the sender's own
// message.
struct Carried {
  Bytes body;
  StoredAttachment attachment;
};

std::expected<Carried, EngineError> inline_carried(const ScrubbedFile& file) {
  auto built = build_inline_attachment(file.mime, file.name, file.bytes);
  if (!built) return std::unexpected(EngineError::other(built.error().text()));
  StoredAttachment attachment;
  attachment.mime = file.mime;
  attachment.name = file.name;
  attachment.size = file.bytes.size();
  // The row holds the bytes themselves, so the file counts as downloaded at once and
  // message_attachment can serve it without a sealed file.
  attachment.data = file.bytes;
  attachment.downloaded = true;
  return Carried{std::move(*built), std::move(attachment)};
}

// The row of an uploaded file is committed before the sender's own copy is
// written, so it is committed as not fetched: the file host's reference and
// key in it open the file whatever becomes of the copy, and a process ended
// between the two leaves a message whose file is fetched back like a
// received one, never one that names a file that is not there.
asio::awaitable<std::expected<Carried, EngineError>> uploaded_carried(Engine& engine, const ScrubbedFile& file) {
  auto uploaded = co_await upload_attachment(engine, file.name, file.mime, file.bytes);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  // upload_attachment returns this flag as true, so it has to be cleared here; mark_own_copy_kept
  // sets it once the sealed file exists.
  uploaded->attachment.downloaded = false;
  co_return Carried{std::move(uploaded->descriptor), std::move(uploaded->attachment)};
}

// Marks the sender's copy as there once it is written.
asio::awaitable<void> mark_own_copy_kept(Engine& engine, const std::string& message_id) {
  auto store = co_await engine.store.lock();
  if (auto saved = save_attachment_fetched(*store, message_id, true); !saved) {
    media_log().warn("the sent file could not be marked as kept for its sender: {}", saved.error().text());
    co_return;
  }
  // Loaded again after the flag is saved, so the published view shows the new state. If the flag
  // could not be saved, no event goes out.
  auto message = load_message_by_id(*store, message_id);
  if (message) engine.events.publish(MessageChangedEvent{build_message_view(store->state(), *message)});
}

// The sender's own copy of an uploaded file, and the view read back after
// it: a message already saved and queued is answered whatever happens here.
asio::awaitable<MessageView> keep_own_copy(Engine& engine, Bytes bytes, MessageView sent) {
  // The sealed file comes first and the flag second; the other way round, a stop between them
  // would leave a row that claims a file which is not on disk.
  if (auto kept = co_await keep_in_sealed_file(engine, std::move(bytes), sent.id); kept) {
    co_await mark_own_copy_kept(engine, sent.id);
  } else {
    media_log().warn("the sent file could not be kept for its sender: {}", kept.error().text());
  }
  auto read_back = co_await load_message_view(engine, sent.id);
  // If the message can no longer be loaded, the view from the send itself is returned, so the
  // caller gets an answer in either case.
  co_return read_back ? std::move(*read_back) : std::move(sent);
}

// Asked before a large upload, so that no upload slot or traffic is spent on a message that would
// be refused. The lock ends with this call, so the answer holds for that moment and not for the
// whole upload.
asio::awaitable<std::optional<EngineError>> conversation_refusal(Engine& engine, const std::string& conversation_id) {
  auto store = co_await engine.store.lock();
  co_return conversation_send_refusal(store->state(), conversation_id);
}

asio::awaitable<std::optional<EngineError>> channel_refusal(Engine& engine, const FileMeta& meta) {
  auto store = co_await engine.store.lock();
  // The batch serves only to work out the roster: it is dropped here without being passed to
  // save_state.
  StoreBatch batch = store->batch();
  auto roster = channel_post_roster(batch, meta.team_id, meta.channel_id, meta.thread);
  if (!roster) co_return std::move(roster.error());
  co_return std::nullopt;
}

// The file in the form its size chose; a large one only once `refusal`
// found nothing against sending it.
asio::awaitable<std::expected<Carried, EngineError>> carry(Engine& engine, const PreparedFile& prepared,
                                                           std::optional<EngineError> refusal) {
  // An inline file returns before the refusal is looked at; both callers ask for one only when the
  // file is to be uploaded.
  if (prepared.inline_form) co_return inline_carried(prepared.file);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return co_await uploaded_carried(engine, prepared.file);
}

// These two overloads let the keep_sealed template handle plain and secret bytes with the same
// code.
corvane::ByteView view_of(const Bytes& bytes) { return bytes; }
corvane::ByteView view_of(const corvane::SecretBytes& bytes) { return bytes.view(); }

template <class Owned>
asio::awaitable<std::expected<void, EngineError>> keep_sealed(Engine& engine, Owned bytes, std::string message_id) {
  SealedFileAccess access;
  {
    // The inner scope releases the lock before the slow disk write, so other store users need not
    // wait for it. The access data is taken out whole, because the store may not be touched after
    // this block.
    auto store = co_await engine.store.lock();
    access = sealed_file_access(*store);
  }
  // The job owns all it needs: profile, key, bytes and id are moved in, so it holds no reference
  // to this coroutine or to the engine.
  auto write = [access = std::move(access), bytes = std::move(bytes), message_id = std::move(message_id)] {
    return write_sealed_file(access.profile, access.key.view(), message_id, view_of(bytes));
  };
  auto written = co_await corvane::spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected(EngineError(std::move(written.error())));
  co_return std::expected<void, EngineError>{};
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> keep_in_sealed_file(Engine& engine, corvane::SecretBytes bytes,
                                                                      std::string message_id) {
  co_return co_await keep_sealed(engine, std::move(bytes), std::move(message_id));
}

asio::awaitable<std::expected<void, EngineError>> keep_in_sealed_file(Engine& engine, Bytes bytes,
                                                                      std::string message_id) {
  co_return co_await keep_sealed(engine, std::move(bytes), std::move(message_id));
}

asio::awaitable<std::optional<MessageView>> load_message_view(Engine& engine, std::string message_id) {
  auto store = co_await engine.store.lock();
  auto message = load_message_by_id(*store, message_id);
  if (!message) co_return std::nullopt;
  co_return build_message_view(store->state(), *message);
}

// The prepared file stays here until the end: carry only reads it, because an uploaded file's
// bytes are needed once more for the sender's copy after the send.
asio::awaitable<std::expected<MessageView, EngineError>> send_attachment(Engine& engine, FileRequest request) {
  auto prepared = prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::optional<EngineError> refusal;
  if (!prepared->inline_form) refusal = co_await conversation_refusal(engine, request.meta.conversation_id);
  auto carried = co_await carry(engine, *prepared, std::move(refusal));
  if (!carried) co_return std::unexpected(std::move(carried.error()));

  SendRequest send;
  send.conversation_id = request.meta.conversation_id;
  send.payload = std::move(carried->body);
  send.msg_type = static_cast<std::int32_t>(prepared->kind);
  send.attachment = std::move(carried->attachment);
  auto sent = co_await send_conversation_message(engine, std::move(send));
  // A failed send and an inline file both end here: the first has no message to attach a copy to,
  // the second already has its bytes in the row.
  if (!sent || prepared->inline_form) co_return sent;
  // This can only follow the send, since the sealed file is named by the message id, which is
  // taken from the sent view.
  co_return co_await keep_own_copy(engine, std::move(prepared->file.bytes), std::move(*sent));
}

asio::awaitable<std::expected<MessageView, EngineError>> send_channel_attachment(Engine& engine,
                                                                                FileRequest request) {
  auto prepared = prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::optional<EngineError> refusal;
  if (!prepared->inline_form) refusal = co_await channel_refusal(engine, request.meta);
  auto carried = co_await carry(engine, *prepared, std::move(refusal));
  if (!carried) co_return std::unexpected(std::move(carried.error()));

  FileMeta& meta = request.meta;
  // The ids are moved out only now; channel_refusal has already read them, and nothing below needs
  // them again.
  auto sent = co_await send_channel_message(engine, std::move(meta.team_id), std::move(meta.channel_id),
                                            std::move(meta.thread), std::move(carried->body), std::string(),
                                            std::move(carried->attachment), prepared->kind);
  if (!sent || prepared->inline_form) co_return sent;
  co_return co_await keep_own_copy(engine, std::move(prepared->file.bytes), std::move(*sent));
}

}  // namespace qen::engine
