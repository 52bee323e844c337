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

std::optional<std::uint8_t> hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Two characters read as an unsigned base-16 number, as the shell's reader
// does: a leading "+" is a sign, so "+7" is 7.
std::optional<std::uint8_t> escaped_byte(char first, char second) noexcept {
  auto low = hex_value(second);
  if (!low) return std::nullopt;
  if (first == '+') return low;
  auto high = hex_value(first);
  if (!high) return std::nullopt;
  return static_cast<std::uint8_t>(*high * 16 + *low);
}

const std::string* header_named(const RequestHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return corvane::ascii_lower(a) == corvane::ascii_lower(b);
        }))
      return &value;
  }
  return nullptr;
}

std::optional<Bytes> body_bytes(FileBody body) {
  if (auto* raw = std::get_if<Bytes>(&body)) return std::move(*raw);
  const auto& value = std::get<nlohmann::json>(body);
  if (!value.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number_unsigned() && !item.is_number_integer()) return std::nullopt;
    if (item.is_number_integer() && item.get<std::int64_t>() < 0) return std::nullopt;
    const std::uint64_t n = item.get<std::uint64_t>();
    if (n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// The prepared file: scrubbed, and in the form its received size chose.
struct PreparedFile {
  ScrubbedFile file;
  std::uint32_t kind = 2;
  bool inline_form = true;
};

std::expected<PreparedFile, EngineError> prepare(FileRequest& request) {
  const bool inline_form = request.bytes.size() <= kMaxInlineAttachmentBytes;
  auto scrubbed = scrub_picture(request.meta.name, request.meta.mime, std::move(request.bytes), corvane::now_ms());
  if (!scrubbed) return std::unexpected(EngineError::other(scrubbed.error().text()));
  PreparedFile out{std::move(*scrubbed), 2, inline_form};
  out.kind = attachment_kind(out.file.mime);
  return out;
}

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
  attachment.data = file.bytes;
  attachment.downloaded = true;
  return Carried{std::move(*built), std::move(attachment)};
}

asio::awaitable<std::expected<Carried, EngineError>> uploaded_carried(Engine& engine, const ScrubbedFile& file) {
  auto uploaded = co_await upload_attachment(engine, file.name, file.mime, file.bytes);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  co_return Carried{std::move(uploaded->descriptor), std::move(uploaded->attachment)};
}

// Without its sealed copy the sender's file can still be opened: the row
// keeps the file host's reference and key, so it is marked not fetched and
// is fetched back like a received file.
asio::awaitable<void> mark_not_fetched(Engine& engine, const std::string& message_id) {
  auto store = co_await engine.store.lock();
  if (auto saved = save_attachment_fetched(*store, message_id, false); !saved)
    media_log().warn("the sent file could not be marked as still to fetch: {}", saved.error().text());
}

// The sender's own copy of an uploaded file, and the view read back after
// it: a message already saved and queued is answered whatever happens here.
asio::awaitable<MessageView> keep_own_copy(Engine& engine, Bytes bytes, MessageView sent) {
  if (auto kept = co_await keep_in_sealed_file(engine, std::move(bytes), sent.id); !kept) {
    media_log().warn("the sent file could not be kept for its sender: {}", kept.error().text());
    co_await mark_not_fetched(engine, sent.id);
  }
  auto read_back = co_await load_message_view(engine, sent.id);
  co_return read_back ? std::move(*read_back) : std::move(sent);
}

asio::awaitable<std::optional<EngineError>> conversation_refusal(Engine& engine, const std::string& conversation_id) {
  auto store = co_await engine.store.lock();
  co_return conversation_send_refusal(store->state(), conversation_id);
}

asio::awaitable<std::optional<EngineError>> channel_refusal(Engine& engine, const FileMeta& meta) {
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  auto roster = channel_post_roster(batch, meta.team_id, meta.channel_id, meta.thread);
  if (!roster) co_return std::move(roster.error());
  co_return std::nullopt;
}

// The file in the form its size chose; a large one only once `refusal`
// found nothing against sending it.
asio::awaitable<std::expected<Carried, EngineError>> carry(Engine& engine, const PreparedFile& prepared,
                                                           std::optional<EngineError> refusal) {
  if (prepared.inline_form) co_return inline_carried(prepared.file);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return co_await uploaded_carried(engine, prepared.file);
}

}  // namespace

std::optional<std::string> percent_decode_header(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == 0x09 || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
    if (c != '%') {
      out += c;
      continue;
    }
    if (value.size() - i < 3) return std::nullopt;
    auto decoded = escaped_byte(value[i + 1], value[i + 2]);
    if (!decoded) return std::nullopt;
    out += static_cast<char>(*decoded);
    i += 2;
  }
  return out;
}

std::expected<FileRequest, std::string> parse_file_meta_header(const RequestHeaders& headers, FileBody body) {
  const auto unreadable = std::unexpected(std::string(kUnreadableFileText));
  const std::string* value = header_named(headers, kFileMetaHeader);
  if (!value) return unreadable;
  auto decoded = percent_decode_header(*value);
  if (!decoded) return unreadable;
  auto meta = corvane::json::read<FileMeta>(
      corvane::ByteView(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size()));
  if (!meta) return unreadable;
  auto bytes = body_bytes(std::move(body));
  if (!bytes) return unreadable;
  return FileRequest{std::move(*meta), std::move(*bytes)};
}

std::uint32_t attachment_kind(std::string_view mime) noexcept { return mime.starts_with("image/") ? 1 : 2; }

namespace {

corvane::ByteView view_of(const Bytes& bytes) { return bytes; }
corvane::ByteView view_of(const corvane::SecretBytes& bytes) { return bytes.view(); }

template <class Owned>
asio::awaitable<std::expected<void, EngineError>> keep_sealed(Engine& engine, Owned bytes, std::string message_id) {
  SealedFileAccess access;
  {
    auto store = co_await engine.store.lock();
    access = sealed_file_access(*store);
  }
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
  if (!sent || prepared->inline_form) co_return sent;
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
  auto sent = co_await send_channel_message(engine, std::move(meta.team_id), std::move(meta.channel_id),
                                            std::move(meta.thread), std::move(carried->body), std::string(),
                                            std::move(carried->attachment), prepared->kind);
  if (!sent || prepared->inline_form) co_return sent;
  co_return co_await keep_own_copy(engine, std::move(prepared->file.bytes), std::move(*sent));
}

}  // namespace qen::engine
