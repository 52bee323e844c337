/*
 * Fetches an installer piece by piece into a partial file and resumes from the pieces that are
 * already good. download_update checks the plan's numbers, clears the folder of other files, cuts
 * the partial file back to its good part, and then fetches and appends what is missing. stage
 * checks the digest of the whole, gives the file its final name and writes the ready record last.
 * The plan's signatures are simply copied into that record here.
 */
#include "qen/engine/engine/updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane/log.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "qen/engine/transport/ports.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/manifest.hpp"
#include "qen/engine/updater/message.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::updater {

namespace {

using platform::UniqueFd;

constexpr int kPieceTries = 3;
// Handed to the transport with each request, on top of the tries that fetch_piece makes itself.
constexpr std::uint32_t kUpdateRetries = 1;

// Call it straight after the failed call, before something else can change errno.
UpdateFailure last_file_error() { return file_error_errno(errno); }

// The count must be the size divided by the piece size, rounded up: 10 bytes in pieces of 4 give
// (10 + 3) / 4 = 3. piece_size is tested before the division so that zero cannot reach it, and the
// digest count makes piece_digests[i] valid for each piece. download_update bounds total_size
// first, which keeps the sum small.
bool plan_fits(const UpdatePlan& plan) {
  return plan.piece_count <= kMaxPieces && plan.piece_size >= 1 && plan.piece_size <= kMaxPieceBytes &&
         plan.piece_digests.size() == plan.piece_count &&
         (plan.total_size + plan.piece_size - 1) / plan.piece_size == plan.piece_count;
}

std::expected<void, UpdateFailure> append(int fd, corvane::ByteView bytes) {
  // write may take fewer bytes than offered, so the view shrinks by what was taken until it is
  // empty. A call interrupted by a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_file_error());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The partial file is dropped when what it holds can never become the update.
std::expected<void, UpdateFailure> discard_part(UniqueFd& part, int folder, const std::string& name, UpdateError e) {
  part.reset();
  (void)::unlinkat(folder, name.c_str(), 0);
  return std::unexpected(UpdateFailure::refused(e));
}

// One piece, up to three requests: the first answer with the piece's digest,
// else Refused(9) when every answer came and none matched, else NoAnswer.
asio::awaitable<std::expected<corvane::Bytes, UpdateFailure>> fetch_piece(UpdateServer& server,
                                                                          const UpdatePlan& plan, std::uint64_t i) {
  bool unanswered = false;
  for (int attempt = 0; attempt < kPieceTries; ++attempt) {
    auto body = chunk_fetch_request(i, kUpdatePlatform, plan.version_code);
    auto answer = co_await server.send_update_request(std::move(body));
    if (!answer) {
      unanswered = true;
      continue;
    }
    if (corvane::bytes_equal_ct(corvane::sha256_digest(*answer), plan.piece_digests[i])) co_return std::move(*answer);
    updater_log().warn("update: piece {} did not match, fetching it again", i);
  }
  // One missing answer decides the failure: mismatch, no answer, mismatch ends as no_answer,
  // because the server may still have the right piece.
  co_return std::unexpected(unanswered ? UpdateFailure::no_answer()
                                       : UpdateFailure::refused(UpdateError::PieceMismatch));
}

std::expected<void, UpdateFailure> stage(int folder, UniqueFd& part, const std::string& part_name,
                                         const UpdatePlan& plan) {
  // The data is flushed before the rename gives it the final name. The seek goes back to the start
  // because appending left the position at the end.
  if (::fsync(part.get()) != 0 || ::lseek(part.get(), 0, SEEK_SET) < 0) return std::unexpected(last_file_error());
  const auto digest = sha256_of_file(part.get());
  if (!digest) return std::unexpected(file_error(digest.error()));
  // Matching pieces do not replace this check of the whole file. On a mismatch the partial file
  // goes, so a later try starts from nothing.
  if (!corvane::bytes_equal_ct(*digest, plan.installer_digest)) {
    return discard_part(part, folder, part_name, UpdateError::FileMismatch);
  }
  part.reset();
  const std::string installer = installer_file_name(plan.version_name);
  if (::renameat(folder, part_name.c_str(), folder, installer.c_str()) != 0) return std::unexpected(last_file_error());
  Ready ready{plan.version_name,
              plan.version_code,
              plan.issued,
              plan.total_size,
              corvane::to_hex_lower(plan.installer_digest),
              corvane::to_hex_lower(plan.signature),
              corvane::to_hex_lower(plan.slh_signature)};
  return store_ready_json(folder, ready);
}

// Whether what is still missing of the installer, and its record, fit.
bool room_for_the_rest(const FreeSpaceReader& free_space, int folder, const UpdatePlan& plan, std::uint64_t have) {
  // Without a reader, or when it gives no number, the download goes on, and a full disk shows up
  // as a write error instead.
  if (!free_space) return true;
  const auto available = free_space(folder);
  if (!available) return true;
  // The subtraction is unsigned, so `have` must not exceed total_size. With 60 of 100 MB here, 40
  // MB plus the room for the record are needed.
  const std::uint64_t needed = plan.total_size - have + kMaxReadyBytes;
  if (*available >= needed) return true;
  updater_log().info("update: {} needs {} KB, {} KB free", plan.version_name, needed / 1024, *available / 1024);
  return false;
}

}  // namespace

std::optional<std::uint64_t> free_space_of(int folder) {
  struct statvfs st {};
  if (::fstatvfs(folder, &st) != 0) return std::nullopt;
  // f_bavail counts blocks open to ordinary users, in units of f_frsize. It is widened first so
  // that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The transport's reason is dropped: a failed request becomes nullopt, which fetch_piece counts as
// unanswered.
asio::awaitable<std::optional<corvane::Bytes>> TransportUpdateServer::send_update_request(corvane::Bytes body) {
  auto answer = co_await transport_.send_request(CircuitDomain::update(), kUpdatePort, std::move(body), kUpdateRetries);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// plan and server are held by reference across the awaits, so both must live until the coroutine
// ends.
asio::awaitable<std::expected<void, UpdateFailure>> download_update(std::filesystem::path folder_path,
                                                                   const UpdatePlan& plan, UpdateServer& server,
                                                                   DownloadProgress progress,
                                                                   FreeSpaceReader free_space) {
  if (plan.total_size < 1 || plan.total_size > kMaxInstallerBytes) {
    co_return std::unexpected(UpdateFailure::refused(UpdateError::TooLarge));
  }
  if (!plan_fits(plan)) co_return std::unexpected(UpdateFailure::refused(UpdateError::PiecesDoNotFit));
  if (auto made = platform::create_private_folders(folder_path); !made) {
    co_return std::unexpected(file_error_errno(made.error().error()));
  }
  auto folder_fd = open_folder(folder_path);
  if (!folder_fd) co_return std::unexpected(file_error(folder_fd.error()));
  const int folder = folder_fd->get();

  // An update already staged for this plan needs no request. Its installer and record stay, and
  // other entries go.
  if (auto staged = find_staged_update(folder, plan)) {
    const std::vector<std::string> keep = {*staged, std::string(kReadyFileName)};
    if (auto removed = remove_other_entries(folder, keep); !removed) co_return std::unexpected(file_error(removed.error()));
    co_return std::expected<void, UpdateFailure>{};
  }

  // The name comes from the installer's digest, so a partial file of another installer is not
  // taken up but removed below.
  const std::string part_name = part_file_name(plan.installer_digest);
  const std::vector<std::string> keep = {part_name};
  if (auto removed = remove_other_entries(folder, keep); !removed) co_return std::unexpected(file_error(removed.error()));
  // There is no O_TRUNC, as earlier pieces must survive the open. With O_NOFOLLOW the open fails
  // if the name is a symbolic link.
  UniqueFd part(::openat(folder, part_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!part) co_return std::unexpected(last_file_error());
  const auto good = count_good_pieces(part.get(), plan);
  if (!good) co_return std::unexpected(file_error(good.error()));
  // Drops the bytes after the last good piece and writes on from there: with pieces of 4, a
  // 10-byte file with two good pieces is cut to 8.
  if (::ftruncate(part.get(), static_cast<off_t>(good->bytes)) != 0 ||
      ::lseek(part.get(), static_cast<off_t>(good->bytes), SEEK_SET) < 0) {
    co_return std::unexpected(last_file_error());
  }
  if (!room_for_the_rest(free_space, folder, plan, good->bytes)) {
    // The pieces already here stay for a later try; an empty file is no start.
    part.reset();
    if (good->count == 0) (void)::unlinkat(folder, part_name.c_str(), 0);
    co_return std::unexpected(file_error_errno(ENOSPC));
  }
  if (progress) progress(good->count, plan.piece_count);

  for (std::uint64_t i = good->count; i < plan.piece_count; ++i) {
    auto piece = co_await fetch_piece(server, plan, i);
    // The partial file stays in place on this path, so the next call can go on from the pieces
    // already written.
    if (!piece) co_return std::unexpected(piece.error());
    // The piece matched its digest, so a wrong length means the plan contradicts itself. Fetching
    // again could not cure that, and the partial file is dropped.
    if (piece->size() != plan.piece_length(i)) {
      co_return discard_part(part, folder, part_name, UpdateError::MoreThanAnnounced);
    }
    if (auto written = append(part.get(), *piece); !written) co_return std::unexpected(written.error());
    if (progress) progress(i + 1, plan.piece_count);
  }
  if (auto staged = stage(folder, part, part_name, plan); !staged) co_return std::unexpected(staged.error());
  updater_log().info("update: {} downloaded", plan.version_name);
  co_return std::expected<void, UpdateFailure>{};
}

}  // namespace qen::engine::updater
