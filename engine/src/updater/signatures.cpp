/*
 * Checks the two signatures on an update message; both must hold. Ed25519 is verified in process,
 * and SLH-DSA by a separate verifier program that gets key, signature and message on its standard
 * input. Before that program runs, its file is opened, read in full, compared with a pinned digest
 * and checked to be still at its path. What then runs is a sealed copy of the bytes that were
 * read. Files are opened through helpers that refuse links and anything but regular files.
 */
#include "qen/engine/updater/signatures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "qen/engine/updater/message.hpp"

namespace qen::engine::updater {

namespace {

using platform::UniqueFd;

constexpr std::size_t kMaxVerifierBytes = 16 * 1024 * 1024 - 1;
constexpr std::size_t kMaxSlhMessageBytes = 65'536;
constexpr std::string_view kValidLine = "qen-update-verify: valid\n";
// Far more than the valid line: a longer output is wrong whatever it says.
constexpr std::size_t kOutputLimit = 4096;

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The whole file through the open descriptor, when its size is within the
// verifier's bound.
std::optional<corvane::Bytes> read_verifier(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxVerifierBytes) {
    return std::nullopt;
  }
  corvane::Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Reads at an explicit offset, so the descriptor's own position does not matter. If the file
    // has become shorter since the size was taken, the read returns 0 and the file is refused.
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// An empty field means that this step failed or did not finish, which is different from an output
// of zero bytes.
struct VerifierOutput {
  std::optional<platform::ExitStatus> status;
  std::optional<std::vector<std::uint8_t>> out;
  std::optional<std::vector<std::uint8_t>> err;
};

// Runs the verifier program (a sealed copy of the checked bytes) over `input`:
// one thread per pipe, the exit polled until the deadline, then killed. The
// child is reaped in every case.
VerifierOutput run_verifier(const UniqueFd& program, const std::filesystem::path& path, corvane::ByteView input,
                            const VerifierTiming& timing) {
  VerifierOutput result;
  platform::SpawnOptions options{.program = path, .args = {}, .env = {}};
  options.working_dir = path.parent_path();
  auto child = platform::Child::spawn_open_file(program, options);
  if (!child) return result;

  // Input and outputs are served at the same time. If they took turns, a child stuck on a full
  // output pipe would stop reading its input, and both sides would wait for each other.
  std::thread writer([fd = std::move(child->stdin_pipe()), input]() mutable {
    // A verifier that ends early refuses the write; only its verdict counts.
    (void)platform::write_all(fd.get(), input);
    // Closes the pipe so that the child sees the end of its input.
    fd.reset();
  });
  // Each reader sets its own member of `result`, and both are joined before it is returned, so no
  // lock is needed.
  std::thread out_reader([fd = std::move(child->stdout_pipe()), &result] {
    if (auto bytes = platform::read_to_end(fd.get(), kOutputLimit)) result.out = std::move(*bytes);
  });
  std::thread err_reader([fd = std::move(child->stderr_pipe()), &result] {
    if (auto bytes = platform::read_to_end(fd.get(), kOutputLimit)) result.err = std::move(*bytes);
  });

  // The deadline uses the caller's clock, while the pause between polls is a real sleep.
  const auto deadline = timing.now() + timing.limit;
  for (;;) {
    auto polled = child->try_wait();
    if (!polled) break;
    if (*polled) {
      result.status = **polled;
      break;
    }
    if (timing.now() >= deadline) break;
    std::this_thread::sleep_for(timing.poll);
  }
  // Reached without a status when polling failed or time ran out. The kill must come before the
  // joins, because the threads may be blocked on pipes that the running child still holds open.
  if (!result.status) (void)child->kill();
  writer.join();
  out_reader.join();
  err_reader.join();
  return result;
}

// Requires a successful exit, exactly the valid line and an error output that was read and is
// empty. A warning next to the valid line is therefore a refusal.
bool verifier_says_valid(const VerifierOutput& o) {
  const std::string_view out = o.out ? std::string_view(reinterpret_cast<const char*>(o.out->data()), o.out->size())
                                     : std::string_view();
  return o.status && o.status->success() && o.out && out == kValidLine && o.err && o.err->empty();
}

std::expected<void, UpdateError> verify_slh(const UpdateKeys& keys, corvane::ByteView message,
                                            corvane::ByteView slh_signature, const VerifierTiming& timing) {
  constexpr auto refused = std::unexpected(UpdateError::SlhDsaFailed);
  // The pure-mode domain byte and an empty context length.
  const std::size_t m_size = 2 + message.size();
  if (slh_signature.size() != kSlhSignatureBytes || m_size > kMaxSlhMessageBytes) return refused;
  // The verifier's input is key, signature, two zero bytes and message, without separators. The
  // signature length was checked above, so the place of each part is fixed.
  corvane::Bytes input;
  input.reserve(keys.slh_key.size() + slh_signature.size() + m_size);
  input.insert(input.end(), keys.slh_key.begin(), keys.slh_key.end());
  input.insert(input.end(), slh_signature.begin(), slh_signature.end());
  input.push_back(0);
  input.push_back(0);
  input.insert(input.end(), message.begin(), message.end());

  auto file = open_guarded_file(keys.verifier_path);
  if (!file) return refused;
  const auto bytes = read_verifier(file->get());
  if (!bytes) return refused;
  const auto digest = corvane::sha256_digest(*bytes);
  if (!corvane::bytes_equal_ct(digest, keys.verifier_digest)) return refused;
  // The digest speaks for the opened file; this makes sure that the path still leads to that same
  // file.
  if (!is_same_final_path(file->get(), keys.verifier_path)) return refused;
  // An optional hook that runs after the checks and before the copy is made.
  if (timing.checked) timing.checked();
  // The file's owner can still write to it through another descriptor: what
  // runs is a sealed copy of the bytes whose digest was checked.
  const auto sealed = platform::sealed_program(*bytes, "qen-update-verify");
  if (!sealed) return refused;
  if (!verifier_says_valid(run_verifier(*sealed, keys.verifier_path, input, timing))) return refused;
  return {};
}

}  // namespace

// Expects "<Ed25519 key>,<SLH-DSA key>", each as 64 hex characters with optional white space
// around it. A trailing comma makes a third, empty part and is refused, and so are two equal keys.
std::optional<UpdateKeys> update_keys_from(std::string_view key_text, std::string_view verifier_digest_hex,
                                           const std::filesystem::path& program_folder) {
  const auto digest = parse_hex32(verifier_digest_hex);
  // The folder must be absolute, or the verifier path would depend on the working directory.
  if (!digest || !program_folder.is_absolute()) return std::nullopt;
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = key_text.find(',');
    parts.push_back(trim(key_text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    key_text.remove_prefix(comma + 1);
  }
  if (parts.size() != 2) return std::nullopt;
  const auto ed = parse_hex32(parts[0]);
  const auto slh = parse_hex32(parts[1]);
  if (!ed || !slh || *ed == *slh) return std::nullopt;
  return UpdateKeys{program_folder / kVerifierFileName, *digest, *ed, *slh};
}

// The cheap check in process goes first, so a bad Ed25519 signature does not start the verifier
// program.
std::expected<void, UpdateError> verify_update_signatures(const UpdateKeys& keys, corvane::ByteView message,
                                                          std::span<const std::uint8_t, 64> signature,
                                                          corvane::ByteView slh_signature,
                                                          const VerifierTiming& timing) {
  if (!corvane::ed25519_verify(message, signature, keys.ed25519_key)) {
    return std::unexpected(UpdateError::Ed25519Failed);
  }
  return verify_slh(keys, message, slh_signature, timing);
}

std::expected<UniqueFd, UpdateFailure> open_guarded_file_at(int folder, const std::string& name) {
  // Not blocking at the open: a pipe put in the file's place would otherwise
  // hold the check until someone writes to it.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // A symbolic link as the last part of the path fails to open because of O_NOFOLLOW. Any other
  // failed open, such as a missing file, is reported the same way.
  if (!fd) return std::unexpected(UpdateFailure::refused(UpdateError::MisplacedFile));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(UpdateFailure::refused(UpdateError::MisplacedFile));
  // Takes the non-blocking mode off again, so callers get a descriptor with ordinary blocking
  // reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(file_error_errno(errno));
  }
  return fd;
}

std::expected<UniqueFd, UpdateFailure> open_guarded_file(const std::filesystem::path& path) {
  return open_guarded_file_at(AT_FDCWD, path.string());
}

// Compares the path the kernel reports for the descriptor with the fully resolved `path`. Both
// sides are free of links, so a linked folder on the way does not matter. A file that was replaced
// or deleted gives a different text.
bool is_same_final_path(int file, const std::filesystem::path& path) {
  char own[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  const ssize_t n = ::readlink(link.c_str(), own, sizeof own);
  // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
  // incomplete and counts as no match.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof own) return false;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const bool same = std::string_view(own, static_cast<std::size_t>(n)) == std::string_view(resolved);
  std::free(resolved);
  return same;
}

}  // namespace qen::engine::updater
