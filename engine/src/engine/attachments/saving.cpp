/*
 * Gets the file attached to a stored message back as bytes, and saves it to a folder under a name
 * that is still free there. message_attachment is the shared source: it takes the bytes from the
 * message row or, failing that, from the sealed file on disk, and both the preview and the save
 * path build on it. Saving then goes through save_new_file and ends with the internet mark. The
 * store lock lives only inside message_attachment, so the plain file is written after the lock is
 * gone.
 */
#include "qen/engine/engine/attachments/saving.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "corvane/log.hpp"
#include "platform/files.hpp"
#include "qen/engine/attachments/file_names.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/store/sealed.hpp"
#include "store/file_io.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

EngineError io_error(int err) { return EngineError(StoreError::io(std::strerror(err))); }

struct SplitName {
  std::string stem;
  std::string extension;
};

// At the last dot, unless that dot starts the name (".profile" has no extension).
SplitName split_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // The dot stays with the extension, so stem plus extension gives the name back: "a.tar.gz"
  // becomes "a.tar" and ".gz".
  if (dot == std::string::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// "<stem> (n)<extension>", the stem (then the extension) cut so that the
// number always fits in one name.
std::string numbered_name(const SplitName& parts, std::uint64_t n) {
  const std::string mark = " (" + std::to_string(n) + ")";
  const std::size_t room = kMaxFileNameBytes - mark.size();
  // The extension is served first, so a long stem is what gets shortened; the stem has to fit in
  // what the extension leaves. With n = 12 the mark " (12)" takes 5 bytes off the limit before
  // either is measured.
  const std::string_view extension = utf8_prefix_within(parts.extension, room);
  return std::string(utf8_prefix_within(parts.stem, room - extension.size())) + mark + std::string(extension);
}

}  // namespace

asio::awaitable<std::expected<AttachmentBytes, EngineError>> message_attachment(Engine& engine,
                                                                               std::string message_id) {
  auto store = co_await engine.store.lock();
  auto message = load_message_by_id(*store, message_id);
  if (!message) co_return std::unexpected(EngineError::not_found("message"));
  // Asked before the attachment is looked at, so such a message is refused whether or not it
  // carries a file.
  if (is_from_request(store->state(), *message))
    co_return std::unexpected(EngineError::refused(std::string(kFromRequestRefusal)));
  if (!message->attachment) co_return std::unexpected(EngineError::not_found("attachment"));
  StoredAttachment& a = *message->attachment;
  // The type and name are moved out here and must not be read from the row again; data and size
  // are still intact for the test below.
  AttachmentBytes out{std::move(a.mime), std::move(a.name), {}};
  // Empty data alone does not mean an absent file: with size 0 the file really is empty and is
  // returned as such. Empty data with size 5000 means the bytes must come from the sealed file.
  if (!a.data.empty() || a.size == 0) {
    out.bytes = corvane::SecretBytes::take(std::move(a.data));
    co_return out;
  }
  const std::filesystem::path path = sealed_file_path(store->folder(), message_id);
  std::error_code missing;
  // The id forms the path, so it must pass the name check before the disk is asked. The exists
  // overload with an error code does not throw on a file system error, which then counts as not
  // fetched.
  if (!is_sealed_file_name(message_id) || !std::filesystem::exists(path, missing))
    co_return std::unexpected(EngineError::other(std::string(kNotFetchedText)));
  auto sealed = detail::read_whole_file(path);
  if (!sealed) co_return std::unexpected(EngineError(std::move(sealed.error())));
  SealedFileAccess access = sealed_file_access(*store);
  auto opened = open_stored_value(access.key.view(), sealed_file_label(message_id), *sealed);
  if (!opened) co_return std::unexpected(EngineError(std::move(opened.error())));
  out.bytes = std::move(*opened);
  co_return out;
}

asio::awaitable<std::expected<corvane::Bytes, EngineError>> attachment_image(Engine& engine, std::string message_id) {
  auto found = co_await message_attachment(engine, std::move(message_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::size_t n = found->bytes.size();
  // An empty picture is refused, while one of exactly kMaxPreviewBytes still passes.
  if (!is_picture_mime(found->mime) || n < 1 || n > kMaxPreviewBytes)
    co_return std::unexpected(EngineError::other(std::string(kCannotShowText)));
  co_return corvane::Bytes(found->bytes.begin(), found->bytes.end());
}

std::filesystem::path saved_files_folder(const platform::EnvLookup& env) {
  // Without a user profile folder the same two subfolders are used under the temporary folder.
  return platform::user_profile_dir(env).value_or(platform::temp_dir(env)) / "Downloads" / "Qen Desktop";
}

// Returns the path that was really used, which can differ from the wanted name: if "report.pdf" is
// taken, the next tries are "report (1).pdf" and "report (2).pdf".
std::expected<std::filesystem::path, EngineError> save_new_file(const std::filesystem::path& folder,
                                                                std::string_view name, corvane::ByteView bytes) {
  if (auto made = platform::create_user_folders(folder); !made) return std::unexpected(io_error(made.error().error()));
  const std::string clean = sanitize_saved_file_name(name);
  const SplitName parts = split_name(clean);
  // Taken and created in one step: a file that appears between a look and a
  // write is never replaced, and two saves at once never share a name.
  for (std::uint64_t n = 0;; ++n) {
    const std::filesystem::path path = folder / (n == 0 ? clean : numbered_name(parts, n));
    auto created = platform::create_new_file(path, bytes);
    if (created) return path;
    // Only a taken name leads to the next number; another failure, such as a full disk, would
    // repeat for each name and so ends the loop.
    if (created.error().error() != EEXIST) return std::unexpected(io_error(created.error().error()));
  }
}

asio::awaitable<std::expected<std::string, EngineError>> save_attachment(Engine& engine, std::string message_id,
                                                                        const platform::EnvLookup& env) {
  co_return co_await save_attachment_in(engine, std::move(message_id), saved_files_folder(env));
}

asio::awaitable<std::expected<std::string, EngineError>> save_attachment_in(Engine& engine, std::string message_id,
                                                                           std::filesystem::path folder) {
  auto found = co_await message_attachment(engine, std::move(message_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto saved = save_new_file(folder, found->name, found->bytes.view());
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  mark_from_internet(*saved);
  // This binding compiles only where native paths are std::string. The text returned is made valid
  // UTF-8, so for an odd folder name it may differ from the bytes on disk.
  const std::string& text = saved->native();
  co_return utf8_lossy(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void mark_from_internet(const std::filesystem::path& path) {
  // A failed mark is only logged, because the file is already written and the save still counts as
  // done.
  if (auto marked = platform::write_zone_mark(path); !marked)
    media_log().warn("a saved file could not be marked as coming from the internet: {}",
                     std::strerror(marked.error().error()));
}

}  // namespace qen::engine
